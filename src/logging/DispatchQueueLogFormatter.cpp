/*
 * Formats a log message as timestamp, bracketed queue name and text, where the queue name is a
 * replacement looked up by the message's queue label, or the thread id in hex when it has no
 * label. Padding width, alignment and the replacement map are all guarded by m_mutex, so setters
 * and formatLogMessage may run on different threads.
 */
#include "logging/DispatchQueueLogFormatter.h"

#include "logging/LogTimestamp.h"
#include "platform/StringFormat.h"

namespace qs {

DispatchQueueLogFormatter::DispatchQueueLogFormatter() { m_replacements["com.apple.main-thread"] = "main"; }

size_t DispatchQueueLogFormatter::queueLength() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queueLength;
}

void DispatchQueueLogFormatter::setQueueLength(size_t queueLength) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queueLength = queueLength;
}

bool DispatchQueueLogFormatter::rightAlign() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rightAlign;
}

void DispatchQueueLogFormatter::setRightAlign(bool rightAlign) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rightAlign = rightAlign;
}

std::string DispatchQueueLogFormatter::replacementStringForQueueLabel(const std::string& label) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_replacements.find(label);
  return it == m_replacements.end() ? std::string() : it->second;
}

void DispatchQueueLogFormatter::setReplacementString(const std::string& replacement, const std::string& label) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (replacement.empty()) {
    m_replacements.erase(label);
  } else {
    m_replacements[label] = replacement;
  }
}

std::string DispatchQueueLogFormatter::queueNameForMessage(const QSLogMessage& logMessage) const {
  const std::string& label = logMessage.queueLabel();
  // Messages logged outside a labelled queue have an empty label; a thread id of 0x1a2b then shows
  // as "[1a2b]".
  if (label.empty()) return stringWithFormat("%x", logMessage.machThreadID());
  // Reads m_replacements without locking, so callers must hold m_mutex, as formatLogMessage does.
  const auto it = m_replacements.find(label);
  return it == m_replacements.end() ? label : it->second;
}

// The name and both settings are read together under one lock, so a concurrent setter cannot give
// a line the new width with the old alignment; the timestamp and text formatting run outside the
// lock.
std::optional<std::string> DispatchQueueLogFormatter::formatLogMessage(const QSLogMessage& logMessage) {
  const std::string timestamp = formatLogTimestamp(logMessage.timestamp(), LogTimestampStyle::kDashed);
  std::string queueName;
  size_t queueLength;
  bool rightAlign;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    queueName = queueNameForMessage(logMessage);
    queueLength = m_queueLength;
    rightAlign = m_rightAlign;
  }
  // Points into logMessage's string, which stays valid for the rest of this call.
  const char* msg = logMessage.logMsg().c_str();
  // With width 6, "main" gets 2 spaces: "[main  ]", or "[  main]" when right-aligned; a
  // 12-character name is at least 6 wide and is shown whole.
  if (queueLength == 0 || queueName.size() >= queueLength) {
    return stringWithFormat("%s [%s] %s", timestamp.c_str(), queueName.c_str(), msg);
  }
  const std::string padding(queueLength - queueName.size(), ' ');
  if (rightAlign) {
    return stringWithFormat("%s [%s%s] %s", timestamp.c_str(), padding.c_str(), queueName.c_str(), msg);
  }
  return stringWithFormat("%s [%s%s] %s", timestamp.c_str(), queueName.c_str(), padding.c_str(), msg);
}

}  // namespace qs
