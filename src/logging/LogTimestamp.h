#pragma once

// Timestamps of log lines, in local time with milliseconds. Written here
// rather than through a general date formatter because every logged line
// needs one and the logging library sits below the utilities.

#include <chrono>
#include <string>

namespace qs {

enum class LogTimestampStyle {
  kDashed,   // "yyyy-MM-dd HH:mm:ss:SSS" (standard error, dispatch-queue formatter)
  kSlashed,  // "yyyy/MM/dd HH:mm:ss:SSS" (log files)
};

// Length of every formatted timestamp (both styles).
inline constexpr size_t kLogTimestampLength = 23;

// Writes the timestamp of `time` into `out`, which must hold at least
// kLogTimestampLength + 1 bytes (the text is NUL-terminated). Returns the
// number of characters written (kLogTimestampLength). Thread-safe.
size_t formatLogTimestamp(std::chrono::system_clock::time_point time, LogTimestampStyle style, char* out);

std::string formatLogTimestamp(std::chrono::system_clock::time_point time, LogTimestampStyle style);

}  // namespace qs
