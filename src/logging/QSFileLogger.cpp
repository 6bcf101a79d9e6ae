/*
 * Appends formatted messages to a file supplied by a QSLogFileManager and rolls to a new one by
 * size or age. All file state is touched on loggerQueue: logMessage gets a descriptor through
 * currentLogFileHandle, which reuses or creates a file on demand, and rolling closes it and tells
 * the manager, so the next message opens a fresh file. A separate timer thread sleeps until the
 * file's creation date plus rollingFrequency, then posts an age check back to loggerQueue. The
 * size limit and frequency are atomics that may be set from any thread.
 */
#include "logging/QSFileLogger.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/LoggingScope_internal.h"
#include "logging/QSLog.h"
#include "logging/QSLogFileFormatterDefault.h"

namespace qs {

using detail::LoggingScope;

QSFileLogger::QSFileLogger(std::shared_ptr<QSLogFileManager> logFileManager)
    : QSAbstractLogger(kLoggerName), m_logFileManager(std::move(logFileManager)) {
  setLogFormatter(std::make_shared<QSLogFileFormatterDefault>());
}

QSFileLogger::~QSFileLogger() {
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    m_timerStop = true;
  }
  m_timerCondition.notify_all();
  if (m_timerThread.joinable()) m_timerThread.join();
  closeLogFile();
}

void QSFileLogger::setMaximumFileSize(uint64_t maximumFileSize) { m_maximumFileSize.store(maximumFileSize); }

void QSFileLogger::setRollingFrequency(double rollingFrequency) {
  m_rollingFrequency.store(rollingFrequency);
  // A block that runs after the last owner is gone does nothing; otherwise it re-arms from the new
  // frequency, and 0 cancels the timer.
  std::weak_ptr<QSAbstractLogger> weak = weak_from_this();
  loggerQueue().async([this, weak] {
    const auto self = weak.lock();
    if (!self) return;
    LoggingScope scope;
    if (m_currentLogFileHandle >= 0) scheduleRollingTimer();
  });
}

void QSFileLogger::setFreeSpaceQuery(FreeSpaceQuery freeSpaceQuery) {
  // Runs synchronously on the owning queue, so capturing by reference is valid and the query is in
  // force when this returns.
  loggerQueue().sync([&] { m_freeSpaceQuery = std::move(freeSpaceQuery); });
}

std::optional<uint64_t> QSFileLogger::freeSpaceForPath(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Blocks free to unprivileged users times fragment size: 1000 blocks of 4096 bytes give
  // 4,096,000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::optional<QSLogFileInfo> QSFileLogger::currentLogFileInfo() {
  std::optional<QSLogFileInfo> info;
  // May open or create a file as a side effect of asking.
  loggerQueue().sync([&] {
    LoggingScope scope;
    if (currentLogFileHandle() < 0) return;
    info = m_currentLogFileInfo;
    info->reset();
  });
  return info;
}

void QSFileLogger::rollLogFile() {
  // Through the logging queue, so the messages queued before this call still
  // go to the current file.
  std::weak_ptr<QSAbstractLogger> weak = weak_from_this();
  // Asynchronous messages already on the logging queue have posted their writes to loggerQueue
  // before this block posts the roll, so they land in the old file.
  QSLog::loggingQueue().async([weak] {
    LoggingScope scope;
    const auto self = weak.lock();
    if (!self) return;
    // The weak pointer came from this QSFileLogger, so the downcast is valid.
    auto* fileLogger = static_cast<QSFileLogger*>(self.get());
    fileLogger->loggerQueue().sync([fileLogger] {
      LoggingScope loggerScope;
      fileLogger->rollLogFileNowOnQueue();
    });
  });
}

void QSFileLogger::rollLogFileNow() {
  // Skips the logging queue, so messages still waiting there go to the next file.
  loggerQueue().sync([this] {
    LoggingScope scope;
    rollLogFileNowOnQueue();
  });
}

void QSFileLogger::logMessage(const QSLogMessage& logMessage) {
  std::optional<std::string> text = formattedText(logMessage);
  if (!text) return;
  // Empty text becomes a single "\n".
  if (text->empty() || text->back() != '\n') text->push_back('\n');

  if (m_logsDirectory.empty()) m_logsDirectory = m_logFileManager->logsDirectory();
  const std::optional<uint64_t> freeSpace =
      m_freeSpaceQuery ? m_freeSpaceQuery(m_logsDirectory) : freeSpaceForPath(m_logsDirectory);
  // Text of 100 bytes with 100 bytes free is dropped; unknown free space lets it through.
  if (freeSpace && text->size() >= *freeSpace) return;

  const int fd = currentLogFileHandle();
  if (fd < 0) return;

  const char* data = text->data();
  size_t remaining = text->size();
  // Loops over partial writes and retries after a signal interrupts the call.
  while (remaining > 0) {
    const ssize_t n = ::write(fd, data, remaining);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "write log error: %s\n", std::strerror(errno));
      return;
    }
    data += n;
    remaining -= static_cast<size_t>(n);
  }

  // The offset is the file's end, since O_APPEND also counts writes by other processes. With a
  // 1,048,576-byte limit, reaching 1,048,600 rolls at once.
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset >= 0) m_currentFileOffset = static_cast<uint64_t>(offset);
  const uint64_t maximumFileSize = m_maximumFileSize.load();
  if (maximumFileSize > 0 && m_currentFileOffset >= maximumFileSize) rollLogFileNowOnQueue();
}

void QSFileLogger::flush() {
  // Writes go straight to the descriptor, so the only flushing left is fsync.
  if (m_currentLogFileHandle >= 0) ::fsync(m_currentLogFileHandle);
}

void QSFileLogger::willRemoveLogger() {
  // A removed logger keeps neither a descriptor nor a pending timer.
  cancelTimer();
  closeLogFile();
}

int QSFileLogger::currentLogFileHandle() {
  if (m_currentLogFileHandle >= 0) return m_currentLogFileHandle;

  // The newest file is at the front. A 2 MiB unarchived file with a 1 MiB limit is archived here
  // and a new file is made; if reopening a reusable file fails, a new file is made too.
  std::vector<QSLogFileInfo> infos = m_logFileManager->sortedLogFileInfos();
  if (!infos.empty()) {
    QSLogFileInfo& newest = infos.front();
    const uint64_t maximumFileSize = m_maximumFileSize.load();
    const double rollingFrequency = m_rollingFrequency.load();
    const bool reusable = !newest.isArchived() && (maximumFileSize == 0 || newest.fileSize() < maximumFileSize) &&
                          (rollingFrequency <= 0 || newest.age() < rollingFrequency);
    if (reusable) {
      openLogFile(newest);
      if (m_currentLogFileHandle >= 0) return m_currentLogFileHandle;
    } else if (!newest.isArchived()) {
      newest.setIsArchived(true);
      m_logFileManager->didArchiveLogFile(newest.filePath());
    }
  }

  // When no file can be made, -1 is returned and the message dropped; the next message tries
  // again.
  if (const std::optional<std::filesystem::path> path = m_logFileManager->createNewLogFile()) {
    openLogFile(QSLogFileInfo(*path));
  }
  return m_currentLogFileHandle;
}

void QSFileLogger::openLogFile(QSLogFileInfo info) {
  // O_APPEND: another process logging to the same folder may share the file;
  // each write still lands whole at the end.
  const int fd = ::open(info.filePath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "QSFileLogger: cannot open %s: %s\n", info.filePath().c_str(), std::strerror(errno));
    return;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // An lseek error (-1) counts as offset 0.
  m_currentFileOffset = end > 0 ? static_cast<uint64_t>(end) : 0;
  m_currentLogFileHandle = fd;
  m_currentLogFileInfo = std::move(info);
  // The timer runs from the file's creation date, so a reused file still rolls at its original
  // age.
  scheduleRollingTimer();
}

void QSFileLogger::closeLogFile() {
  if (m_currentLogFileHandle >= 0) {
    ::fsync(m_currentLogFileHandle);
    ::close(m_currentLogFileHandle);
  }
  m_currentLogFileHandle = -1;
  m_currentLogFileInfo.reset();
  m_currentFileOffset = 0;
}

void QSFileLogger::rollLogFileNowOnQueue() {
  if (m_currentLogFileHandle < 0) return;
  // Copied before closeLogFile clears it.
  QSLogFileInfo info = *m_currentLogFileInfo;
  cancelTimer();
  closeLogFile();
  info.setIsArchived(true);
  m_logFileManager->didRollAndArchiveLogFile(info.filePath());
}

void QSFileLogger::scheduleRollingTimer() {
  const double rollingFrequency = m_rollingFrequency.load();
  if (rollingFrequency <= 0 || !m_currentLogFileInfo) {
    cancelTimer();
    return;
  }
  // Created at 10:00 with 86,400 seconds, the file rolls at 10:00 the next day.
  const auto fireDate =
      m_currentLogFileInfo->creationDate() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(rollingFrequency));
  armTimer(fireDate);
}

void QSFileLogger::onRollingTimer() {
  // The check may arrive after the file was already rolled or closed.
  if (m_currentLogFileHandle < 0 || !m_currentLogFileInfo) return;
  const double rollingFrequency = m_rollingFrequency.load();
  if (rollingFrequency <= 0) return;
  // Checked again because the wall clock can move after arming; a check that runs early just
  // re-arms.
  if (m_currentLogFileInfo->age() >= rollingFrequency) {
    rollLogFileNowOnQueue();
  } else {
    scheduleRollingTimer();
  }
}

void QSFileLogger::armTimer(std::chrono::system_clock::time_point fireDate) {
  // The wall-clock fire date becomes a steady-clock deadline; a date already past gives zero delay
  // and fires at once.
  const auto delay = fireDate - std::chrono::system_clock::now();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::max(delay, std::chrono::system_clock::duration::zero()));
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    m_timerDeadline = deadline;
    // One thread per logger, started on the first arm.
    if (!m_timerThread.joinable()) m_timerThread = std::thread([this] { timerLoop(); });
  }
  m_timerCondition.notify_all();
}

void QSFileLogger::cancelTimer() {
  std::lock_guard<std::mutex> lock(m_timerMutex);
  // Only clears the deadline; the thread sleeps until the next arm or stop.
  m_timerDeadline.reset();
}

void QSFileLogger::timerLoop() {
  std::unique_lock<std::mutex> lock(m_timerMutex);
  while (!m_timerStop) {
    if (!m_timerDeadline) {
      m_timerCondition.wait(lock);
      continue;
    }
    const auto deadline = *m_timerDeadline;
    if (std::chrono::steady_clock::now() < deadline) {
      // Woken early, or the deadline moved: look again.
      m_timerCondition.wait_until(lock, deadline);
      continue;
    }
    // Cleared before posting, so each deadline fires once; the mutex is released while posting so
    // the queue can arm again without waiting on this thread.
    m_timerDeadline.reset();
    // The check runs on the logger's queue, where the file lives. The block
    // holds the logger only weakly: a logger being destroyed is not revived.
    std::weak_ptr<QSAbstractLogger> weak = weak_from_this();
    lock.unlock();
    loggerQueue().async([weak] {
      const auto self = weak.lock();
      if (!self) return;
      LoggingScope scope;
      static_cast<QSFileLogger*>(self.get())->onRollingTimer();
    });
    lock.lock();
  }
}

}  // namespace qs
