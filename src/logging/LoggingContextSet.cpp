/*
 * Keeps a set of int32 logging contexts behind a spin lock made from an atomic_flag, with
 * SpinGuard holding it for the length of each call.
 */
#include "logging/LoggingContextSet.h"

#include <thread>

namespace qs {

LoggingContextSet::SpinGuard::SpinGuard(std::atomic_flag& flag) : m_flag(flag) {
  // The acquire here pairs with the release in the destructor, so changes made under the lock are
  // visible to the next holder.
  while (m_flag.test_and_set(std::memory_order_acquire)) {
    // Yield rather than burn the core: the holder may be descheduled.
    std::this_thread::yield();
  }
}

LoggingContextSet::SpinGuard::~SpinGuard() { m_flag.clear(std::memory_order_release); }

void LoggingContextSet::addToSet(int32_t loggingContext) {
  SpinGuard guard(m_lock);
  m_set.insert(loggingContext);
}

void LoggingContextSet::removeFromSet(int32_t loggingContext) {
  SpinGuard guard(m_lock);
  m_set.erase(loggingContext);
}

// Copies while the lock is held, so the caller can iterate without it.
std::vector<int32_t> LoggingContextSet::currentSet() const {
  SpinGuard guard(m_lock);
  return std::vector<int32_t>(m_set.begin(), m_set.end());
}

bool LoggingContextSet::isInSet(int32_t loggingContext) const {
  SpinGuard guard(m_lock);
  return m_set.count(loggingContext) != 0;
}

}  // namespace qs
