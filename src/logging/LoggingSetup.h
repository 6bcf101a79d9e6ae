#pragma once

// LoggingSetup: the one call that sets logging up when a program starts.
//
//   LoggingSetup::setUpLogging();      // the application
//
//   LoggingSetupOptions options;       // a command-line tool whose standard
//   options.quietStandardError = true; // error belongs to its own output
//   LoggingSetup::setUpLogging(options);
//
// registers, in order, the system-log logger, the standard-error logger
// (unless quiet) and a file logger in $XDG_STATE_HOME/logs/<process name>
// that starts a new file every 86,400 seconds (or at 1 MiB) and keeps at most
// 7 files. Before this call (or with every logger removed) messages still
// reach standard error: see QSLog.
//
// Thread-safety: may be called from any thread; meant for start-up.

#include <filesystem>
#include <memory>

#include "logging/QSFileLogger.h"

namespace qs {

struct LoggingSetupOptions {
  // Leave standard error to the program (a command-line tool printing its
  // own output); messages still go to the system log and the log files.
  bool quietStandardError = false;
  // Send messages to the system log too. Default true.
  bool systemLog = true;
  // Folder of the log files; empty (the default) selects the standard one.
  std::filesystem::path logsDirectory;
};

class LoggingSetup {
 public:
  static constexpr double kRollingFrequency = 60 * 60 * 24;
  static constexpr size_t kMaximumNumberOfLogFiles = 7;

  // Registers the loggers and returns the file logger. A second call changes
  // nothing but the standard-error choice and returns the same file logger.
  static std::shared_ptr<QSFileLogger> setUpLogging(const LoggingSetupOptions& options = {});

  // Removes or restores the standard-error logger (a tool may decide after
  // parsing its arguments, e.g. on "--verbose").
  static void setQuietStandardError(bool quiet);

  // Flushes and removes every logger set up here (mainly for tests and
  // orderly shutdown); a later setUpLogging starts afresh.
  static void tearDownLogging();
};

}  // namespace qs
