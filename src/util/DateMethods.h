#pragma once

// Helpers on dates. Thread-safety: pure functions (they read the process's
// time zone).

#include <chrono>
#include <string>

namespace qs::DateMethods {

// The date as local time in the form "yyyy-MM-dd'T'HH:mm:ss.SS": two digits
// of (truncated) fractional seconds, no zone designator.
std::string SK_ISO8601DateTimeFromDate(std::chrono::system_clock::time_point date);

// How a date is shown in log lines: "yyyy-MM-dd HH:mm:ss +0000", in UTC.
std::string description(std::chrono::system_clock::time_point date);

}  // namespace qs::DateMethods
