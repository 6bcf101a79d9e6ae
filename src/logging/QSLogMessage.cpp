/*
 * Builds immutable log messages: the short constructor stamps the current time and thread id and
 * delegates to the full one, which stores every field, turning null file and function pointers
 * into empty strings.
 */
#include "logging/QSLogMessage.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qs {

QSLogMessage::QSLogMessage(std::string logMsg, int32_t logLevel, int32_t logFlag, int32_t logContext, const char* file,
                           const char* function, int lineNumber, std::string queueLabel)
    : QSLogMessage(std::move(logMsg), logLevel, logFlag, logContext, file, function, lineNumber, std::move(queueLabel),
                   std::chrono::system_clock::now(), currentThreadID()) {}

QSLogMessage::QSLogMessage(std::string logMsg, int32_t logLevel, int32_t logFlag, int32_t logContext, const char* file,
                           const char* function, int lineNumber, std::string queueLabel,
                           std::chrono::system_clock::time_point timestamp, uint32_t machThreadID)
    : m_logMsg(std::move(logMsg)),
      m_logLevel(logLevel),
      m_logFlag(logFlag),
      m_logContext(logContext),
      m_file(file ? file : ""),
      m_function(function ? function : ""),
      m_lineNumber(lineNumber),
      m_queueLabel(std::move(queueLabel)),
      m_timestamp(timestamp),
      m_machThreadID(machThreadID) {}

std::string QSLogMessage::fileName() const {
  const size_t slash = m_file.find_last_of('/');
  // With no slash the whole path is the name.
  std::string name = slash == std::string::npos ? m_file : m_file.substr(slash + 1);
  // Only the last dot is cut, so "src/a/b.tar.gz" gives "b.tar", and a name without a dot stays
  // whole.
  const size_t dot = name.find_last_of('.');
  // A leading dot (".hidden") is part of the name, not an extension.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

uint32_t QSLogMessage::currentThreadID() {
  // The id is stable for the thread's life; ask the kernel once per thread.
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace qs
