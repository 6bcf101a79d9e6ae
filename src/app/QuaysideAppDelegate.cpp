/*
 * Runs the application's launch, sign-in, sign-out and quit paths, and starts each backup process
 * through a SessionController while mirroring its progress into the SessionProgressModel that
 * holds the window state. A launch goes awakeFromNib, then applicationDidFinishLaunching (version
 * bookkeeping, scheduled mode, restoring the one signed-in account), then signedIn, then
 * launchProcess. launchProcess queues startLaunch on the main queue, and startLaunchor
 * launchProcessNow authenticates again before creating a new controller. Service calls run either
 * inline or on m_serviceQueue, with only their answers applied on the main thread. Every deferred
 * block, timer and notification handler captures a weak pointer to m_alive and does nothing once
 * the delegate is being destroyed.
 */
#include "app/QuaysideAppDelegate.h"

#include <strings.h>

#include <filesystem>
#include <initializer_list>
#include <locale>
#include <sstream>

#include "app/AccountSignIn.h"
#include "app/ApplicationEntry.h"
#include "app/SetupController.h"
#include "app/SignInWindowController.h"
#include "branding/BrandingController.h"
#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "config/MyDefaults.h"
#include "logging/Log.h"
#include "model/Update.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"
#include "platform/Timer.h"
#include "reporting/CentralMonitoring.h"
#include "util/DateMethods.h"
#include "util/General.h"
#include "util/StringMethods.h"
#include "webservice/Reachability.h"
#include "webservice/WebServicesSettings.h"

namespace qs {

namespace {

// Notification names the engine posts. Only kProtectProgress is observed outside a session; the
// three per-file names are observed only after registerObservers(true), when a session starts.
constexpr const char* kScanFileFound = "ScanOperation_FileFound";
constexpr const char* kProtectFilePreprocessing = "ProtectOperation_FilePreprocessing";
constexpr const char* kProtectFileProcessed = "ProtectOperation_FileProcessed";
constexpr const char* kProtectProgress = "kProtectOperationProgressHandlerNotification";

// A localized text with each "%@" replaced by the next argument.
std::string localizedFormat(const char* key, std::initializer_list<std::string> args) {
  // Builds the text by hand. Each "%@" takes the next argument, so "%@: %@" with {"A", "B"} gives
  // "A: B". A "%@" left over after the arguments run out becomes nothing, and arguments left over
  // after the last "%@" are dropped.
  const std::string format = QSLocalizedString(key);
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // The bounds check keeps a '%' at the very end, or a '%' followed by anything other than '@',
    // as a literal character.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      if (next != args.end()) out += *next++;
      // Skips the '@' so it is not copied after the substituted argument.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Formats a time point as local "YYYY-MM-DD HH:MM" for the status line. tm_year counts from 1900
// and tm_mon from 0, hence the +1900 and +1; tm_mon 0 prints as "01".
std::string localTimeText(std::chrono::system_clock::time_point date) {
  const time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  // localtime_r writes into the caller's tm instead of into shared static storage.
  localtime_r(&t, &tm);
  return stringWithFormat("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                          tm.tm_min);
}

}  // namespace

// Holds ui, stack and defaults by reference only, so all three must outlive the delegate.
QuaysideAppDelegate::QuaysideAppDelegate(ApplicationInterface& ui, PersistentStack& stack, EngineFactory engineFactory,
                                         UserDefaults& defaults)
    : m_ui(ui), m_stack(stack), m_engineFactory(std::move(engineFactory)), m_defaults(defaults) {}

// Clearing the flag first makes every block already queued with a weak copy of m_alive a no-op.
// Removing the observers stops new notifications, and detaching the controller stops reports into
// a destroyed delegate.
QuaysideAppDelegate::~QuaysideAppDelegate() {
  *m_alive = false;
  removeObservers();
  m_scheduleTimer.stop();
  if (m_sessionController) m_sessionController->setDelegate(nullptr);
}

// Passes no error out; callers must handle a null context, which every caller here checks.
ManagedObjectContext* QuaysideAppDelegate::managedObjectContext() { return m_stack.managedObjectContext(nullptr); }

bool QuaysideAppDelegate::serviceIsReachable() const {
  // A test hook set by setReachabilityFunction replaces the real host check.
  return m_reachable ? m_reachable() : ApplicationEntry::serviceHostIsReachable();
}

bool QuaysideAppDelegate::isStatusValid(const Account& account) const {
  std::optional<std::string> status = account.accountStatus();
  // A missing status counts as not valid. The comparison ignores case, so "ACTIVE" and "active"
  // both pass.
  return status && strcasecmp(status->c_str(), "Active") == 0;
}

// ---------------------------------------------------------------- launch

void QuaysideAppDelegate::cleanupRecoveryDownloads() {
  // Deletes each account's recovery download folder at start-up. Removal errors go into `ignored`,
  // and an empty path is skipped, so a missing folder never stops the launch. A failing fetch is
  // only logged.
  ManagedObjectContext* context = managedObjectContext();
  if (!context) return;
  try {
    for (const auto& account : context->fetch<Account>("Account", Predicate::truePredicate())) {
      std::error_code ignored;
      const std::string folder = account->recoveryDownloadFolderPath();
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  } catch (const std::exception& e) {
    QSLogWarn("\nQuaysideAppDelegate.cleanupRecoveryDownloads. %s", e.what());
  }
}

void QuaysideAppDelegate::awakeFromNib() {
  if (General::isScheduledLaunch())
    m_ui.hideApplication();
  else
    m_ui.showMainWindow();
  // Runs before the timer starts, so no scheduled run can begin while old downloads are still
  // present.
  cleanupRecoveryDownloads();
  m_scheduleTimer.start(Configuration().secondsAppScheduleCheck());
  // Window state 1 until a launch or the sign-in sheet sets another.
  m_progress.setWindowState(kWindowSigningIn);
  // Only reachability and protect progress are observed here; the per-file observers wait for a
  // session.
  registerObservers(false);
  Reachability::addHostForReachabilityObservation(WebServicesSettings::reachabilityHost());
}

void QuaysideAppDelegate::applicationDidFinishLaunching() {
  // Factory defaults are loaded before anything reads m_defaults below, including the version
  // list.
  MyDefaults().loadFactoryDefaults(m_defaults);

  // True only on the very first start. In that case set-up has run and the sign-in sheet opens
  // directly, skipping the account restore.
  if (recordLaunchedVersion()) {
    signin();
    return;
  }

  // Decided once per launch. It later picks kProcessUpdate over kProcessNone and makes
  // didMakeProgress terminate when the run completes.
  m_scheduledMode = ApplicationEntry::appLaunchedByScheduleDue(General::isScheduledLaunch(), m_defaults, now());

  ManagedObjectContext* context = managedObjectContext();
  std::vector<std::shared_ptr<Account>> signedInAccounts;
  if (context) {
    try {
      signedInAccounts = context->fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true));
    } catch (const std::exception& e) {
      QSLogError("\nQuaysideAppDelegate.applicationDidFinishLaunching. %s", e.what());
    }
  }
  // With no signed-in account, a scheduled launch has nothing to run unattended and exits with
  // success; an interactive launch asks the user to sign in.
  if (signedInAccounts.empty()) {
    if (General::isScheduledLaunch()) {
      QSLogInfo("No user signed in in scheduled launch. Terminating...");
      m_ui.terminate(ApplicationEntry::kExitSuccess);
      return;
    }
    signin();
    return;
  }
  // More than one flagged account is inconsistent. Every flag is cleared and saved, so the next
  // sign-in leaves exactly one flagged.
  if (signedInAccounts.size() > 1) {
    QSLogError("\nQuaysideAppDelegate.applicationDidFinishLaunching. Error: found more than one signed-in account.");
    for (const auto& account : signedInAccounts) {
      QSLogError("\n\tUsername = %s", account->username().value_or("(null)").c_str());
      account->setIsCurrentSignedInAccountScalar(false);
    }
    Error error;
    // context is non-null here, since signedInAccounts can only be non-empty after a fetch through
    // it.
    if (!context->save(&error)) QSLogError("\nQuaysideAppDelegate. Save failed: %s", error.description.c_str());
    signin();
    return;
  }
  std::shared_ptr<Account> account = signedInAccounts.front();
  Error error;
  // Credentials that cannot be loaded send the user back to sign-in instead of authenticating with
  // nothing.
  if (!account->loadCredentials(&error)) {
    QSLogError("QuaysideAppDelegate.applicationDidFinishLaunching. Couldn't load credentials: %s",
               error.description.c_str());
    signin();
    return;
  }
  // The account is captured by shared_ptr, so it stays alive until the answers come back on the
  // main thread.
  if (m_serviceCallsOffMainThread) {
    fetchAnswersThen(*account, [this, account](const AccountSignIn::Answers& answers) {
      continueLaunchWithAccount(account, &answers);
    });
    return;
  }
  continueLaunchWithAccount(account, nullptr);
}

void QuaysideAppDelegate::continueLaunchWithAccount(const std::shared_ptr<Account>& account,
                                                    const AccountSignIn::Answers* answers) {
  Error error;
  // With answers already fetched no service call is made here; without them authenticate runs its
  // call inline on this thread.
  const bool authenticated =
      answers ? AccountSignIn::authenticate(*account, *answers, &error) : AccountSignIn::authenticate(*account, &error);
  if (!authenticated) {
    signin();
    return;
  }
  if (answers)
    AccountSignIn::getAccountInfo2(*account, *answers);
  else
    AccountSignIn::getAccountInfo2(*account);
  signedIn(account);
  // launchProcess only queues the start, so this method returns before the process begins.
  launchProcess(m_scheduledMode ? kProcessUpdate : kProcessNone);
}

void QuaysideAppDelegate::fetchAnswersThen(const Account& account,
                                           std::function<void(const AccountSignIn::Answers&)> then) {
  // Only copies of the username and password cross to the worker; the Account object itself stays
  // on the main thread.
  const std::string username = account.username().value_or("");
  const std::string password = account.password.value_or("");
  std::weak_ptr<bool> alive = m_alive;
  // Two hops: fetchAnswers runs on m_serviceQueue, then `then` runs on the main queue. The alive
  // check is made only on the main-queue hop. The answers sit in a shared_ptr, so the copied inner
  // lambda does not copy the whole result.
  m_serviceQueue.async([alive, username, password, then = std::move(then)] {
    auto answers = std::make_shared<AccountSignIn::Answers>(AccountSignIn::fetchAnswers(username, password));
    MainQueue::async([alive, answers, then] {
      if (auto a = alive.lock(); a && *a) then(*answers);
    });
  });
}

// Keeps a list of every bundle version launched. Example: stored ["A"] and bundle "B" gives no
// match, so the working folder is cleaned, the list becomes ["A", "B"] and the method returns
// false. A later launch of "B" finds it and changes nothing.
bool QuaysideAppDelegate::recordLaunchedVersion() {
  const std::string version = Configuration().bundleVersion();
  std::optional<PlistValue::Array> versions = m_defaults.arrayForKey(DefaultsKeys::prevLaunchedVersions);
  // No list at all means the first start on this machine: the list is seeded with this version and
  // first-time set-up runs.
  if (!versions) {
    QSLogInfo("\nQuaysideAppDelegate.applicationDidFinishLaunching. No previous versions found in user defaults");
    m_defaults.setObject(PlistValue(PlistValue::Array{PlistValue(version)}), DefaultsKeys::prevLaunchedVersions);
    SetupController(m_defaults).setUpApplication();
    return true;
  }
  // Entries that are not strings are skipped, not treated as a match.
  for (const PlistValue& v : *versions)
    if (v.isString() && v.stringValue() == version) return false;
  // A new version starts with an empty application-support folder.
  Account::cleanupWorkingDirForUser(std::nullopt);
  versions->push_back(PlistValue(version));
  m_defaults.setObject(PlistValue(*versions), DefaultsKeys::prevLaunchedVersions);
  return false;
}

// Deferring to the main queue lets callers, such as a sheet's end handler, finish before the
// process starts.
void QuaysideAppDelegate::launchProcess(int32_t process) {
  std::weak_ptr<bool> alive = m_alive;
  MainQueue::async([this, alive, process] {
    if (auto a = alive.lock(); a && *a) startLaunch(process);
  });
}

void QuaysideAppDelegate::startLaunch(int32_t process) {
  // Inline path. With no current account launchProcessNow returns without starting anything.
  if (!m_serviceCallsOffMainThread || !m_currentAccount) {
    launchProcessNow(process, nullptr);
    return;
  }
  // If the signed-in account or its password changed while the worker was fetching, the answers
  // belong to stale credentials and are fetched again. This repeats until they match.
  fetchAnswersThen(*m_currentAccount, [this, process](const AccountSignIn::Answers& answers) {
    // The account (or its password) changed while the service answered:
    // ask again for the one signed in now.
    if (m_currentAccount && (answers.username != m_currentAccount->username().value_or("") ||
                             answers.password != m_currentAccount->password.value_or(""))) {
      startLaunch(process);
      return;
    }
    launchProcessNow(process, &answers);
  });
}

// Authenticates again before every process start.
void QuaysideAppDelegate::launchProcessNow(int32_t process, const AccountSignIn::Answers* answers) {
  if (m_currentAccount) {
    Error error;
    const bool authenticated = answers ? AccountSignIn::authenticate(*m_currentAccount, *answers, &error)
                                       : AccountSignIn::authenticate(*m_currentAccount, &error);
    if (!authenticated) {
      // When the host is unreachable the credentials cannot be judged, so the window shows
      // "Scanning stopped" (15) instead of asking the user to sign in again.
      if (!serviceIsReachable()) {
        m_progress.setWindowState(kWindowScanStopped);
        m_ui.refreshWindow();
      } else {
        // When the host is reachable, authentication really failed. The inline sheet carries
        // `process`, so the same process is launched after a successful re-sign-in.
        reSigninInlineWithTargetProcess(process);
      }
      return;
    }
  }
  if (!m_currentAccount) return;
  if (answers)
    AccountSignIn::getAccountInfo2(*m_currentAccount, *answers);
  else
    AccountSignIn::getAccountInfo2(*m_currentAccount);
  // signedIn sets window state 2 or 25 from the refreshed status before the status check below.
  signedIn(m_currentAccount);
  if (!isStatusValid(*m_currentAccount)) {
    QSLogInfo("\nWill not launch process for username %s because status not valid",
              m_currentAccount->username().value_or("").c_str());
    return;
  }
  Error error;
  // A session needs the store coordinator; without it nothing starts and the window keeps its
  // state.
  std::shared_ptr<PersistentStoreCoordinator> coordinator = m_stack.persistentStoreCoordinator(&error);
  if (!coordinator) {
    QSLogError("\nQuaysideAppDelegate.launchProcess. No store: %s", error.description.c_str());
    return;
  }
  // Detaching the old controller keeps its late reports away from the delegate. didMakeProgress
  // also compares controller identity.
  if (m_sessionController) m_sessionController->setDelegate(nullptr);
  const std::string username = m_currentAccount->username().value_or("");
  m_sessionController = SessionController::create(coordinator, username, m_engineFactory ? m_engineFactory() : nullptr);
  m_sessionController->setDelegate(this);
  // The per-file scan and protect observers are attached only now that a session is starting.
  registerObservers(true);
  m_progress.setInSession(true);
  m_sessionController->manageSessionForUsername(username, process);
}

bool QuaysideAppDelegate::applicationShouldTerminate() {
  ApplicationInterface::Alert alert;
  const int32_t state = m_progress.windowState();
  // While scanning (10, 14) or protecting (20, 22) the user is asked first. The code treats a true
  // answer from runAlert as the first button, "Don't quit now", so the method returns false.
  if (state == kWindowScanning || state == kWindowScanStopping) {
    alert = {QSLocalizedString("Scan is running"),
             QSLocalizedString("If you quit now, you will need to rescan your system."),
             QSLocalizedString("Don't quit now"), QSLocalizedString("Stop backup and quit")};
  } else if (state == kWindowProtecting || state == kWindowProtectionPausing) {
    alert = {QSLocalizedString("Protection is running"),
             QSLocalizedString("If you quit now, the system will resume protection later."),
             QSLocalizedString("Don't quit now"), QSLocalizedString("Stop backup and quit")};
  } else {
    // With no run under way, pending changes are saved first. A failed save is logged, and
    // quitting goes ahead anyway.
    if (ManagedObjectContext* context = managedObjectContext(); context && context->hasChanges()) {
      Error error;
      if (!context->save(&error))
        QSLogError("\nQuaysideAppDelegate.applicationShouldTerminate. Save failed: %s", error.description.c_str());
    }
    return true;
  }
  return !m_ui.runAlert(alert);
}

// Stopping the timer keeps it from starting a run during shutdown.
void QuaysideAppDelegate::applicationWillTerminate() { m_scheduleTimer.stop(); }

void QuaysideAppDelegate::hostReachabilityChanged(bool isReachable) {
  QSLogInfo("Host %s became %sreachable", WebServicesSettings::reachabilityHost().value_or("(null)").c_str(),
            isReachable ? "" : "not ");
  m_ui.refreshWindow();  // the status image follows reachability
  // The model takes the new reachability before the automatic press below reads it.
  m_progress.setHostReachable(isReachable);
  const int32_t state = m_progress.windowState();
  // Automatic press in two cases: losing the host while protecting (20) pauses, and regaining it
  // while paused (23) resumes.
  if ((state == kWindowProtecting && !isReachable) || (state == kWindowProtectionPaused && isReachable))
    pauseStopResume(false);
}

void QuaysideAppDelegate::pauseIfServiceUnreachable() {
  // Acts only while protecting and only when the host check fails; otherwise a failed file is left
  // to the run.
  if (m_progress.windowState() != kWindowProtecting || serviceIsReachable()) return;
  // The service went away before the change was noticed: pausing now keeps
  // the rest of the run from failing file by file. Its return resumes it.
  QSLogInfo(
      "\nQuaysideAppDelegate.pauseIfServiceUnreachable. A file failed and the service host %s is not reachable: "
      "pausing protection",
      WebServicesSettings::reachabilityHost().value_or("(null)").c_str());
  m_progress.setHostReachable(false);
  m_ui.refreshWindow();
  pauseStopResume(false);
}

void QuaysideAppDelegate::updaterWillInstallUpdate() {
  if (m_progress.inSession() && m_sessionController) m_sessionController->interruptCurrentSession();
}

void QuaysideAppDelegate::synchronizeFileTypeRegistersForCurrentAccount() {
  // The engine may call from another thread. The work is moved to the main thread because
  // m_currentAccount is read only there.
  if (!MainQueue::isMainThread()) {
    std::weak_ptr<bool> alive = m_alive;
    MainQueue::async([this, alive] {
      if (auto a = alive.lock(); a && *a) synchronizeFileTypeRegistersForCurrentAccount();
    });
    return;
  }
  if (!m_currentAccount) return;
  const std::string username = m_currentAccount->username().value_or("");
  std::shared_ptr<PersistentStoreCoordinator> coordinator = m_stack.persistentStoreCoordinator(nullptr);
  if (!coordinator) return;
  // On a queue of the delegate's own: its destruction lets a refresh under
  // way finish before the store goes.
  m_registersQueue.async([coordinator, username] {
    try {
      ManagedObjectContext context(coordinator, MergePolicy::StoreTrumpByProperty);
      if (auto account = Account::accountWithUsername(username, context)) account->synchronizeFileTypeRegisters();
    } catch (const std::exception& e) {
      QSLogError("\nQuaysideAppDelegate.synchronizeFileTypeRegistersForCurrentAccount. %s", e.what());
    }
  });
}

// ---------------------------------------------------------------- sign-in

void QuaysideAppDelegate::openSignInSheet(std::optional<int32_t> targetProcess) {
  // Quit stays disabled while the sheet is open; both sheet-end handlers enable it again. The
  // inline re-sign-in (targetProcess set) leaves the SignIn and SignOut items as they are.
  m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::Quit, false);
  if (!targetProcess) {
    m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::SignIn, false);
    m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::SignOut, false);
  }
  m_progress.setWindowState(kWindowSigningIn);
  m_ui.refreshWindow();
  ManagedObjectContext* context = managedObjectContext();
  if (!context) {
    QSLogError("\nQuaysideAppDelegate.signin. No store: the sign-in sheet cannot open.");
    return;
  }
  // The sheet is kept in m_openSheet until its end handler resets it.
  m_openSheet = std::make_shared<SignInWindowController>(*context);
  m_ui.beginSignInSheet(m_openSheet, targetProcess);
}

void QuaysideAppDelegate::signin() { openSignInSheet(std::nullopt); }

void QuaysideAppDelegate::reSigninInlineWithTargetProcess(int32_t process) { openSignInSheet(process); }

void QuaysideAppDelegate::showMainWindowIfNeeded() {
  // A scheduled launch starts hidden. After a sheet ends without an account whose status is valid,
  // such as a cancelled sign-in, the window is shown so the user sees the outcome.
  if (General::isScheduledLaunch() && !(m_currentAccount && isStatusValid(*m_currentAccount))) m_ui.showMainWindow();
}

void QuaysideAppDelegate::signinSheetDidEnd(SignInWindowController& sheet, int returnCode) {
  m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::Quit, true);
  if (returnCode == SignInWindowController::kSignedInNewAccount ||
      returnCode == SignInWindowController::kSignedInExistingAccount) {
    std::shared_ptr<Account> account = sheet.account();
    QSLogInfo("\nQuaysideAppDelegate.getSignedinUser. Account signed in with username: %s",
              account->username().value_or("").c_str());
    signedIn(account);
    // A new account starts the first-time process; an existing one starts an update in scheduled
    // mode and no process otherwise.
    launchProcess(returnCode == SignInWindowController::kSignedInNewAccount ? kProcessFirstTime
                  : m_scheduledMode                                         ? kProcessUpdate
                                                                            : kProcessNone);
    m_ui.refreshWindow();
  } else {
    // On cancel the window goes to state 0, and only SignIn is enabled again.
    m_progress.setWindowState(kWindowNoUser);
    m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::SignIn, true);
    m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::SignOut, false);
    QSLogInfo("user cancelled");
    m_ui.refreshWindow();
  }
  m_openSheet.reset();
  showMainWindowIfNeeded();
}

void QuaysideAppDelegate::reSigninInlineSheetDidEnd(SignInWindowController& sheet, int returnCode,
                                                    int32_t targetProcess) {
  m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::Quit, true);
  // Every return code except cancel is taken as success. Only the current account is set here,
  // since launchProcess re-authenticates and calls signedIn in launchProcessNow.
  if (returnCode != SignInWindowController::kCancelled) {
    setCurrentAccount(sheet.account());
    launchProcess(targetProcess);
  } else {
    m_progress.setWindowState(kWindowNoUser);
    setCurrentAccount(nullptr);
    m_ui.refreshWindow();
  }
  m_openSheet.reset();
  showMainWindowIfNeeded();
}

// The order matters: the account becomes current first, so the window refresh and the save below
// see it.
void QuaysideAppDelegate::signedIn(const std::shared_ptr<Account>& account) {
  setCurrentAccount(account);
  // Monitoring learns who is signed in (it only queues the change and a
  // settings request).
  CentralMonitoring::sharedInstance().setUserName(account->username().value_or(""), account->password.value_or(""),
                                                  account->authToken.value_or(""), General::localHostName());
  performRebrandingWithAccount(account);
  // State 2 for an active account, 25 otherwise; launchProcessNow reads the same status to decide
  // whether to start a run.
  m_progress.setWindowState(isStatusValid(*account) ? kWindowSignedIn : kWindowAccountNotActive);
  account->writePerAccountDefaults();
  m_ui.refreshWindow();
  if (ManagedObjectContext* context = account->managedObjectContext()) {
    Error error;
    if (!context->save(&error))
      QSLogError("\nQuaysideAppDelegate.signedIn. Save failed: %s", error.description.c_str());
  }
}

void QuaysideAppDelegate::performRebrandingWithAccount(const std::shared_ptr<Account>& account) {
  if (!m_branding) m_branding = std::make_unique<BrandingController>();
  if (account) m_branding->reloadWithEntity(account->entityName);
}

void QuaysideAppDelegate::setCurrentAccount(const std::shared_ptr<Account>& account) {
  // Remembers the last username in defaults. A null account, or one without a username, removes
  // the key.
  if (account && account->username())
    m_defaults.setObject(PlistValue(*account->username()), DefaultsKeys::kLastLoggedInAccountUsernameKey);
  else
    m_defaults.removeObject(DefaultsKeys::kLastLoggedInAccountUsernameKey);
  m_currentAccount = account;
  m_progress.setHasCurrentAccount(account != nullptr);
  m_progress.updateUploadSize(account.get());
  // The SignIn and SignOut menu items always mirror whether an account is current.
  m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::SignIn, !account);
  m_ui.setMenuItemEnabled(ApplicationInterface::MenuItem::SignOut, account != nullptr);
}

void QuaysideAppDelegate::signout(bool confirmed) {
  const int32_t state = m_progress.windowState();
  // Any state not in this list counts as a run under way, for example 10 scanning, 21 protection
  // finished or 23 paused.
  const bool runUnderWay = state != kWindowNoUser && state != kWindowSigningIn && state != kWindowSignedIn &&
                           state != kWindowIdle && state != kWindowScanStopped && state != kWindowRunCompleted &&
                           state != kWindowAccountNotActive;
  // Scheduled mode, and callers passing confirmed, skip the question.
  if (runUnderWay && !m_scheduledMode && !confirmed) {
    ApplicationInterface::Alert alert{
        QSLocalizedString("A backup session is in progress. Sign out, anyway?"),
        QSLocalizedString("If you sign out, the current backup will be stopped. Scheduled backups will run only if you "
                          "are signed in. Scheduled backups can run even if the app is closed but you MUST be signed "
                          "in before closing the app."),
        QSLocalizedString("No, don't sign out"), QSLocalizedString("Yes, sign out")};
    if (m_ui.runAlert(alert)) return;
  }
  // The session is interrupted before the account is cleared. The cleared flag is saved, so the
  // next launch does not restore this account.
  if (m_sessionController) m_sessionController->interruptCurrentSession();
  m_progress.setWindowState(kWindowNoUser);
  if (m_currentAccount) {
    m_currentAccount->setIsCurrentSignedInAccountScalar(false);
    if (ManagedObjectContext* context = m_currentAccount->managedObjectContext()) {
      Error error;
      if (!context->save(&error))
        QSLogError("\nQuaysideAppDelegate.signout. Save failed: %s", error.description.c_str());
    }
  }
  setCurrentAccount(nullptr);
  m_progress.setInSession(false);
  m_ui.refreshWindow();
  std::weak_ptr<bool> alive = m_alive;
  // The sign-in sheet reopens 500 ms later, guarded against a destroyed delegate.
  Timer::scheduledTimer(std::chrono::milliseconds(500), false, [this, alive](Timer&) {
    if (auto a = alive.lock(); a && *a) signin();
  });
}

// ---------------------------------------------------------------- progress

void QuaysideAppDelegate::observe(const std::string& name, std::function<void(const Notification&)> handler) {
  // Every handler is moved to the main queue with a copy of the notification. The token is kept so
  // removeObservers can detach it.
  std::weak_ptr<bool> alive = m_alive;
  m_observers.push_back(NotificationCenter::defaultCenter().addObserver(
      name, nullptr, [alive, handler = std::move(handler)](const Notification& notification) {
        MainQueue::async([alive, handler, notification] {
          if (auto a = alive.lock(); a && *a) handler(notification);
        });
      }));
}

void QuaysideAppDelegate::removeObservers() {
  for (NotificationCenter::Token token : m_observers) NotificationCenter::defaultCenter().removeObserver(token);
  m_observers.clear();
}

void QuaysideAppDelegate::registerObservers(bool perFileNotifications) {
  // Removing first means repeated calls never register a handler twice. reRegisterObservers uses
  // this to drop the per-file handlers.
  removeObservers();
  observe(Reachability::kHostReachabilityDidChangeNotification, [this](const Notification& n) {
    // A notification without the key counts as unreachable.
    auto it = n.userInfo.find(Reachability::kIsReachableKey);
    hostReachabilityChanged(it != n.userInfo.end() && it->second.boolValue());
  });
  observe(kProtectProgress, [this](const Notification& n) {
    m_progress.protectProgressHandler(n.userInfo);
    m_ui.refreshWindow();
  });
  if (!perFileNotifications) return;
  observe(kScanFileFound, [this](const Notification& n) {
    m_progress.showScanFileFound(n.userInfo);
    m_ui.refreshWindow();
  });
  observe(kProtectFilePreprocessing, [this](const Notification& n) {
    m_progress.showFileProtectStart(n.userInfo);
    m_ui.refreshWindow();
  });
  observe(kProtectFileProcessed, [this](const Notification& n) {
    m_progress.showFileProtectResult(n.userInfo);
    m_ui.refreshWindow();
    auto success = n.userInfo.find("success");
    // A missing "success" key counts as a failure, and so may pause the run.
    if (success == n.userInfo.end() || !success->second.boolValue()) pauseIfServiceUnreachable();
  });
}

// `current` tells the model whether the report comes from the live controller; only then is the
// upload size refreshed.
void QuaysideAppDelegate::didMakeProgress(SessionController& controller, int32_t state) {
  QSLogInfo("\nQuaysideAppDelegate.didMakeProgress. State = %d", state);
  m_progress.setHostReachable(serviceIsReachable());
  const bool current = &controller == m_sessionController.get();
  m_progress.didMakeProgress(current, state);
  if (current) m_progress.updateUploadSize(m_currentAccount.get());
  // A scheduled launch exits once a run reaches state 24.
  if (m_scheduledMode && m_progress.windowState() == kWindowRunCompleted)
    m_ui.terminate(ApplicationEntry::kExitSuccess);
}

void QuaysideAppDelegate::pauseStopResume(bool byUser) {
  // Reachability is refreshed right before the press, so the model decides between pause and
  // resume with the current host state.
  m_progress.setHostReachable(serviceIsReachable());
  m_progress.pauseStopResume(byUser);
}

void QuaysideAppDelegate::interruptCurrentSession() {
  if (m_sessionController) m_sessionController->interruptCurrentSession();
}

bool QuaysideAppDelegate::confirmStopScan() {
  ApplicationInterface::Alert alert{QSLocalizedString("Scan in progress"),
                                    QSLocalizedString("You can restart the scan later if you choose to stop it now."),
                                    QSLocalizedString("Stop scan"), QSLocalizedString("Continue scanning")};
  // The model receives the raw answer of runAlert.
  return m_ui.runAlert(alert);
}

void QuaysideAppDelegate::performLater(std::function<void()> block) {
  std::weak_ptr<bool> alive = m_alive;
  // The same alive guard as the other deferred blocks, for work the progress model defers.
  MainQueue::async([alive, block = std::move(block)] {
    if (auto a = alive.lock(); a && *a) block();
  });
}

// ---------------------------------------------------------------- window texts

std::string QuaysideAppDelegate::statusLineForWindowState() const {
  // States without a case, such as 24 run completed, give an empty status line.
  switch (m_progress.windowState()) {
    case kWindowNoUser:
      return QSLocalizedString("No user signed in");
    case kWindowSigningIn:
      return QSLocalizedString("Signing in...");
    case kWindowSignedIn:
      return QSLocalizedString("Signed in");
    case kWindowIdle: {
      std::optional<Account::Date> last = m_currentAccount ? m_currentAccount->lastBackupDate() : std::nullopt;
      if (!last) return QSLocalizedString("Backup never performed");
      // The "%@: %@" pattern is itself a localized key, so a language can reorder or punctuate it,
      // e.g. "Last backup: " followed by localTimeText.
      return localizedFormat("%@: %@", {QSLocalizedString("Last backup"), localTimeText(*last)});
    }
    case kWindowScanning:
      return QSLocalizedString("Scanning your system...");
    case kWindowScanComplete:
      return QSLocalizedString("Preparing files for protection...");
    case kWindowScanStopping:
      return QSLocalizedString("Stopping scan...");
    case kWindowScanStopped:
      return QSLocalizedString("Scanning stopped");
    case kWindowProtecting:
      return QSLocalizedString("Protecting files found...");
    case kWindowProtectionFinished:
      return QSLocalizedString("Protection done!");
    case kWindowProtectionPausing:
      return QSLocalizedString("Pausing protection...");
    case kWindowProtectionPaused:
      return QSLocalizedString("Protection paused");
    case kWindowAccountNotActive:
      return QSLocalizedString("Account not active!");
    default:
      return std::string();
  }
}

}  // namespace qs
