/*
 * Holds a logger's name, its serial queue and a formatter swappable from any thread, and turns a
 * message into the text to write.
 */
#include "logging/QSAbstractLogger.h"

namespace qs {

// m_loggerName is declared before m_loggerQueue, so it is already built when the queue takes it as
// its label.
QSAbstractLogger::QSAbstractLogger(std::string loggerName)
    : m_loggerName(std::move(loggerName)), m_loggerQueue(m_loggerName) {}

QSAbstractLogger::~QSAbstractLogger() = default;

std::shared_ptr<QSLogFormatter> QSAbstractLogger::logFormatter() const {
  std::lock_guard<std::mutex> lock(m_formatterMutex);
  return m_logFormatter;
}

void QSAbstractLogger::setLogFormatter(std::shared_ptr<QSLogFormatter> logFormatter) {
  std::lock_guard<std::mutex> lock(m_formatterMutex);
  m_logFormatter = std::move(logFormatter);
}

std::optional<std::string> QSAbstractLogger::formattedText(const QSLogMessage& logMessage) const {
  // Copies the pointer under the lock and calls the formatter outside it, so a concurrent
  // setLogFormatter cannot destroy the formatter mid-call.
  const std::shared_ptr<QSLogFormatter> formatter = logFormatter();
  if (!formatter) return logMessage.logMsg();
  return formatter->formatLogMessage(logMessage);
}

}  // namespace qs
