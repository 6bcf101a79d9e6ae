/*
 * Checks the main run loop, the main queue that feeds it, and timers that fire on it, with every
 * loop run on the test's own thread. RunLoop::main() is shared by all tests, so the fixture claims
 * the current thread as main, drains leftover work before and after each test, and clears any
 * dispatcher. Work from workers arrives through MainQueue::async or sync and runs only when the
 * main thread calls run, runOnce or runUntil. Timers are ordered by fire date and run by the same
 * loop, and a dispatcher, when set, is told of new work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr auto kPatience = 10s;

// Every test here runs the loop on the test's own thread.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Claimed first because another test may have made a worker thread main.
    RunLoop::setMainThread();
    drain();
  }
  void TearDown() override {
    // A dispatcher left installed would call a lambda whose captured locals belong to a finished
    // test.
    RunLoop::main().setDispatcher(nullptr);
    drain();
  }
  // Runs whatever earlier tests left queued.
  static void drain() {
    // runOnce returns true while it ran something, so this loop repeats until nothing is pending.
    while (RunLoop::main().runOnce()) {
    }
  }
  static bool runUntil(const std::function<bool()>& done) {
    // Returns false after kPatience, so a missing wake-up fails the test instead of hanging it.
    return RunLoop::main().runUntil(done, Steady::now() + kPatience);
  }
};

TEST_F(RunLoopTest, BlocksFromWorkersRunOnTheMainThreadInTheirOrder) {
  std::vector<std::vector<int>> seen(3);
  std::atomic<int> total{0};
  bool allOnMain = true;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      EXPECT_FALSE(MainQueue::isMainThread());
      for (int i = 0; i < 100; ++i) {
        MainQueue::async([&, w, i] {
          // Only main-thread blocks touch allOnMain and seen, so they need no lock while the
          // workers keep posting.
          allOnMain = allOnMain && MainQueue::isMainThread();
          seen[w].push_back(i);
          ++total;
        });
      }
    });
  }
  // The workers are joined only after all 300 blocks have run; they may still be posting while the
  // loop runs.
  ASSERT_TRUE(runUntil([&] { return total == 300; }));
  for (auto& t : workers) t.join();
  EXPECT_TRUE(allOnMain);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), 100u);
    // Each worker's blocks must run in the order it posted them, while blocks from different
    // workers may interleave.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST_F(RunLoopTest, SyncFromAWorkerWaitsForTheMainLoopAndRunsInlineOnMain) {
  int inlineValue = 0;
  MainQueue::sync([&] { inlineValue = 1; });  // on the main thread: no loop needed
  EXPECT_EQ(inlineValue, 1);

  std::atomic<bool> workerDone{false};
  int valueSeenByWorker = 0;
  bool threw = false;
  std::thread worker([&] {
    int value = 0;
    // sync from a worker blocks until the main loop runs the block, and an exception thrown there
    // is expected to reach the worker's caller.
    MainQueue::sync([&] { value = MainQueue::isMainThread() ? 42 : -1; });
    valueSeenByWorker = value;
    try {
      MainQueue::sync([] { throw std::runtime_error("from main"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    workerDone = true;
  });
  ASSERT_TRUE(runUntil([&] { return workerDone.load(); }));
  worker.join();
  EXPECT_EQ(valueSeenByWorker, 42);
  EXPECT_TRUE(threw);
}

TEST_F(RunLoopTest, StopEndsTheInnermostLoopOnly) {
  // A stray stop() while no loop runs is dropped: it must not end the next run.
  RunLoop::main().stop();
  // runUntil returns false when it reaches the deadline rather than being stopped.
  EXPECT_FALSE(RunLoop::main().runUntil(Steady::now() + 20ms));

  std::vector<std::string> events;
  // The outer block runs a nested loop on the same thread. The inner stop ends only that nested
  // run, and the stop posted afterwards ends the outer run().
  MainQueue::async([&] {
    events.push_back("outer block");
    MainQueue::async([&] {
      events.push_back("inner stop");
      RunLoop::main().stop();
    });
    const bool innerStopped = RunLoop::main().runUntil(Steady::now() + kPatience);
    events.push_back(innerStopped ? "inner loop stopped" : "inner loop timed out");
    MainQueue::async([&] {
      events.push_back("outer stop");
      RunLoop::main().stop();
    });
  });
  const auto start = Steady::now();
  RunLoop::main().run();
  EXPECT_LT(Steady::now() - start, kPatience);
  EXPECT_EQ(events, (std::vector<std::string>{"outer block", "inner stop", "inner loop stopped", "outer stop"}));
}

TEST_F(RunLoopTest, RunOnceReportsWorkAndOtherThreadsCannotRunTheLoop) {
  EXPECT_FALSE(RunLoop::main().runOnce());
  int ran = 0;
  MainQueue::async([&] { ++ran; });

  bool workerRan = true;
  std::thread([&] {
    // Off the main thread, runOnce leaves main-queue work untouched and returns false, even with a
    // block pending.
    workerRan = RunLoop::main().runOnce(10ms);
    RunLoop::main().run();  // returns at once off the main thread
  }).join();
  EXPECT_FALSE(workerRan);
  EXPECT_EQ(ran, 0);

  EXPECT_TRUE(RunLoop::main().runOnce());
  EXPECT_EQ(ran, 1);

  // A worker thread "runs its loop" by waiting.
  const auto start = Steady::now();
  // On a worker, runCurrentUntil simply waits until the deadline, so at least 30 ms pass.
  std::thread([] { RunLoop::runCurrentUntil(Steady::now() + 30ms); }).join();
  EXPECT_GE(Steady::now() - start, 30ms);
}

TEST_F(RunLoopTest, MainThreadIsTheClaimedOne) {
  EXPECT_TRUE(RunLoop::isMainThread());
  bool workerIsMain = false;
  std::string workerLabel;
  std::thread([&] {
    // Claiming main from a worker moves the claim, and that thread's queue label becomes "main",
    // so the test thread has to claim it back.
    RunLoop::setMainThread();
    workerIsMain = MainQueue::isMainThread();
    workerLabel = DispatchQueue::currentQueueLabel();
  }).join();
  EXPECT_TRUE(workerIsMain);
  EXPECT_EQ(workerLabel, "main");
  EXPECT_FALSE(RunLoop::isMainThread());
  RunLoop::setMainThread();
  EXPECT_TRUE(RunLoop::isMainThread());
}

TEST_F(RunLoopTest, TimersFireByDateAndOneShotsOnce) {
  std::vector<std::string> fired;
  const auto now = Wall::now();
  auto record = [&](const char* name) { return [&, name](Timer&) { fired.push_back(name); }; };
  // Scheduled out of date order, all due already.
  auto third = Timer::scheduledTimer(now - 1ms, 0s, false, record("third"));
  auto first = Timer::scheduledTimer(now - 3ms, 0s, false, record("first"));
  auto second = Timer::scheduledTimer(now - 2ms, 0s, false, record("second"));
  auto later = Timer::scheduledTimer(now + 40ms, 0s, false, record("later"));
  auto never = Timer::scheduledTimer(now + 20ms, 0s, false, record("never"));
  never->invalidate();

  EXPECT_TRUE(RunLoop::main().runOnce());
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(first->isValid());
  EXPECT_TRUE(later->isValid());

  ASSERT_TRUE(runUntil([&] { return fired.size() == 4; }));
  EXPECT_EQ(fired.back(), "later");
  RunLoop::main().runUntil(Steady::now() + 60ms);  // well past "never"
  EXPECT_EQ(fired.size(), 4u);
  EXPECT_FALSE(never->isValid());
  // With every timer fired or invalidated, the loop has no next fire date.
  EXPECT_FALSE(RunLoop::main().nextTimerFireDate().has_value());
}

TEST_F(RunLoopTest, RepeatingTimerKeepsItsGridAndStopsWhenInvalidated) {
  int count = 0;
  std::vector<Wall::time_point> dates;
  const auto start = Wall::now();
  // Period 10 ms starting at start + 10 ms, so every fire date lies on start + k × 10 ms.
  auto timer = Timer::scheduledTimer(start + 10ms, 10ms, true, [&](Timer& t) {
    dates.push_back(t.fireDate());  // already moved to the next period
    if (++count == 3) t.invalidate();
  });

  // Keep the loop busy for several periods: the timer then fires once only.
  std::this_thread::sleep_for(45ms);
  // After about 45 ms, several periods are overdue. The timer fires once and moves to the next
  // grid point after now, at least start + 50 ms, which is above start + 40 ms and a whole number
  // of periods from start.
  EXPECT_TRUE(RunLoop::main().runOnce());
  ASSERT_EQ(count, 1);
  EXPECT_GT(dates[0], start + 40ms);
  EXPECT_EQ((dates[0] - start) % 10ms, Wall::duration::zero());

  ASSERT_TRUE(runUntil([&] { return count == 3; }));
  EXPECT_FALSE(timer->isValid());
  RunLoop::main().runUntil(Steady::now() + 40ms);
  EXPECT_EQ(count, 3);
  timer.reset();  // no reference held by the loop any more
}

TEST_F(RunLoopTest, TimerDatesMoveAndInvalidateWorksFromOtherThreads) {
  std::vector<std::string> fired;
  // These overloads take an interval from now instead of a date.
  auto slow = Timer::scheduledTimer(1h, false, [&](Timer&) { fired.push_back("slow"); });
  auto rearmed = Timer::scheduledTimer(0s, false, [&](Timer& t) {
    fired.push_back("rearmed");
    // On its first call the one-shot rearms itself 5 ms ahead, so it fires twice. slow is moved
    // from an hour to 15 ms, so it fires after both.
    if (fired.size() == 1) t.setFireDate(Wall::now() + 5ms);  // a one-shot may set itself again
  });
  auto doomed = Timer::scheduledTimer(30ms, false, [&](Timer&) { fired.push_back("doomed"); });

  // The date change and the invalidation are made from a worker before the loop runs.
  std::thread([&] {
    slow->setFireDate(Wall::now() + 15ms);
    doomed->invalidate();
  }).join();

  ASSERT_TRUE(runUntil([&] { return fired.size() == 3; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"rearmed", "rearmed", "slow"}));
  RunLoop::main().runUntil(Steady::now() + 50ms);
  EXPECT_EQ(fired.size(), 3u);

  // fire() runs the block at once; a one-shot is spent after it.
  int manual = 0;
  auto once = Timer::scheduledTimer(1h, false, [&](Timer&) { ++manual; });
  once->fire();
  once->fire();
  EXPECT_EQ(manual, 1);
  EXPECT_FALSE(once->isValid());
}

TEST_F(RunLoopTest, DispatcherReceivesWakeUpsAndDrivesTheLoop) {
  std::atomic<int> wakeUps{0};
  // wakeUps is atomic because the dispatcher may be called on the posting worker's thread; it only
  // signals and must not run the work itself.
  RunLoop::main().setDispatcher([&] { ++wakeUps; });

  int ran = 0;
  std::thread([&] { MainQueue::async([&] { ++ran; }); }).join();
  EXPECT_GE(wakeUps.load(), 1);
  EXPECT_EQ(ran, 0);  // nothing runs until the GUI asks the loop to
  EXPECT_TRUE(RunLoop::main().runOnce());
  EXPECT_EQ(ran, 1);

  const int before = wakeUps;
  const auto date = Wall::now() + 1h;
  auto timer = Timer::scheduledTimer(date, 0s, false, [](Timer&) {});
  EXPECT_GT(wakeUps.load(), before);  // so the GUI can arm its own timer
  ASSERT_TRUE(RunLoop::main().nextTimerFireDate().has_value());
  // The next fire date must equal the timer's date exactly, so a GUI can arm its own timer for it.
  EXPECT_EQ(*RunLoop::main().nextTimerFireDate(), date);
  // Invalidated so that no timer is left pending for later tests.
  timer->invalidate();
}

}  // namespace
}  // namespace qs
