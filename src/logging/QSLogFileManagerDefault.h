#pragma once

// QSLogFileManagerDefault: the folder of rolling log files.
//
// Files are named "log-XXXXXX.txt", XXXXXX being six upper-case hexadecimal
// digits taken from a fresh random UUID; only names of that shape count as
// log files, so other files in the folder are never listed or deleted.
//
// Pruning (after every new file and whenever maximumNumberOfLogFiles
// changes): files are sorted newest first by creation date; the newest file,
// when not yet archived, is the one being written and is left out of the
// count; of the others, every file beyond the first maximumNumberOfLogFiles
// is deleted (0 keeps none of them).
//
// The default folder is $XDG_STATE_HOME/logs/<process name> (the temporary
// folder stands in when no state folder is known); it is created with its
// parents on first use.
//
// Thread-safe: every operation takes the manager's lock.

#include <mutex>

#include "logging/QSLogFileManager.h"

namespace qs {

class QSLogFileManagerDefault : public QSLogFileManager {
 public:
  static constexpr size_t kDefaultMaximumNumberOfLogFiles = 5;

  // An empty `logsDirectory` selects defaultLogsDirectory().
  explicit QSLogFileManagerDefault(std::filesystem::path logsDirectory = {});

  static std::filesystem::path defaultLogsDirectory();

  size_t maximumNumberOfLogFiles() const;
  // Changing the number prunes the folder at once.
  void setMaximumNumberOfLogFiles(size_t maximumNumberOfLogFiles);

  std::filesystem::path logsDirectory() override;
  std::vector<std::filesystem::path> unsortedLogFilePaths() override;
  std::vector<std::string> unsortedLogFileNames() override;
  std::vector<QSLogFileInfo> unsortedLogFileInfos() override;
  std::vector<std::filesystem::path> sortedLogFilePaths() override;
  std::vector<std::string> sortedLogFileNames() override;
  std::vector<QSLogFileInfo> sortedLogFileInfos() override;

  std::optional<std::filesystem::path> createNewLogFile() override;
  void didArchiveLogFile(const std::filesystem::path& logFilePath) override;
  void didRollAndArchiveLogFile(const std::filesystem::path& logFilePath) override;

  // Deletes the log files beyond maximumNumberOfLogFiles (see above).
  void deleteOldLogFiles();

  // True for "log-" followed by six characters of "0123456789ABCDEF"
  // (anything may follow: "log-A1B2C3.txt" counts, "log-zzzzzz.txt" does not).
  static bool isLogFile(const std::string& fileName);

 private:
  // REQUIRES: m_mutex held.
  bool ensureLogsDirectoryLocked();
  std::vector<std::filesystem::path> unsortedLogFilePathsLocked();
  std::vector<QSLogFileInfo> sortedLogFileInfosLocked();
  void deleteOldLogFilesLocked();

  mutable std::mutex m_mutex;
  std::filesystem::path m_logsDirectory;
  size_t m_maximumNumberOfLogFiles = kDefaultMaximumNumberOfLogFiles;
};

}  // namespace qs
