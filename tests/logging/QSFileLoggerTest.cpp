/*
 * Tests QSFileLogger over a QSLogFileManagerDefault in a temporary folder. The checks cover line
 * formatting, rolling by size, by age and on request, the choice of which existing file to
 * continue at start, and the free-space check before each write. Messages are written on the
 * logger's own queue, directly or through QSLog, and the results are read back from the file
 * manager's newest-first file list. Tests that depend on the archived mark are skipped where the
 * file system has no user extended attributes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/TempDir.h"
#include "logging/LoggingTestSupport.h"
#include "logging/QSFileLogger.h"
#include "logging/QSLogFileManagerDefault.h"

namespace qs {
namespace {

using test::TempDir;

// Writes `text` through the logger on its own queue, as QSLog would.
void write(QSFileLogger& logger, const std::string& text) {
  // sync runs the write on the logger's queue and waits for it, so the file is complete when write
  // returns and can be read at once.
  QSLogMessage message(text, 7, QSLog::kFlagInfo, 0, __FILE__, __func__, __LINE__, "");
  logger.loggerQueue().sync([&] { logger.logMessage(message); });
}

struct FileLoggerFixture : ::testing::Test {
  TempDir tmp;
  // Members are initialised in declaration order: the folder exists before the manager, and the
  // manager exists before the logger that uses it.
  std::shared_ptr<QSLogFileManagerDefault> manager = std::make_shared<QSLogFileManagerDefault>(tmp.path());
  std::shared_ptr<QSFileLogger> logger = std::make_shared<QSFileLogger>(manager);

  std::vector<QSLogFileInfo> files() { return manager->sortedLogFileInfos(); }
};

// The logger appends a newline only when the formatted text lacks one: "already ended\n" ends up
// with a single newline.
TEST_F(FileLoggerFixture, WritesTimestampedLinesWithTheDefaultFormatter) {
  write(*logger, "\nSessionController.handleScanDidEnd. done");
  write(*logger, "already ended\n");
  const auto all = files();
  ASSERT_EQ(all.size(), 1u);
  const std::string content = test::readFile(all[0].filePath());
  const std::string& ts = test::kSlashedTimestampRe;
  EXPECT_THAT(content, ::testing::MatchesRegex(ts + "  \nSessionController\\.handleScanDidEnd\\. done\n" + ts +
                                               "  already ended\n"));
}

TEST_F(FileLoggerFixture, RollsWhenTheFileReachesTheMaximumSize) {
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  // A null formatter writes the raw text, so byte counts are exact: 39 characters plus a newline
  // is 40 bytes.
  logger->setLogFormatter(nullptr);
  logger->setMaximumFileSize(100);
  const std::string msg(39, 'x');  // 40 bytes with the newline
  write(*logger, msg);
  write(*logger, msg);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_FALSE(files()[0].isArchived()) << "80 bytes: below the limit";
  // After 40 + 40 + 40 = 120 bytes the limit of 100 is passed. The crossing write goes into the
  // file whole, and then the file is archived. No new file is created until the next write.
  write(*logger, msg);  // 120 bytes: rolls
  ASSERT_EQ(files().size(), 1u);
  EXPECT_TRUE(files()[0].isArchived());
  EXPECT_EQ(files()[0].fileSize(), 120u);

  // Files are ordered newest first by creation time, so a short gap keeps that order unambiguous.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));  // distinct creation times
  write(*logger, "next");
  const auto all = files();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].isArchived());
  EXPECT_EQ(test::readFile(all[0].filePath()), "next\n");
  EXPECT_TRUE(all[1].isArchived());
}

// At start the logger continues an existing file only if it is not archived, below the maximum
// size, and younger than the rolling frequency. Otherwise it archives that file and writes to a
// new one.
TEST_F(FileLoggerFixture, ChoosesTheFileToContinueAtStart) {
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  struct Case {
    const char* name;
    bool archived;
    size_t existingSize;
    bool aged;  // older than the rolling frequency
    bool reused;
  };
  const Case cases[] = {
      {"young, small, unarchived file continues", false, 10, false, true},
      {"archived file is left alone", true, 10, false, false},
      {"full file is archived", false, 100, false, false},
      {"file older than the rolling frequency is archived", false, 10, true, false},
  };
  // Short enough to wait out, long enough that the new file does not age
  // before the checks below.
  const double frequency = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp / c.name;
    auto caseManager = std::make_shared<QSLogFileManagerDefault>(dir);
    const auto existing = *caseManager->createNewLogFile();
    // existingSize - 1 characters plus the newline make existingSize bytes. The "full" case writes
    // exactly 100 bytes, equal to the maximum, and that already counts as full.
    test::writeFile(existing, std::string(c.existingSize - 1, 'o') + "\n");
    if (c.archived) QSLogFileInfo(existing).setIsArchived(true);
    // The sleep lasts 1.1 s against a 1.0 s frequency, so the file is over age when the logger
    // starts.
    if (c.aged) std::this_thread::sleep_for(std::chrono::duration<double>(frequency + 0.1));

    auto caseLogger = std::make_shared<QSFileLogger>(caseManager);
    caseLogger->setLogFormatter(nullptr);
    caseLogger->setMaximumFileSize(100);
    // Cases that are not aged use an hour, so age can never trigger a roll during the check.
    caseLogger->setRollingFrequency(c.aged ? frequency : 3600);
    write(*caseLogger, "new");

    const auto current = caseLogger->currentLogFileInfo();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->filePath() == existing, c.reused);
    EXPECT_EQ(QSLogFileInfo(existing).isArchived(), !c.reused);
    const std::string old = std::string(c.existingSize - 1, 'o') + "\n";
    EXPECT_EQ(test::readFile(existing), c.reused ? old + "new\n" : old);
    if (!c.reused) {
      EXPECT_EQ(test::readFile(current->filePath()), "new\n");
    }
    EXPECT_EQ(caseManager->sortedLogFilePaths().size(), c.reused ? 1u : 2u);
  }
}

TEST_F(FileLoggerFixture, AgeTimerRollsAnIdleFile) {
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  // With a 0.2 s frequency, a timer must archive the file even though no further message arrives.
  // The loop polls for up to 5 s to allow for timer delays.
  logger->setRollingFrequency(0.2);
  write(*logger, "first");
  ASSERT_EQ(files().size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!files()[0].isArchived() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(files()[0].isArchived()) << "no message was needed to roll";
  write(*logger, "second");
  // The write after the timed roll opens a second file.
  EXPECT_EQ(files().size(), 2u);
}

// A message is written only when the free space is strictly greater than its length. With 11 bytes
// to write, 12 free is enough but 11 free is not. When free space is unknown (nullopt), the
// message is still written.
TEST_F(FileLoggerFixture, WritesOnlyWhenTheMessageFitsInTheFreeSpace) {
  logger->setLogFormatter(nullptr);
  const std::string msg = "0123456789";  // 11 bytes with the newline
  struct Case {
    const char* name;
    std::optional<uint64_t> freeSpace;
    bool written;
  };
  const Case cases[] = {
      {"plenty", 1u << 20, true},
      {"one byte to spare", 12, true},
      {"exactly the length", 11, false},
      {"nearly full", 3, false},
      {"full", 0, false},
      {"unknown", std::nullopt, true},
  };
  std::string expected;
  std::filesystem::path queried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures the current case by reference and is replaced on every iteration. It
    // records which path was asked about, so the test can check that the query names the logs
    // folder.
    logger->setFreeSpaceQuery([&queried, &c](const std::filesystem::path& path) {
      queried = path;
      return c.freeSpace;
    });
    write(*logger, msg);
    if (c.written) expected += msg + "\n";
    const auto all = files();
    // All cases append to the same file, so the expected content grows only with the cases that
    // were written.
    EXPECT_EQ(all.empty() ? std::string() : test::readFile(all[0].filePath()), expected);
    EXPECT_EQ(queried, tmp.path()) << "the file system holding the logs is asked";
  }
}

TEST_F(FileLoggerFixture, NoFileIsCreatedWhileTheDiskIsFull) {
  // When no message may be written, the logger must not create an empty log file either.
  logger->setFreeSpaceQuery([](const std::filesystem::path&) { return std::optional<uint64_t>(0); });
  write(*logger, "lost");
  EXPECT_TRUE(files().empty());
}

TEST_F(FileLoggerFixture, MessagesQueuedBeforeRollLogFileStayInTheOldFile) {
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  logger->setLogFormatter(nullptr);
  QSLog::addLogger(logger);
  // The first argument differs from the later "after" call. The test expects this message to be
  // handled before the roll requested on the next line, so it ends up in the archived older file.
  QSLog::log(true, 7, QSLog::kFlagInfo, 0, __FILE__, __func__, __LINE__, "before");
  logger->rollLogFile();
  QSLog::flushLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  QSLog::log(false, 7, QSLog::kFlagError, 0, __FILE__, __func__, __LINE__, "after");
  QSLog::removeLogger(logger);

  const auto all = files();
  ASSERT_EQ(all.size(), 2u);
  // The list is newest first, so index 1 is the file that was rolled.
  EXPECT_EQ(test::readFile(all[1].filePath()), "before\n");
  EXPECT_TRUE(all[1].isArchived());
  EXPECT_EQ(test::readFile(all[0].filePath()), "after\n");
}

}  // namespace
}  // namespace qs
