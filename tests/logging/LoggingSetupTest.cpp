/*
 * Tests of the process-wide logging setup. The checks cover the file logger it returns with its
 * rolling, size and file-count settings, the standard-error logger it registers, repeated setup,
 * quieting standard error at run time, and the default logs folder. QSLog's logger list is global,
 * so TearDown first undoes the setup and then lets the base fixture flush and remove whatever is
 * left.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/TempDir.h"
#include "logging/Log.h"
#include "logging/LoggingSetup.h"
#include "logging/LoggingTestSupport.h"
#include "logging/QSLogFileManagerDefault.h"
#include "logging/QSSyslogLogger.h"
#include "logging/QSTTYLogger.h"

namespace qs {
namespace {

// The system log is always disabled here, which is why the syslog logger must not be registered
// after setup.
LoggingSetupOptions options(bool quiet, const std::filesystem::path& logsDirectory = {}) {
  LoggingSetupOptions result;
  result.quietStandardError = quiet;
  result.systemLog = false;  // keep test runs out of the system log
  result.logsDirectory = logsDirectory;
  return result;
}

// Loggers are compared by shared_ptr identity, not by name.
bool isRegistered(const std::shared_ptr<QSAbstractLogger>& logger) {
  const auto all = QSLog::allLoggers();
  return std::find(all.begin(), all.end(), logger) != all.end();
}

class LoggingSetupTest : public test::QSLogFixture {
 protected:
  // Logging setup is torn down before the base fixture flushes and clears QSLog, so the setup's
  // own state is reset before the logger list is emptied.
  void TearDown() override {
    LoggingSetup::tearDownLogging();
    test::QSLogFixture::TearDown();
  }
};

TEST_F(LoggingSetupTest, ApplicationSetUp) {
  test::TempDir tmp;
  test::StderrCapture capture;
  // These are the setup's defaults: a rolling frequency of 86400 seconds (one day), a maximum file
  // size of 1024 × 1024 bytes (1 MiB), and seven kept log files.
  const auto fileLogger = LoggingSetup::setUpLogging(options(false, tmp.path()));
  ASSERT_TRUE(fileLogger);
  EXPECT_EQ(fileLogger->rollingFrequency(), 86400.0);
  EXPECT_EQ(fileLogger->maximumFileSize(), 1024u * 1024u);
  auto manager = std::dynamic_pointer_cast<QSLogFileManagerDefault>(fileLogger->logFileManager());
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->maximumNumberOfLogFiles(), 7u);
  EXPECT_TRUE(isRegistered(QSTTYLogger::sharedInstance()));
  EXPECT_FALSE(isRegistered(QSSyslogLogger::sharedInstance()));

  // One error reaches both destinations. The file line has two spaces after the timestamp, and the
  // standard-error line has the "] " that ends the process and thread prefix.
  QSLogError("\nLoggingSetupTest. set up");
  const auto files = manager->sortedLogFilePaths();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(test::readFile(files[0]).find("  \nLoggingSetupTest. set up\n"), std::string::npos);
  EXPECT_NE(capture.text().find("] \nLoggingSetupTest. set up\n"), std::string::npos);

  // A second call keeps the same loggers.
  EXPECT_EQ(LoggingSetup::setUpLogging(options(false, tmp.path())), fileLogger);
  // The two loggers are the file logger and the standard-error logger. A repeated setup added
  // none.
  EXPECT_EQ(QSLog::allLoggers().size(), 2u);
}

TEST_F(LoggingSetupTest, QuietStandardErrorKeepsTheFileLog) {
  test::TempDir tmp;
  test::StderrCapture capture;
  const auto fileLogger = LoggingSetup::setUpLogging(options(true, tmp.path()));
  QSLogError("quiet line");
  // Quieting at run time affects only standard error: the file still receives all three lines.
  LoggingSetup::setQuietStandardError(false);
  QSLogError("loud line");
  LoggingSetup::setQuietStandardError(true);
  QSLogError("quiet again");
  const std::string err = capture.text();
  EXPECT_EQ(err.find("quiet line"), std::string::npos) << err;
  EXPECT_NE(err.find("loud line"), std::string::npos) << err;
  EXPECT_EQ(err.find("quiet again"), std::string::npos) << err;
  const auto files = fileLogger->logFileManager()->sortedLogFilePaths();
  ASSERT_EQ(files.size(), 1u);
  const std::string content = test::readFile(files[0]);
  for (const char* text : {"quiet line", "loud line", "quiet again"}) {
    EXPECT_NE(content.find(text), std::string::npos) << text;
  }
}

// With no folder given, the file manager uses the process's default logs folder.
TEST_F(LoggingSetupTest, DefaultFolderIsTheProcessLogsFolder) {
  const auto fileLogger = LoggingSetup::setUpLogging(options(true));
  EXPECT_EQ(fileLogger->logFileManager()->logsDirectory(), QSLogFileManagerDefault::defaultLogsDirectory());
}

}  // namespace
}  // namespace qs
