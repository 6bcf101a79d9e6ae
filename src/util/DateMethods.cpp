/*
 * Formats time points as fixed-width text: a local-time ISO 8601 form with hundredths of a second,
 * and a UTC log form with a literal +0000 suffix.
 */
#include "util/DateMethods.h"

#include <ctime>

#include "platform/StringFormat.h"

namespace qs::DateMethods {

std::string SK_ISO8601DateTimeFromDate(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  // Floor, not truncate, so dates before 1970 keep the right second.
  const auto ms = floor<milliseconds>(date).time_since_epoch().count();
  const auto secs = floor<seconds>(date).time_since_epoch().count();
  // Both values are floored, so the millisecond remainder stays in 0..999. Half a second before
  // 1970 gives secs -1, remainder 500, and ".50".
  const int centis = static_cast<int>((ms - secs * 1000) / 10);
  const time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return stringWithFormat("%04d-%02d-%02dT%02d:%02d:%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, centis);
}

std::string description(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  const time_t t = static_cast<time_t>(floor<seconds>(date).time_since_epoch().count());
  std::tm tm{};
  // Uses UTC whatever TZ says, which matches the fixed "+0000".
  gmtime_r(&t, &tm);
  return stringWithFormat("%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace qs::DateMethods
