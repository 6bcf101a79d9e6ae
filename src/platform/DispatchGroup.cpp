/*
 * Tracks outstanding work with a count kept under one mutex. Waiters block on the condition
 * variable until the count is zero, and notify() parks blocks that the leave() reaching zero hands
 * to their queues.
 */
#include "platform/DispatchGroup.h"

#include "platform/DispatchQueue.h"

namespace qs {

void DispatchGroup::enter() {
  std::lock_guard lock(m_mutex);
  ++m_count;
}

void DispatchGroup::leave() {
  std::vector<std::pair<DispatchQueue*, std::function<void()>>> due;
  {
    std::lock_guard lock(m_mutex);
    if (m_count == 0) return;
    if (--m_count > 0) return;
    due.swap(m_notifications);
    // Under the lock: a waiter may destroy the group as soon as it sees zero.
    m_cv.notify_all();
  }
  // Touches only the local list, because a woken waiter may already have destroyed the group.
  for (auto& [queue, block] : due) queue->async(std::move(block));
}

void DispatchGroup::wait() {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [this] { return m_count == 0; });
}

bool DispatchGroup::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_for(lock, timeout, [this] { return m_count == 0; });
}

void DispatchGroup::notify(DispatchQueue& queue, std::function<void()> block) {
  {
    std::lock_guard lock(m_mutex);
    if (m_count > 0) {
      m_notifications.emplace_back(&queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

}  // namespace qs
