/*
 * Builds the log-file line from the message's timestamp in the slashed style, two spaces and the
 * text; it always returns a line, so no message is suppressed.
 */
#include "logging/QSLogFileFormatterDefault.h"

#include "logging/LogTimestamp.h"

namespace qs {

std::optional<std::string> QSLogFileFormatterDefault::formatLogMessage(const QSLogMessage& logMessage) {
  std::string line;
  line.reserve(kLogTimestampLength + 2 + logMessage.logMsg().size());
  line += formatLogTimestamp(logMessage.timestamp(), LogTimestampStyle::kSlashed);
  line += "  ";
  line += logMessage.logMsg();
  return line;
}

}  // namespace qs
