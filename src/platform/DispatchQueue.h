#pragma once

// DispatchQueue: a queue of blocks run in order on the queue's own thread(s).
//
// A queue made with a label alone is serial: one thread runs its blocks one
// at a time, in the order they were queued. A queue made with a width > 1 is
// concurrent: that many threads take blocks in queue order and run them side
// by side (the shared background queue is one of these).
//
// Ownership: the owner of a DispatchQueue owns its threads. Destroying the
// queue stops new work from the owner, lets the threads finish every block
// already queued (including blocks those blocks queue), then joins them. A
// queue may even be destroyed from inside one of its own blocks: that thread
// then finishes the remaining blocks and ends by itself.
//
// Thread-safety: async() and sync() may be called from any thread. Blocks
// must not throw from async(); an exception thrown by a sync() block is
// passed on to the caller of sync().
//
// DispatchGroup and DispatchSemaphore, used together with queues, come with
// this header.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/DispatchGroup.h"
#include "platform/DispatchSemaphore.h"

namespace qs {

class DispatchQueue {
 public:
  // A serial queue.
  explicit DispatchQueue(std::string label);
  // A queue running up to `width` blocks at once (1 = serial).
  DispatchQueue(std::string label, size_t width);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // Queues `block` and returns at once.
  void async(std::function<void()> block);
  // Queues `block` as part of `group`: the group counts it until it returned.
  void async(DispatchGroup& group, std::function<void()> block);
  // Runs `block` on the queue and returns when it has run. Called from one of
  // this queue's own threads it runs `block` directly, so a block may call
  // sync on its own queue without deadlock. (As with any lock, two queues
  // that sync into each other from their blocks deadlock.)
  void sync(std::function<void()> block);

  const std::string& label() const;
  size_t width() const;

  // The label of the queue whose block the calling thread is running (an
  // OperationQueue's worker answers with that queue's name), "main" on the
  // main thread (see RunLoop) and "" on any other thread.
  static std::string currentQueueLabel();

  // The process-wide concurrent queue for background work (a few threads,
  // label "global.background"). Lives until the process ends.
  static DispatchQueue& globalBackground();

 private:
  struct State;
  static void workerLoop(std::shared_ptr<State> state);
  bool isCurrent() const;

  std::shared_ptr<State> m_state;
};

}  // namespace qs
