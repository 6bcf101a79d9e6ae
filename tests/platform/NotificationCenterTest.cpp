/*
 * Tests NotificationCenter's delivery rules: matching by name and by optional sender, registration
 * order, userInfo, and callbacks that run on the posting thread. They also cover removal inside a
 * callback, a removeObserver that must wait for a running callback on another thread, and
 * concurrent posts while other observers are added and removed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/DispatchSemaphore.h"
#include "platform/NotificationCenter.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

TEST(NotificationCenterTest, DeliversByNameAndSenderInRegistrationOrder) {
  NotificationCenter center;
  const int senderA = 0, senderB = 0;  // identities only
  std::vector<std::string> calls;
  // Each observer appends its label, so the recorded order shows both which observers matched and
  // the order they ran in.
  auto observe = [&](const char* name, const void* object, const char* who) {
    return center.addObserver(name, object, [&calls, who](const Notification&) { calls.push_back(who); });
  };
  observe("Done", nullptr, "any-1");
  observe("Done", &senderA, "A-only");
  observe("Other", nullptr, "other");
  observe("Done", &senderB, "B-only");
  observe("Done", nullptr, "any-2");

  struct Case {
    const char* name;
    const void* object;
    std::vector<std::string> expected;
  };
  // A null observer object matches any sender, a sender-bound observer matches only posts from
  // that exact address, and both kinds run in one registration order.
  const Case cases[] = {
      {"Done", &senderA, {"any-1", "A-only", "any-2"}},
      {"Done", &senderB, {"any-1", "B-only", "any-2"}},
      {"Done", nullptr, {"any-1", "any-2"}},  // a post without sender reaches only the any-sender observers
      {"Other", &senderA, {"other"}},
      {"done", nullptr, {}},  // names match exactly
      {"Nobody", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.object == &senderA ? " from A" : c.object ? " from B" : ""));
    calls.clear();
    center.post(c.name, c.object);
    EXPECT_EQ(calls, c.expected);
  }
}

TEST(NotificationCenterTest, PassesUserInfoAndRunsOnThePostersThread) {
  NotificationCenter center;
  std::thread::id observedOn;
  std::string value;
  const int sender = 0;
  auto token = center.addObserver("ScanOperation_FileFound", nullptr, [&](const Notification& n) {
    observedOn = std::this_thread::get_id();
    EXPECT_EQ(n.object, &sender);
    // The value is copied only when "path" exists and holds a string.
    if (auto it = n.userInfo.find("path"); it != n.userInfo.end() && it->second.asString())
      value = *it->second.asString();
  });
  std::thread::id poster;
  // The post happens on a separate thread that is joined before the checks, so the callback's
  // thread id can be compared with the poster's.
  std::thread([&] {
    poster = std::this_thread::get_id();
    center.post("ScanOperation_FileFound", &sender, {{"path", PlistValue("/tmp/a")}});
  }).join();
  EXPECT_EQ(observedOn, poster);
  EXPECT_EQ(value, "/tmp/a");

  center.removeObserver(token);
  value.clear();
  // After removal, the observer is not called, and value stays empty.
  center.post("ScanOperation_FileFound", &sender, {{"path", PlistValue("/tmp/b")}});
  EXPECT_EQ(value, "");
  center.removeObserver(token);  // twice is harmless
}

TEST(NotificationCenterTest, RemovalDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  NotificationCenter::Token self = 0, victim = 0;
  self = center.addObserver("N", nullptr, [&](const Notification&) {
    calls.push_back("self");
    // Removing itself and the observer registered after it: the first post reaches only this
    // callback, and the second post reaches nobody.
    center.removeObserver(self);    // from inside its own callback: no deadlock
    center.removeObserver(victim);  // a later observer of the same post is skipped
  });
  victim = center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("victim"); });
  center.post("N");
  center.post("N");
  EXPECT_EQ(calls, std::vector<std::string>{"self"});
}

TEST(NotificationCenterTest, RemoveObserverWaitsForACallUnderWayOnAnotherThread) {
  NotificationCenter center;
  DispatchSemaphore entered(0), release(0);
  std::atomic<bool> callbackFinished{false};
  auto token = center.addObserver("Slow", nullptr, [&](const Notification&) {
    entered.signal();
    release.wait();
    std::this_thread::sleep_for(20ms);
    callbackFinished = true;
  });
  // The poster thread blocks inside the callback until release is signalled.
  std::thread poster([&] { center.post("Slow"); });
  ASSERT_TRUE(entered.wait(10s));
  // Release comes only after removeObserver has been entered, so removeObserver has to block for
  // roughly the remaining 30 ms of the callback.
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release.signal();
  });
  // Called while the callback is still running on the poster thread.
  center.removeObserver(token);
  // Once removeObserver returned, the observer's captures may go away.
  EXPECT_TRUE(callbackFinished.load());
  poster.join();
  releaser.join();
}

TEST(NotificationCenterTest, ConcurrentPostsAddsAndRemoves) {
  NotificationCenter center;
  std::atomic<int> permanentCalls{0};
  center.addObserver("Tick", nullptr, [&](const Notification&) { ++permanentCalls; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n) center.post("Tick");
    });
  }
  // Churns short-lived observers on the same name while the three posters run.
  threads.emplace_back([&] {
    while (!stop) {
      auto counter = std::make_shared<std::atomic<int>>(0);
      auto token = center.addObserver("Tick", nullptr, [counter](const Notification&) { ++*counter; });
      center.removeObserver(token);
    }
  });
  for (int i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  threads.back().join();
  // Three threads times 500 posts gives 1500; the permanent observer must see every post despite
  // the churn.
  EXPECT_EQ(permanentCalls.load(), 1500);
}

}  // namespace
}  // namespace qs
