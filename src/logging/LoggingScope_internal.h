#pragma once

// Private to the logging library: marks the threads that are doing logging
// work right now (the logging queue's blocks, the loggers' blocks). A message
// logged from such a thread, say by a logger that fails, cannot go through
// the queues without waiting on itself; QSLog writes it straight to standard
// error instead.

namespace qs::detail {

class LoggingScope {
 public:
  LoggingScope() { ++depth(); }
  ~LoggingScope() { --depth(); }
  LoggingScope(const LoggingScope&) = delete;
  LoggingScope& operator=(const LoggingScope&) = delete;

  static bool isActive() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int value = 0;
    return value;
  }
};

}  // namespace qs::detail
