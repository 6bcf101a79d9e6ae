#pragma once

// QuaysideAppDelegate: the application's launch and quit path, sign-in and
// sign-out, the start of every backup process through a SessionController,
// the schedule timer, and the translation of the controller's state reports
// and the engine's notifications into the main window's state, texts and
// progress. It owns the main-window state, a small integer every other
// application-level piece reads:
//
//    0 no user signed in     13 scan complete, preparing   22 pausing
//    1 signing in            14 scan stopping              23 paused
//    2 signed in             15 scan stopped               24 run completed
//    5 idle                  20 protecting                 25 account not active
//   10 scanning              21 protection finished
//
// Everything it shows goes through an ApplicationInterface (the Qt window or
// the command line), so the whole flow runs and is tested without a toolkit.
//
// Main thread only; the engine's notifications are moved to the main thread
// before they are handled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AccountSignIn.h"
#include "app/ApplicationInterface.h"
#include "model/Account.h"
#include "model/PersistentStack.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "session/ScheduleTimer.h"
#include "session/SessionController.h"
#include "session/SessionProgressModel.h"

namespace qs {

class BrandingController;
class SignInWindowController;

class QuaysideAppDelegate : public SessionControllerDelegate,
                            private SessionProgressModel::Actions,
                            private ScheduleTimer::Host {
 public:
  using Clock = std::chrono::system_clock;
  // Makes the engine behind each new session controller.
  using EngineFactory = std::function<std::shared_ptr<SessionEngine>()>;

  QuaysideAppDelegate(ApplicationInterface& ui, PersistentStack& stack, EngineFactory engineFactory,
                      UserDefaults& defaults = UserDefaults::standardUserDefaults());
  ~QuaysideAppDelegate() override;
  QuaysideAppDelegate(const QuaysideAppDelegate&) = delete;
  QuaysideAppDelegate& operator=(const QuaysideAppDelegate&) = delete;

  // --- launch and quit --------------------------------------------------
  // Interface set-up: show or hide, clean the restore downloads, start the
  // schedule timer, window state 1, observe the service host.
  void awakeFromNib();
  // The launch steps: defaults, version bookkeeping, scheduled mode, the
  // signed-in account restored and a process started.
  void applicationDidFinishLaunching();
  // The version bookkeeping of a launch: the very first start on this
  // machine runs the first-time set-up (and answers true); the first start
  // of a new version empties the application-support folder.
  bool recordLaunchedVersion();
  // Terminate now (true) or cancel (false); asks while a scan or protect
  // run is under way.
  bool applicationShouldTerminate();
  void applicationWillTerminate();
  // Starts process `process` (0-3) asynchronously on the main queue.
  void launchProcess(int32_t process) override;
  // A window keeps its thread free: the service calls of a launch and of a
  // process start ("Authenticate", "GetAccountInfo") then run on a worker
  // and only their answers are applied on the main thread. Off by default
  // (the command line waits for them in line).
  void setServiceCallsOffMainThread(bool value) { m_serviceCallsOffMainThread = value; }
  // Reachability of the service host changed.
  void hostReachabilityChanged(bool isReachable);
  // A file of the protect run failed: when the service host is not
  // reachable, the run pauses at once (as when the change is posted) instead
  // of failing file by file until the change is noticed.
  void pauseIfServiceUnreachable();
  // The software updater is about to install: the session is interrupted.
  void updaterWillInstallUpdate();

  // --- sign-in and sign-out ---------------------------------------------
  void signin();
  void reSigninInlineWithTargetProcess(int32_t process) override;
  void signinSheetDidEnd(SignInWindowController& sheet, int returnCode);
  void reSigninInlineSheetDidEnd(SignInWindowController& sheet, int returnCode, int32_t targetProcess);
  void signedIn(const std::shared_ptr<Account>& account);
  void setCurrentAccount(const std::shared_ptr<Account>& account);
  // Signs out; `confirmed` skips the question a run under way asks.
  void signout(bool confirmed = false);

  // After a sign-in: the account's reseller branding is loaded (the
  // controller is made on first use); with no account nothing is reloaded.
  // The window shows it at its next refresh.
  void performRebrandingWithAccount(const std::shared_ptr<Account>& account);
  // The branding shown; null before the first sign-in.
  BrandingController* brandingController() const { return m_branding.get(); }

  // --- schedule ---------------------------------------------------------
  // The schedule timer's tick (started by awakeFromNib).
  void updateTimerCallback() { m_scheduleTimer.updateTimerCallback(); }
  // True while a settings sheet is open (the timer then starts nothing).
  void setSettingsSheetVisible(bool visible) { m_settingsSheetVisible = visible; }

  // --- progress ---------------------------------------------------------
  void didMakeProgress(SessionController& controller, int32_t sessionState) override;
  void synchronizeFileTypeRegistersForCurrentAccount() override;
  // The start/stop/pause/resume button; `byUser` false for the automatic
  // presses of the reachability and protect-state rules.
  void pauseStopResume(bool byUser = true);

  // --- state read by the window -----------------------------------------
  int32_t currentWindowState() const { return m_progress.windowState(); }
  void setCurrentWindowState(int32_t state) { m_progress.setWindowState(state); }
  const std::shared_ptr<Account>& currentAccount() const { return m_currentAccount; }
  bool scheduledMode() const { return m_scheduledMode; }
  bool inSession() const override { return m_progress.inSession(); }
  const std::shared_ptr<SessionController>& sessionController() const { return m_sessionController; }
  ManagedObjectContext* managedObjectContext();
  // The counters, texts and progress bar of the run.
  const SessionProgressModel& progress() const { return m_progress; }
  // The window's status line for its state (Localizable texts), with the
  // last backup date in the idle state.
  std::string statusLineForWindowState() const;

  // Tests: the clock of the schedule and launch decisions, and the
  // reachability of the service host.
  void setNowFunction(std::function<Clock::time_point()> now) { m_now = std::move(now); }
  void setReachabilityFunction(std::function<bool()> reachable) { m_reachable = std::move(reachable); }

 private:
  // SessionProgressModel::Actions
  void interruptCurrentSession() override;
  bool confirmStopScan() override;
  void reRegisterObservers() override { registerObservers(false); }
  void refreshWindow() override { m_ui.refreshWindow(); }
  void performLater(std::function<void()> block) override;
  // ScheduleTimer::Host
  bool isSettingsSheetVisible() const override { return m_settingsSheetVisible; }
  bool hasCurrentAccount() const override { return m_currentAccount != nullptr; }

  Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }
  bool serviceIsReachable() const;
  bool isStatusValid(const Account& account) const;
  // With `answers` (fetched off the main thread) no service call is made here.
  void launchProcessNow(int32_t process, const AccountSignIn::Answers* answers);
  void startLaunch(int32_t process);
  void continueLaunchWithAccount(const std::shared_ptr<Account>& account, const AccountSignIn::Answers* answers);
  // Fetches the sign-in answers of `account` on the service queue, then runs
  // `then` with them on the main thread (unless the delegate has gone).
  void fetchAnswersThen(const Account& account, std::function<void(const AccountSignIn::Answers&)> then);
  void openSignInSheet(std::optional<int32_t> targetProcess);
  void showMainWindowIfNeeded();
  void registerObservers(bool perFileNotifications);
  void removeObservers();
  void observe(const std::string& name, std::function<void(const Notification&)> handler);
  void cleanupRecoveryDownloads();

  ApplicationInterface& m_ui;
  PersistentStack& m_stack;
  EngineFactory m_engineFactory;
  UserDefaults& m_defaults;
  SessionProgressModel m_progress{*this};
  ScheduleTimer m_scheduleTimer{*this, m_defaults, [this] { return now(); }};

  bool m_scheduledMode = false;
  bool m_settingsSheetVisible = false;
  bool m_serviceCallsOffMainThread = false;
  std::shared_ptr<SessionController> m_sessionController;
  std::shared_ptr<Account> m_currentAccount;
  std::shared_ptr<SignInWindowController> m_openSheet;
  std::unique_ptr<BrandingController> m_branding;

  std::vector<NotificationCenter::Token> m_observers;
  DispatchQueue m_registersQueue{"QuaysideAppDelegate.fileTypeRegisters"};
  DispatchQueue m_serviceQueue{"QuaysideAppDelegate.serviceCalls"};
  std::function<Clock::time_point()> m_now;
  std::function<bool()> m_reachable;
  // Guards main-queue blocks against a delegate that has gone.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qs
