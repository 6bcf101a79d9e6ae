/*
 * Implements an operation's life cycle under its own mutex. start moves the operation from Pending
 * through Executing to Finished. It runs main() unless the operation is cancelled, then the
 * completion block, and then wakes any waiters. A dependent holds strong references to its
 * dependencies, and each dependency holds weak back-references to its dependents. On a change of
 * state, notifyReadinessChange asks the queues of the operation and of its dependents to schedule
 * again. BlockOperation runs a stored callable as its main().
 */
#include "platform/Operation.h"

#include <algorithm>

#include "platform/OperationQueueCore_p.h"

namespace qs {

Operation::Operation() = default;
Operation::~Operation() = default;

bool Operation::start() {
  // isReady takes this mutex and each dependency's mutex in turn, so it is asked before the lock
  // below is taken.
  if (!isReady()) return false;
  {
    std::lock_guard lock(m_mutex);
    // The state check and the change happen under one lock, so only one caller moves the operation
    // to Executing. Any other start, such as a queue worker racing a direct call, returns false.
    if (m_state != State::Pending) return false;
    m_state = State::Executing;
  }
  if (!isCancelled()) main();
  std::function<void()> completion;
  {
    std::lock_guard lock(m_mutex);
    // The block is moved out under the lock and called outside it, so it may call this operation's
    // members without deadlock. Moving it also means it runs at most once.
    completion = std::move(m_completionBlock);
  }
  if (completion) completion();
  // The block and its captures are destroyed before the state becomes Finished and waiters wake.
  completion = nullptr;
  {
    std::lock_guard lock(m_mutex);
    m_state = State::Finished;
    m_finished.notify_all();
  }
  // Dependents may now be ready, and this operation's queue can drop it from its list.
  notifyReadinessChange();
  return true;
}

void Operation::cancel() {
  {
    std::lock_guard lock(m_mutex);
    // A second cancel, or a cancel after finishing, changes nothing and notifies no one.
    if (m_cancelled || m_state == State::Finished) return;
    m_cancelled = true;
  }
  // A cancelled operation is ready at once, and while still Pending it also satisfies its
  // dependents, so the queues must look again.
  notifyReadinessChange();
}

bool Operation::isCancelled() const {
  std::lock_guard lock(m_mutex);
  return m_cancelled;
}

bool Operation::isReady() const {
  std::vector<std::shared_ptr<Operation>> dependencies;
  {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) return true;
    dependencies = m_dependencies;
  }
  // Each dependency is asked under its own lock only, never while holding
  // ours, so no two operation locks are ever held together.
  return std::all_of(dependencies.begin(), dependencies.end(),
                     [](const std::shared_ptr<Operation>& dependency) { return dependency->satisfiesDependents(); });
}

bool Operation::isExecuting() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::Executing;
}

bool Operation::isFinished() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::Finished;
}

bool Operation::satisfiesDependents() const {
  std::lock_guard lock(m_mutex);
  // A cancelled operation that is still Pending will skip main(), so it counts as done for
  // dependents. One already Executing must reach Finished first.
  return m_state == State::Finished || (m_cancelled && m_state == State::Pending);
}

void Operation::addDependency(std::shared_ptr<Operation> dependency) {
  // A null dependency or the operation itself is ignored silently; a duplicate is ignored below.
  if (!dependency || dependency.get() == this) return;
  {
    std::lock_guard lock(m_mutex);
    if (std::find(m_dependencies.begin(), m_dependencies.end(), dependency) != m_dependencies.end()) return;
    m_dependencies.push_back(dependency);
  }
  // The dependency's lock is taken only after ours is released, so two operation locks are never
  // held together.
  std::lock_guard lock(dependency->m_mutex);
  dependency->m_dependents.push_back(weak_from_this());
}

void Operation::removeDependency(const std::shared_ptr<Operation>& dependency) {
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_dependencies.begin(), m_dependencies.end(), dependency);
    if (it == m_dependencies.end()) return;
    m_dependencies.erase(it);
  }
  {
    std::lock_guard lock(dependency->m_mutex);
    auto& dependents = dependency->m_dependents;
    // Back-references whose dependents no longer exist are dropped as well.
    std::erase_if(dependents, [this](const std::weak_ptr<Operation>& weak) {
      auto dependent = weak.lock();
      return !dependent || dependent.get() == this;
    });
  }
  notifyReadinessChange();  // may be ready now
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard lock(m_mutex);
  return m_dependencies;
}

std::string Operation::name() const {
  std::lock_guard lock(m_mutex);
  return m_name;
}

void Operation::setName(std::string name) {
  std::lock_guard lock(m_mutex);
  m_name = std::move(name);
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard lock(m_mutex);
  m_completionBlock = std::move(block);
}

void Operation::waitUntilFinished() {
  std::unique_lock lock(m_mutex);
  m_finished.wait(lock, [this] { return m_state == State::Finished; });
}

bool Operation::waitUntilFinished(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_finished.wait_for(lock, timeout, [this] { return m_state == State::Finished; });
}

void Operation::notifyReadinessChange() {
  // Queues are gathered under each operation's lock and scheduled afterwards with no operation
  // lock held. This matters because schedule takes the queue mutex and then locks operations to
  // read their state.
  std::vector<std::shared_ptr<detail::OperationQueueCore>> queues;
  auto collect = [&queues](const std::shared_ptr<detail::OperationQueueCore>& queue) {
    // Duplicates are skipped, so each queue is scheduled once even when several dependents share
    // it.
    if (queue && std::find(queues.begin(), queues.end(), queue) == queues.end()) queues.push_back(queue);
  };
  std::vector<std::weak_ptr<Operation>> dependents;
  {
    std::lock_guard lock(m_mutex);
    collect(m_queue.lock());
    dependents = m_dependents;
  }
  for (const auto& weak : dependents) {
    if (auto dependent = weak.lock()) {
      std::lock_guard lock(dependent->m_mutex);
      collect(dependent->m_queue.lock());
    }
  }
  for (const auto& queue : queues) queue->schedule();
}

BlockOperation::BlockOperation(std::function<void(Operation&)> block) : m_block(std::move(block)) {}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return create([block = std::move(block)](Operation&) { block(); });
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void(Operation&)> block) {
  // new is used rather than make_shared because the constructor is private.
  return std::shared_ptr<BlockOperation>(new BlockOperation(std::move(block)));
}

void BlockOperation::main() {
  // Released once run, so a block that captured its own operation does not
  // keep it alive.
  auto block = std::move(m_block);
  if (block) block(*this);
}

}  // namespace qs
