#include "logging/QSLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/StringFormat.h"

namespace qs {

void QSLog::log(bool, int32_t level, int32_t flag, int32_t, const char*, const char*, int, const char* format, ...) {
  if ((level & flag) == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = stringWithFormatV(format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", text.c_str());
}

void QSLog::flushLog() { std::fflush(stderr); }

}  // namespace qs
