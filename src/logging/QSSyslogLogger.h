#pragma once

// QSSyslogLogger: writes each message (the formatted text, or the raw text
// without a formatter) to the system log through syslog(3). The priority
// follows the message's level mask: 1 → LOG_CRIT, 2 → LOG_ERR,
// 3 → LOG_WARNING, anything else → LOG_NOTICE. The application logs every
// message under mask 7, so its messages arrive as notices.

#include "logging/QSAbstractLogger.h"

namespace qs {

class QSSyslogLogger : public QSAbstractLogger {
 public:
  static constexpr const char* kLoggerName = "quayside.logging.syslogLogger";

  // The process-wide system-log logger; made on first use, never destroyed.
  static const std::shared_ptr<QSSyslogLogger>& sharedInstance();

  QSSyslogLogger();

  void logMessage(const QSLogMessage& logMessage) override;

  // The syslog(3) priority for a message logged under `logLevel`.
  static int syslogPriorityForLogLevel(int32_t logLevel);
};

}  // namespace qs
