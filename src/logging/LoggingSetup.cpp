/*
 * Registers the standard loggers with QSLog once per process, keeping the file logger in a
 * function-local static so later calls and teardown can find it. setupMutex serialises setup
 * against teardown.
 */
#include "logging/LoggingSetup.h"

#include <mutex>

#include "logging/QSLog.h"
#include "logging/QSLogFileManagerDefault.h"
#include "logging/QSSyslogLogger.h"
#include "logging/QSTTYLogger.h"

namespace qs {

namespace {

// Allocated with new and never deleted, so it remains usable while static objects are destroyed at
// exit.
std::mutex& setupMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<QSFileLogger>& configuredFileLogger() {
  static auto* logger = new std::shared_ptr<QSFileLogger>;
  return *logger;
}

}  // namespace

std::shared_ptr<QSFileLogger> LoggingSetup::setUpLogging(const LoggingSetupOptions& options) {
  std::lock_guard<std::mutex> lock(setupMutex());
  std::shared_ptr<QSFileLogger>& fileLogger = configuredFileLogger();
  // Later calls ignore systemLog and logsDirectory and only switch the standard-error logger.
  if (fileLogger) {
    setQuietStandardError(options.quietStandardError);
    return fileLogger;
  }
  if (options.systemLog) QSLog::addLogger(QSSyslogLogger::sharedInstance());
  if (!options.quietStandardError) QSLog::addLogger(QSTTYLogger::sharedInstance());

  // The manager keeps at most 7 files and the file logger starts a new file every 86,400 seconds;
  // it is added last, after the system-log and standard-error loggers.
  auto manager = std::make_shared<QSLogFileManagerDefault>(options.logsDirectory);
  manager->setMaximumNumberOfLogFiles(kMaximumNumberOfLogFiles);
  fileLogger = std::make_shared<QSFileLogger>(manager);
  fileLogger->setRollingFrequency(kRollingFrequency);
  QSLog::addLogger(fileLogger);
  return fileLogger;
}

// Does not take setupMutex; QSLog::addLogger skips a logger already registered, so restoring twice
// leaves a single registration.
void LoggingSetup::setQuietStandardError(bool quiet) {
  if (quiet) {
    QSLog::removeLogger(QSTTYLogger::sharedInstance());
  } else {
    QSLog::addLogger(QSTTYLogger::sharedInstance());
  }
}

void LoggingSetup::tearDownLogging() {
  std::lock_guard<std::mutex> lock(setupMutex());
  // Flushes first, so everything queued reaches the loggers before they are removed.
  QSLog::flushLog();
  QSLog::removeLogger(QSSyslogLogger::sharedInstance());
  QSLog::removeLogger(QSTTYLogger::sharedInstance());
  if (configuredFileLogger()) QSLog::removeLogger(configuredFileLogger());
  // Clearing the stored logger makes the next setUpLogging build a new file logger.
  configuredFileLogger().reset();
}

}  // namespace qs
