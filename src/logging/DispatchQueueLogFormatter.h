#pragma once

// DispatchQueueLogFormatter: "<timestamp> [<queue>] <message>", where the
// timestamp is "yyyy-MM-dd HH:mm:ss:SSS" in local time and <queue> names the
// dispatch queue the message was logged from. Long queue labels can be given
// short replacements ("main" for the main thread's queue); a message logged
// outside any labelled queue shows its thread id in hexadecimal instead.
//
// With queueLength > 0 the queue name is padded with spaces to that width
// (on the left when rightAlign is set) so messages line up; longer names are
// shown whole. Thread-safe.

#include <map>
#include <mutex>

#include "logging/QSLogFormatter.h"

namespace qs {

class DispatchQueueLogFormatter : public QSLogFormatter {
 public:
  DispatchQueueLogFormatter();

  // Width the queue name is padded to; 0 (the default) disables padding.
  size_t queueLength() const;
  void setQueueLength(size_t queueLength);
  // Pad on the left instead of the right. Default false.
  bool rightAlign() const;
  void setRightAlign(bool rightAlign);

  // The replacement shown for `label`, or an empty string when none is set.
  std::string replacementStringForQueueLabel(const std::string& label) const;
  // Sets (or with an empty `replacement`, removes) the replacement for `label`.
  void setReplacementString(const std::string& replacement, const std::string& label);

  std::optional<std::string> formatLogMessage(const QSLogMessage& logMessage) override;

 private:
  std::string queueNameForMessage(const QSLogMessage& logMessage) const;

  mutable std::mutex m_mutex;
  size_t m_queueLength = 0;
  bool m_rightAlign = false;
  std::map<std::string, std::string> m_replacements;
};

}  // namespace qs
