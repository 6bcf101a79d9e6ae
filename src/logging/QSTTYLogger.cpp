/*
 * Writes log lines to a file descriptor, standard error for the shared instance. With a formatter,
 * logMessage writes the formatted text and a newline. Without one, it writes five pieces: a
 * timestamp, the process prefix computed once at construction, the thread id, the message and a
 * newline. writeFully sends all the pieces and retries partial or interrupted writes.
 */
#include "logging/QSTTYLogger.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "logging/LogTimestamp.h"
#include "platform/XdgPaths.h"

namespace qs {

namespace {

std::string processPrefix() {
  std::string name = XdgPaths::executableName();
  // Falls back to the name glibc records for the running program when the platform lookup gives
  // nothing.
  if (name.empty()) name = program_invocation_short_name;
  char pid[16];
  std::snprintf(pid, sizeof pid, "%i", static_cast<int>(::getpid()));
  return name + "[" + pid + ":";
}

// Writes every byte of `iov`, continuing after a partial write or EINTR.
void writeFully(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    size_t written = static_cast<size_t>(n);
    // Drops each piece the write fully covered; e.g. pieces of 10 and 1 bytes with 7 written leave
    // the first at offset 7, length 3.
    while (count > 0 && written >= iov->iov_len) {
      written -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + written;
      iov->iov_len -= written;
    }
  }
}

}  // namespace

const std::shared_ptr<QSTTYLogger>& QSTTYLogger::sharedInstance() {
  // Deliberately leaked: messages may be logged while static objects are
  // being destroyed at exit.
  static const auto* instance = new std::shared_ptr<QSTTYLogger>(std::make_shared<QSTTYLogger>(STDERR_FILENO));
  return *instance;
}

QSTTYLogger::QSTTYLogger(int fd) : QSAbstractLogger(kLoggerName), m_fd(fd), m_processPrefix(processPrefix()) {}

void QSTTYLogger::logMessage(const QSLogMessage& logMessage) {
  // Not const because iovec's iov_base is a non-const pointer.
  static char newline[] = "\n";
  if (const std::shared_ptr<QSLogFormatter> formatter = logFormatter()) {
    std::optional<std::string> text = formatter->formatLogMessage(logMessage);
    if (!text) return;
    iovec iov[2] = {{text->data(), text->size()}, {newline, 1}};
    writeFully(m_fd, iov, 2);
    return;
  }

  char timestamp[kLogTimestampLength + 2];
  formatLogTimestamp(logMessage.timestamp(), LogTimestampStyle::kDashed, timestamp);
  // Overwrites the byte after the timestamp so the timestamp and its trailing space go out as one
  // piece.
  timestamp[kLogTimestampLength] = ' ';
  char thread[16];
  // Closes the bracket that the process prefix opened.
  const int threadLength = std::snprintf(thread, sizeof thread, "%x] ", logMessage.machThreadID());
  const std::string& msg = logMessage.logMsg();
  iovec iov[5] = {
      {timestamp, kLogTimestampLength + 1},
      {const_cast<char*>(m_processPrefix.data()), m_processPrefix.size()},
      {thread, static_cast<size_t>(threadLength)},
      {const_cast<char*>(msg.data()), msg.size()},
      {newline, 1},
  };
  writeFully(m_fd, iov, 5);
}

}  // namespace qs
