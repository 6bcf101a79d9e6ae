/*
 * Checks ScheduleTimer in three ways. First, the static test that decides whether a scheduled
 * start has outlasted its longest duration. Next, the tick, which launches a process once the
 * stored "NextScheduledRun" time has passed, unless the host is busy. Last, the repeating timer on
 * the main run loop. The tick tests inject a fixed clock, a FakeHost that records each launch and
 * sign-in request, and a defaults file in a temporary folder, so each case sees only the next-run
 * time it stores.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "config/ConfigurationKeys.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "session/ScheduleTimer.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(ScheduleTimerTest, ScheduledStartIsUpOnlyAfterItsLongestDuration) {
  // A fixed launch moment, so each case is written as an offset from it and the result does not
  // depend on the wall clock.
  const Clock::time_point launch = Clock::time_point(1800000000s);
  struct Case {
    const char* name;
    bool scheduled;
    double maxDuration;
    Clock::duration sinceLaunch;
    bool up;
  };
  // The end of the window is exclusive. With 8 * 3600 = 28800 seconds, 8h exactly is not up and 8h
  // + 1s is. A zero-length window is up after 1 ms. A start by hand is not up even after 100
  // hours.
  const Case cases[] = {
      {"start by hand is never stopped", false, 3600, 100h, false},
      {"within the window", true, 8 * 3600, 7h + 59min, false},
      {"exactly at the end", true, 8 * 3600, 8h, false},
      {"just after the end", true, 8 * 3600, 8h + 1s, true},
      {"no end time (1000 days)", true, 8.64e7, 999 * 24h, false},
      {"zero-length window", true, 0, 1ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScheduleTimer::isScheduledTimeUp(c.scheduled, launch, c.maxDuration, launch + c.sinceLaunch), c.up);
  }
}

// Answers the timer's queries from public flags and appends every launch or sign-in request in
// call order, so a test compares whole vectors.
class FakeHost : public ScheduleTimer::Host {
 public:
  bool isSettingsSheetVisible() const override { return sheetVisible; }
  bool inSession() const override { return busy; }
  bool hasCurrentAccount() const override { return account; }
  void launchProcess(int32_t process) override { launched.push_back(process); }
  void reSigninInlineWithTargetProcess(int32_t process) override { signins.push_back(process); }
  bool sheetVisible = false;
  bool busy = false;
  bool account = true;
  std::vector<int32_t> launched;
  std::vector<int32_t> signins;
};

TEST(ScheduleTimerTest, TickStartsAnUpdateWhenTheStoredRunIsDue) {
  const Clock::time_point now = Clock::time_point(1800000000s);
  struct Case {
    const char* name;
    std::optional<Clock::duration> dueIn;  // nullopt: no "NextScheduledRun"
    bool sheetVisible;
    bool inSession;
    bool account;
    std::vector<int32_t> launched;
    std::vector<int32_t> signins;
  };
  // A due time at or before now launches process 2. Any one of the open settings sheet, a session
  // in progress or a missing account holds it back. Without an account, the tick asks for an
  // inline sign-in with process 2 as its target and launches nothing.
  const Case cases[] = {
      {"due a second ago", -1s, false, false, true, {2}, {}},
      {"due exactly now", 0s, false, false, true, {2}, {}},
      {"due in a second", 1s, false, false, true, {}, {}},
      {"never stored", std::nullopt, false, false, true, {}, {}},
      {"settings sheet open", -1h, true, false, true, {}, {}},
      {"process in hand", -1h, false, true, true, {}, {}},
      {"nobody signed in", -1h, false, false, false, {}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary folder per case, so a run stored by one case is never read by the next.
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    if (c.dueIn) {
      ASSERT_TRUE(defaults.setObject(PlistValue(now + *c.dueIn), DefaultsKeys::NextScheduledRun));
    }
    FakeHost host;
    host.sheetVisible = c.sheetVisible;
    host.busy = c.inSession;
    host.account = c.account;
    // The clock lambda captures `now` by reference; the later test moves time forward by changing
    // that variable.
    ScheduleTimer timer(host, defaults, [&] { return now; });
    timer.updateTimerCallback();
    EXPECT_EQ(host.launched, c.launched);
    EXPECT_EQ(host.signins, c.signins);
  }
}

// The first tick is refused while a process is in hand. It must leave the stored due time in
// place, because the next tick, a minute later and no longer busy, still finds the run due and
// launches it.
TEST(ScheduleTimerTest, DueRunWaitsForTheProcessInHandThenStartsOnTheNextTick) {
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  Clock::time_point now = Clock::time_point(1800000000s);
  ASSERT_TRUE(defaults.setObject(PlistValue(now - 1min), DefaultsKeys::NextScheduledRun));
  FakeHost host;
  host.busy = true;
  ScheduleTimer timer(host, defaults, [&] { return now; });
  timer.updateTimerCallback();
  EXPECT_TRUE(host.launched.empty());
  host.busy = false;
  now += 1min;
  timer.updateTimerCallback();
  EXPECT_EQ(host.launched, std::vector<int32_t>{2});
}

TEST(ScheduleTimerTest, RepeatingTimerTicksOnTheMainLoopUntilStopped) {
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  // The real clock is used here, so the due time is set a minute before the present.
  ASSERT_TRUE(defaults.setObject(PlistValue(Clock::now() - 1min), DefaultsKeys::NextScheduledRun));
  FakeHost host;
  ScheduleTimer timer(host, defaults);
  timer.start(0.01);
  // FakeHost never rewrites the stored time, so the run stays due and each tick launches again.
  // Two launches show the timer repeats rather than firing once. The 5 s limit only guards against
  // a hang.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return host.launched.size() >= 2; }, RunLoop::Clock::now() + 5s));
  timer.stop();
  EXPECT_FALSE(timer.isRunning());
  // After stop, a further 50 ms on the main loop must add no launch; the count taken here is the
  // baseline.
  const size_t ticks = host.launched.size();
  RunLoop::main().runUntil(RunLoop::Clock::now() + 50ms);
  EXPECT_EQ(host.launched.size(), ticks);
}

}  // namespace
}  // namespace qs
