/*
 * Prepares the process before the application runs. The single-instance lock is kept in a
 * process-wide pointer that is set once and never cleared, so later calls report the lock as
 * already held. main chains the steps in order. It checks the support folder, takes the lock and
 * installs the launch agent. A scheduled start then goes through the reachability, signed-in user
 * and due-date gate.
 */
#include "app/ApplicationEntry.h"

#include <filesystem>
#include <memory>

#include "app/LaunchAgent.h"
#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "logging/Log.h"
#include "platform/FileLock.h"
#include "platform/XdgPaths.h"
#include "util/DateMethods.h"
#include "util/FileMethods.h"
#include "util/General.h"
#include "webservice/Reachability.h"
#include "webservice/WebServicesSettings.h"

namespace qs {

namespace {

// The lock lives as long as the process: it is never released or closed.
FileLock* g_singleInstanceLock = nullptr;

std::string describeDate(ApplicationEntry::Clock::time_point date) { return DateMethods::description(date); }

}  // namespace

bool ApplicationEntry::takeSingleInstanceLock(Error* error) {
  // A second call in the same process succeeds without opening the lock file again.
  if (g_singleInstanceLock) return true;
  std::optional<std::string> support = FileMethods::SK_appSupportDirectory(error);
  if (!support) return false;
  auto lock = std::make_unique<FileLock>(std::filesystem::path(*support) / FileMethods::kSingleInstanceLockFileName);
  // On failure the unique_ptr destroys the unopened lock, so the global stays null and a later
  // call may try again.
  if (!lock->tryLock(error)) return false;
  g_singleInstanceLock = lock.release();
  return true;
}

bool ApplicationEntry::holdsSingleInstanceLock() { return g_singleInstanceLock != nullptr; }

void ApplicationEntry::installLaunchAgent() {
  Configuration configuration;
  std::string identifier = configuration.bundleIdentifier();
  // An empty bundle identifier falls back to a fixed one, so the agent's unit names are never just
  // ".LaunchAgent".
  if (identifier.empty()) identifier = "com.Quayside.Quayside";
  LaunchAgent agent(identifier + ".LaunchAgent", XdgPaths::executablePath());
  agent.install();
}

bool ApplicationEntry::serviceHostIsReachable() {
  return Reachability::isHostReachable(WebServicesSettings::reachabilityHost());
}

bool ApplicationEntry::shouldPerformScheduledLaunch(UserDefaults& defaults, const ReachabilityCheck& hostIsReachable,
                                                    Clock::time_point now) {
  // Reachability is checked first, so an unreachable host exits before any defaults are read or
  // logged.
  if (!hostIsReachable()) return false;
  if (!defaults.objectForKey(DefaultsKeys::kLastLoggedInAccountUsernameKey)) {
    QSLogInfo("No user is signed in, will not perform scheduled launch");
    return false;
  }
  std::optional<PlistValue::Date> next = defaults.dateForKey(DefaultsKeys::NextScheduledRun);
  // With no recorded next run, a signed-in user's scheduled start always runs.
  if (!next) return true;
  QSLogInfo("\nmain.ShouldPerformScheduledLaunch. Now = %s. nextScheduledRun = %s", describeDate(now).c_str(),
            describeDate(*next).c_str());
  // A next run equal to now counts as due.
  return *next <= now;
}

bool ApplicationEntry::appLaunchedByScheduleDue(bool scheduledLaunch, UserDefaults& defaults, Clock::time_point now) {
  if (!scheduledLaunch) return false;
  std::optional<PlistValue::Date> next = defaults.dateForKey(DefaultsKeys::NextScheduledRun);
  return next && *next <= now;
}

int ApplicationEntry::main(const std::function<int()>& runApplication) {
  Error error;
  if (!FileMethods::SK_appSupportDirectory(&error)) return kExitFailure;
  if (!takeSingleInstanceLock(&error)) {
    // When another instance holds the lock the process exits with status 1 silently; only other
    // lock failures are logged.
    if (!FileLock::isHeldElsewhere(error))
      QSLogError("\nmain. Could not open the single-instance lock: %s", error.description.c_str());
    return kExitFailure;
  }
  installLaunchAgent();
  if (!General::isScheduledLaunch()) return runApplication();
  // A scheduled start that is not due exits with status 0, never showing the application.
  if (!shouldPerformScheduledLaunch(UserDefaults::standardUserDefaults(), &serviceHostIsReachable)) return kExitSuccess;
  return runApplication();
}

}  // namespace qs
