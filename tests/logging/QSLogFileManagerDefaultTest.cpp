/*
 * Tests QSLogFileManagerDefault. The checks cover which names count as log files, where the
 * default folder is and its creation on demand, that new files are distinct, empty and made in the
 * folder, and listing newest first. They also cover pruning when the maximum changes or a file is
 * created, and reporting a folder that cannot be made. Pruning spares the newest unarchived file
 * and never touches files whose names are not log names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/TempDir.h"
#include "logging/LoggingTestSupport.h"
#include "logging/QSLogFileManagerDefault.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

using test::TempDir;

// A log name is "log-" followed by six characters from 0-9 and upper-case A-F. Anything may
// follow, or nothing: ten characters are enough. The prefix is case-sensitive and must start the
// name.
TEST(QSLogFileManagerDefaultTest, RecognisesLogFileNames) {
  struct Case {
    const char* name;
    bool isLogFile;
  };
  const Case cases[] = {
      {"log-A1B2C3.txt", true},
      {"log-zzzzzz.txt", false},
      {"notes.txt", false},
      {"log-a1b2c3.txt", false},  // lower-case digits are not ours
      {"log-A1B2C", false},       // too short
      {"log-A1B2C3", true},       // ten characters are enough
      {"log-A1B2CG.txt", false},
      {"Log-A1B2C3.txt", false},
      {"xlog-A1B2C3.txt", false},
      {"log-000000.txt", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QSLogFileManagerDefault::isLogFile(c.name), c.isLogFile);
  }
}

TEST(QSLogFileManagerDefaultTest, DefaultFolderIsUnderTheStateFolderByProcessName) {
  // The default folder is the state home, then "logs", then the executable's name.
  EXPECT_EQ(QSLogFileManagerDefault::defaultLogsDirectory(),
            XdgPaths::stateHome() / "logs" / XdgPaths::executableName());
  QSLogFileManagerDefault manager;
  const auto dir = manager.logsDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "created on first use";
}

// The nested folder is created as needed. The maximum of 50 keeps pruning from removing any of the
// 20 files, so all of them can be counted.
TEST(QSLogFileManagerDefaultTest, NewFilesAreEmptyDistinctLogFilesInTheFolder) {
  TempDir tmp;
  const auto dir = tmp / "nested" / "logs";
  QSLogFileManagerDefault manager(dir);
  manager.setMaximumNumberOfLogFiles(50);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const auto path = manager.createNewLogFile();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->parent_path(), dir);
    EXPECT_TRUE(QSLogFileManagerDefault::isLogFile(path->filename().string())) << *path;
    EXPECT_EQ(path->extension(), ".txt");
    EXPECT_EQ(std::filesystem::file_size(*path), 0u);
    names.push_back(path->filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(manager.unsortedLogFileNames().size(), 20u);
}

// A non-log name, a malformed log name, and a folder that carries a valid log name are all left
// out of the list. Each new name is inserted at the front, so "created" is newest first.
TEST(QSLogFileManagerDefaultTest, ListsOnlyLogFilesNewestFirst) {
  TempDir tmp;
  QSLogFileManagerDefault manager(tmp.path());
  manager.setMaximumNumberOfLogFiles(10);
  test::writeFile(tmp / "notes.txt", "x");
  test::writeFile(tmp / "log-zzzzzz.txt", "x");
  std::filesystem::create_directory(tmp / "log-ABCDEF.txt");  // a folder, not a file
  std::vector<std::string> created;
  for (int i = 0; i < 3; ++i) {
    created.insert(created.begin(), manager.createNewLogFile()->filename().string());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(manager.sortedLogFileNames(), created);
}

// Makes `count` log files, oldest first, spaced apart so their creation times
// differ, and marks those whose index is in `archived`.
std::vector<std::filesystem::path> makeLogFiles(QSLogFileManagerDefault& manager, int count,
                                                const std::vector<int>& archived) {
  // The 15 ms gap gives each file a distinct creation time, so index order matches age order.
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(*manager.createNewLogFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  for (int i : archived) QSLogFileInfo(paths[static_cast<size_t>(i)]).setIsArchived(true);
  return paths;
}

// Pruning deletes the oldest files beyond the maximum and does not count the newest unarchived
// file. With 0-7 archived and a maximum of 7, file 8 is spared and 0 is deleted. With all nine
// archived, 0 and 1 go. With 7 unarchived too, 7 counts like an archived file and 0 still goes. A
// maximum of 9 deletes nothing.
TEST(QSLogFileManagerDefaultTest, PrunesOldFilesSparingTheFileBeingWritten) {
  TempDir tmp;
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  struct Case {
    const char* name;
    std::vector<int> archived;  // indexes, 0 = oldest of 9
    size_t maximum;
    std::vector<int> survivors;
  };
  const Case cases[] = {
      {"newest unarchived is not counted", {0, 1, 2, 3, 4, 5, 6, 7}, 7, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"all archived", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 7, {2, 3, 4, 5, 6, 7, 8}},
      {"older unarchived files count like any other", {0, 1, 2, 3, 4, 5, 6}, 7, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"zero keeps only the file being written", {0, 1, 2, 3, 4, 5, 6, 7}, 0, {8}},
      {"room for all", {0, 1, 2, 3, 4, 5, 6, 7}, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp / c.name;
    QSLogFileManagerDefault manager(dir);
    // A high maximum while the files are made keeps creation from pruning before the maximum under
    // test applies.
    manager.setMaximumNumberOfLogFiles(100);
    test::writeFile(dir / "notes.txt", "not a log");
    const auto paths = makeLogFiles(manager, 9, c.archived);

    manager.setMaximumNumberOfLogFiles(c.maximum);  // a change prunes at once

    std::vector<int> survivors;
    for (int i = 0; i < 9; ++i) {
      if (std::filesystem::exists(paths[static_cast<size_t>(i)])) survivors.push_back(i);
    }
    EXPECT_EQ(survivors, c.survivors);
    // A file without a log name is never pruned.
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
  }
}

TEST(QSLogFileManagerDefaultTest, CreatingAFilePrunesTheFolder) {
  TempDir tmp;
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  QSLogFileManagerDefault manager(tmp.path());
  manager.setMaximumNumberOfLogFiles(100);
  const auto paths = makeLogFiles(manager, 6, {0, 1, 2, 3, 4, 5});
  manager.setMaximumNumberOfLogFiles(3);  // prunes to the three newest
  EXPECT_EQ(manager.unsortedLogFilePaths().size(), 3u);

  // Pruning before creation left files 3, 4 and 5. The new file is the newest unarchived one and
  // is not counted, so all three archived files survive beside it.
  const auto fresh = manager.createNewLogFile();
  ASSERT_TRUE(fresh.has_value());
  // The new (unarchived) file plus three archived ones.
  const auto sorted = manager.sortedLogFilePaths();
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0], *fresh);
  EXPECT_EQ(sorted[1], paths[5]);
  EXPECT_EQ(sorted[3], paths[3]);
}

TEST(QSLogFileManagerDefaultTest, ReportsAFolderThatCannotBeCreated) {
  TempDir tmp;
  test::writeFile(tmp / "file", "x");
  // The folder cannot be created because the path runs under a regular file.
  QSLogFileManagerDefault manager(tmp / "file" / "logs");
  test::StderrCapture capture;
  // Creation then fails with nullopt, listing finds nothing, and the error goes to standard error.
  EXPECT_FALSE(manager.createNewLogFile().has_value());
  EXPECT_TRUE(manager.sortedLogFileInfos().empty());
  EXPECT_NE(capture.text().find("QSLogFileManagerDefault: Error creating logsDirectory: "), std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace qs
