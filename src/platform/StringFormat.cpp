/*
 * Formats printf-style text into a std::string: one pass into a 512-byte stack buffer, and a
 * second into an exactly sized string when the output is longer.
 */
#include "platform/StringFormat.h"

#include <cstdio>

namespace qs {

std::string stringWithFormatV(const char* format, va_list args) {
  va_list copy;
  // The first pass uses a copy, leaving `args` unconsumed for the second pass.
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string stringWithFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = stringWithFormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace qs
