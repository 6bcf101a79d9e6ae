// The window of calls in flight: outcomes come back in the order the calls
// were submitted whatever order they finish in, never more calls run at
// once than the window holds, and a call that throws is a failed outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/ConfirmationWindow.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

TEST(ConfirmationWindowTest, OutcomesComeBackInSubmissionOrderAndTheWindowBoundsTheCallsRunning) {
  for (const size_t capacity : {size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(capacity);
    std::atomic<int> running{0}, mostRunning{0};
    ConfirmationWindow window(capacity);
    std::vector<bool> results;
    const int calls = 12;
    for (int i = 0; i < calls; ++i) {
      if (window.full()) results.push_back(window.takeOldest().ok);
      // Earlier calls take longer, so within a window they finish last.
      const auto duration = std::chrono::milliseconds(2 + 3 * ((calls - i) % 4));
      window.submit([&, i, duration](Error* error) {
        const int now = ++running;
        int seen = mostRunning.load();
        while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(duration);
        --running;
        if (i % 5 == 4) {
          error->description = "refused " + std::to_string(i);
          return false;
        }
        return true;
      });
      EXPECT_LE(window.pending(), capacity);
    }
    while (window.pending() > 0) {
      const size_t index = results.size();
      const ConfirmationWindow::Outcome outcome = window.takeOldest();
      results.push_back(outcome.ok);
      if (!outcome.ok) {
        EXPECT_EQ(outcome.error.description, "refused " + std::to_string(index));
      }
    }
    ASSERT_EQ(results.size(), static_cast<size_t>(calls));
    for (int i = 0; i < calls; ++i) EXPECT_EQ(results[i], i % 5 != 4) << "call " << i;
    EXPECT_LE(mostRunning.load(), static_cast<int>(capacity));
    if (capacity > 1) {
      EXPECT_GE(mostRunning.load(), 2) << "the calls never overlapped";
    }
  }
}

TEST(ConfirmationWindowTest, ACallThatThrowsIsAFailedOutcomeAndTheWindowGoesOn) {
  ConfirmationWindow window(2);
  window.submit([](Error*) -> bool { throw std::runtime_error("helper vanished"); });
  window.submit([](Error*) { return true; });
  EXPECT_TRUE(window.full());
  const ConfirmationWindow::Outcome thrown = window.takeOldest();
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error.description, "helper vanished");
  EXPECT_TRUE(window.takeOldest().ok);
  EXPECT_EQ(window.pending(), 0u);
  EXPECT_FALSE(window.oldestIsDone());
}

TEST(ConfirmationWindowTest, OldestIsDoneOnlyOnceTheOldestCallFinished) {
  ConfirmationWindow window(2);
  std::atomic<bool> release{false};
  window.submit([&](Error*) {
    while (!release) std::this_thread::sleep_for(1ms);
    return true;
  });
  window.submit([](Error*) { return true; });
  // The second call finishes long before the first: the oldest is still out.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(window.oldestIsDone());
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!window.oldestIsDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(window.oldestIsDone());
  EXPECT_TRUE(window.takeOldest().ok);
  EXPECT_TRUE(window.takeOldest().ok);
}

}  // namespace
}  // namespace qs
