/*
 * Periodically checks whether the stored next scheduled run is due. When it is, it starts the
 * update process or, without a signed-in account, signs in again with that process as the target.
 * decideTick holds the whole decision as a pure function of TickInput, while updateTimerCallback
 * gathers its inputs from the host and the defaults on each timer tick.
 */
#include "session/ScheduleTimer.h"

#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "logging/Log.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "session/SessionController.h"
#include "util/DateMethods.h"
#include "util/General.h"

namespace qs {

ScheduleTimer::TickAction ScheduleTimer::decideTick(const TickInput& input) {
  if (input.settingsSheetVisible || !input.nextScheduledRun) return TickAction::None;
  // A run due exactly now is taken; for example, next run 10:00, now 10:01, no session and no
  // account gives ReSignin.
  if (*input.nextScheduledRun > input.now || input.inSession) return TickAction::None;
  return input.hasCurrentAccount ? TickAction::LaunchProcess : TickAction::ReSignin;
}

bool ScheduleTimer::isScheduledTimeUp(bool scheduledLaunch, Clock::time_point launchTime, double maxScheduledDuration,
                                      Clock::time_point now) {
  if (!scheduledLaunch) return false;
  // The limit is launchTime plus maxScheduledDuration seconds, and only a time strictly after it
  // counts: with 3600 the limit is one hour after launch.
  const auto limit =
      launchTime + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxScheduledDuration));
  return now > limit;
}

bool ScheduleTimer::isScheduledTimeUp(double maxScheduledDuration) {
  return isScheduledTimeUp(General::isScheduledLaunch(), General::launchTime(), maxScheduledDuration, Clock::now());
}

ScheduleTimer::ScheduleTimer(Host& host, UserDefaults& defaults, NowFunction now)
    : m_host(host), m_defaults(defaults), m_now(std::move(now)) {}

ScheduleTimer::~ScheduleTimer() { stop(); }

void ScheduleTimer::start(double intervalSeconds) {
  // Stopping first ensures that only one timer drives updateTimerCallback.
  stop();
  // The negated test also catches NaN, so a non-positive or NaN interval falls back to 60 seconds.
  if (!(intervalSeconds > 0)) intervalSeconds = 60.0;
  // The timer holds the block until it is invalidated, which stop() does
  // before this object goes.
  m_timer = Timer::scheduledTimer(
      std::chrono::duration_cast<Timer::Clock::duration>(std::chrono::duration<double>(intervalSeconds)), true,
      [this](Timer&) { updateTimerCallback(); });
}

void ScheduleTimer::start() { start(Configuration().secondsAppScheduleCheck()); }

void ScheduleTimer::stop() {
  if (m_timer) m_timer->invalidate();
  m_timer.reset();
}

bool ScheduleTimer::isRunning() const { return m_timer && m_timer->isValid(); }

void ScheduleTimer::updateTimerCallback() {
  TickInput input;
  input.settingsSheetVisible = m_host.isSettingsSheetVisible();
  // Each early return skips the remaining host queries and the log line; decideTick would give
  // None for these cases anyway.
  if (input.settingsSheetVisible) return;
  input.nextScheduledRun = m_defaults.dateForKey(DefaultsKeys::NextScheduledRun);
  if (!input.nextScheduledRun) return;
  input.now = m_now ? m_now() : Clock::now();
  QSLogInfo("\nQuaysideAppDelegate.updateTimerCallback. Now = %s. nextScheduledRun = %s",
            DateMethods::description(input.now).c_str(), DateMethods::description(*input.nextScheduledRun).c_str());
  input.inSession = m_host.inSession();
  input.hasCurrentAccount = m_host.hasCurrentAccount();
  switch (decideTick(input)) {
    case TickAction::LaunchProcess:
      m_host.launchProcess(kProcessUpdate);
      break;
    case TickAction::ReSignin:
      m_host.reSigninInlineWithTargetProcess(kProcessUpdate);
      break;
    case TickAction::None:
      break;
  }
}

}  // namespace qs
