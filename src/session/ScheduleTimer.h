#pragma once

// ScheduleTimer: the running application's check for a due scheduled run,
// and the time limit of a scheduled start.
//
// Every SK_ADM_SecondsAppScheduleCheck seconds the tick reads
// "NextScheduledRun" from the user defaults; when that date has come and no
// process is in hand it asks for an update process (process 2), or for the
// inline sign-in with that target when nobody is signed in. The session
// controller moves the date forward when a process reaches its scheduling
// state, so a run due while another is in hand starts at the first tick after
// that one ended.
//
// Ownership: the application delegate owns the timer and is its host; the
// host must outlive it (stop() or destruction ends the ticks).
//
// Thread-safety: main thread only (the ticks fire on the main run loop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qs {

class Timer;
class UserDefaults;

class ScheduleTimer {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunction = std::function<Clock::time_point()>;

  // What the tick needs of the application delegate.
  class Host {
   public:
    virtual ~Host() = default;
    // The settings sheet is open (the user may be editing the schedule).
    virtual bool isSettingsSheetVisible() const = 0;
    // A process is handed to the session controller and not yet ended.
    virtual bool inSession() const = 0;
    virtual bool hasCurrentAccount() const = 0;
    virtual void launchProcess(int32_t process) = 0;
    virtual void reSigninInlineWithTargetProcess(int32_t process) = 0;
  };

  enum class TickAction { None, LaunchProcess, ReSignin };
  struct TickInput {
    bool settingsSheetVisible = false;
    std::optional<Clock::time_point> nextScheduledRun;
    bool inSession = false;
    bool hasCurrentAccount = false;
    Clock::time_point now;
  };
  // The tick's decision: nothing while the settings sheet is open, without a
  // stored date, before the date, or while a process is in hand.
  static TickAction decideTick(const TickInput& input);

  // Whether a scheduled start has used up its time: never for a start by
  // hand; otherwise when `now` is after the launch time plus the longest
  // duration the schedule allows (maxScheduledDuration, in seconds).
  static bool isScheduledTimeUp(bool scheduledLaunch, Clock::time_point launchTime, double maxScheduledDuration,
                                Clock::time_point now);
  // The same for this process (its "scheduled_launch" argument and launch time).
  static bool isScheduledTimeUp(double maxScheduledDuration);

  ScheduleTimer(Host& host, UserDefaults& defaults, NowFunction now = nullptr);
  ~ScheduleTimer();
  ScheduleTimer(const ScheduleTimer&) = delete;
  ScheduleTimer& operator=(const ScheduleTimer&) = delete;

  // Starts ticking every `intervalSeconds` (a non-positive interval falls
  // back to 60 seconds); a running timer is replaced.
  void start(double intervalSeconds);
  // Starts ticking every SK_ADM_SecondsAppScheduleCheck seconds.
  void start();
  void stop();
  bool isRunning() const;

  // One tick (updateTimerCallback).
  void updateTimerCallback();

 private:
  Host& m_host;
  UserDefaults& m_defaults;
  NowFunction m_now;
  std::shared_ptr<Timer> m_timer;
};

}  // namespace qs
