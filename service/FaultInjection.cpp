/*
 * Reads the "--fault-..." flags into FaultOptions and hands the faults out at run time. The delay
 * and byte thresholds are fixed at construction. The counts live under m_mutex and fall by one
 * each time a fault fires, so concurrent requests together fire a fault only as many times as its
 * count allows. m_enabled, fixed from FaultOptions::any(), lets every take method return before
 * locking when no fault was asked for.
 */
#include "service/FaultInjection.h"

#include <charconv>
#include <optional>
#include <thread>

namespace qs::service {

namespace {

std::optional<int64_t> parseCount(const std::string& text, int64_t lowest) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts a leading '-' but not '+' or spaces; ptr != end refuses trailing text such
  // as "5x", and `lowest` refuses values below it, such as "-1" for a lowest of 0.
  if (ec != std::errc() || ptr != end || text.empty() || value < lowest) return std::nullopt;
  return value;
}

// "VALUE" or "VALUE:N"; N defaults to 1 and must be positive.
bool splitTimes(const std::string& text, std::string* value, int* times) {
  // The last colon splits: "protect2:3" gives "protect2" three times, "protect2" gives it once,
  // and "a:b" fails because "b" is not a count.
  size_t colon = text.rfind(':');
  *value = text.substr(0, colon);
  *times = 1;
  if (colon == std::string::npos) return !value->empty();
  std::optional<int64_t> n = parseCount(text.substr(colon + 1), 1);
  // Capped so that the count fits the int it is cast to.
  if (!n || *n > 1000000000) return false;
  *times = static_cast<int>(*n);
  return !value->empty();
}

}  // namespace

bool FaultOptions::any() const {
  // A drop or short fault counts only with a threshold of 0 or more and a positive count.
  return delay.count() > 0 || status500Count > 0 || !failMethods.empty() ||
         (dropPartAfterBytes >= 0 && dropPartCount > 0) || (shortPartBytes >= 0 && shortPartCount > 0);
}

FaultInjection::FaultInjection(FaultOptions options)
    : m_enabled(options.any()),
      m_delay(options.delay),
      m_dropPartAfterBytes(options.dropPartAfterBytes),
      m_shortPartBytes(options.shortPartBytes),
      m_status500Count(options.status500Count),
      m_failMethods(std::move(options.failMethods)),
      m_dropPartCount(options.dropPartCount),
      m_shortPartCount(options.shortPartCount) {}

bool FaultInjection::take(int& count) {
  // A spent count stays at 0, so the fault never fires again and the count never goes negative.
  if (count <= 0) return false;
  --count;
  return true;
}

void FaultInjection::delay() const {
  if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
}

bool FaultInjection::takeStatus500() {
  if (!m_enabled) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  return take(m_status500Count);
}

bool FaultInjection::takeMethodFailure(const std::string& method) {
  if (!m_enabled) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_failMethods.find(method);
  // Only methods with an entry are counted; calls of any other method never fail.
  return it != m_failMethods.end() && take(it->second);
}

int64_t FaultInjection::takeDropPart() {
  // The threshold is const, so it is checked before taking the lock.
  if (!m_enabled || m_dropPartAfterBytes < 0) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  return take(m_dropPartCount) ? m_dropPartAfterBytes : -1;
}

int64_t FaultInjection::takeShortPart() {
  if (!m_enabled || m_shortPartBytes < 0) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  return take(m_shortPartCount) ? m_shortPartBytes : -1;
}

bool FaultInjection::isFaultFlag(const std::string& flag) {
  return flag == "--fault-delay" || flag == "--fault-500" || flag == "--fault-fail" || flag == "--fault-drop-part" ||
         flag == "--fault-short-part";
}

bool FaultInjection::parseFlag(const std::string& flag, const std::string& value, FaultOptions& options,
                               std::string* problem) {
  auto fail = [&](const char* text) {
    if (problem) *problem = flag + " " + text;
    return false;
  };
  if (flag == "--fault-delay") {
    std::optional<int64_t> ms = parseCount(value, 0);
    if (!ms || *ms > 3600000) return fail("needs milliseconds from 0 to 3600000");
    options.delay = std::chrono::milliseconds(*ms);
    return true;
  }
  if (flag == "--fault-500") {
    std::optional<int64_t> n = parseCount(value, 1);
    if (!n || *n > 1000000000) return fail("needs a positive count");
    options.status500Count = static_cast<int>(*n);
    return true;
  }
  std::string head;
  int times = 1;
  if (flag == "--fault-fail") {
    if (!splitTimes(value, &head, &times)) return fail("needs METHOD or METHOD:COUNT");
    // A repeated flag for the same method replaces its count rather than adding to it.
    options.failMethods[head] = times;
    return true;
  }
  if (flag == "--fault-drop-part" || flag == "--fault-short-part") {
    // The BYTES part must itself be a count of 0 or more: "4096:2" gives 4096 bytes twice, and
    // "abc:2" fails.
    std::optional<int64_t> bytes = splitTimes(value, &head, &times) ? parseCount(head, 0) : std::nullopt;
    if (!bytes) return fail("needs BYTES or BYTES:COUNT");
    if (flag == "--fault-drop-part") {
      options.dropPartAfterBytes = *bytes;
      options.dropPartCount = times;
    } else {
      options.shortPartBytes = *bytes;
      options.shortPartCount = times;
    }
    return true;
  }
  // With a null `problem` only false is returned.
  if (problem) *problem = "unknown option " + flag;
  return false;
}

}  // namespace qs::service
