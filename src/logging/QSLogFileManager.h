#pragma once

// QSLogFileManager: what a QSFileLogger needs from whoever owns its folder of
// log files: where they are, how to make a new one, and notice when one is
// archived. QSLogFileManagerDefault is the implementation the application
// uses; implementations must be thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "logging/QSLogFileInfo.h"

namespace qs {

class QSLogFileManager {
 public:
  virtual ~QSLogFileManager() = default;

  virtual std::filesystem::path logsDirectory() = 0;

  // Paths, names and infos of the log files in logsDirectory(); the sorted
  // forms are newest first by creation date.
  virtual std::vector<std::filesystem::path> unsortedLogFilePaths() = 0;
  virtual std::vector<std::string> unsortedLogFileNames() = 0;
  virtual std::vector<QSLogFileInfo> unsortedLogFileInfos() = 0;
  virtual std::vector<std::filesystem::path> sortedLogFilePaths() = 0;
  virtual std::vector<std::string> sortedLogFileNames() = 0;
  virtual std::vector<QSLogFileInfo> sortedLogFileInfos() = 0;

  // Creates a new, empty log file and returns its path; nullopt (with the
  // reason reported on standard error) when no file could be created.
  virtual std::optional<std::filesystem::path> createNewLogFile() = 0;

  // Notices from the file logger, called after it marked a file archived.
  virtual void didArchiveLogFile(const std::filesystem::path& logFilePath) = 0;
  virtual void didRollAndArchiveLogFile(const std::filesystem::path& logFilePath) = 0;
};

}  // namespace qs
