/*
 * Checks two parts of ApplicationEntry. The first is the decision whether a scheduled launch runs,
 * made from stored defaults, a reachability callback and a fixed now. The second is that the
 * single-instance lock can be taken again by its holder, while another FileLock on the same file
 * is refused.
 */
#include <gtest/gtest.h>

#include "app/ApplicationEntry.h"
#include "common/TempDir.h"
#include "config/ConfigurationKeys.h"
#include "platform/FileLock.h"
#include "util/FileMethods.h"

namespace qs {
namespace {

using Clock = ApplicationEntry::Clock;
using namespace std::chrono_literals;

TEST(ApplicationEntry, ScheduledStartGate) {
  test::TempDir dir;
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    bool reachable;
    bool user;
    std::optional<Clock::duration> nextFromNow;
    bool runs;
    bool dueAtLaunch;
  } cases[] = {
      {"due exactly now", true, true, 0s, true, true},
      {"one second early", true, true, 1s, false, false},
      {"overdue", true, true, -3600s, true, true},
      {"no next run stored", true, true, std::nullopt, true, false},
      {"nobody signed in", true, false, -1s, false, true},
      {"service unreachable", false, true, -1s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate defaults file per case keeps earlier cases from leaking into later ones.
    UserDefaults defaults(dir.path() / (std::string(c.name) + ".plist"));
    if (c.user) defaults.setObject(PlistValue("ann"), DefaultsKeys::kLastLoggedInAccountUsernameKey);
    if (c.nextFromNow) defaults.setObject(PlistValue(now + *c.nextFromNow), DefaultsKeys::NextScheduledRun);
    EXPECT_EQ(ApplicationEntry::shouldPerformScheduledLaunch(
                  defaults, [&] { return c.reachable; }, now),
              c.runs);
    EXPECT_EQ(ApplicationEntry::appLaunchedByScheduleDue(true, defaults, now), c.dueAtLaunch);
    EXPECT_FALSE(ApplicationEntry::appLaunchedByScheduleDue(false, defaults, now));
  }
}

TEST(ApplicationEntry, SingleInstanceLockExcludesASecondHolder) {
  Error error;
  ASSERT_TRUE(ApplicationEntry::takeSingleInstanceLock(&error)) << error.description;
  EXPECT_TRUE(ApplicationEntry::holdsSingleInstanceLock());
  EXPECT_TRUE(ApplicationEntry::takeSingleInstanceLock(&error));  // held already
  // Another instance opens the same file and is refused.
  std::optional<std::string> support = FileMethods::SK_appSupportDirectory(nullptr);
  ASSERT_TRUE(support);
  // A second FileLock on the same file acts as another instance. Its refusal must be recognized as
  // a lock held elsewhere.
  FileLock other(std::filesystem::path(*support) / FileMethods::kSingleInstanceLockFileName);
  EXPECT_FALSE(other.tryLock(&error));
  EXPECT_TRUE(FileLock::isHeldElsewhere(error));
}

}  // namespace
}  // namespace qs
