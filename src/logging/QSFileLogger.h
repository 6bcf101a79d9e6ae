#pragma once

// QSFileLogger: writes messages to rolling text files in the folder of a
// QSLogFileManager.
//
// Each message is formatted (QSLogFileFormatterDefault unless another
// formatter is set; with none, the raw text), ended with "\n" and appended to
// the current file as UTF-8. The current file is chosen on the first message:
// the newest log file is reused when it is not archived, is smaller than
// maximumFileSize and younger than rollingFrequency; otherwise it is marked
// archived and a new file is made.
//
// Rolling: once a write brings the file to maximumFileSize, or when the file
// reaches rollingFrequency seconds of age (a timer watches this), the file is
// synced, closed and marked archived, and the next message starts a new one.
// A value of 0 disables the size or age rule.
//
// Full disks: a message is written only when it is shorter than the free
// space of the file system holding the logs; otherwise it is dropped and
// logging goes on. A failed write is reported as "write log error" on
// standard error and the message dropped.
//
// Thread-safety: the file and the timer belong to loggerQueue(); the public
// operations may be called from any thread (they run their work there).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "logging/QSAbstractLogger.h"
#include "logging/QSLogFileManager.h"

namespace qs {

class QSFileLogger : public QSAbstractLogger {
 public:
  static constexpr const char* kLoggerName = "quayside.logging.fileLogger";
  static constexpr uint64_t kDefaultMaximumFileSize = 1024 * 1024;
  static constexpr double kDefaultRollingFrequency = 60 * 60 * 24;

  // Free bytes available to this user on the file system holding `path`;
  // nullopt when unknown (the message is then written).
  using FreeSpaceQuery = std::function<std::optional<uint64_t>(const std::filesystem::path& path)>;

  explicit QSFileLogger(std::shared_ptr<QSLogFileManager> logFileManager);
  ~QSFileLogger() override;

  const std::shared_ptr<QSLogFileManager>& logFileManager() const { return m_logFileManager; }

  // Default 1,048,576 bytes.
  uint64_t maximumFileSize() const { return m_maximumFileSize.load(); }
  void setMaximumFileSize(uint64_t maximumFileSize);
  // Seconds; default 86,400.
  double rollingFrequency() const { return m_rollingFrequency.load(); }
  void setRollingFrequency(double rollingFrequency);

  // The file being written, choosing or making one when none is open yet;
  // nullopt when no file can be opened.
  std::optional<QSLogFileInfo> currentLogFileInfo();

  // Rolls after the messages already queued are written; returns at once.
  void rollLogFile();
  // Rolls now: the current file (if any) is closed and archived.
  void rollLogFileNow();

  // Replaces the free-space check (tests simulate a full disk with it).
  void setFreeSpaceQuery(FreeSpaceQuery freeSpaceQuery);
  static std::optional<uint64_t> freeSpaceForPath(const std::filesystem::path& path);

  void logMessage(const QSLogMessage& logMessage) override;
  void flush() override;
  void willRemoveLogger() override;

 private:
  // All REQUIRE: running on loggerQueue().
  int currentLogFileHandle();
  void openLogFile(QSLogFileInfo info);
  void closeLogFile();
  void rollLogFileNowOnQueue();
  void onRollingTimer();
  void scheduleRollingTimer();

  // The age timer: a thread that sleeps until the deadline, then hands the
  // age check to loggerQueue().
  void armTimer(std::chrono::system_clock::time_point fireDate);
  void cancelTimer();
  void timerLoop();

  const std::shared_ptr<QSLogFileManager> m_logFileManager;
  std::atomic<uint64_t> m_maximumFileSize{kDefaultMaximumFileSize};
  std::atomic<double> m_rollingFrequency{kDefaultRollingFrequency};

  // Owned by loggerQueue().
  std::optional<QSLogFileInfo> m_currentLogFileInfo;
  int m_currentLogFileHandle = -1;
  uint64_t m_currentFileOffset = 0;
  FreeSpaceQuery m_freeSpaceQuery;
  std::filesystem::path m_logsDirectory;  // asked of the manager once

  std::mutex m_timerMutex;
  std::condition_variable m_timerCondition;
  std::optional<std::chrono::steady_clock::time_point> m_timerDeadline;
  bool m_timerStop = false;
  std::thread m_timerThread;
};

}  // namespace qs
