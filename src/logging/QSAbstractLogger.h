#pragma once

// QSAbstractLogger: base of every logger. A logger owns a serial queue
// labelled with its name; QSLog calls logMessage(), flush(), didAddLogger()
// and willRemoveLogger() on that queue only, so a logger's own state needs no
// lock. The formatter may be changed from any thread.
//
// Loggers are shared: QSLog keeps a shared_ptr to each registered logger, and
// work queued for a logger keeps it alive until that work has run. Create
// loggers with std::make_shared.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/QSLogFormatter.h"
#include "logging/QSLogMessage.h"
#include "platform/DispatchQueue.h"

namespace qs {

class QSAbstractLogger : public std::enable_shared_from_this<QSAbstractLogger> {
 public:
  explicit QSAbstractLogger(std::string loggerName);
  virtual ~QSAbstractLogger();
  QSAbstractLogger(const QSAbstractLogger&) = delete;
  QSAbstractLogger& operator=(const QSAbstractLogger&) = delete;

  // Writes one message. Called on loggerQueue().
  virtual void logMessage(const QSLogMessage& logMessage) = 0;
  // Pushes buffered output to its destination. Called on loggerQueue().
  virtual void flush() {}
  // Called on loggerQueue() once the logger is registered / before it is
  // unregistered.
  virtual void didAddLogger() {}
  virtual void willRemoveLogger() {}

  const std::string& loggerName() const { return m_loggerName; }

  // The formatter, or null for the logger's raw output.
  std::shared_ptr<QSLogFormatter> logFormatter() const;
  void setLogFormatter(std::shared_ptr<QSLogFormatter> logFormatter);

  DispatchQueue& loggerQueue() { return m_loggerQueue; }

 protected:
  // The text to write for `logMessage`: the formatter's result, or the raw
  // message text when no formatter is set. Nullopt when the formatter
  // suppresses the message.
  std::optional<std::string> formattedText(const QSLogMessage& logMessage) const;

 private:
  const std::string m_loggerName;
  mutable std::mutex m_formatterMutex;
  std::shared_ptr<QSLogFormatter> m_logFormatter;
  // Last member: destroyed first, so blocks still queued run while the rest
  // of the base is intact.
  DispatchQueue m_loggerQueue;
};

}  // namespace qs
