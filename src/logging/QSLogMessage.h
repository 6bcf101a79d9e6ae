#pragma once

// QSLogMessage: one logged message, stamped when it is built and immutable
// afterwards, so the same message can be handed to several loggers on their
// own queues at once. Loggers receive it as `const QSLogMessage&`; QSLog keeps
// it alive (shared_ptr) until every logger is done with it.

#include <chrono>
#include <cstdint>
#include <string>

namespace qs {

class QSLogMessage {
 public:
  // Stamps the message with the current time and the calling thread's id.
  // `file` and `function` may be null (treated as empty). `queueLabel` is the
  // label of the dispatch queue the call came from (empty when none).
  QSLogMessage(std::string logMsg, int32_t logLevel, int32_t logFlag, int32_t logContext, const char* file,
               const char* function, int lineNumber, std::string queueLabel);

  // Same, with an explicit time and thread id (for replaying or testing).
  QSLogMessage(std::string logMsg, int32_t logLevel, int32_t logFlag, int32_t logContext, const char* file,
               const char* function, int lineNumber, std::string queueLabel,
               std::chrono::system_clock::time_point timestamp, uint32_t machThreadID);

  const std::string& logMsg() const { return m_logMsg; }
  int32_t logLevel() const { return m_logLevel; }
  int32_t logFlag() const { return m_logFlag; }
  int32_t logContext() const { return m_logContext; }
  const std::string& file() const { return m_file; }
  const std::string& function() const { return m_function; }
  int lineNumber() const { return m_lineNumber; }
  std::chrono::system_clock::time_point timestamp() const { return m_timestamp; }
  // Kernel thread id of the calling thread (shown as "%x").
  uint32_t machThreadID() const { return m_machThreadID; }
  const std::string& queueLabel() const { return m_queueLabel; }

  // The source file's name without folders and extension ("SessionController"
  // for "src/session/SessionController.cpp").
  std::string fileName() const;
  // The function name as the caller passed it.
  const std::string& methodName() const { return m_function; }

  // The calling thread's kernel thread id.
  static uint32_t currentThreadID();

 private:
  std::string m_logMsg;
  int32_t m_logLevel;
  int32_t m_logFlag;
  int32_t m_logContext;
  std::string m_file;
  std::string m_function;
  int m_lineNumber;
  std::string m_queueLabel;
  std::chrono::system_clock::time_point m_timestamp;
  uint32_t m_machThreadID;
};

}  // namespace qs
