#pragma once

// Operation: one unit of work with dependencies, cancellation and a completion
// block, run by an OperationQueue (or directly with start()).
//
// Subclasses put their work in main(). Cancellation is cooperative: cancel()
// only sets a flag that main() checks with isCancelled() at convenient points
// (between files, between chunks); an operation cancelled before it started
// never runs main() and finishes as soon as its queue gets to it.
//
// Dependencies: an operation is ready once every dependency has finished or
// has been cancelled before it started (a cancelled dependency that is
// already running still has to end first). A cancelled operation is ready at
// once, whatever its dependencies, so that cancelling a chain drains it.
//
// Life cycle: pending -> executing -> finished, each step once. The
// completion block runs on the thread that ran main(), after main() and
// before the operation counts as finished, so waitUntilFinished() and
// dependents see its effects. It runs also when the operation was cancelled.
//
// Ownership: operations are shared_ptr-owned; a queue and each dependent hold
// a reference until the operation has finished (dependents keep theirs).
// Dependency cycles are a programming error: such operations never start.
//
// Thread-safety: every member may be called from any thread. main() must not
// throw.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qs {

class OperationQueue;
namespace detail {
class OperationQueueCore;
}

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Runs the operation on the calling thread: main() unless cancelled, then
  // the completion block, then it is finished. Returns false, doing nothing,
  // when the operation is not ready or has been started before.
  bool start();

  void cancel();
  bool isCancelled() const;
  bool isReady() const;
  bool isExecuting() const;
  bool isFinished() const;

  // REQUIRES: the operation has not started; `dependency` is not this one.
  void addDependency(std::shared_ptr<Operation> dependency);
  void removeDependency(const std::shared_ptr<Operation>& dependency);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  std::string name() const;
  void setName(std::string name);
  void setCompletionBlock(std::function<void()> block);

  // Blocks until the operation has finished. An operation that is neither
  // queued nor started by anyone never finishes.
  void waitUntilFinished();
  // As above, giving up after `timeout`; true when finished.
  [[nodiscard]] bool waitUntilFinished(std::chrono::nanoseconds timeout);

 protected:
  // The work. Check isCancelled() where stopping early is safe.
  virtual void main() = 0;

 private:
  friend class OperationQueue;
  friend class detail::OperationQueueCore;
  enum class State { Pending, Executing, Finished };

  // Tells the queues of this operation and of its dependents to look again.
  void notifyReadinessChange();
  // Whether this operation, as a dependency, lets its dependents start.
  bool satisfiesDependents() const;

  mutable std::mutex m_mutex;
  std::condition_variable m_finished;
  State m_state = State::Pending;
  bool m_cancelled = false;
  std::string m_name;
  std::function<void()> m_completionBlock;
  std::vector<std::shared_ptr<Operation>> m_dependencies;
  std::vector<std::weak_ptr<Operation>> m_dependents;
  // The queue this operation was added to (none when m_enqueued is false).
  bool m_enqueued = false;
  std::weak_ptr<detail::OperationQueueCore> m_queue;
  // Guarded by the queue's mutex: handed to a worker of its queue; still in
  // the queue's list of operations.
  bool m_dispatched = false;
  bool m_listed = false;
};

// An operation that runs a block. The block either takes no argument or
// receives the operation, to check isCancelled() while it works.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> create(std::function<void()> block);
  static std::shared_ptr<BlockOperation> create(std::function<void(Operation&)> block);

 protected:
  void main() override;

 private:
  explicit BlockOperation(std::function<void(Operation&)> block);
  std::function<void(Operation&)> m_block;
};

}  // namespace qs
