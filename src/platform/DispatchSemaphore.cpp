#include "platform/DispatchSemaphore.h"

namespace qs {

DispatchSemaphore::DispatchSemaphore(long value) : m_count(value < 0 ? 0 : value) {}

void DispatchSemaphore::signal() {
  // Notified under the lock: the waiter may destroy the semaphore as soon as
  // it has taken the count.
  std::lock_guard lock(m_mutex);
  ++m_count;
  m_cv.notify_one();
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [this] { return m_count > 0; });
  --m_count;
}

bool DispatchSemaphore::wait(std::chrono::nanoseconds timeout) {
  return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool DispatchSemaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  if (!m_cv.wait_until(lock, deadline, [this] { return m_count > 0; })) return false;
  --m_count;
  return true;
}

}  // namespace qs
