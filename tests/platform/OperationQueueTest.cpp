/*
 * Tests OperationQueue and BlockOperation together: dependency order on a serial queue,
 * dependencies across queues, the concurrency limit, cancellation, suspension, worker thread
 * labels, direct start, destruction, and concurrent producers. Journal wraps work in operations
 * that log their names and track how many ran at once, so order and parallelism can be checked
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should finish quickly; it only stops a broken test from hanging.
constexpr auto kPatience = 10s;

// Records the order in which operations ran, and how many ran at once.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  // How many journal operations are running now, and the highest such count seen.
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};

  void add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  // An operation that records its start and end, staying busy for `busy`.
  std::shared_ptr<Operation> op(const std::string& name, std::chrono::milliseconds busy = 0ms) {
    // Raises maxRunning to `now` only if it is larger: on failure compare_exchange_weak reloads
    // `seen`, so the loop ends once any thread has stored a value at least `now`.
    auto operation = BlockOperation::create([this, name, busy] {
      const int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      add(name);
      std::this_thread::sleep_for(busy);
      --running;
    });
    operation->setName(name);
    return operation;
  }
};

TEST(OperationQueueTest, SerialChainRunsStrictlyInDependencyOrder) {
  Journal journal;
  OperationQueue queue("test.session");
  queue.setMaxConcurrentOperationCount(1);
  std::vector<std::shared_ptr<Operation>> steps;
  for (const char* name : {"scan", "store position", "protect", "close"}) {
    auto step = journal.op(name, 5ms);
    // The expected journal shows each completion block running before the next step starts.
    step->setCompletionBlock([&journal, name] { journal.add(std::string("done ") + name); });
    if (!steps.empty()) step->addDependency(steps.back());
    steps.push_back(step);
  }
  // Added last first: the dependencies, not the order of adding, decide.
  queue.addOperations({steps[3], steps[2], steps[1], steps[0]}, true);
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"scan", "done scan", "store position", "done store position",
                                                          "protect", "done protect", "close", "done close"}));
  EXPECT_EQ(journal.maxRunning.load(), 1);
  EXPECT_EQ(queue.operationCount(), 0u);
  for (const auto& step : steps) EXPECT_TRUE(step->isFinished());
}

TEST(OperationQueueTest, DependenciesAcrossQueuesAndConcurrencyLimit) {
  Journal chain;
  OperationQueue first("test.first"), second("test.second");
  auto download = chain.op("download", 20ms);
  auto rebuild = chain.op("rebuild");
  rebuild->addDependency(download);
  // Queued before its dependency is in any queue; it must still wait for download.
  second.addOperation(rebuild);  // waits for an operation of another queue
  first.addOperation(download);
  ASSERT_TRUE(rebuild->waitUntilFinished(kPatience));
  EXPECT_EQ(chain.snapshot(), (std::vector<std::string>{"download", "rebuild"}));

  // Each operation waits until two run at once: that ends only if the queue
  // allows two, and more than two must never run.
  OperationQueue limited("test.limited");
  limited.setMaxConcurrentOperationCount(2);
  std::atomic<int> running{0}, maxRunning{0}, sawPair{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Operation>> ops;
  for (int i = 0; i < 6; ++i) {
    // Each operation raises the peak under the mutex and waits for a peak of 2. With a limit of 2,
    // the first pair meets, and the later four find the peak already at 2; with a limit of 1, each
    // would wait out kPatience, and sawPair would stay 0.
    ops.push_back(BlockOperation::create([&] {
      std::unique_lock lock(mutex);
      maxRunning = std::max(maxRunning.load(), ++running);
      cv.notify_all();
      if (cv.wait_for(lock, kPatience, [&] { return maxRunning >= 2; })) ++sawPair;
      --running;
    }));
  }
  limited.addOperations(ops, true);
  EXPECT_EQ(maxRunning.load(), 2);
  EXPECT_EQ(sawPair.load(), 6);
}

TEST(OperationQueueTest, CancelledOperationsSkipTheirWorkButStillFinish) {
  OperationQueue queue("test.cancel");
  queue.setMaxConcurrentOperationCount(1);
  std::atomic<bool> started{false};
  std::atomic<int> loops{0};
  // This overload receives the operation itself, so the body can poll isCancelled and stop early.
  auto running = BlockOperation::create([&](Operation& self) {
    started = true;
    while (!self.isCancelled()) {
      ++loops;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<bool> pendingRan{false}, dependentRan{false}, completionRan{false};
  auto pending = BlockOperation::create([&] { pendingRan = true; });
  pending->setCompletionBlock([&] { completionRan = true; });
  auto dependent = BlockOperation::create([&] { dependentRan = true; });
  dependent->addDependency(running);
  // False returns at once, so the checks below run while `running` is still looping.
  queue.addOperations({running, pending, dependent}, false);

  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(dependent->isReady());  // its dependency is still running
  // Cancelling makes a pending operation ready, but it stays unfinished until the single worker
  // reaches it.
  pending->cancel();
  EXPECT_TRUE(pending->isReady());
  EXPECT_FALSE(pending->isFinished());  // the queue is busy with `running`
  // Cancels `running`, which ends its loop, and `dependent`, which then finishes without its body.
  queue.cancelAllOperations();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kPatience));

  EXPECT_TRUE(running->isFinished());
  EXPECT_FALSE(pendingRan);
  EXPECT_TRUE(completionRan);  // completion blocks run for cancelled operations too
  EXPECT_FALSE(dependentRan);  // cancelled by cancelAllOperations
  EXPECT_TRUE(dependent->isFinished());
}

TEST(OperationQueueTest, CancelledDependencyLetsItsDependentRun) {
  OperationQueue queue("test.deps");
  std::atomic<bool> firstRan{false}, secondRan{false};
  auto first = BlockOperation::create([&] { firstRan = true; });
  auto second = BlockOperation::create([&] { secondRan = true; });
  second->addDependency(first);
  queue.addOperation(second);
  EXPECT_FALSE(second->waitUntilFinished(20ms));  // `first` is in no queue: nothing starts it
  first->cancel();                                // a cancelled, never-started dependency counts as done
  ASSERT_TRUE(second->waitUntilFinished(kPatience));
  EXPECT_FALSE(firstRan);
  EXPECT_TRUE(secondRan);
}

TEST(OperationQueueTest, SuspendedQueueStartsNothingUntilResumed) {
  Journal journal;
  OperationQueue queue("test.suspend");
  queue.setSuspended(true);
  auto a = journal.op("a"), b = journal.op("b");
  EXPECT_TRUE(queue.addOperation(a));
  EXPECT_TRUE(queue.addOperation(b));
  EXPECT_FALSE(queue.addOperation(a));  // already queued
  // While suspended nothing starts, so the bounded wait times out and returns false.
  EXPECT_FALSE(queue.waitUntilAllOperationsAreFinished(30ms));
  EXPECT_TRUE(journal.snapshot().empty());
  // operations() lists the queued operations in the order they were added.
  EXPECT_EQ(queue.operations(), (std::vector<std::shared_ptr<Operation>>{a, b}));
  EXPECT_TRUE(queue.isSuspended());

  queue.setSuspended(false);
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kPatience));
  EXPECT_EQ(journal.snapshot().size(), 2u);
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, WorkersCarryTheQueueNameAndDirectStartRespectsReadiness) {
  OperationQueue queue("com.example.tickets");
  std::string label;
  // The worker thread's dispatch label equals the queue's name.
  queue.addOperation([&] { label = DispatchQueue::currentQueueLabel(); });
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(label, "com.example.tickets");

  int ran = 0;
  auto before = BlockOperation::create([&] { ran += 1; });
  auto after = BlockOperation::create([&] { ran += 10; });
  after->addDependency(before);
  // start() runs an operation directly only when it is ready and only once, returning false
  // otherwise.
  EXPECT_FALSE(after->start());  // not ready
  EXPECT_TRUE(before->start());
  EXPECT_FALSE(before->start());  // once only
  EXPECT_TRUE(after->start());
  EXPECT_EQ(ran, 11);
  EXPECT_FALSE(queue.addOperation(after));  // finished operations are refused
}

TEST(OperationQueueTest, DestructionCancelsWhatIsLeftAndWaitsForTheRunningOne) {
  std::atomic<bool> runningSawCancel{false}, laterRan{false};
  std::shared_ptr<Operation> running, later;
  std::atomic<bool> started{false};
  {
    OperationQueue queue("test.destroy");
    queue.setMaxConcurrentOperationCount(1);
    running = BlockOperation::create([&](Operation& self) {
      started = true;
      while (!self.isCancelled()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(10ms);
      runningSawCancel = true;
    });
    later = BlockOperation::create([&] { laterRan = true; });
    queue.addOperations({running, later}, false);
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(runningSawCancel);
  EXPECT_TRUE(running->isFinished());
  EXPECT_FALSE(laterRan);
  EXPECT_TRUE(later->isFinished());

  // Destroyed from inside its own operation: no deadlock, the rest drains.
  auto queue = std::make_unique<OperationQueue>("test.selfdestroy");
  queue->setMaxConcurrentOperationCount(1);
  auto last = BlockOperation::create([] {});
  // Suspension keeps both operations queued before either can start, so `last` is still pending
  // when the queue is destroyed.
  queue->setSuspended(true);
  // Destroys the queue from its own worker thread; `last` then ends cancelled but finished.
  queue->addOperation([&] { queue.reset(); });
  queue->addOperation(last);
  queue->setSuspended(false);
  ASSERT_TRUE(last->waitUntilFinished(kPatience));
  EXPECT_TRUE(last->isCancelled());
}

TEST(OperationQueueTest, ManyProducersAndCancellationsAtOnce) {
  OperationQueue queue("test.stress");
  queue.setMaxConcurrentOperationCount(3);
  std::atomic<int> ran{0}, completed{0};
  std::vector<std::thread> producers;
  std::mutex listMutex;
  std::vector<std::shared_ptr<Operation>> all;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      std::shared_ptr<Operation> previous;
      for (int i = 0; i < 100; ++i) {
        auto op = BlockOperation::create([&] { ++ran; });
        op->setCompletionBlock([&] { ++completed; });
        if (previous) op->addDependency(previous);
        queue.addOperation(op);
        // Each producer cancels one op in seven, at offset p, along its dependency chain;
        // cancelled ops still finish and release their dependents.
        if (i % 7 == p) op->cancel();
        previous = op;
        std::lock_guard lock(listMutex);
        all.push_back(op);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(kPatience));
  // Four producers times 100 operations, and every completion block runs, cancelled or not.
  EXPECT_EQ(completed.load(), 400);
  int cancelled = 0;
  for (const auto& op : all) cancelled += op->isCancelled();
  // Expects each of the 400 operations to be counted once, either as run or as cancelled.
  EXPECT_EQ(ran.load() + cancelled, 400);
}

}  // namespace
}  // namespace qs
