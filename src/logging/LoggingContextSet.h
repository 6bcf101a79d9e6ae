#pragma once

// LoggingContextSet: a small set of logging contexts shared between the
// thread that configures a filter and the loggers' queues that consult it on
// every message. Guarded by a spin lock: every critical section is a few
// instructions on a handful of integers.

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

namespace qs {

class LoggingContextSet {
 public:
  void addToSet(int32_t loggingContext);
  void removeFromSet(int32_t loggingContext);
  // The contexts in ascending order.
  std::vector<int32_t> currentSet() const;
  bool isInSet(int32_t loggingContext) const;

 private:
  class SpinGuard {
   public:
    explicit SpinGuard(std::atomic_flag& flag);
    ~SpinGuard();

   private:
    std::atomic_flag& m_flag;
  };

  mutable std::atomic_flag m_lock = ATOMIC_FLAG_INIT;
  std::set<int32_t> m_set;
};

}  // namespace qs
