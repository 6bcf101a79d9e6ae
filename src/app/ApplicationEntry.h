#pragma once

// ApplicationEntry: what happens before the application proper runs.
//
//   1. the application-support folder must exist (exit status 1 without it);
//   2. the single-instance lock on ".single_instance" in that folder is
//      taken without waiting and held for the rest of the process (exit
//      status 1 when another instance holds it);
//   3. the launch agent is installed (LaunchAgent);
//   4. a start without "scheduled_launch" runs the application;
//   5. a scheduled start runs it only when the service's reachability host
//      is reachable, a user is remembered ("kLastLoggedInAccountUsernameKey")
//      and "NextScheduledRun" is absent or due; otherwise the process exits
//      with status 0 without showing anything.
//
// Main thread only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/UserDefaults.h"

namespace qs {

class ApplicationEntry {
 public:
  using Clock = std::chrono::system_clock;
  using ReachabilityCheck = std::function<bool()>;

  static constexpr int kExitSuccess = 0;
  static constexpr int kExitFailure = 1;

  // Runs steps 1-5; `runApplication` is the application's own run, whose
  // status becomes the process's.
  static int main(const std::function<int()>& runApplication);

  // Step 2 alone. True when this process holds the lock (also when it held
  // it already); false with an error otherwise, where
  // FileLock::isHeldElsewhere(error) tells another instance apart.
  static bool takeSingleInstanceLock(Error* error);
  // Whether this process holds the lock.
  static bool holdsSingleInstanceLock();

  // Step 3 alone: the agent for this executable and bundle identifier.
  static void installLaunchAgent();

  // Step 5's gate for a scheduled start, with its log lines.
  static bool shouldPerformScheduledLaunch(UserDefaults& defaults, const ReachabilityCheck& hostIsReachable,
                                           Clock::time_point now = Clock::now());

  // YES only for a scheduled start whose "NextScheduledRun" exists and lies
  // at or before `now`.
  static bool appLaunchedByScheduleDue(bool scheduledLaunch, UserDefaults& defaults,
                                       Clock::time_point now = Clock::now());

  // The service's reachability host is reachable now.
  static bool serviceHostIsReachable();
};

}  // namespace qs
