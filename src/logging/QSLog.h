#pragma once

// QSLog: the central entry of the logging framework. Callers hand it a
// message with a level, a flag and a context; it stamps the message and
// passes it to every registered logger.
//
// (Minimal version: writes to standard error until the loggers exist.)

#include <cstdint>

namespace qs {

class QSLog {
 public:
  static constexpr int32_t kFlagError = 1;
  static constexpr int32_t kFlagWarning = 2;
  static constexpr int32_t kFlagInfo = 4;
  static constexpr int32_t kFlagVerbose = 8;

  static void log(bool asynchronous, int32_t level, int32_t flag, int32_t context, const char* file,
                  const char* function, int line, const char* format, ...) __attribute__((format(printf, 8, 9)));
  static void flushLog();
};

}  // namespace qs
