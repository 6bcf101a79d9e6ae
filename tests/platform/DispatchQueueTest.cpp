/*
 * Tests the dispatch primitives. It covers ordering and width on serial and concurrent
 * DispatchQueues, and sync behaviour including re-entry from the same queue and passing exceptions
 * through. Further tests cover queue labels, draining on destruction (including destruction from
 * inside a block), DispatchGroup counting and notify, and DispatchSemaphore counting and timeouts.
 * Every wait is bounded by kPatience, so a hang fails a test instead of blocking the whole run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached on a loaded machine; only a hang reaches it.
constexpr auto kPatience = 10s;

// Four threads each queue 200 blocks. maxRunning records any overlap, and each producer's sequence
// numbers must come out in the order that producer queued them.
TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInQueueOrder) {
  DispatchQueue queue("test.serial");
  std::mutex mutex;
  std::vector<std::pair<int, int>> seen;  // (producer, sequence)
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  DispatchGroup group;

  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        queue.async(group, [&, p, i] {
          const int now = ++running;
          maxRunning = std::max(maxRunning.load(), now);
          {
            std::lock_guard lock(mutex);
            seen.emplace_back(p, i);
          }
          --running;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(group.wait(kPatience));

  EXPECT_EQ(maxRunning.load(), 1);
  ASSERT_EQ(seen.size(), 800u);
  // next holds the expected sequence number per producer. Blocks from different producers may
  // interleave freely.
  std::vector<int> next(4, 0);
  for (const auto& [p, i] : seen) {
    EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
    next[p] = i + 1;
  }
}

TEST(DispatchQueueTest, SyncWaitsForTheBlockRunsInlineOnItsOwnQueueAndPassesExceptions) {
  DispatchQueue queue("test.sync");
  int value = 0;
  // The sleeping block is still running when sync is queued. A result of 10 rather than 1 proves
  // sync ran after it.
  queue.async([&] {
    std::this_thread::sleep_for(20ms);
    value = 1;
  });
  queue.sync([&] { value *= 10; });  // queued behind the slow block
  EXPECT_EQ(value, 10);

  std::string innerLabel;
  queue.sync([&] {
    // Would deadlock if sync queued behind the block that is running.
    queue.sync([&] { innerLabel = DispatchQueue::currentQueueLabel(); });
  });
  EXPECT_EQ(innerLabel, "test.sync");

  // An exception thrown inside the block comes back out of sync to the caller.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  queue.sync([&] { value = 7; });  // the queue survives the exception
  EXPECT_EQ(value, 7);
}

TEST(DispatchQueueTest, CurrentQueueLabelNamesTheRunningQueue) {
  // After setMainThread the calling thread reports 'main'. A thread that belongs to no queue
  // reports an empty label.
  RunLoop::setMainThread();
  EXPECT_EQ(DispatchQueue::currentQueueLabel(), "main");

  std::string fromPlainThread = "unset";
  std::thread([&] { fromPlainThread = DispatchQueue::currentQueueLabel(); }).join();
  EXPECT_EQ(fromPlainThread, "");

  DispatchQueue a("com.example.first");
  DispatchQueue b("com.example.second");
  std::string inA, inB, bFromA;
  a.sync([&] { inA = DispatchQueue::currentQueueLabel(); });
  b.sync([&] { inB = DispatchQueue::currentQueueLabel(); });
  // Nested sync reports the innermost queue, not the one it was called from.
  a.sync([&] { b.sync([&] { bFromA = DispatchQueue::currentQueueLabel(); }); });
  EXPECT_EQ(inA, "com.example.first");
  EXPECT_EQ(inB, "com.example.second");
  EXPECT_EQ(bFromA, "com.example.second");
  EXPECT_EQ(a.label(), "com.example.first");
}

TEST(DispatchQueueTest, DestructorRunsEverythingQueuedIncludingBlocksQueuedByBlocks) {
  std::atomic<int> ran{0};
  {
    DispatchQueue queue("test.drain");
    // The sleep lets all 50 blocks be queued first. Each then queues one more, and leaving the
    // scope must run all 100.
    queue.async([] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 50; ++i) {
      queue.async([&] {
        ++ran;
        queue.async([&] { ++ran; });
      });
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(DispatchQueueTest, QueueDestroyedFromItsOwnBlockFinishesTheRemainingBlocks) {
  auto queue = std::make_unique<DispatchQueue>("test.selfdestroy");
  DispatchSemaphore done(0);
  std::atomic<int> after{0};
  DispatchSemaphore allQueued(0);
  DispatchQueue* raw = queue.get();
  // The first block waits until the other two are queued, then destroys the queue from inside its
  // own block. Both later blocks must still run.
  raw->async([&] {
    allQueued.wait();
    queue.reset();
  });
  raw->async([&] { ++after; });
  raw->async([&] {
    ++after;
    done.signal();
  });
  allQueued.signal();
  ASSERT_TRUE(done.wait(kPatience));
  EXPECT_EQ(after.load(), 2);
  EXPECT_EQ(queue, nullptr);
}

TEST(DispatchQueueTest, ConcurrentQueuesRunBlocksSideBySide) {
  // Each of n blocks waits until all n have started; that only ends if the
  // queue really runs n at once.
  auto runAtOnce = [](DispatchQueue& queue, int n) {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> completed{0};
    DispatchGroup group;
    for (int i = 0; i < n; ++i) {
      queue.async(group, [&] {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        // wait_for returns false on timeout, so completed counts only blocks that saw all n
        // started together.
        if (cv.wait_for(lock, kPatience, [&] { return started == n; })) ++completed;
      });
    }
    EXPECT_TRUE(group.wait(2 * kPatience));
    return completed.load();
  };
  DispatchQueue wide("test.wide", 3);
  EXPECT_EQ(runAtOnce(wide, 3), 3);
  // Filling the global queue to its reported width checks that it really runs that many blocks at
  // once.
  const int globalWidth = static_cast<int>(DispatchQueue::globalBackground().width());
  ASSERT_GE(globalWidth, 2);
  EXPECT_EQ(runAtOnce(DispatchQueue::globalBackground(), globalWidth), globalWidth);

  std::string label;
  DispatchQueue::globalBackground().sync([&] { label = DispatchQueue::currentQueueLabel(); });
  EXPECT_EQ(label, "global.background");
}

TEST(DispatchGroupTest, WaitNotifyAndUnbalancedLeave) {
  DispatchQueue queue("test.group", 2);
  DispatchGroup group;

  EXPECT_TRUE(group.wait(0ms));  // empty group: at once

  group.enter();
  EXPECT_FALSE(group.wait(20ms));
  DispatchSemaphore notified(0);
  std::atomic<int> work{0};
  // notify is registered while the manual enter() still holds the group open. It may run only
  // after every block and that enter() have left.
  group.notify(queue, [&] {
    EXPECT_EQ(work.load(), 10);  // only after all work left the group
    notified.signal();
  });
  for (int i = 0; i < 10; ++i) {
    queue.async(group, [&] {
      std::this_thread::sleep_for(1ms);
      ++work;
    });
  }
  EXPECT_FALSE(notified.wait(30ms));  // the manual enter() is still outstanding
  group.leave();
  // Without a timeout, wait blocks until the ten blocks and the manual enter() have all left.
  group.wait();
  EXPECT_EQ(work.load(), 10);
  EXPECT_TRUE(notified.wait(kPatience));

  // Notify on an empty group runs at once; an extra leave must not drive the
  // count negative (the next enter() must still block wait()).
  group.notify(queue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(kPatience));
  // This leave has no matching enter. The following enter must still make wait time out.
  group.leave();
  group.enter();
  EXPECT_FALSE(group.wait(10ms));
  group.leave();
  EXPECT_TRUE(group.wait(0ms));
}

TEST(DispatchSemaphoreTest, CountsSignalsAcrossThreadsAndTimesOut) {
  DispatchSemaphore empty(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(empty.wait(30ms));
  // A failed wait must take at least its full timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  DispatchSemaphore two(2);
  // Starting at 2 allows two immediate takes; the third fails at zero.
  EXPECT_TRUE(two.wait(0ms));
  EXPECT_TRUE(two.wait(0ms));
  EXPECT_FALSE(two.wait(0ms));

  DispatchSemaphore items(0);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) items.signal();
    });
  int taken = 0;
  // Takes signals one at a time until 1000 are counted. A timeout ends the loop early and leaves
  // the count short.
  while (items.wait(kPatience) && ++taken < 1000) {
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(taken, 1000);
  // All 1000 signals were consumed, so none remain.
  EXPECT_FALSE(items.wait(0ms));
}

}  // namespace
}  // namespace qs
