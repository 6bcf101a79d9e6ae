#pragma once

// MainQueue: queues blocks for the main thread's RunLoop. Notifications
// posted on worker threads reach the interface this way.
//
// Thread-safety: every function may be called from any thread. Blocks run
// in the order they were queued, one at a time, on the main thread, when the
// main loop runs (RunLoop::run and friends, or the GUI's loop).

#include <functional>

namespace qs {

class MainQueue {
 public:
  // Queues `block` and returns at once.
  static void async(std::function<void()> block);
  // Runs `block` on the main thread and returns once it ran; on the main
  // thread it runs directly. From another thread this blocks until the main
  // loop gets to it. An exception thrown by `block` is passed on.
  static void sync(std::function<void()> block);
  // Whether the calling thread is the main thread (see RunLoop).
  static bool isMainThread();
};

}  // namespace qs
