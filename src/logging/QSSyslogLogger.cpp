#include "logging/QSSyslogLogger.h"

#include <syslog.h>

#include "platform/XdgPaths.h"

namespace qs {

const std::shared_ptr<QSSyslogLogger>& QSSyslogLogger::sharedInstance() {
  static const auto* instance = new std::shared_ptr<QSSyslogLogger>(std::make_shared<QSSyslogLogger>());
  return *instance;
}

QSSyslogLogger::QSSyslogLogger() : QSAbstractLogger(kLoggerName) {
  // openlog keeps the pointer it is given, so the name lives as long as the
  // process. Entries carry the process id like the standard-error lines do.
  static const std::string* ident = new std::string(XdgPaths::executableName());
  ::openlog(ident->empty() ? nullptr : ident->c_str(), LOG_PID, LOG_USER);
}

int QSSyslogLogger::syslogPriorityForLogLevel(int32_t logLevel) {
  switch (logLevel) {
    case 1:
      return LOG_CRIT;
    case 2:
      return LOG_ERR;
    case 3:
      return LOG_WARNING;
    default:
      return LOG_NOTICE;
  }
}

void QSSyslogLogger::logMessage(const QSLogMessage& logMessage) {
  const std::optional<std::string> text = formattedText(logMessage);
  if (!text) return;
  // The text is an argument, never the format: '%' in messages stays text.
  ::syslog(syslogPriorityForLogLevel(logMessage.logLevel()), "%s", text->c_str());
}

}  // namespace qs
