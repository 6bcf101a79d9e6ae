#pragma once

// Private to the platform layer: the shared state of an OperationQueue. The
// queue object, its worker threads and its operations (weakly) refer to it,
// so an operation can ask its queue to look again from any thread, and the
// workers outlive a queue destroyed from inside one of its operations.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Operation.h"

namespace qs::detail {

class OperationQueueCore : public std::enable_shared_from_this<OperationQueueCore> {
 public:
  explicit OperationQueueCore(std::string name) : name(std::move(name)) {}

  // Hands every ready operation, in the order they were added, to a worker
  // while fewer than the limit are busy, dropping finished ones met on the
  // way (those started elsewhere).
  void schedule();
  // Drops `operation` once it has finished. REQUIRES: mutex held.
  void removeFinishedLocked(const std::shared_ptr<Operation>& operation);
  // Whether the calling thread is one of this queue's workers.
  bool isWorkerThread() const;
  static void workerLoop(std::shared_ptr<OperationQueueCore> core);

  mutable std::mutex mutex;
  std::condition_variable workAvailable;
  std::condition_variable emptied;
  std::string name;
  int maxConcurrent = -1;
  bool suspended = false;
  bool shuttingDown = false;
  std::list<std::shared_ptr<Operation>> operations;  // added and not finished, in that order
  std::vector<std::shared_ptr<Operation>> runnable;  // handed over, waiting for a thread
  size_t busy = 0;                                   // runnable + executing
  size_t runningThreads = 0;
  std::vector<std::thread> threads;

 private:
  size_t limitLocked() const;
};

}  // namespace qs::detail
