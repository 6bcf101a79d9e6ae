#pragma once

// DispatchSemaphore: a counting semaphore. signal() adds one to the count and
// wakes one waiter; wait() blocks until the count is positive and takes one.
// A semaphore made with 0 is the usual "wait for that block to finish" tool;
// one made with n limits a resource to n users.
//
// Thread-safety: every member may be called from any thread. The semaphore
// must outlive the calls made on it (do not destroy it while a thread waits).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qs {

class DispatchSemaphore {
 public:
  // REQUIRES: value >= 0.
  explicit DispatchSemaphore(long value = 0);
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  // Adds one to the count; wakes one waiter if any.
  void signal();
  // Blocks until the count is positive, then takes one.
  void wait();
  // As wait(), giving up after `timeout`. Returns true when one was taken,
  // false on timeout (the count is then unchanged).
  [[nodiscard]] bool wait(std::chrono::nanoseconds timeout);
  // As wait(), giving up at `deadline`.
  [[nodiscard]] bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_count;
};

}  // namespace qs
