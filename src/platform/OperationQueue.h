#pragma once

// OperationQueue: runs Operations on worker threads of its own, starting each
// once it is ready (see Operation), in the order they were added among those
// ready, at most maxConcurrentOperationCount at a time. With a count of 1 the
// queue is strictly serial: one operation after the other.
//
// Ownership: the queue holds each operation from addOperation() until it has
// finished. Destroying the queue cancels every operation still in it, lets
// the executing ones end and joins the worker threads; a queue destroyed from
// one of its own operations does not wait (its threads end by themselves).
//
// Thread-safety: every member may be called from any thread. The worker
// threads answer DispatchQueue::currentQueueLabel() with the queue's name.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Operation.h"

namespace qs {

class OperationQueue {
 public:
  // The count used when none is set: as many as the queue sees fit (here up
  // to kDefaultThreadLimit operations at once).
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;
  static constexpr int kDefaultThreadLimit = 16;

  explicit OperationQueue(std::string name = std::string());
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  std::string name() const;
  void setName(std::string name);

  int maxConcurrentOperationCount() const;
  // 1 makes the queue serial; a value below 1 other than -1 is taken as 1.
  void setMaxConcurrentOperationCount(int count);

  // Adds an operation that is not in any queue and has not started. Returns
  // false, ignoring it, otherwise.
  bool addOperation(std::shared_ptr<Operation> operation);
  // Adds a BlockOperation running `block` and returns it.
  std::shared_ptr<Operation> addOperation(std::function<void()> block);
  // Adds every operation; with `waitUntilFinished`, returns once they all
  // have finished.
  void addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);

  // The operations added and not finished yet, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  size_t operationCount() const;

  // Cancels every operation in the queue (see Operation::cancel).
  void cancelAllOperations();
  // Blocks until the queue holds no operation. A suspended queue with
  // operations never gets there.
  void waitUntilAllOperationsAreFinished();
  // As above, giving up after `timeout`; true when the queue emptied.
  [[nodiscard]] bool waitUntilAllOperationsAreFinished(std::chrono::nanoseconds timeout);

  // A suspended queue starts no operation; those executing go on.
  void setSuspended(bool suspended);
  bool isSuspended() const;

 private:
  std::shared_ptr<detail::OperationQueueCore> m_core;
};

}  // namespace qs
