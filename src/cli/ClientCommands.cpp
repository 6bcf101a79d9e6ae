// The commands of `quayside` that work with the signed-in account: signin,
// signout, status, backup (also the scheduled start), settings and log.

#include <signal.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "app/AccountSignIn.h"
#include "app/ApplicationEngine.h"
#include "app/ApplicationEntry.h"
#include "app/QuaysideAppDelegate.h"
#include "app/SignInWindowController.h"
#include "branding/AccountLinks.h"
#include "branding/AccountProvider.h"
#include "branding/BrandingController.h"
#include "cli/CommandLine.h"
#include "cli/TerminalInterface.h"
#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "config/MyDefaults.h"
#include "engine/FSEUtilities.h"
#include "engine/JournalChangeSource.h"
#include "engine/ScanOperation.h"
#include "logging/Log.h"
#include "logging/LoggingSetup.h"
#include "logging/QSLogFileManagerDefault.h"
#include "model/AccountSchedule.h"
#include "model/Device.h"
#include "model/History.h"
#include "model/HistorySummary.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Session.h"
#include "model/Update.h"
#include "platform/FileLock.h"
#include "platform/RunLoop.h"
#include "platform/StringFormat.h"
#include "platform/Timer.h"
#include "reporting/BackupReport.h"
#include "reporting/CentralMonitoring.h"
#include "reporting/ReportingView.h"
#include "session/SessionEngine.h"
#include "util/DateMethods.h"
#include "util/FileMethods.h"
#include "util/General.h"
#include "webservice/BackupService.h"
#include "webservice/Reachability.h"
#include "webservice/TrustedCertificates.h"
#include "webservice/WebServicesSettings.h"

namespace qs {

namespace {

// Counts SIGINTs; the handler only increments it, and the poll timer and the run loop's predicate
// read it. A value of 2 or more means leave at once.
std::atomic<int> g_interrupts{0};

// Does nothing but count, leaving every reaction to the main run loop.
void onInterrupt(int) { g_interrupts.fetch_add(1); }

// Formats a time point in the local time zone as "%Y-%m-%d %H:%M" (minutes, no seconds);
// localtime_r fills a local struct.
std::string localTime(std::chrono::system_clock::time_point date) {
  const time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// The store of this user, opened for a command; null with a message.
struct Client {
  // Logging is set up before the store is touched, with quiet standard error so only the command's
  // own messages reach the user. It then marks this thread as the main run-loop thread and loads
  // the factory defaults.
  explicit Client(std::ostream& err) : err(err) {
    LoggingSetupOptions options;
    options.quietStandardError = true;
    LoggingSetup::setUpLogging(options);
    RunLoop::setMainThread();
    MyDefaults().loadFactoryDefaults(UserDefaults::standardUserDefaults());
  }
  // The main context; null when the store cannot be opened, after saying
  // why (the store's own error, then that the store could not be set up).
  // The store file and its folder are left as they are.
  ManagedObjectContext* context() {
    // When the coordinator fails, the context is still asked for so its own error can be printed
    // after the store's error.
    Error error;
    if (!stack.persistentStoreCoordinator(&error)) {
      err << "quayside: the store cannot be opened: " << error.description << "\n";
      Error contextError;
      (void)stack.managedObjectContext(&contextError);
      err << "quayside: " << contextError.description << ". "
          << QSLocalizedString("There was an error building up the data file.") << " ("
          << (stack.applicationFilesDirectory() / PersistentStack::kStoreFileName).string() << ")\n";
      return nullptr;
    }
    // A non-empty set-aside path means a damaged store was moved away; the flag keeps the notice
    // to one per Client, however often context() is called.
    if (const std::filesystem::path aside = stack.setAsideStore(); !aside.empty() && !toldOfSetAsideStore) {
      toldOfSetAsideStore = true;
      err << "quayside: the store was damaged; it was kept as " << aside.string()
          << " and a new, empty store was started. Sign in again: the next backup sends every selected file "
             "again.\n";
    }
    return stack.managedObjectContext(&error);
  }
  bool toldOfSetAsideStore = false;
  // The account flagged as signed in; null (with a message) when none.
  std::shared_ptr<Account> signedInAccount(ManagedObjectContext& ctx, bool quiet = false) {
    // A store that throws while being read gives null with a message, whatever `quiet` says.
    std::vector<std::shared_ptr<Account>> accounts;
    try {
      accounts = ctx.fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true));
    } catch (const std::exception& e) {
      err << "quayside: the store cannot be read: " << e.what() << "\n";
      return nullptr;
    }
    // Exactly one flagged account is accepted; none and several both give null.
    if (accounts.size() == 1) return accounts.front();
    // `quiet` suppresses only the "none" and "more than one" messages.
    if (!quiet) {
      if (accounts.empty())
        err << "quayside: no user is signed in; sign in with `quayside signin USER`.\n";
      else
        err << "quayside: more than one account is marked as signed in; sign in again with `quayside signin USER`.\n";
    }
    return nullptr;
  }

  // Borrowed stream: the caller's stream must outlive this Client.
  std::ostream& err;
  // Owned by the Client; the delegates built by the commands share it.
  PersistentStack stack;
};

// Whether another instance holds the single-instance lock right now.
bool anotherInstanceRuns() {
  // The lock this process already holds is not another instance.
  if (ApplicationEntry::holdsSingleInstanceLock()) return false;
  std::optional<std::string> support = FileMethods::SK_appSupportDirectory(nullptr);
  // Without a support directory there is no lock file to test, so no other instance is assumed.
  if (!support) return false;
  FileLock probe(std::filesystem::path(*support) / FileMethods::kSingleInstanceLockFileName);
  Error error;
  // Getting the lock means nobody else held it.
  if (probe.tryLock(&error)) return false;
  // Only a "held elsewhere" failure counts as another instance; any other lock error is treated as
  // none running.
  return FileLock::isHeldElsewhere(error);
}

// Takes the lock for a command that runs the engine or changes the account.
bool takeLockOrExplain(std::ostream& err) {
  // Separates lock contention (another instance) from other lock errors, which are printed as they
  // are.
  Error error;
  if (ApplicationEntry::takeSingleInstanceLock(&error)) return true;
  if (FileLock::isHeldElsewhere(error))
    err << "quayside: another instance of Quayside is running; try again when it has finished.\n";
  else
    err << "quayside: " << error.description << "\n";
  return false;
}

std::string readPassword(std::istream& in, std::ostream& err) {
  std::string password;
  // Echo is turned off only when reading the real standard input and it is a terminal; piped input
  // is read as one line with no prompt.
  const bool tty = &in == &std::cin && isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    err << "Password: " << std::flush;
    // The terminal settings are saved so they can be restored after the line is read.
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::getline(in, password);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Echo was off, so the user's Enter printed no newline; this one ends the prompt line.
    err << "\n";
  }
  // Input with Windows line endings leaves a trailing '\r', which is not part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// Prints the title and then "(none)" for an empty list, so every section shows.
void printList(std::ostream& out, const char* title, const std::vector<std::string>& items) {
  out << title << ":\n";
  if (items.empty()) out << "  (none)\n";
  for (const std::string& item : items) out << "  " << item << "\n";
}

std::vector<std::string> without(std::vector<std::string> items, const std::string& item) {
  // Removes every equal entry, not only the first.
  std::erase(items, item);
  return items;
}

std::vector<std::string> with(std::vector<std::string> items, const std::string& item) {
  // Adds the item only when absent, so adding the same path twice keeps one entry.
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  return items;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  // Relative paths resolve against the current directory and are normalized lexically ("./a/../b"
  // gives "<cwd>/b"), with no symlink resolution; on error the path is kept as given.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : absolute.lexically_normal()).string();
}

// A whole number written in digits only (no sign, no blanks, nothing after).
bool parseWholeNumber(const std::string& text, uint64_t* value) {
  uint64_t parsed = 0;
  // from_chars takes no sign or leading blank; the end check refuses "12x", an empty text is
  // refused, and a value above 64 bits gives result_out_of_range. `value` is written only on
  // success.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  *value = parsed;
  return true;
}

// Waits for the controller's steps, then runs what the last of them handed
// to the main thread: the closing of the process (the History record's end,
// the pruning). Leaving before that makes the next run find no ended run and
// start a baseline refresh.
void finishSessionSteps(QuaysideAppDelegate& delegate) {
  // Waits at most 30 seconds for the controller's steps; a timeout is ignored and the queued
  // main-thread work runs anyway.
  if (delegate.sessionController())
    (void)delegate.sessionController()->waitUntilStepsFinished(std::chrono::seconds(30));
  // runOnce returns false when nothing is left, so this loop drains everything the steps handed to
  // the main thread.
  while (RunLoop::main().runOnce()) {
  }
}

}  // namespace

int CommandLine::signin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // Exactly the command and USER; the password never comes from the arguments.
  if (args.size() != 2) {
    err << "usage: quayside signin USER   (the password is read from the terminal or standard input)\n";
    return kExitUsage;
  }
  Client client(err);
  ManagedObjectContext* ctx = client.context();
  if (!ctx) return kExitFailure;
  // This only checks for another instance; it takes no lock here.
  if (anotherInstanceRuns()) {
    err << "quayside: another instance of Quayside is running; try again when it has finished.\n";
    return kExitFailure;
  }
  // The window's status lines are not shown here; the command says the result.
  std::ostringstream unshown;
  TerminalInterface ui(unshown, err, false);
  QuaysideAppDelegate delegate(ui, client.stack, ApplicationEngine::makeSessionEngine);
  ui.setDelegate(&delegate);
  // Records the launched version, as a launch of the application does.
  delegate.recordLaunchedVersion();

  // The sign-in sheet's controller runs the same steps as the window, with the name and password
  // set directly.
  SignInWindowController sheet(*ctx);
  sheet.setUsername(args[1]);
  sheet.setPassword(readPassword(in, err));
  Error formatError;
  // Both formats are checked before anything is sent; a failure cancels the sheet so its state is
  // left as after a cancel.
  if (!Account::isValidUsernameFormat(sheet.username(), &formatError) ||
      !Account::isValidPasswordFormat(sheet.password(), &formatError)) {
    err << "quayside: " << formatError.description << "\n";
    sheet.cancelClicked();
    return kExitFailure;
  }
  // nullopt means the sign-in failed; the sheet's result text is printed, or a generic message
  // when it is empty.
  std::optional<int> code = sheet.signinClicked();
  if (!code) {
    err << "quayside: " << (sheet.signinResult().empty() ? "sign-in failed" : sheet.signinResult()) << "\n";
    sheet.cancelClicked();
    return kExitFailure;
  }
  delegate.signedIn(sheet.account());
  out << "Signed in as " << args[1] << ".";
  // An inactive account's notice takes precedence over the new-account hint; an existing active
  // account gets neither.
  if (delegate.currentWindowState() == kWindowAccountNotActive)
    out << " The account is not active: backups will not run.";
  else if (*code == SignInWindowController::kSignedInNewAccount)
    out << " Run `quayside backup` for the first, full backup.";
  out << "\n";
  return kExitSuccess;
}

int CommandLine::signout(std::ostream& out, std::ostream& err) {
  Client client(err);
  ManagedObjectContext* ctx = client.context();
  if (!ctx) return kExitFailure;
  // The lock is taken after the store opened and before the account flag changes.
  if (!takeLockOrExplain(err)) return kExitFailure;
  std::shared_ptr<Account> account = client.signedInAccount(*ctx);
  if (!account) return kExitFailure;
  // Only the flag is cleared; the account and its data stay in the store.
  account->setIsCurrentSignedInAccountScalar(false);
  Error error;
  if (!ctx->save(&error)) {
    err << "quayside: " << error.description << "\n";
    return kExitFailure;
  }
  // The remembered user name is removed only after the save succeeded.
  UserDefaults::standardUserDefaults().removeObject(DefaultsKeys::kLastLoggedInAccountUsernameKey);
  out << "Signed out " << account->username().value_or("") << ". Scheduled backups run only while signed in.\n";
  return kExitSuccess;
}

namespace {

// What the last scan could not look at, as lines of a summary.
void printSkippedItems(std::ostream& out, const ScanOperation::SkippedItems& skipped) {
  // Counts come first, singular or plural by count, then the example paths.
  if (skipped.unreadableFolders > 0)
    out << "  " << skipped.unreadableFolders << "  "
        << (skipped.unreadableFolders == 1 ? "folder could not be read" : "folders could not be read")
        << "; the files in it were not looked at\n";
  if (skipped.invalidNames > 0)
    out << "  " << skipped.invalidNames << "  " << (skipped.invalidNames == 1 ? "item was" : "items were")
        << " skipped: the name is not valid UTF-8\n";
  for (const std::string& example : skipped.examples) out << "       for example " << example << "\n";
}

}  // namespace

namespace {

// Whether the next update run can take the changed folders from the change
// journal, and if not, why it rescans.
std::string journalStatus(const Account& account) {
  // The watched folders are the included ones plus the folders of the individually selected items.
  std::vector<std::string> folders;
  if (std::shared_ptr<ScanSettings> settings = account.scanSettings()) {
    folders = settings->includePathsArray();
    for (std::string& folder : settings->individuallySelectedFolders()) folders.push_back(std::move(folder));
  }
  // With nothing included there is no device to ask the journal about.
  if (folders.empty()) return "not in use (no folder included)";
  JournalChangeSource journal;
  std::set<dev_t> devices;
  for (const std::string& folder : folders) {
    dev_t device = 0;
    // A folder whose device cannot be read is left out of the check.
    if (FSEUtilities::getDevice(folder, &device)) devices.insert(device);
  }
  std::string gaps;
  for (dev_t device : devices) {
    const std::string reason = journal.unavailableReason(device);
    // The first unavailable device decides the whole answer, since then every update run rescans.
    if (!reason.empty()) return "not in use: " + reason + " (update runs rescan every folder)";
    const std::optional<std::string> uuid = journal.uuidForDevice(device);
    const std::optional<uint64_t> earliest = journal.earliestPosition(device);
    // A device counts as known when a device record has the same UUID and its position before the
    // last scan is still at or after the journal's earliest position; e.g. earliest 500 and
    // recorded 480 leaves a gap.
    bool known = false;
    for (const auto& record : account.devices()) {
      const std::optional<uint64_t> position = record->fsEventIdBeforePreviousScan();
      if (uuid && record->UUID() == *uuid && position && earliest && *position >= *earliest) known = true;
    }
    // Any device with a gap sets the same message; later devices are still checked for
    // unavailability.
    if (!known) gaps = "a gap since the last run (the next run rescans in full, later runs use the journal)";
  }
  if (!gaps.empty()) return "not in use: " + gaps;
  return "in use (update runs scan only the folders that changed)";
}

}  // namespace

int CommandLine::status(std::ostream& out, std::ostream& err) {
  Client client(err);
  ManagedObjectContext* ctx = client.context();
  if (!ctx) return kExitFailure;
  // Tested before the store is read, so a running backup is reported even with no user signed in.
  const bool busy = anotherInstanceRuns();
  // Quiet: no signed-in user is a normal state here and ends with success.
  std::shared_ptr<Account> account = client.signedInAccount(*ctx, true);
  if (!account) {
    out << "No user signed in\n";
    if (busy) out << "Another instance of Quayside is running.\n";
    return kExitSuccess;
  }
  // Store reads below may throw; any exception ends with the store's message and failure.
  try {
    out << "Signed in as:     " << account->username().value_or("") << " ("
        << account->accountStatus().value_or("status unknown") << ")\n";
    if (std::optional<Account::Date> last = account->lastBackupDate())
      out << "Last backup:      " << localTime(*last) << "\n";
    else
      out << "Last backup:      " << QSLocalizedString("Backup never performed") << "\n";
    // The session state is printed as its number and its description, with "(done)" when the
    // session says so.
    if (std::shared_ptr<Session> session = account->currentSession()) {
      const int32_t state = session->sessionStateScalar();
      out << "Last state:       " << state << " " << SessionController::getDescriptionForProcessStateEnum(state)
          << (session->doneScalar() ? " (done)" : "") << "\n";
    }
    // A run still going has no end date, so its empty or unfinished summary is not shown.
    if (std::shared_ptr<History> run = HistorySummary::lastProcessRecord(*account)) {
      // The last run's outcome as its history record keeps it (while it
      // runs, it has none yet).
      if (std::optional<std::string> outcome = run->summary(); outcome && !outcome->empty() && run->dateEnded())
        out << "Last run:         " << *outcome << "\n";
    }
    out << "Backed up files:  " << account->baselines().size() << "\n";
    uint64_t waiting = 0, waitingBytes = 0;
    // Only updates still marked for upload are counted, with their sizes summed.
    for (const auto& update : account->updates())
      if (update->shouldUpload()) {
        ++waiting;
        waitingBytes += update->sizeBytes();
      }
    out << "Awaiting upload:  " << waiting << " files, " << General::sizeString(waitingBytes) << "\n";
    // The last scan's skipped items are kept per user name.
    const ScanOperation::SkippedItems skipped = ScanOperation::lastSkippedItems(account->username().value_or(""));
    if (!skipped.empty()) {
      out << "Skipped by the last scan:\n";
      printSkippedItems(out, skipped);
    }
    out << "Change journal:   " << journalStatus(*account) << "\n";
    // A date at or after the schedule's distant future means the schedule is off.
    if (std::optional<PlistValue::Date> next =
            UserDefaults::standardUserDefaults().dateForKey(DefaultsKeys::NextScheduledRun))
      out << "Next scheduled:   "
          << (*next >= AccountSchedule::distantFuture() ? std::string("never (schedule off)") : localTime(*next))
          << "\n";
  } catch (const std::exception& e) {
    err << "quayside: the store cannot be read: " << e.what() << "\n";
    return kExitFailure;
  }
  out << (busy ? "State:            a backup is running in another instance\n" : "State:            idle\n");
  return kExitSuccess;
}

namespace {

// How long a run paused because the service cannot be reached has waited,
// against the configured bound (SK_ADM_HoursToWaitForService).
class ServiceWait {
 public:
  // The bound is read once, when the wait is created.
  ServiceWait() : m_bound(Configuration().timeToWaitForService()) {}
  // Called while the run goes on: whether it is waiting for the service now.
  void update(bool waiting) {
    // Any call that is not waiting clears the start, so only an unbroken outage counts toward the
    // bound.
    if (!waiting) {
      m_since.reset();
      return;
    }
    if (!m_since) m_since = std::chrono::steady_clock::now();
    // Once set, m_gaveUp stays true even if the service comes back; e.g. with a 2-hour bound,
    // waiting since t0 gives up at t0 + 2 h.
    if (std::chrono::steady_clock::now() - *m_since >= m_bound) m_gaveUp = true;
  }
  bool gaveUp() const { return m_gaveUp; }
  std::string explanation() const {
    // %g prints 2 hours as "2" and 1.5 hours as "1.5".
    const double hours = std::chrono::duration<double>(m_bound).count() / 3600.0;
    return stringWithFormat(
        "the service could not be reached for %g hours; the backup stops here, paused, and the "
        "next backup resumes where it stopped.",
        hours);
  }

 private:
  std::chrono::milliseconds m_bound;
  std::optional<std::chrono::steady_clock::time_point> m_since;
  bool m_gaveUp = false;
};

// The end of a completed run: "Backup completed." when every selected file
// is backed up; otherwise how many files were left behind, grouped by the
// reason their records keep, and exit status 3 (some files were backed up in
// this run) or 1 (none was). A run that left files behind never reports
// success.
int reportCompletedRun(const std::shared_ptr<PersistentStoreCoordinator>& coordinator, const std::string& username,
                       std::chrono::system_clock::time_point runStarted, std::ostream& out) {
  // A context of its own: what the run saved, as it is in the store now.
  ManagedObjectContext context(coordinator);
  // A fresh context sees what the run saved; an account no longer found is reported as completed.
  std::shared_ptr<Account> account = Account::accountWithUsername(username, context);
  if (!account) {
    out << "Backup completed.\n";
    return CommandLine::kExitSuccess;
  }
  // The same count as the run's history record holds.
  const HistorySummary::LeftBehind leftBehind = HistorySummary::leftBehind(*account);
  const uint64_t left = leftBehind.files;
  const std::map<std::string, uint64_t>& reasons = leftBehind.reasons;
  const ScanOperation::SkippedItems skipped = ScanOperation::lastSkippedItems(username);
  // Success requires both no file left behind and a scan that skipped nothing.
  if (left == 0 && skipped.empty()) {
    out << "Backup completed.\n";
    return CommandLine::kExitSuccess;
  }
  // Baselines backed up at or after the run's start decide the exit status: some (or none left
  // behind, only skipped items) gives exit 3; files left and none backed up now gives exit 1. E.g.
  // 3 left and 10 backed up now gives 3.
  const size_t protectedNow = context.SK_countForEntityForName(
      "Baseline",
      Predicate::equalsObject("forAccount", account.get()) &&
          Predicate::compare("dateLastBackedUp", Predicate::Operator::GreaterOrEqual, PlistValue(runStarted)));
  if (left > 0)
    out << "Backup incomplete: " << left << (left == 1 ? " file was" : " files were") << " not backed up"
        << (protectedNow > 0 ? " (" + std::to_string(protectedNow) + " backed up in this run)" : std::string())
        << ":\n";
  else
    out << "Backup incomplete: the scan could not look at everything selected:\n";
  for (const auto& [reason, count] : reasons) out << "  " << count << "  " << reason << "\n";
  printSkippedItems(out, skipped);
  out << "The next backup tries again; `quayside status` shows what is waiting.\n";
  // Files found and all sent, but parts of the selection unreadable: partly done.
  return protectedNow > 0 || left == 0 ? CommandLine::kExitPartlyDone : CommandLine::kExitFailure;
}

}  // namespace

int CommandLine::backup(std::ostream& out, std::ostream& err, bool isTerminal) {
  Client client(err);
  // The lock is taken before the store is opened, so two backups cannot share it.
  if (!takeLockOrExplain(err)) return kExitFailure;
  ApplicationEntry::installLaunchAgent();
  ManagedObjectContext* ctx = client.context();
  if (!ctx) return kExitFailure;
  std::shared_ptr<Account> account = client.signedInAccount(*ctx);
  if (!account) return kExitFailure;

  TerminalInterface ui(out, err, isTerminal);
  QuaysideAppDelegate delegate(ui, client.stack, ApplicationEngine::makeSessionEngine);
  ui.setDelegate(&delegate);
  delegate.recordLaunchedVersion();

  Error error;
  // The password comes from the keychain; without it the command cannot sign in.
  if (!account->loadCredentials(&error)) {
    err << "quayside: the password of " << account->username().value_or("") << " is not in the keychain ("
        << error.description << "); sign in again with `quayside signin USER`.\n";
    return kExitFailure;
  }
  // Each backup signs in to the service again before the engine starts.
  if (!AccountSignIn::authenticate(*account, &error)) {
    err << "quayside: " << (error.description.empty() ? "the service did not accept the sign-in" : error.description)
        << "\n";
    return kExitFailure;
  }
  // The account's information is refreshed before the delegate learns of the sign-in.
  AccountSignIn::getAccountInfo2(*account);
  delegate.signedIn(account);
  // The delegate decides from the refreshed account whether it is active; an inactive one ends
  // here.
  if (delegate.currentWindowState() == kWindowAccountNotActive) {
    err << "quayside: " << QSLocalizedString("Account not active!") << "\n";
    return kExitFailure;
  }

  // Ctrl-C acts as the window's button: a scan stops, a protect run pauses
  // (and resumes at the next backup). A second Ctrl-C leaves at once. A
  // protect run paused because the service went away waits for it to come
  // back and resumes; Ctrl-C then leaves it paused.
  g_interrupts = 0;
  // SIGINT now only counts; the previous handler is restored after the run loop ends.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  bool pressed = false;
  bool announcedOutage = false;
  // A service that stays away is not waited for for ever: past the bound the
  // command leaves the run paused (the next backup resumes it) and fails.
  ServiceWait serviceWait;
  // Every 100 ms on the main thread: follows the service wait, acts on the first Ctrl-C, and
  // announces an outage once.
  auto poll = Timer::scheduledTimer(std::chrono::milliseconds(100), true, [&](Timer&) {
    const bool waitingForService =
        delegate.currentWindowState() == kWindowProtectionPaused && delegate.progress().pausedForUnreachableHost();
    serviceWait.update(waitingForService);
    // `pressed` makes the first Ctrl-C act once; further presses only raise the count that
    // `finished` reads.
    if (g_interrupts.load() > 0 && !pressed) {
      pressed = true;
      ui.finishLine();
      err << "Stopping...\n";
      // The paused button would resume: a run waiting for the service is left as it is.
      if (!waitingForService) delegate.pauseStopResume(false);
    }
    // The outage notice is printed once per outage.
    if (waitingForService && !announcedOutage) {
      announcedOutage = true;
      ui.finishLine();
      err << "quayside: the service cannot be reached; the backup resumes when it is back (Ctrl-C leaves it "
             "paused).\n";
    }
    // Back to protecting: a later outage is announced again.
    if (delegate.currentWindowState() == kWindowProtecting) announcedOutage = false;
  });

  // Watch the service, as the window does: a protect run pauses while it
  // is away and resumes when it is back.
  Reachability::addHostForReachabilityObservation(WebServicesSettings::reachabilityHost());
  // Set 1 second early so baselines stamped in the run's first second still count as backed up in
  // this run.
  const auto runStarted = std::chrono::system_clock::now() - std::chrono::seconds(1);
  delegate.launchProcess(kProcessUpdate);
  bool started = false;
  auto finished = [&] {
    if (ui.terminationStatus() || g_interrupts.load() > 1 || serviceWait.gaveUp()) return true;
    const int32_t state = delegate.currentWindowState();
    // `started` is set once the state leaves "signed in", so the idle-like states seen before the
    // run begins do not end the wait.
    if (state != kWindowSignedIn) started = true;
    // A pause ends the wait when Ctrl-C caused it or it is not an outage; a pause for an
    // unreachable service keeps waiting.
    if (state == kWindowProtectionPaused) return pressed || !delegate.progress().pausedForUnreachableHost();
    return started && (state == kWindowRunCompleted || state == kWindowScanStopped || state == kWindowIdle ||
                       state == kWindowNoUser);
  };
  RunLoop::main().runUntil(finished);
  // The timer stops before the old handler is restored, so no late poll acts on a Ctrl-C.
  poll->invalidate();
  sigaction(SIGINT, &previous, nullptr);
  // The closing steps must run before returning, or the next run finds no ended run.
  finishSessionSteps(delegate);
  ui.finishLine();
  // A non-zero termination status is returned as is; zero falls through to the window state.
  if (ui.terminationStatus() && *ui.terminationStatus() != 0) return *ui.terminationStatus();
  if (serviceWait.gaveUp()) {
    err << "quayside: " << serviceWait.explanation() << "\n";
    return kExitFailure;
  }
  // The final window state picks the exit: a completed run is reported, a stopped scan or paused
  // run fails, and anything else prints its status line with success.
  switch (delegate.currentWindowState()) {
    case kWindowRunCompleted:
      return reportCompletedRun(client.stack.persistentStoreCoordinator(nullptr), account->username().value_or(""),
                                runStarted, out);
    case kWindowScanStopped:
      out << "Scan stopped; the next backup scans again.\n";
      return kExitFailure;
    case kWindowProtectionPaused:
      out << "Backup paused; the next backup resumes where this one stopped.\n";
      return kExitFailure;
    default:
      out << delegate.statusLineForWindowState() << "\n";
      return kExitSuccess;
  }
}

int CommandLine::scheduledLaunch(std::ostream& out, std::ostream& err) {
  // The lambda's result is the exit status handed to ApplicationEntry::main.
  return ApplicationEntry::main([&out, &err] {
    Client client(err);
    // A store that cannot be opened is reported; the launch then finds no
    // signed-in account and ends as a scheduled start without one does.
    (void)client.context();
    // Non-interactive output: a scheduled start has no terminal progress line.
    TerminalInterface ui(out, err, false);
    QuaysideAppDelegate delegate(ui, client.stack, ApplicationEngine::makeSessionEngine);
    ui.setDelegate(&delegate);
    // Called in this order as a launch of the application does; the launch itself decides whether
    // a run is due.
    delegate.awakeFromNib();
    delegate.applicationDidFinishLaunching();
    // A due run ends the application when it completes; a start that finds
    // nothing to do ends once the controller reports it idle.
    ServiceWait serviceWait;
    RunLoop::main().runUntil([&] {
      const int32_t state = delegate.currentWindowState();
      // A run paused because the service went away waits for it, as the
      // application's window would, up to the configured bound.
      serviceWait.update(state == kWindowProtectionPaused && delegate.progress().pausedForUnreachableHost());
      // A completed run ends the wait only outside scheduled mode; in scheduled mode the
      // application ends itself through terminationStatus.
      return ui.terminationStatus().has_value() || serviceWait.gaveUp() || state == kWindowIdle ||
             state == kWindowScanStopped ||
             (state == kWindowProtectionPaused && !delegate.progress().pausedForUnreachableHost()) ||
             state == kWindowAccountNotActive || (state == kWindowRunCompleted && !delegate.scheduledMode());
    });
    // The steps finish before applicationWillTerminate runs.
    finishSessionSteps(delegate);
    delegate.applicationWillTerminate();
    ui.finishLine();
    // Giving up is reported on standard error and in the log, since a scheduled start may have no
    // one watching.
    if (serviceWait.gaveUp()) {
      err << "quayside: " << serviceWait.explanation() << "\n";
      QSLogError("\nCommandLine.scheduledLaunch. %s", serviceWait.explanation().c_str());
    }
    return ui.terminationStatus().value_or(kExitSuccess);
  });
}

namespace {

// `quayside settings trusted-ca FILE|none`: the certificate authority trusted
// for the service's HTTPS connections. It belongs to the installation, not to
// an account, and is needed before the first sign-in.
int setTrustedCertificateAuthority(const std::string& value, std::ostream& out, std::ostream& err) {
  // These are the installation's defaults, not the account's; "none" removes the setting.
  UserDefaults& defaults = UserDefaults::standardUserDefaults();
  if (value == "none") {
    if (!defaults.removeObject(ConfigKeys::SK_ADM_TrustedCAFile)) {
      err << "quayside: the setting was not saved (see `quayside log`)\n";
      return CommandLine::kExitFailure;
    }
    out << "Saved. The service's certificate is checked against the system's certificate authorities.\n";
    return CommandLine::kExitSuccess;
  }
  // The path is resolved before it is checked and stored.
  const std::string path = TrustedCertificates::resolvedPath(value);
  // A folder would make the stream throw; only a plain file is read.
  std::error_code ec;
  std::ifstream file;
  // Only a regular file is opened; for anything else `file` stays closed and the command fails.
  if (std::filesystem::is_regular_file(path, ec)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    err << "quayside: " << path << " cannot be read\n";
    return CommandLine::kExitFailure;
  }
  std::ostringstream content;
  content << file.rdbuf();  // an empty file inserts nothing, and holds no certificate
  // Only a substring check: the file must contain a PEM certificate header, and nothing is parsed.
  if (content.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    err << "quayside: " << path << " holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")\n";
    return CommandLine::kExitFailure;
  }
  // The resolved path is stored, so later runs do not depend on the current directory.
  if (!defaults.setObject(PlistValue(path), ConfigKeys::SK_ADM_TrustedCAFile)) {
    err << "quayside: the setting was not saved (see `quayside log`)\n";
    return CommandLine::kExitFailure;
  }
  out << "Saved. The service's certificate is checked against the authorities in " << path << " only.\n";
  return CommandLine::kExitSuccess;
}

}  // namespace

int CommandLine::settings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Handled before the store is opened, so it works before any sign-in.
  if (args.size() == 3 && args[1] == "trusted-ca") return setTrustedCertificateAuthority(args[2], out, err);
  Client client(err);
  ManagedObjectContext* ctx = client.context();
  if (!ctx) return kExitFailure;
  std::shared_ptr<Account> account = client.signedInAccount(*ctx);
  if (!account) return kExitFailure;
  std::shared_ptr<ScanSettings> scan = account->scanSettings();
  std::shared_ptr<AccountSchedule> schedule = account->schedule();
  // Missing settings are written from the per-account defaults, then read again; still missing
  // means failure.
  if (!scan || !schedule) {
    account->writePerAccountDefaults();
    scan = account->scanSettings();
    schedule = account->schedule();
  }
  if (!scan || !schedule) {
    err << "quayside: the account has no settings\n";
    return kExitFailure;
  }

  // With no arguments the settings are listed and nothing is saved.
  if (args.size() == 1) {
    printList(out, "Folders included", scan->includePathsArray());
    printList(out, "Folders excluded", scan->excludePathsArray());
    printList(out, "Individually selected", scan->individuallySelectedPathsArray());
    out << "Content types:\n";
    for (const auto& filter : scan->scanFilters())
      out << "  " << filter->contentType().value_or("") << ": " << filter->extensions().value_or("") << "\n";
    // A negative stored size is shown as 0.
    out << "File size:         "
        << General::sizeString(static_cast<uint64_t>(std::max<int64_t>(0, scan->minFileSize()))) << " to "
        << General::sizeString(static_cast<uint64_t>(std::max<int64_t>(0, scan->maxFileSize()))) << "\n";
    out << "Hidden files:      " << (scan->scanHiddenFiles() ? "included" : "skipped") << "\n";
    const auto& frequencies = AccountSchedule::frequencyDescs();
    const int64_t frequency = schedule->frequencyScalar();
    // The frequency indexes the descriptions: 0 hourly, 1 daily, 2 weekly; 3 is what "schedule
    // off" stores; an index out of range shows "?".
    out << "Schedule:          "
        << (frequency >= 0 && frequency < static_cast<int64_t>(frequencies.size()) ? frequencies[frequency] : "?");
    if (frequency == 0) out << ", every " << schedule->numberOfHours() << " h";
    if (frequency == 1)
      out << " at " << schedule->dailyTimeOfDay().value_or("?")
          << (schedule->daylyUseEndTime() ? " until " + schedule->daylyEndTime().value_or("?") : "");
    if (frequency == 2) {
      const auto& days = AccountSchedule::dayOfWeekDescs();
      const int64_t day = schedule->dayOfWeekScalar();
      // The day indexes the seven day names; any other value shows "?".
      out << " on " << (day >= 0 && day < 7 ? days[day] : "?") << " at " << schedule->weeklyTimeOfDay().value_or("?")
          << (schedule->weeklyUseEndTime() ? " until " + schedule->weeklyEndTime().value_or("?") : "");
    }
    out << "\nReport e-mail:     "
        << (account->sendsEmailReports() ? account->reportsEmail().value_or("") : std::string("off")) << "\n";
    const std::string caFile = TrustedCertificates::caFile();
    out << "Trusted CA file:   " << (caFile.empty() ? std::string("none (the system's authorities)") : caFile) << "\n";
    return kExitSuccess;
  }

  const std::string& what = args[1];
  // The usage lambda prints the grammar and returns the usage exit status for the caller to
  // return.
  auto usage = [&err] {
    err << "usage: quayside settings [include|exclude|select add|remove PATH | hidden on|off |\n"
           "                          size-min BYTES | size-max BYTES | schedule hourly N |\n"
           "                          schedule daily HH:MM [until HH:MM] | schedule weekly DAY HH:MM [until HH:MM] |\n"
           "                          schedule off | email ADDRESS|off | trusted-ca FILE|none |\n"
           "                          report [email ADDRESS | on | off]]\n";
    return kExitUsage;
  };
  bool scanSettingsChanged = false;
  bool scheduleChanged = false;
  if ((what == "include" || what == "exclude" || what == "select") && args.size() == 4 &&
      (args[2] == "add" || args[2] == "remove")) {
    // Paths are made absolute before adding or removing, so the same folder matches whatever the
    // current directory is.
    const std::string path = absolutePath(args[3]);
    const bool add = args[2] == "add";
    if (what == "include")
      scan->setIncludePathsArray(add ? with(scan->includePathsArray(), path)
                                     : without(scan->includePathsArray(), path));
    else if (what == "exclude")
      scan->setExcludePathsArray(add ? with(scan->excludePathsArray(), path)
                                     : without(scan->excludePathsArray(), path));
    else
      scan->setIndividuallySelectedPathsArray(add ? with(scan->individuallySelectedPathsArray(), path)
                                                  : without(scan->individuallySelectedPathsArray(), path));
    scanSettingsChanged = true;
    std::error_code ec;
    // Only included or selected paths get the note; excluding a missing path needs none.
    if (add && what != "exclude" && !std::filesystem::exists(path, ec))
      out << "Note: " << path << " does not exist now; it is backed up once it does.\n";
  } else if (what == "hidden" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
    scan->setScanHiddenFiles(args[2] == "on");
    scanSettingsChanged = true;
  } else if ((what == "size-min" || what == "size-max") && args.size() == 3) {
    uint64_t bytes = 0;
    // Sizes are stored as int64, so anything above INT64_MAX is refused along with non-digits.
    if (!parseWholeNumber(args[2], &bytes) || bytes > static_cast<uint64_t>(INT64_MAX)) {
      err << "quayside: a size is a whole number of bytes\n";
      return kExitUsage;
    }
    const int64_t size = static_cast<int64_t>(bytes);
    // The new bound is compared with the other current bound; e.g. size-min 1000 with a largest of
    // 500 is refused, while a largest of 0 allows it.
    const int64_t smallest = what == "size-min" ? size : scan->minFileSize();
    const int64_t largest = what == "size-max" ? size : scan->maxFileSize();
    // A largest size of 0 sets no limit; a smallest above the largest would
    // leave every file out.
    if (largest > 0 && smallest > largest) {
      err << "quayside: the smallest file size must not be above the largest ("
          << General::sizeString(static_cast<uint64_t>(smallest)) << " > "
          << General::sizeString(static_cast<uint64_t>(largest)) << ")\n";
      return kExitFailure;
    }
    if (what == "size-min")
      scan->setMinFileSize(size);
    else
      scan->setMaxFileSize(size);
    scanSettingsChanged = true;
  } else if (what == "schedule" && args.size() >= 3) {
    const std::string& kind = args[2];
    // sscanf returns 2 only when nothing follows the minutes: "7:05" passes, "24:00" fails its
    // range, "07:05x" returns 3 and fails.
    auto validTime = [](const std::string& text) {
      int hour = -1, minute = -1;
      char extra = 0;
      return std::sscanf(text.c_str(), "%d:%d%c", &hour, &minute, &extra) == 2 && hour >= 0 && hour < 24 &&
             minute >= 0 && minute < 60;
    };
    if (kind == "off" && args.size() == 3) {
      // 3 is the frequency the schedule listing treats as off.
      schedule->setFrequencyScalar(3);
    } else if (kind == "hourly" && args.size() == 4) {
      uint64_t hours = 0;
      // Hourly spacing must be 1 to 23.
      if (!parseWholeNumber(args[3], &hours) || hours < 1 || hours > 23) {
        err << "quayside: hourly runs are 1 to 23 hours apart\n";
        return kExitUsage;
      }
      schedule->setFrequencyScalar(0);
      schedule->setNumberOfHours(static_cast<int64_t>(hours));
    } else if (kind == "daily" && (args.size() == 4 || (args.size() == 6 && args[4] == "until")) &&
               validTime(args[3]) && (args.size() == 4 || validTime(args[5]))) {
      // The end time is used only when "until HH:MM" was given; without it the flag is cleared.
      schedule->setFrequencyScalar(1);
      schedule->setDailyTimeOfDay(args[3]);
      schedule->setDaylyUseEndTime(args.size() == 6);
      if (args.size() == 6) schedule->setDaylyEndTime(args[5]);
    } else if (kind == "weekly" && (args.size() == 5 || (args.size() == 7 && args[5] == "until")) &&
               validTime(args[4]) && (args.size() == 5 || validTime(args[6]))) {
      const auto& days = AccountSchedule::dayOfWeekDescs();
      // Day names match without regard to case; the matched position is stored as the day number.
      auto day = std::find_if(days.begin(), days.end(),
                              [&](const std::string& d) { return strcasecmp(d.c_str(), args[3].c_str()) == 0; });
      if (day == days.end()) {
        err << "quayside: unknown day \"" << args[3] << "\"\n";
        return kExitUsage;
      }
      schedule->setFrequencyScalar(2);
      schedule->setDayOfWeekScalar(day - days.begin());
      schedule->setWeeklyTimeOfDay(args[4]);
      schedule->setWeeklyUseEndTime(args.size() == 7);
      if (args.size() == 7) schedule->setWeeklyEndTime(args[6]);
    } else {
      // Any other schedule form, or an invalid time, gets the usage text.
      return usage();
    }
    scheduleChanged = true;
  } else if (what == "email" && args.size() == 3) {
    // "off" only clears the flag; the stored address is kept.
    if (args[2] == "off") {
      account->setSendsEmailReports(false);
    } else {
      if (!ReportingView::isValidEmailAddress(args[2])) {
        err << "quayside: " << QSLocalizedString(ReportingView::kInvalidEmailMessage) << ": \"" << args[2] << "\"\n";
        return kExitUsage;
      }
      // A valid address is stored and turns reports on in one step.
      account->setReportsEmail(args[2]);
      account->setSendsEmailReports(true);
    }
  } else if (what == "report") {
    // settings report [email ADDRESS | on | off]
    if (args.size() == 2) {
      // Shows the flag and the stored address separately.
      out << "E-mail reports:    " << (account->sendsEmailReports() ? "on" : "off") << "\n"
          << "Report address:    " << account->reportsEmail().value_or("(none)") << "\n";
      return kExitSuccess;
    }
    if (args.size() == 4 && args[2] == "email") {
      if (!ReportingView::isValidEmailAddress(args[3])) {
        err << "quayside: " << QSLocalizedString(ReportingView::kInvalidEmailMessage) << ": \"" << args[3] << "\"\n";
        return kExitUsage;
      }
      // Sets the address only, without changing whether reports are sent.
      account->setReportsEmail(args[3]);
    } else if (args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
      // Reports cannot be switched on with no address stored.
      if (args[2] == "on" && !account->reportsEmail().value_or("").size()) {
        err << "quayside: set the report address first: quayside settings report email ADDRESS\n";
        return kExitUsage;
      }
      account->setSendsEmailReports(args[2] == "on");
    } else {
      return usage();
    }
  } else {
    return usage();
  }
  // A changed backup set is scanned whole at the next run, and the change
  // recorder follows it from now on.
  if (scanSettingsChanged) {
    // Changing the scan settings requires a full rescan at the next run.
    account->requireFullRescan();
    if (std::shared_ptr<ScanSettings> settings = account->scanSettings()) {
      // The change recorder watches the included folders plus the folders of individually selected
      // items, minus the excluded ones.
      std::vector<std::string> includes = settings->includePathsArray();
      for (std::string& folder : settings->individuallySelectedFolders()) includes.push_back(std::move(folder));
      makeDefaultSessionEngine()->watchFolders(includes, settings->excludePathsArray());
    }
  }
  Error error;
  // Nothing is changed in the store unless this save succeeds; a failure ends with no next run
  // scheduled.
  if (!ctx->save(&error)) {
    err << "quayside: the settings were not saved: " << error.description << "\n";
    return kExitFailure;
  }
  // The next run is scheduled only after the new schedule is saved.
  if (scheduleChanged) schedule->scheduleNextRunReplacingDefaultNilValue(false, UserDefaults::standardUserDefaults());
  out << "Saved." << (scanSettingsChanged ? " The next backup scans the whole backup set." : "") << "\n";
  return kExitSuccess;
}

int CommandLine::brand(std::ostream& out, std::ostream& err) {
  const AccountProvider::Details company = AccountProvider::companyNamesWithFallbacks();
  AccountProvider::Details product = AccountProvider::getProductDetails();
  // The company's name and short name, then the product name; a signed-in account can add
  // rebranded values below.
  out << "Company:       " << company.at("CompanyName") << " (" << company.at("CompanyShortName") << ")\n"
      << "Product:       " << product["Quayside"] << "\n";

  // With a signed-in account, the links are the account's own: its
  // reseller's (when this build downloads rebranding), with its user name
  // and encrypted password filled in.
  BrandingController branding;
  std::shared_ptr<Account> account;
  std::shared_ptr<BackupService> service;
  // Store errors are written into a stream that is never printed, so a missing store only leaves
  // the links as configured.
  std::ostringstream quiet;
  Client client(quiet);
  if (ManagedObjectContext* ctx = client.context()) account = client.signedInAccount(*ctx, true);
  Error error;
  // Without credentials the account is dropped, and the output is as with no one signed in.
  if (account && account->loadCredentials(&error)) {
    service = makeAccountService({account->username().value_or(""), account->password.value_or("")},
                                 account->backupServerName().value_or(""));
    // Rebranding is downloaded only when the configuration allows it and the account's information
    // (including its entity) was fetched.
    if (Configuration().boolForKey(ConfigKeys::SK_UseDynamicRebranding) &&
        AccountSignIn::getAccountInfo2(*account, service.get()))
      branding.reloadWithEntity(account->entityName);
  } else {
    account.reset();
  }
  // prefs() is set only after a successful preference download.
  if (branding.prefs())
    out << "Rebranding:    " << branding.entity().value_or("") << " (" << branding.prefs()->size()
        << " values downloaded)\n";
  // stringForKey falls back to the information dictionary, so a name can show even without a
  // download.
  if (std::optional<std::string> name = branding.stringForKey(std::string("ProductName")))
    out << "Product name:  " << *name << "\n";
  if (std::optional<std::string> site = branding.stringForKey(std::string("ProductSiteUrl")))
    out << "Web site:      " << *site << "\n";
  AccountProvider::Details myAccount = AccountProvider::getMyAccountLinkDetails();
  const std::string myAccountName =
      myAccount["MyAccountName"].empty() ? QSLocalizedString("Generic MyAccount Label") : myAccount["MyAccountName"];
  // The account's link needs the account and its service, so it is shown only when signed in.
  if (account) {
    std::optional<std::string> portal = AccountLinks::myAccountURL(branding, account.get(), service.get());
    out << myAccountName << ": " << portal.value_or("(no link)") << "\n";
  }
  bool invalidForgotUrl = false;
  AccountProvider::Details forgot = AccountProvider::getForgotUnamePwdLinkDetails(&invalidForgotUrl);
  // A configured link that is not a valid URL is reported on standard error; the others are still
  // printed.
  if (invalidForgotUrl)
    err << "quayside: " << QSLocalizedString("Invalid URL in configuration") << ": "
        << QSLocalizedString("Invalid URL stored in SK_ForgotUsrPwdURL") << "\n";
  if (forgot.count("ForgotUnamePwdURL"))
    out << (forgot["ForgotUnamePwdLinkName"].empty() ? QSLocalizedString("Generic ForgotUsernamePassword Label")
                                                     : forgot["ForgotUnamePwdLinkName"])
        << ": " << forgot["ForgotUnamePwdURL"] << "\n";
  out << "Support:\n";
  if (account) {
    // With an account, the support links and their labels come from AccountLinks, including links
    // with no URL.
    for (const AccountLinks::SupportLink& link : AccountLinks::supportLinks(branding, account.get(), service.get()))
      out << "  " << link.label << (link.url ? ": " + *link.url : std::string()) << "\n";
  } else {
    // Without an account the links are shown as configured.
    const AccountProvider::Details names = AccountProvider::getSupportLinkDetails();
    // The four support links, each paired with the key of its label; an empty or missing label
    // gets the generic one.
    for (const auto& [key, nameKey] :
         std::vector<std::pair<std::string, std::string>>{{"ContactUrl", "GeneralSupportName"},
                                                          {"LiveChatUrl", "ChatSupportName"},
                                                          {"KnowledgeBaseUrl", "KnowledgebaseName"},
                                                          {"SubmitTicketUrl", "CreateTicketName"}}) {
      auto name = names.find(nameKey);
      out << "  "
          << (name != names.end() && !name->second.empty() ? name->second : QSLocalizedString("Generic Support Label"))
          << ": " << branding.stringForKey(key).value_or("(none)") << "\n";
    }
  }
  return kExitSuccess;
}

int CommandLine::report(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool send = false, history = false;
  // Every argument after the command must be one of the two options; anything else is a usage
  // error.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--send")
      send = true;
    else if (args[i] == "--history")
      history = true;
    else {
      err << "usage: quayside report [--send | --history]\n";
      return kExitUsage;
    }
  }
  // --send and --history exclude each other.
  if (send && history) {
    err << "usage: quayside report [--send | --history]\n";
    return kExitUsage;
  }
  Client client(err);
  ManagedObjectContext* ctx = client.context();
  if (!ctx) return kExitFailure;
  std::shared_ptr<Account> account = client.signedInAccount(*ctx);
  if (!account) return kExitFailure;
  const std::string username = account->username().value_or("");

  // History needs no remembered run and no network.
  if (history) {
    const std::string text = ReportingView::historyText(*account);
    out << (text.empty() ? "No backup summaries yet.\n" : text);
    return kExitSuccess;
  }

  // The last finished run with files processed, as remembered in the user defaults for this user.
  std::optional<ProtectOperation::AfterProtectReport> run =
      BackupReport::rememberedRun(username, UserDefaults::standardUserDefaults());
  if (!run) {
    err << "quayside: no backup of " << username << " has finished with files processed yet\n";
    return kExitFailure;
  }
  const BackupReport::Facts facts = BackupReport::factsForRun(*run);
  out << General::createEmailReportSubjectWithAppName(facts.appName, facts.reportDate) << "\n"
      << "  Account:            " << username << " on " << facts.machine << "\n"
      << "  Files processed:    " << facts.numProcessed << "\n"
      << "  Backed up:          " << facts.numBackedUp << "\n"
      << "  Failed:             " << facts.numFailed << "\n"
      << "  Not changed:        " << facts.numNotChanged << "\n"
      << "  Transferred:        " << General::sizeString(facts.sizeTransfered) << "\n";
  if (facts.numFailed > 0) {
    out << "  Failed files:\n";
    for (const std::string& path : facts.failedPaths) out << "    " << path << "\n";
    // Only some failed paths are kept; the rest are counted as "and N more".
    if (facts.numFailed > facts.failedPaths.size())
      out << "    and " << facts.numFailed - facts.failedPaths.size() << " more...\n";
  }
  const std::string address = account->reportsEmail().value_or("");
  // Shown as on only when the flag is set and an address is stored.
  out << "  E-mail reports:     "
      << (account->sendsEmailReports() && !address.empty() ? "on, to " + address : std::string("off")) << "\n";
  if (!send) return kExitSuccess;

  // --send sends to the stored address even when reports are switched off, but not with no
  // address.
  if (address.empty()) {
    err << "quayside: no report address; set one with `quayside settings report email ADDRESS`\n";
    return kExitFailure;
  }
  Error error;
  // Sending goes through the service as the account, so its password must be in the keychain.
  if (!account->loadCredentials(&error)) {
    err << "quayside: the password of " << username << " is not in the keychain (" << error.description
        << "); sign in again with `quayside signin USER`.\n";
    return kExitFailure;
  }
  std::shared_ptr<BackupService> service =
      makeAccountService({username, account->password.value_or("")}, account->backupServerName().value_or(""));
  if (!BackupReport::send(facts, address, *service)) {
    err << "quayside: the service did not accept the report e-mail to " << address << "\n";
    return kExitFailure;
  }
  out << "Sent the report to " << address << ".\n";
  return kExitSuccess;
}

int CommandLine::log(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  uint64_t lines = 40;
  // N defaults to 40; it must be digits only and at least 1, and at most one argument is accepted.
  if (args.size() > 2 || (args.size() == 2 && (!parseWholeNumber(args[1], &lines) || lines == 0))) {
    err << "usage: quayside log [N]   (N: how many of the newest log lines to show, 1 or more)\n";
    return kExitUsage;
  }
  const std::filesystem::path folder = QSLogFileManagerDefault::defaultLogsDirectory();
  std::error_code ec;
  std::filesystem::path newest;
  std::filesystem::file_time_type newestTime{};
  // Errors are kept in `ec`; a missing folder yields no entries and ends with "no log files".
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const auto time = entry.last_write_time(ec);
    // The newest file by last write time wins; on equal times the first one found stays.
    if (newest.empty() || time > newestTime) {
      newest = entry.path();
      newestTime = time;
    }
  }
  if (newest.empty()) {
    err << "quayside: no log files in " << folder.string() << "\n";
    return kExitFailure;
  }
  std::ifstream in(newest);
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(std::move(line));
    if (tail.size() > lines) tail.pop_front();
  }
  // The header names the file shown, in the style of `tail` over several files.
  out << "==> " << newest.string() << " <==\n";
  for (const std::string& line : tail) out << line << "\n";
  return kExitSuccess;
}

}  // namespace qs
