#pragma once

// DateFormatter: turns dates into text in the en_US styles the application
// shows (the e-mailed report's dates). Only the en_US locale is known; any
// other locale name formats as en_US.
//
//   Short date  "12/12/26"   (month/day/two-digit year, no leading zeros)
//   Short time  "3:24 PM"    (12-hour clock, minutes, AM/PM)
//   Both        "12/12/26, 3:24 PM"
//   Long date   "December 12, 2026"
//   Long time   "3:24:05 PM CET"  (with the zone's abbreviation; "GMT+1"
//                                  style with a fixed offset)
//   Both long   "December 12, 2026 at 3:24:05 PM CET"
//
// Dates are shown in the process's local time zone (TZ) unless a fixed UTC
// offset is set. A plain value; copy freely.

#include <chrono>
#include <optional>
#include <string>

namespace qs {

class DateFormatter {
 public:
  enum class Style { None, Short, Long };

  DateFormatter(std::string locale, Style dateStyle, Style timeStyle)
      : m_locale(std::move(locale)), m_dateStyle(dateStyle), m_timeStyle(timeStyle) {}

  const std::string& locale() const { return m_locale; }
  Style dateStyle() const { return m_dateStyle; }
  Style timeStyle() const { return m_timeStyle; }

  // Shows dates at a fixed offset from UTC instead of local time.
  void setUtcOffset(std::chrono::seconds offset) { m_utcOffset = offset; }

  std::string stringFromDate(std::chrono::system_clock::time_point date) const;

 private:
  std::string m_locale;
  Style m_dateStyle;
  Style m_timeStyle;
  std::optional<std::chrono::seconds> m_utcOffset;
};

}  // namespace qs
