/*
 * Both filters look up the message's logging context in their set and return either the unchanged
 * message text or nothing, which suppresses it.
 */
#include "logging/ContextFilterLogFormatter.h"

namespace qs {

std::optional<std::string> ContextAllowlistFilterLogFormatter::formatLogMessage(const QSLogMessage& logMessage) {
  if (!m_contextSet.isInSet(logMessage.logContext())) return std::nullopt;
  return logMessage.logMsg();
}

std::optional<std::string> ContextDenylistFilterLogFormatter::formatLogMessage(const QSLogMessage& logMessage) {
  // The inverse of the allowlist check: a context found in the set is dropped.
  if (m_contextSet.isInSet(logMessage.logContext())) return std::nullopt;
  return logMessage.logMsg();
}

}  // namespace qs
