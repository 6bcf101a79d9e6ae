#include "logging/LogTimestamp.h"

#include <ctime>

namespace qs {

size_t formatLogTimestamp(std::chrono::system_clock::time_point time, LogTimestampStyle style, char* out) {
  using namespace std::chrono;
  // Floor (not truncate) so that times before the epoch keep a valid
  // millisecond field.
  const auto ms = floor<milliseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  const time_t t = static_cast<time_t>(secs.count());
  const int millis = static_cast<int>((ms - secs).count());
  struct tm local {};
  localtime_r(&t, &local);
  const char sep = style == LogTimestampStyle::kSlashed ? '/' : '-';
  // Years are clamped to four digits so the text keeps its fixed width.
  int year = local.tm_year + 1900;
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  char* p = out;
  auto put = [&p](int value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += digits;
  };
  put(year, 4);
  *p++ = sep;
  put(local.tm_mon + 1, 2);
  *p++ = sep;
  put(local.tm_mday, 2);
  *p++ = ' ';
  put(local.tm_hour, 2);
  *p++ = ':';
  put(local.tm_min, 2);
  *p++ = ':';
  put(local.tm_sec, 2);
  *p++ = ':';
  put(millis, 3);
  *p = '\0';
  return kLogTimestampLength;
}

std::string formatLogTimestamp(std::chrono::system_clock::time_point time, LogTimestampStyle style) {
  char buffer[kLogTimestampLength + 1];
  const size_t n = formatLogTimestamp(time, style, buffer);
  return std::string(buffer, n);
}

}  // namespace qs
