#pragma once

// Context filters: formatters that pass or suppress messages by their
// logging context, leaving the text of passed messages unchanged.
//
//   ContextAllowlistFilterLogFormatter — passes only contexts in its set.
//   ContextDenylistFilterLogFormatter  — suppresses the contexts in its set.
//
// Both are thread-safe: the sets may change while loggers use the filter.

#include "logging/LoggingContextSet.h"
#include "logging/QSLogFormatter.h"

namespace qs {

class ContextAllowlistFilterLogFormatter : public QSLogFormatter {
 public:
  void addToAllowlist(int32_t loggingContext) { m_contextSet.addToSet(loggingContext); }
  void removeFromAllowlist(int32_t loggingContext) { m_contextSet.removeFromSet(loggingContext); }
  std::vector<int32_t> allowlist() const { return m_contextSet.currentSet(); }
  bool isOnAllowlist(int32_t loggingContext) const { return m_contextSet.isInSet(loggingContext); }

  std::optional<std::string> formatLogMessage(const QSLogMessage& logMessage) override;

 private:
  LoggingContextSet m_contextSet;
};

class ContextDenylistFilterLogFormatter : public QSLogFormatter {
 public:
  void addToDenylist(int32_t loggingContext) { m_contextSet.addToSet(loggingContext); }
  void removeFromDenylist(int32_t loggingContext) { m_contextSet.removeFromSet(loggingContext); }
  std::vector<int32_t> denylist() const { return m_contextSet.currentSet(); }
  bool isOnDenylist(int32_t loggingContext) const { return m_contextSet.isInSet(loggingContext); }

  std::optional<std::string> formatLogMessage(const QSLogMessage& logMessage) override;

 private:
  LoggingContextSet m_contextSet;
};

}  // namespace qs
