#pragma once

// DispatchGroup: counts outstanding pieces of work so that a thread can wait
// for all of them, or have a block run once all are done.
//
// enter() adds one outstanding piece, leave() ends one; DispatchQueue::async
// with a group does both around the block. A leave() without a matching
// enter() is ignored (the count never goes below zero).
//
// Thread-safety: every member may be called from any thread. The group must
// outlive the work counted in it and its waiters; the queue handed to
// notify() must outlive the notification.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qs {

class DispatchQueue;

class DispatchGroup {
 public:
  DispatchGroup() = default;
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  void leave();

  // Blocks until no work is outstanding (at once when none is).
  void wait();
  // As wait(), giving up after `timeout`. Returns true when the group emptied.
  [[nodiscard]] bool wait(std::chrono::nanoseconds timeout);

  // Runs `block` on `queue` once no work is outstanding: at once (queued) when
  // the group is empty now, else when the count next drops to zero. Each
  // block runs once.
  void notify(DispatchQueue& queue, std::function<void()> block);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_count = 0;
  std::vector<std::pair<DispatchQueue*, std::function<void()>>> m_notifications;
};

}  // namespace qs
