#include "util/DateFormatter.h"

#include <ctime>

#include "platform/StringFormat.h"

namespace qs {

namespace {

std::tm brokenDown(std::chrono::system_clock::time_point date, const std::optional<std::chrono::seconds>& offset) {
  // Whole seconds, rounded towards the past so times before 1970 stay right.
  const auto secs = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  std::tm tm{};
  if (offset) {
    const time_t shifted = static_cast<time_t>(secs + offset->count());
    gmtime_r(&shifted, &tm);
  } else {
    const time_t t = static_cast<time_t>(secs);
    localtime_r(&t, &tm);
  }
  return tm;
}

}  // namespace

std::string DateFormatter::stringFromDate(std::chrono::system_clock::time_point date) const {
  const std::tm tm = brokenDown(date, m_utcOffset);
  std::string datePart;
  std::string timePart;
  if (m_dateStyle == Style::Short)
    datePart = stringWithFormat("%d/%d/%02d", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100);
  if (m_timeStyle == Style::Short) {
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    timePart = stringWithFormat("%d:%02d %s", hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  }
  if (datePart.empty()) return timePart;
  if (timePart.empty()) return datePart;
  return datePart + ", " + timePart;
}

}  // namespace qs
