/*
 * Runs operations on a pool of worker threads owned by a shared core. addOperation lists an
 * operation and calls schedule. schedule walks the list in order, drops finished entries, hands
 * ready ones to the runnable list up to the concurrency limit, and starts threads as needed.
 * Workers take runnable operations, start them outside the lock and schedule again. The destructor
 * cancels everything, waits for the list to empty, then stops the threads and joins them, or
 * detaches them when called from one of them. Workers hold the core by shared_ptr, so it outlives
 * the queue object while they run.
 */
#include "platform/OperationQueue.h"

#include <pthread.h>

#include <algorithm>

#include "platform/CurrentQueue_p.h"
#include "platform/OperationQueueCore_p.h"

namespace qs {

namespace detail {

namespace {
// Set by workerLoop for its own thread, so isWorkerThread can tell whether the caller is inside
// one of this core's operations.
thread_local const OperationQueueCore* t_currentCore = nullptr;
}

size_t OperationQueueCore::limitLocked() const {
  // Any value below 1 falls back to kDefaultThreadLimit. A value of 3 caps both handed-over
  // operations and threads at 3.
  return maxConcurrent < 1 ? OperationQueue::kDefaultThreadLimit : static_cast<size_t>(maxConcurrent);
}

bool OperationQueueCore::isWorkerThread() const { return t_currentCore == this; }

void OperationQueueCore::schedule() {
  std::lock_guard lock(mutex);
  // Remembered so that emptied is signalled only when this pass empties the list, not on every
  // call while it is empty.
  const bool hadOperations = !operations.empty();
  const size_t limit = limitLocked();
  // Stops at the limit: what lies beyond is neither started nor (when it
  // finished elsewhere) urgent to drop, so a long queue costs little per call.
  for (auto it = operations.begin(); it != operations.end();) {
    const auto& operation = *it;
    // Finished entries are dropped even while suspended or at the limit, as long as they lie
    // before the point where the walk stops.
    if (operation->isFinished()) {
      operation->m_listed = false;
      it = operations.erase(it);
      continue;
    }
    if (suspended || busy >= limit) break;
    // m_dispatched keeps an operation that was handed over but not yet picked up from being handed
    // over twice. isExecuting skips one started directly elsewhere.
    if (!operation->m_dispatched && !operation->isExecuting() && operation->isReady()) {
      operation->m_dispatched = true;
      runnable.push_back(operation);
      // busy counts handed-over operations until their worker is done with them; workerLoop lowers
      // it again.
      ++busy;
    }
    ++it;
  }
  if (hadOperations && operations.empty()) emptied.notify_all();
  if (runnable.empty()) return;
  // Start a thread when those idle cannot take everything handed over.
  while (threads.size() - runningThreads < runnable.size() && threads.size() < limit && !shuttingDown)
    threads.emplace_back(&OperationQueueCore::workerLoop, shared_from_this());
  workAvailable.notify_all();
}

void OperationQueueCore::removeFinishedLocked(const std::shared_ptr<Operation>& operation) {
  // Nothing happens when schedule already erased the entry (m_listed false), or when the operation
  // was not started and stays listed.
  if (!operation->m_listed || !operation->isFinished()) return;
  // Usually near the front: operations mostly finish in the order they came.
  auto it = std::find(operations.begin(), operations.end(), operation);
  if (it == operations.end()) return;
  operation->m_listed = false;
  operations.erase(it);
  if (operations.empty()) emptied.notify_all();
}

void OperationQueueCore::workerLoop(std::shared_ptr<OperationQueueCore> core) {
  // The label registered here is set to the queue's name before each operation runs.
  t_currentCore = core.get();
  std::string label;
  detail::setCurrentQueueLabel(&label);
  std::unique_lock lock(core->mutex);
  // Only the last 15 characters are kept, since Linux thread names hold 16 bytes including the
  // terminator. The name is set once, so a later setName does not rename running threads.
  std::string threadName = core->name.size() > 15 ? core->name.substr(core->name.size() - 15) : core->name;
  if (!threadName.empty()) pthread_setname_np(pthread_self(), threadName.c_str());
  for (;;) {
    core->workAvailable.wait(lock, [&] { return !core->runnable.empty() || core->shuttingDown; });
    // A shutting-down worker keeps taking work while some remains, so runnable drains before the
    // threads exit.
    if (core->runnable.empty()) break;  // shutting down with nothing left to run
    auto operation = std::move(core->runnable.front());
    core->runnable.erase(core->runnable.begin());
    ++core->runningThreads;
    label = core->name;
    // Unlocked so that operations run concurrently and may call back into this queue.
    lock.unlock();

    const bool ran = operation->start();

    lock.lock();
    --core->runningThreads;
    // busy is lowered whether or not the operation ran, which frees its slot for the schedule call
    // below.
    --core->busy;
    // Not started: a dependency was added after it was handed over (it goes
    // back to waiting), or someone started it directly (it ends there).
    if (!ran) operation->m_dispatched = false;
    core->removeFinishedLocked(operation);
    lock.unlock();
    // Released before idling, so a worker does not keep a finished operation alive while it waits.
    operation.reset();
    // schedule takes the mutex itself, hence the unlock around it.
    core->schedule();
    lock.lock();
  }
  detail::setCurrentQueueLabel(nullptr);
  t_currentCore = nullptr;
}

}  // namespace detail

OperationQueue::OperationQueue(std::string name)
    : m_core(std::make_shared<detail::OperationQueueCore>(std::move(name))) {}

OperationQueue::~OperationQueue() {
  // Cancelling first lets the remaining operations finish quickly. Resuming then lets schedule
  // hand them over; a suspended queue hands out nothing, so the wait below would not end.
  cancelAllOperations();
  setSuspended(false);
  const bool fromOwnWorker = m_core->isWorkerThread();
  // From one of our own operations we cannot wait for that operation; the
  // workers then finish the cancelled rest by themselves.
  if (!fromOwnWorker) waitUntilAllOperationsAreFinished();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_core->mutex);
    // Setting the flag and then notifying wakes idle workers, which exit once runnable is empty.
    m_core->shuttingDown = true;
    threads.swap(m_core->threads);
  }
  m_core->workAvailable.notify_all();
  for (auto& thread : threads) {
    // A thread cannot join itself. Detached workers keep the core alive through their own
    // shared_ptr.
    if (fromOwnWorker)
      thread.detach();
    else
      thread.join();
  }
}

std::string OperationQueue::name() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->name;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard lock(m_core->mutex);
  m_core->name = std::move(name);
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard lock(m_core->mutex);
    // Zero and negative counts other than kDefaultMaxConcurrentOperationCount become 1.
    m_core->maxConcurrent = count == kDefaultMaxConcurrentOperationCount ? count : std::max(count, 1);
  }
  m_core->schedule();
}

bool OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return false;
  {
    std::lock_guard lock(operation->m_mutex);
    // An operation joins one queue, once, and only while it is Pending.
    if (operation->m_enqueued || operation->m_state != Operation::State::Pending) return false;
    operation->m_enqueued = true;
    operation->m_queue = m_core;
  }
  {
    std::lock_guard lock(m_core->mutex);
    // m_listed is guarded by the queue mutex, so it is set here rather than under the operation's
    // lock.
    operation->m_listed = true;
    m_core->operations.push_back(std::move(operation));
  }
  m_core->schedule();
  return true;
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block) {
  std::shared_ptr<Operation> operation = BlockOperation::create(std::move(block));
  // The operation was just created, so it is pending and unqueued, and the add is accepted.
  addOperation(operation);
  return operation;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished) {
  for (const auto& operation : operations) addOperation(operation);
  if (!waitUntilFinished) return;
  for (const auto& operation : operations) {
    // Null entries are skipped. An entry refused by addOperation is still waited for, wherever it
    // runs.
    if (operation) operation->waitUntilFinished();
  }
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard lock(m_core->mutex);
  std::vector<std::shared_ptr<Operation>> list;
  for (const auto& operation : m_core->operations) {
    // Finished operations not yet removed are left out, so the count can be smaller than the
    // internal list.
    if (!operation->isFinished()) list.push_back(operation);
  }
  return list;
}

size_t OperationQueue::operationCount() const { return operations().size(); }

void OperationQueue::cancelAllOperations() {
  // Works on a snapshot, so operations added meanwhile are not cancelled.
  for (const auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(m_core->mutex);
  // The list empties through removeFinishedLocked and schedule, both of which signal emptied.
  m_core->emptied.wait(lock, [this] { return m_core->operations.empty(); });
}

bool OperationQueue::waitUntilAllOperationsAreFinished(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_core->mutex);
  return m_core->emptied.wait_for(lock, timeout, [this] { return m_core->operations.empty(); });
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(m_core->mutex);
    m_core->suspended = suspended;
  }
  // Resuming reschedules at once, so ready operations are handed over without waiting for another
  // event.
  m_core->schedule();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->suspended;
}

}  // namespace qs
