/*
 * Formats a time point as en_US text. brokenDown splits it into calendar fields, either at the
 * fixed UTC offset or in the process's local zone. stringFromDate then builds the date part and
 * the time part by style and joins them.
 */
#include "util/DateFormatter.h"

#include <ctime>

#include "platform/StringFormat.h"

namespace qs {

namespace {

std::tm brokenDown(std::chrono::system_clock::time_point date, const std::optional<std::chrono::seconds>& offset) {
  // Whole seconds, rounded towards the past so times before 1970 stay right.
  const auto secs = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  std::tm tm{};
  // With an offset, gmtime of the shifted seconds gives the wall clock at that offset; 12:00 UTC
  // with +3600 reads as 13:00.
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
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const std::tm tm = brokenDown(date, m_utcOffset);
  // Hour 0 becomes 12 AM and hour 13 becomes 1 PM.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  const char* ampm = tm.tm_hour < 12 ? "AM" : "PM";
  std::string datePart;
  std::string timePart;
  if (m_dateStyle == Style::Short)
    datePart = stringWithFormat("%d/%d/%02d", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100);
  else if (m_dateStyle == Style::Long)
    datePart = stringWithFormat("%s %d, %d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900);
  if (m_timeStyle == Style::Short) {
    timePart = stringWithFormat("%d:%02d %s", hour12, tm.tm_min, ampm);
  } else if (m_timeStyle == Style::Long) {
    std::string zone;
    if (m_utcOffset) {
      // The offset is taken in whole minutes and leftover seconds are dropped. 19800 s gives 330
      // minutes and "GMT+5:30", -3600 gives "GMT-1", and zero gives plain "GMT".
      const long minutes = static_cast<long>(m_utcOffset->count() / 60);
      const long magnitude = minutes < 0 ? -minutes : minutes;
      zone = "GMT";
      if (minutes != 0) {
        zone += stringWithFormat("%c%ld", minutes < 0 ? '-' : '+', magnitude / 60);
        if (magnitude % 60) zone += stringWithFormat(":%02ld", magnitude % 60);
      }
    } else {
      // Without an offset the zone abbreviation comes from strftime on the local fields; an empty
      // result adds no zone.
      char abbreviation[16] = "";
      strftime(abbreviation, sizeof abbreviation, "%Z", &tm);
      zone = abbreviation;
    }
    timePart = stringWithFormat("%d:%02d:%02d %s", hour12, tm.tm_min, tm.tm_sec, ampm);
    if (!zone.empty()) timePart += " " + zone;
  }
  if (datePart.empty()) return timePart;
  if (timePart.empty()) return datePart;
  // Both styles None give an empty string. " at " is used only when the date style is Long, so a
  // Short date with a Long time still joins with ", ".
  return datePart + (m_dateStyle == Style::Long ? " at " : ", ") + timePart;
}

}  // namespace qs
