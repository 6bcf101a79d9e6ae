/*
 * Runs a backup account through one process at a time (first-time, update or baseline refresh) as
 * a chain of queued steps whose states, descriptions and successors come from a fixed table.
 * manageSessionForUsername picks the process and the start state from the account's last saved
 * Session record. runForSessionAccountProcess then writes a History record, builds one operation
 * per table state from that state onward, each depending on the one before, and puts them on a new
 * queue. Each step marks the stored record of the state it finds as done, does its work and calls
 * setNextProcessState, which moves the in-memory state along the table and writes a new Session
 * record. An interruption cancels the steps under the mutex that guards state moves, and
 * endBackgroundProcess closes the History record, prunes old records and tells the delegate on the
 * main thread.
 */
#include "session/SessionController.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "config/Configuration.h"
#include "engine/ScanOperation.h"
#include "logging/Log.h"
#include "model/Account.h"
#include "model/Device.h"
#include "model/History.h"
#include "model/HistorySummary.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/ScanSettings.h"
#include "model/Session.h"
#include "model/Update.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/Utf8.h"
#include "util/DateMethods.h"
#include "util/FileMethods.h"
#include "util/General.h"

namespace qs {

namespace {

// One row of the state table. The constructor builds the helper map only from rows whose helper is
// set, so a row without a helper ends a chain of steps.
struct StateRow {
  int32_t state;
  const char* description;
  const char* helper;  // null: no work
  int32_t next;        // 0: no successor
};

// The session states of every process: description, work and successor.
constexpr StateRow kStates[] = {
    {0, "Not in a session", nullptr, 0},
    {1, "First-time FSE ID captured", "sequenceCaptureFSEId", 2},
    {2, "First-time scan started", "sequenceStartScan", 3},
    {3, "First-time scan ended", "sequenceEndScan", 6},
    {4, "First-time scan cancelled", nullptr, 0},
    {6, "First-time FSE ID save to account", "sequenceSetFSEIdToAccount", 7},
    {7, "User application support directory created for first-time user", "sequenceCreateUserAppDir", 8},
    {8, "First-time protection tasks started", "sequenceFirstTimeStartProtect", 12},
    {9, "First-time protection tasks paused", nullptr, 0},
    {11, "First-time protection tasks resumed", "sequenceFirstTimeStartProtect", 12},
    {12, "First-time protection tasks ended", "sequenceEndProtect", 13},
    {13, "First-time run finished, scheduling next run", "sequenceScheduleNextRun", 18},
    {18, "First-time process completed", "sequenceEndBackgroundProcess", 0},
    {20, "Update-run FSE ID captured", "sequenceCaptureFSEId", 24},
    {24, "Update-run scan started", "sequenceStartScan", 25},
    {25, "Update-run scan ended", "sequenceEndScan", 30},
    {28, "Update-run scan cancelled", nullptr, 0},
    {30, "Update-run FSE ID save to account", "sequenceSetFSEIdToAccount", 31},
    {31, "Checked user application directory exists", "sequenceCreateUserAppDir", 35},
    {35, "Update-run protection tasks started", "sequenceNotFirstTimeStartProtect", 45},
    {36, "Update-run protection tasks paused", nullptr, 0},
    {40, "Update-run protection tasks resumed", "sequenceNotFirstTimeStartProtect", 45},
    {45, "Update-run protection tasks ended", "sequenceEndProtect", 48},
    {48, "Update-run ended, scheduling next run", "sequenceScheduleNextRun", 50},
    {50, "Update-run process completed", "sequenceEndBackgroundProcess", 0},
    {70, "Baseline-refresh FSE ID captured", "sequenceCaptureFSEId", 71},
    {71, "Baseline-refresh scan started", "sequenceStartScan", 72},
    {72, "Baseline-refresh scan ended", "sequenceEndScan", 75},
    {73, "Baseline-refresh scan cancelled", nullptr, 0},
    {75, "Baseline-refresh FSE ID save to account", "sequenceSetFSEIdToAccount", 76},
    {76, "Checked user application directory exists", "sequenceCreateUserAppDir", 77},
    {77, "Baseline-refresh protection tasks started", "sequenceNotFirstTimeStartProtect", 80},
    {78, "Baseline-refresh protection tasks paused", nullptr, 0},
    {79, "Baseline-refresh protection tasks resumed", "sequenceNotFirstTimeStartProtect", 80},
    {80, "Baseline-refresh protection tasks ended", "sequenceEndProtect", 85},
    {85, "Baseline-refresh ended, scheduling next run", "sequenceScheduleNextRun", 90},
    {90, "Baseline-refresh process completed", "sequenceEndBackgroundProcess", 0},
};

// Linear search of kStates. An unknown state gives null, which the callers turn into a fallback
// description, successor 0 or an empty helper name.
const StateRow* rowForState(int32_t state) {
  for (const StateRow& row : kStates) {
    if (row.state == state) return &row;
  }
  return nullptr;
}

bool isOneOf(int32_t value, std::initializer_list<int32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The working folder of an account under the application-support folder: the
// user name, with "a" in front of a name that begins with "." (no hidden folder).
std::string workingFolderName(const std::string& username) {
  // Example: ".x" becomes "a.x" and "x" stays "x"; an empty name comes back empty.
  return !username.empty() && username.front() == '.' ? "a" + username : username;
}

// `date` plus `days` calendar days in local time, keeping the time of day
// across a daylight-saving change.
SessionController::Clock::time_point addCalendarDays(SessionController::Clock::time_point date, int64_t days) {
  // Example: 10:00 on the day before the clocks change, plus one day, gives 10:00 on the next day
  // although only 23 or 25 hours have passed.
  const std::time_t t = SessionController::Clock::to_time_t(date);
  std::tm local{};
  // If the local calendar can't be read, plain 24-hour days are used instead.
  if (!localtime_r(&t, &local)) return date + std::chrono::hours(24 * days);
  // Keeps the sub-second part that to_time_t leaves out; it is added back at the end.
  const auto fraction = date - SessionController::Clock::from_time_t(t);
  // mktime normalizes an out-of-range day, so day 31 plus 1 becomes the first of the next month.
  // The clamp keeps the count within int before it is added.
  local.tm_mday += static_cast<int>(std::clamp<int64_t>(days, -1000000, 1000000));
  // -1 lets mktime decide whether daylight saving applies on the target day, rather than keeping
  // the setting of the start date.
  local.tm_isdst = -1;
  const std::time_t moved = std::mktime(&local);
  if (moved == static_cast<std::time_t>(-1)) return date + std::chrono::hours(24 * days);
  return SessionController::Clock::from_time_t(moved) + fraction;
}

// Number of Update records fetched and checked per page in deleteUpdatesBeforeBaselineRefresh.
constexpr size_t kCleanupBatchSize = 10000;

}  // namespace

// --- settings and construction ---------------------------------------------------------

SessionSettings SessionSettings::fromConfiguration() {
  // Reads the refresh and retention settings; create uses this only when no settings are passed
  // in.
  const Configuration config;
  SessionSettings settings;
  settings.daysBeforeBaselineRefresh = config.daysBeforeBaselineRefresh();
  settings.nbrHistoryRecsToRetain = config.nbrHistoryRecsToRetain();
  settings.nbrSessionRecsToRetain = config.nbrSessionRecsToRetain();
  return settings;
}

std::shared_ptr<SessionController> SessionController::create(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                                             const std::string& userName,
                                                             std::shared_ptr<SessionEngine> engine,
                                                             std::optional<SessionSettings> settings) {
  if (!engine) engine = makeDefaultSessionEngine();
  std::shared_ptr<SessionController> controller(
      new SessionController(std::move(coordinator), userName, std::move(engine),
                            settings ? *settings : SessionSettings::fromConfiguration()));
  // The observer holds the controller only weakly, so the notification center doesn't keep it
  // alive, and a notification that arrives after it is gone is dropped.
  std::weak_ptr<SessionController> weak = controller;
  controller->m_unmountObserver = NotificationCenter::defaultCenter().addObserver(
      kWorkspaceDidUnmountNotification, nullptr, [weak](const Notification& notification) {
        if (auto self = weak.lock()) self->didUnmount(notification);
      });
  return controller;
}

SessionController::SessionController(std::shared_ptr<PersistentStoreCoordinator> coordinator, std::string userName,
                                     std::shared_ptr<SessionEngine> engine, SessionSettings settings)
    : m_username(std::move(userName)),
      m_coordinator(std::move(coordinator)),
      m_engine(std::move(engine)),
      m_settings(settings) {
  // Only rows with a helper get an entry, so the chain built in runForSessionAccountProcess stops
  // at the first state that has none.
  for (const StateRow& row : kStates) {
    if (row.helper) m_stateHelperMethods[row.state] = row.helper;
  }
  // Maps each helper name used in the table to the member that makes its step. A table name
  // missing here makes runForSessionAccountProcess log a warning and skip that step.
  m_helpersByName = {
      {"sequenceCaptureFSEId", &SessionController::sequenceCaptureFSEId},
      {"sequenceStartScan", &SessionController::sequenceStartScan},
      {"sequenceEndScan", &SessionController::sequenceEndScan},
      {"sequenceSetFSEIdToAccount", &SessionController::sequenceSetFSEIdToAccount},
      {"sequenceCreateUserAppDir", &SessionController::sequenceCreateUserAppDir},
      {"sequenceFirstTimeStartProtect", &SessionController::sequenceFirstTimeStartProtect},
      {"sequenceNotFirstTimeStartProtect", &SessionController::sequenceNotFirstTimeStartProtect},
      {"sequenceEndProtect", &SessionController::sequenceEndProtect},
      {"sequenceScheduleNextRun", &SessionController::sequenceScheduleNextRun},
      {"sequenceEndBackgroundProcess", &SessionController::sequenceEndBackgroundProcess},
  };
}

SessionController::~SessionController() {
  if (m_unmountObserver) NotificationCenter::defaultCenter().removeObserver(m_unmountObserver);
}

void SessionController::setDelegate(SessionControllerDelegate* delegate) { m_delegate = delegate; }
SessionControllerDelegate* SessionController::delegate() const { return m_delegate; }
void SessionController::setNowFunction(NowFunction now) { m_now = std::move(now); }

// When an injected clock is set, it replaces the system clock for every date the controller writes
// or compares.
SessionController::Clock::time_point SessionController::now() const { return m_now ? m_now() : Clock::now(); }

// Read under the mutex because makeProtect replaces the stored operation each time a new chain is
// built.
std::shared_ptr<Operation> SessionController::protectOperation() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_protectOperation;
}

std::optional<int64_t> SessionController::currentSessionId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_currentSessionId;
}

std::optional<int64_t> SessionController::historyId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_historyId;
}

// Copies the queue under the lock and waits outside it, because the steps take the same lock in
// setNextProcessState and would block on it otherwise. With no queue yet it returns true at once.
bool SessionController::waitUntilStepsFinished(std::chrono::nanoseconds timeout) {
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    queue = m_queue;
  }
  return !queue || queue->waitUntilAllOperationsAreFinished(timeout);
}

// --- tables ----------------------------------------------------------------------------

std::string SessionController::getDescriptionForProcessEnum(int32_t process) {
  switch (process) {
    case kProcessNone:
      return QSLocalizedString("No process type set");
    case kProcessFirstTime:
      return QSLocalizedString("First-time process");
    case kProcessUpdate:
      return QSLocalizedString("Update process");
    case kProcessBaselineRefresh:
      return QSLocalizedString("Baseline-refresh process");
    default:
      return QSLocalizedString("Description unavailable for this process type");
  }
}

std::string SessionController::getDescriptionForProcessStateEnum(int32_t state) {
  const StateRow* row = rowForState(state);
  return QSLocalizedString(row ? row->description : "Description unavailable for this session state");
}

// Gives 0 for a final state, for a state without a successor (the cancelled and paused rows) and
// for an unknown state.
int32_t SessionController::nextStateForState(int32_t state) {
  const StateRow* row = rowForState(state);
  return row ? row->next : 0;
}

std::string SessionController::helperNameForState(int32_t state) {
  const StateRow* row = rowForState(state);
  return row && row->helper ? row->helper : "";
}

// The states from which runForSessionAccountProcess first empties the account's working folder:
// the FSE-ID capture, scan-started and FSE-ID-save states of each process.
bool SessionController::isScanPhaseStartState(int32_t state) {
  return isOneOf(state, {1, 2, 6, 20, 24, 30, 70, 71, 75});
}

// Maps the state of the account's last Session record, and whether it is marked done, to a process
// and a state to resume at. Example: saved state 6 marked done resumes the first-time process at
// 7, while state 6 not done restarts it at 1. States not listed, and 30, 45, 75 or 80 when not
// done, give nullopt and so a fresh start.
std::optional<SessionController::Resume> SessionController::resumeForSavedState(int32_t s, bool done) {
  if (isOneOf(s, {1, 2, 3, 4})) return Resume{kProcessFirstTime, 1};
  if (s == 6) return done ? Resume{kProcessFirstTime, 7} : Resume{kProcessFirstTime, 1};
  if (isOneOf(s, {7, 8, 9, 11, 12})) return Resume{kProcessFirstTime, 7};
  if (isOneOf(s, {31, 35, 36, 40})) return Resume{kProcessUpdate, 31};
  if (isOneOf(s, {30, 45}) && done) return Resume{kProcessUpdate, 31};
  if (isOneOf(s, {76, 77, 78, 79})) return Resume{kProcessBaselineRefresh, 76};
  if (isOneOf(s, {75, 80}) && done) return Resume{kProcessBaselineRefresh, 76};
  return std::nullopt;
}

// --- contexts and state bookkeeping ----------------------------------------------------

std::unique_ptr<ManagedObjectContext> SessionController::createManagedObjectContext(std::shared_ptr<Account>* account) {
  // Each call makes a new context on the shared coordinator, so every method and step fetches and
  // saves through its own context.
  auto context = std::make_unique<ManagedObjectContext>(m_coordinator);
  // When an account is asked for and none has this username, *account is left null after an error
  // log, and callers check for that.
  if (account) {
    *account = Account::accountWithUsername(m_username, *context);
    if (!*account) {
      QSLogError("\nSessionController.createManagedObjectContext. No account with username %s", m_username.c_str());
    }
  }
  return context;
}

bool SessionController::setCurrentSessionStateToDone(Error* error) {
  const std::optional<int64_t> sessionId = currentSessionId();
  QSLogInfo("\nSessionController.setCurrentSessionStateToDone. sessionId = %s",
            sessionId ? std::to_string(*sessionId).c_str() : "(null)");
  // Without a record of the state in memory (its write failed) there is
  // nothing of this state to mark: an older record must not be taken for it.
  if (!sessionId) return false;
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (!account) return false;
  std::shared_ptr<Session> session = account->currentSession();
  // Only the account's current session record is marked, and only when it is the record this
  // controller wrote last, so a record from another run stays as it was.
  if (!session || session->sessionId() != *sessionId) return false;
  session->finishThisSession();
  return context->save(error);
}

// Moves the in-memory state to its successor in the table and writes a Session record for the new
// state. It returns false only for a cancelled step, and then nothing moves. A failed write still
// returns true but clears m_currentSessionId, so the next setCurrentSessionStateToDone marks
// nothing.
bool SessionController::setNextProcessState(const Operation* step) {
  int32_t from = 0;
  int32_t to = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An interruption has set the final in-memory state; a step still under
    // way must not move it on (nor write a state after it).
    if (step && step->isCancelled()) return false;
    // The read and the store happen under the mutex that interruptCurrentSession holds while it
    // cancels, so an interruption and a move never interleave. Example: state 2 becomes 3.
    from = m_currentState.load();
    to = nextStateForState(from);
    m_currentState.store(to);
  }
  QSLogInfo("\nSessionController.setNextProcessState. Called with state = %d, returning state = %d", from, to);
  int64_t newId = 0;
  Error error;
  const bool written = addStateForAccountGivingNewId(to, &newId, &error);
  if (!written) {
    QSLogError("\nSessionController.setNextProcessState. Error adding new state to account %s: %s", m_username.c_str(),
               error.description.c_str());
  }
  // The lock is released during the database write and taken again only to record its result.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_currentSessionId = written ? std::optional<int64_t>(newId) : std::nullopt;
  return true;
}

// Inserts one Session record for state under the current process and History id, and makes it the
// account's current session. The new id reaches *newId only after a successful save; on failure
// the save error is passed out through error.
bool SessionController::addStateForAccountGivingNewId(int32_t state, int64_t* newId, Error* error) {
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (!account) {
    setError(error, Error::make(Account::rebrandedErrorDomain(), 0, "No account with username " + m_username));
    return false;
  }
  const int32_t process = m_currentProcess.load();
  const int64_t sessionId = Session::generateSessionId(*context);
  auto session = context->insertNewObject<Session>("Session");
  session->setDateStarted(now());
  session->setSessionDesc(getDescriptionForProcessStateEnum(state));
  session->setSessionStateScalar(state);
  // Without a held History id the record gets 0.
  session->setHistoryId(historyId().value_or(0));
  session->setProcessTypeScalar(process);
  session->setSessionId(sessionId);
  session->setForAccount(account.get());
  account->setCurrentSessionId(sessionId);
  QSLogInfo("\nSessionController.addStateForAccountGivingNewId. Writing session with ID %lld. Process: %s. State: %s",
            static_cast<long long>(sessionId), getDescriptionForProcessEnum(process).c_str(),
            getDescriptionForProcessStateEnum(state).c_str());
  Error saveError;
  if (!context->save(&saveError)) {
    QSLogError(
        "\nSessionController.addStateForAccountGivingNewId.               Error occurred saving Session\n\tnewId: "
        "%lld\n\terror: %s",
        static_cast<long long>(sessionId), saveError.description.c_str());
    setError(error, std::move(saveError));
    return false;
  }
  if (newId) *newId = sessionId;
  return true;
}

void SessionController::notifyDelegateDidMakeProgress() {
  // The state is read now, not when the main queue runs the block, so the delegate gets the state
  // of this moment even if a later step has moved it on. The weak pointer drops the call if the
  // controller is gone.
  const int32_t state = m_currentState.load();
  std::weak_ptr<SessionController> weak = weak_from_this();
  MainQueue::async([weak, state] {
    auto self = weak.lock();
    if (self && self->m_delegate) self->m_delegate->didMakeProgress(*self, state);
  });
}

void SessionController::notifyDelegateSynchronizeFileTypeRegisters() {
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto call = [weak] {
    auto self = weak.lock();
    if (self && self->m_delegate) self->m_delegate->synchronizeFileTypeRegistersForCurrentAccount();
  };
  // On the main thread the delegate is called at once, before the caller goes on; from a step's
  // thread the call is queued.
  if (MainQueue::isMainThread()) {
    call();
  } else {
    MainQueue::async(call);
  }
}

// --- choosing the process --------------------------------------------------------------

void SessionController::manageSessionForUsername(const std::string& username, int32_t process) {
  QSLogInfo("\ncurrentProcess = %d, target process = %d", m_currentProcess.load(), process);
  // A different username only logs a warning: the controller always works for the user it was made
  // for.
  if (username != m_username) {
    QSLogWarn("\nSessionController.manageSessionForUsername. Asked for %s, made for %s; using %s", username.c_str(),
              m_username.c_str(), m_username.c_str());
  }
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  // Without an account nothing runs, but the delegate still hears of progress with the unchanged
  // state.
  if (!account) {
    notifyDelegateDidMakeProgress();
    return;
  }
  std::shared_ptr<Session> saved = account->currentSession();
  // An account that has no current Session record starts the first-time process with a full scan.
  if (!saved) {
    QSLogInfo("\n\taccount has no saved session");
    m_needFullScan = true;
    runForSessionAccountProcess(kProcessFirstTime, 1);
    return;
  }
  const int32_t savedState = saved->sessionStateScalar();
  QSLogInfo("\n\tsavedSession = %d: %s", savedState, getDescriptionForProcessStateEnum(savedState).c_str());
  // A resumed process always rescans whole.
  if (std::optional<Resume> resume = resumeForSavedState(savedState, saved->doneScalar())) {
    m_needFullScan = true;
    runForSessionAccountProcess(resume->process, resume->state);
    return;
  }

  // Fresh start.
  if (process != kProcessFirstTime && checkIfBaselineRefreshDue(*account)) {
    deleteUpdatesBeforeBaselineRefresh(*context, *account);
    m_needFullScan = true;
    runForSessionAccountProcess(kProcessBaselineRefresh, 70);
    return;
  }
  switch (process) {
    case kProcessFirstTime:
      m_needFullScan = true;
      runForSessionAccountProcess(kProcessFirstTime, 1);
      break;
    case kProcessUpdate:
      // Only the update process asks the folder list for journal changes instead of whole rescans.
      m_needFullScan = false;
      runForSessionAccountProcess(kProcessUpdate, 20);
      break;
    case kProcessBaselineRefresh:
      m_needFullScan = true;
      runForSessionAccountProcess(kProcessBaselineRefresh, 70);
      break;
    default:
      // kProcessNone, like an unknown value, starts nothing; only an unknown value is warned
      // about.
      if (process != kProcessNone) {
        QSLogWarn("\nSessionController.manageSessionForUsername. Unknown process %d requested; staying idle", process);
      }
      m_needFullScan = false;
      notifyDelegateDidMakeProgress();
      break;
  }
}

// A refresh is due when an open full-rescan request exists, or when daysBeforeBaselineRefresh
// calendar days have passed since the last baseline refresh (or since the last first-time run if
// there is no refresh). Example: with 30 days and the last refresh at 10:00 on some day, it is due
// from 10:00 local time 30 days later.
bool SessionController::checkIfBaselineRefreshDue(Account& account) {
  ManagedObjectContext* context = account.managedObjectContext();
  // An account outside any context can't be queried, so no refresh is due.
  if (!context) return false;
  auto requests = context->fetch<History>(
      "History",
      Predicate::andPredicate({Predicate::equalsObject("forAccount", &account), Predicate::isNil("dateEnded"),
                               Predicate::equals("processType", History::kFullRescanProcessType)}));
  // Open requests are closed with the current time, so each one leads to a single refresh. The
  // refresh is still due when closing them fails to save.
  if (!requests.empty()) {
    const auto closedAt = now();
    for (auto& request : requests) request->setDateEnded(closedAt);
    Error error;
    if (!context->save(&error)) {
      QSLogError("\nSessionController.checkIfBaselineRefreshDue. Error closing full-rescan requests: %s",
                 error.description.c_str());
    }
    return true;
  }
  std::optional<Clock::time_point> last = account.lastHistoryWithProcessType(kProcessBaselineRefresh, true);
  if (!last) last = account.lastHistoryWithProcessType(kProcessFirstTime, true);
  // With no date to count from, a refresh is due now.
  if (!last) return true;
  return addCalendarDays(*last, m_settings.daysBeforeBaselineRefresh) <= now();
}

// Deletes the account's Update records for which shouldUpload() holds or that no longer pass the
// account's scan settings, checking them page by page in path order.
void SessionController::deleteUpdatesBeforeBaselineRefresh(ManagedObjectContext& context, Account& account) {
  std::shared_ptr<ScanSettings> settings = account.scanSettings();
  const Predicate ofAccount = Predicate::equalsObject("forAccount", &account);
  const std::vector<SortDescriptor> byPath{{"path", true}};
  // Pages over the records kept so far; deleted ones drop out of later fetches.
  size_t kept = 0;
  size_t deleted = 0;
  for (;;) {
    // The offset kept skips the records left in place, and the deleted ones are gone once the save
    // below succeeds. Example: a first page of 10000 with 3000 deleted leaves kept at 7000, so the
    // next fetch starts after those 7000.
    auto page = context.fetch<Update>("Update", ofAccount, byPath, kCleanupBatchSize, kept);
    if (page.empty()) break;
    for (auto& update : page) {
      if (update->shouldUpload() || (settings && !update->passesScanSettings(*settings))) {
        context.deleteObject(*update);
        ++deleted;
      } else {
        ++kept;
      }
    }
    Error error;
    if (!context.save(&error)) {
      QSLogError("\nSessionController.manageSessionForUsername. Error saving the update clean-up: %s",
                 error.description.c_str());
      // A failed save ends the clean-up; the counts logged below cover only the pages handled up
      // to then.
      break;
    }
  }
  QSLogInfo("\nSessionController.manageSessionForUsername. Baseline refresh: %zu updates deleted, %zu kept", deleted,
            kept);
}

// --- running a process -----------------------------------------------------------------

void SessionController::runForSessionAccountProcess(int32_t process, int32_t state) {
  QSLogInfo("\nSessionController.runForSessionAccountProcess");
  notifyDelegateSynchronizeFileTypeRegisters();

  {
    // A History record is written for every started process, without an account link when the
    // account is missing. Its id is held in m_historyId for the Session records and for
    // endBackgroundProcess.
    std::shared_ptr<Account> account;
    auto context = createManagedObjectContext(&account);
    const int64_t newHistoryId = History::generateHistoryId(*context);
    auto history = context->insertNewObject<History>("History");
    history->setHistoryId(newHistoryId);
    history->setProcessTypeScalar(process);
    history->setProcessDesc(getDescriptionForProcessEnum(process));
    history->setDateStarted(now());
    if (account) history->setForAccount(account.get());
    Error error;
    // A failed save is only logged; the id is still held and the steps still run.
    if (!context->save(&error)) {
      QSLogError("\nSessionController.runForSessionAccountProcess. Error saving History: %s",
                 error.description.c_str());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_historyId = newHistoryId;
  }

  // The in-memory state and process are those of the new process while the
  // helpers make their steps (the protect helper reads the process type).
  m_currentProcess = process;
  m_currentState = state;

  // Builds one step per state, from the start state along its successors, each depending on the
  // one before so the queue runs them in table order. Example: a first-time run resumed at 7 makes
  // the steps of 7, 8, 12, 13 and 18, five in all.
  std::vector<std::shared_ptr<Operation>> steps;
  for (int32_t k = state;;) {
    auto named = m_stateHelperMethods.find(k);
    if (named == m_stateHelperMethods.end()) break;
    auto helper = m_helpersByName.find(named->second);
    // The helpers are called now, so work they do while building, such as making the scan's folder
    // list, happens before any step runs.
    std::shared_ptr<Operation> step = helper == m_helpersByName.end() ? nullptr : (this->*(helper->second))();
    if (step) {
      // A skipped step is not linked: the next step made depends on the last one that exists.
      if (!steps.empty()) step->addDependency(steps.back());
      steps.push_back(std::move(step));
    } else {
      QSLogWarn("\nSessionController.runProcessForSessionAccountStartingAt. Helper method not ran: %s",
                named->second.c_str());
    }
    k = nextStateForState(k);
    if (k == 0) break;
  }

  // Each process gets a new queue, and it replaces the one that cancelSteps and
  // waitUntilStepsFinished see.
  auto queue = std::make_shared<OperationQueue>("SessionController." + m_username);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue = queue;
    // The start time is set and the end time cleared so endBackgroundProcess logs the length of
    // this run.
    m_startTime = now();
    m_endTime.reset();
  }

  int64_t newId = 0;
  Error error;
  // The Session record for the starting state is written after the steps are made but before any
  // runs, so the first step marks this record done.
  const bool written = addStateForAccountGivingNewId(state, &newId, &error);
  if (!written) {
    QSLogError(
        "\nSessionController.runProcessForSessionAccountStartingAt. Error trying to save session. Continuing with "
        "session state only in runtime memory. Error description: %s",
        error.description.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_currentSessionId = written ? std::optional<int64_t>(newId) : std::nullopt;
  }

  // A scan phase starts from an empty working folder; a process resumed at
  // the working-folder or protect state keeps partly uploaded files.
  if (isScanPhaseStartState(state)) Account::cleanupWorkingDirForUser(workingFolderName(m_username));

  // The delegate hears of the starting state before the steps are queued.
  notifyDelegateDidMakeProgress();
  queue->addOperations(steps, false);
}

// --- helpers ---------------------------------------------------------------------------

std::shared_ptr<Operation> SessionController::stepOperation(const char* name,
                                                            void (SessionController::*step)(Operation&)) {
  // Wraps a member step in a block operation that holds the controller weakly, so a queued step
  // neither keeps the controller alive nor runs after it is gone. The step receives its own
  // operation so it can test for cancellation.
  std::weak_ptr<SessionController> weak = weak_from_this();
  auto operation = BlockOperation::create([weak, step](Operation& self) {
    if (auto controller = weak.lock()) ((*controller).*step)(self);
  });
  operation->setName(name);
  return operation;
}

std::shared_ptr<Operation> SessionController::sequenceCaptureFSEId() {
  return stepOperation("catchCurrentFseIdOperationEntry", &SessionController::catchCurrentFseIdOperationEntry);
}

std::shared_ptr<Operation> SessionController::sequenceStartScan() {
  // Runs when the chain is built, not when the scan step starts, so the folder list and the device
  // records it updates follow m_needFullScan as the caller set it just before.
  ScanRequest request;
  request.foldersInfo = makeFolderScanListNeedingFullScan(m_needFullScan.load());
  request.coordinator = m_coordinator;
  request.username = m_username;
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (account) {
    if (std::shared_ptr<ScanSettings> settings = account->scanSettings()) {
      request.individualFolderPaths = settings->individuallySelectedFolders();
      request.individualFilePaths = settings->individuallySelectedFiles();
      request.skippingPaths = settings->excludePathsArray();
    }
  }
  // The engine makes the scan step itself; the controller only supplies what to scan.
  return m_engine->makeScanOperation(request);
}

std::shared_ptr<Operation> SessionController::sequenceEndScan() {
  return stepOperation("handleScanDidEnd", &SessionController::handleScanDidEnd);
}

std::shared_ptr<Operation> SessionController::sequenceSetFSEIdToAccount() {
  return stepOperation("setFseIdToAccountOperationEntry", &SessionController::setFseIdToAccountOperationEntry);
}

std::shared_ptr<Operation> SessionController::sequenceCreateUserAppDir() {
  return stepOperation("setBackupUserAppDirectory", &SessionController::setBackupUserAppDirectory);
}

std::shared_ptr<Operation> SessionController::makeProtect(bool willCreateBaseline) {
  // The protect step is kept so protectOperation can hand it out while it runs. The flag is true
  // only for the first-time process.
  std::shared_ptr<Operation> protect = m_engine->makeProtectOperation(m_username, m_coordinator, willCreateBaseline);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_protectOperation = protect;
  return protect;
}

std::shared_ptr<Operation> SessionController::sequenceFirstTimeStartProtect() { return makeProtect(true); }
std::shared_ptr<Operation> SessionController::sequenceNotFirstTimeStartProtect() { return makeProtect(false); }

std::shared_ptr<Operation> SessionController::sequenceEndProtect() {
  return stepOperation("handleProtectDidEnd", &SessionController::handleProtectDidEnd);
}

std::shared_ptr<Operation> SessionController::sequenceScheduleNextRun() {
  return stepOperation("scheduleNextRun", &SessionController::scheduleNextRun);
}

std::shared_ptr<Operation> SessionController::sequenceEndBackgroundProcess() {
  return stepOperation("endBackgroundProcess", &SessionController::endBackgroundProcessStep);
}

// --- steps -----------------------------------------------------------------------------

void SessionController::catchCurrentFseIdOperationEntry(Operation& step) {
  if (step.isCancelled()) return;
  // Marks the record of the state the step starts in (for example 1) as done before moving on.
  setCurrentSessionStateToDone(nullptr);
  {
    // The recorder follows the folders this run backs up; when they changed,
    // its journals start again and the next folder lists rescan them whole.
    std::shared_ptr<Account> account;
    auto context = createManagedObjectContext(&account);
    if (account) {
      if (std::shared_ptr<ScanSettings> settings = account->scanSettings()) {
        std::vector<std::string> includes = settings->includePathsArray();
        for (std::string& folder : settings->individuallySelectedFolders()) includes.push_back(std::move(folder));
        // Include paths and individually selected folders are watched together, and exclude paths
        // are passed separately.
        m_engine->watchFolders(includes, settings->excludePathsArray());
      }
    }
  }
  // The event position is taken before the scan step runs and stored on the devices only after it,
  // so the next update run asks for changes since before this scan began.
  m_fseIdBeforeScan = m_engine->currentEventId();
  if (setNextProcessState(&step)) notifyDelegateDidMakeProgress();
}

void SessionController::handleScanDidEnd(Operation& step) {
  // Two moves in one step: from scan started to scan ended, then to the FSE-ID save state, for
  // example 2 to 3 to 6 or 24 to 25 to 30. Each move first marks the record it leaves as done, and
  // a cancellation between the moves stops the step.
  for (int i = 0; i < 2; ++i) {
    if (step.isCancelled()) return;
    setCurrentSessionStateToDone(nullptr);
    if (!setNextProcessState(&step)) return;
  }
  notifyDelegateDidMakeProgress();
}

void SessionController::setFseIdToAccountOperationEntry(Operation& step) {
  if (step.isCancelled()) return;
  setCurrentSessionStateToDone(nullptr);
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (account) {
    // The volumes this run covered are those with a mount path.
    const uint64_t position = m_fseIdBeforeScan.load();
    for (auto& device : account->devices()) {
      // Mount paths were set for the devices found in this run's folder list and cleared for all
      // others and for unmounted ones, so only those devices get the new position.
      if (device->mountPath()) device->setFsEventIdBeforePreviousScan(position);
    }
    Error error;
    if (!context->save(&error)) {
      QSLogError("\nSessionController.setFseIdToAccountOperationEntry. Error saving event positions: %s",
                 error.description.c_str());
    } else {
      // Older events are of no more use to this account.
      m_engine->noteStoredPosition(m_username, position);
    }
  }
  if (setNextProcessState(&step)) notifyDelegateDidMakeProgress();
}

void SessionController::setBackupUserAppDirectory(Operation& step) {
  if (step.isCancelled()) return;
  setCurrentSessionStateToDone(nullptr);
  Error error;
  // Makes the account's folder under the application-support folder, named as in
  // workingFolderName, and stores its path on the account.
  std::optional<std::string> folder =
      FileMethods::SK_appSupportDirectoryWithSubDirectory(workingFolderName(m_username), &error);
  if (folder) {
    std::shared_ptr<Account> account;
    auto context = createManagedObjectContext(&account);
    if (account) {
      account->setWorkingDirPath(*folder);
      // A failed save counts as a failed folder, so the error below is logged.
      if (!context->save(&error)) folder.reset();
    }
  }
  if (!folder) {
    QSLogError(
        "\nSessionController.createBackupUserAppDirectory. Error creating user app support subdirectory. Uploading "
        "unlikely to be possible. Error description: %s. \nSuggest Support manually configure the user app support "
        "directory i.e. create in Finder, modify account record in database to hold this path.",
        error.description.c_str());
  }
  // The state moves on even after a failure, so the process still goes on to protect.
  if (setNextProcessState(&step)) notifyDelegateDidMakeProgress();
}

void SessionController::handleProtectDidEnd(Operation& step) {
  if (step.isCancelled()) return;
  // The delegate refreshes the account's file-type registers after protect, as it did when the
  // process started.
  notifyDelegateSynchronizeFileTypeRegisters();
  setCurrentSessionStateToDone(nullptr);
  // Two moves as in handleScanDidEnd, protect ended and then the scheduling state (for example 8
  // to 12 to 13), and the delegate hears of each.
  if (!setNextProcessState(&step)) return;
  setCurrentSessionStateToDone(nullptr);
  notifyDelegateDidMakeProgress();
  if (setNextProcessState(&step)) notifyDelegateDidMakeProgress();
}

void SessionController::scheduleNextRun(Operation& step) {
  if (step.isCancelled()) return;
  setCurrentSessionStateToDone(nullptr);
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (account) {
    // The engine sets the account's next run, and the change is saved through this step's context.
    m_engine->scheduleNextRun(*account);
    Error error;
    if (!context->save(&error)) {
      QSLogError("\nSessionController.scheduleNextRun. Error saving: %s", error.description.c_str());
    }
  }
  if (setNextProcessState(&step)) notifyDelegateDidMakeProgress();
}

void SessionController::endBackgroundProcessStep(Operation& step) {
  if (step.isCancelled()) return;
  endBackgroundProcess();
}

// --- interruption and closing ----------------------------------------------------------

void SessionController::cancelSteps() {
  if (!m_queue) return;
  // Last step first: a running step that sees its cancellation and ends must
  // not let the next one start before that one is cancelled too.
  auto steps = m_queue->operations();
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)->cancel();
}

// Stops a process only in a scan-started state or a protect started or resumed state; in any other
// state it logs and lets the chain run on. Cancelling and setting the final state under the mutex
// pairs with the cancellation check in setNextProcessState.
void SessionController::interruptCurrentSession() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int32_t state = m_currentState.load();
    if (isOneOf(state, {2, 24, 71})) {
      cancelSteps();
      m_currentState = kScanCancelledState;
    } else if (isOneOf(state, {8, 11, 35, 40, 77, 79})) {
      cancelSteps();
      m_currentState = kProtectPausedState;
    } else {
      QSLogWarn("\nSessionController.interruptCurrentSession. Fell through to unhandled state: %d", state);
      return;
    }
  }
  // Runs outside the lock after the state is final, so the History record is closed with the
  // cancelled or paused state.
  endBackgroundProcess();
}

void SessionController::endBackgroundProcess() {
  // All closing runs on the main thread. From another thread the method queues itself and holds
  // the controller strongly until it has run.
  if (!MainQueue::isMainThread()) {
    auto self = shared_from_this();
    MainQueue::async([self] { self->endBackgroundProcess(); });
    return;
  }
  const int32_t state = m_currentState.load();
  QSLogInfo("\nSessionController.endBackgroundProcess currentState: %s.",
            getDescriptionForProcessStateEnum(state).c_str());
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (std::optional<int64_t> id = historyId()) {
    if (std::shared_ptr<History> history = History::historyWithId(*id, *context)) {
      history->setDateEnded(now());
      // The record says how the run ended, as the command line does: a run
      // that left selected files behind is no success.
      if (account) {
        // Only 18, 50 and 90, the completed states of the three processes, count as success. The
        // folders and names the last scan skipped go into the outcome as well.
        const ScanOperation::SkippedItems skipped = ScanOperation::lastSkippedItems(m_username);
        HistorySummary::recordRunOutcome(*history, *account, isOneOf(state, {18, 50, 90}),
                                         {skipped.unreadableFolders, skipped.invalidNames});
      }
    }
  }
  if (account) {
    // Pruning is staged in this context and saved together with the History change below.
    pruneRecords(*context, *account, "History", "historyId", m_settings.nbrHistoryRecsToRetain);
    pruneRecords(*context, *account, "Session", "sessionId", m_settings.nbrSessionRecsToRetain);
  }
  Error error;
  if (!context->save(&error)) {
    QSLogError("\nSessionController.endBackgroundProcess. Error saving: %s", error.description.c_str());
  }
  std::optional<Clock::time_point> start;
  std::optional<Clock::time_point> end;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An end time is set only for a run that has a start time.
    if (m_startTime) m_endTime = now();
    start = m_startTime;
    end = m_endTime;
  }
  if (start && end) {
    QSLogInfo("\nStart: %s. End: %s. Elapsed: %f", DateMethods::description(*start).c_str(),
              DateMethods::description(*end).c_str(), std::chrono::duration<double>(*end - *start).count());
  }
  notifyDelegateDidMakeProgress();
}

void SessionController::pruneRecords(ManagedObjectContext& context, Account& account, const char* entityName,
                                     const char* idKey, int64_t retain) {
  // A missing or non-positive retention count would delete every record,
  // the state a process resumes from included; prune nothing instead.
  if (retain < 1) {
    QSLogWarn("\nSessionController.endBackgroundProcess. No valid number of %s records to retain (%lld); keeping all",
              entityName, static_cast<long long>(retain));
    return;
  }
  // Equal start dates fall back to the identifier, which grows with every record.
  auto records = context.fetch<ManagedObject>(entityName, Predicate::equalsObject("forAccount", &account),
                                              {{"dateStarted", true}, {idKey, true}});
  // Records are sorted oldest first, so the loop deletes from the oldest until retain remain.
  // Example: 12 records with retain 10 deletes the two oldest; if one of them is the current
  // session, the third oldest goes instead.
  if (records.size() <= static_cast<size_t>(retain)) return;
  const bool isSession = std::string_view(entityName) == "Session";
  const int64_t currentSessionId = account.currentSessionId();
  size_t excess = records.size() - static_cast<size_t>(retain);
  for (auto& record : records) {
    if (excess == 0) break;
    // The account's current session is what the next process resumes from.
    if (isSession && record->integerForKey("sessionId") == currentSessionId) continue;
    context.deleteObject(*record);
    --excess;
  }
}

// --- folder list and volumes -----------------------------------------------------------

PlistValue::Dictionary SessionController::createInfoRescanDirectory(const std::string& path) {
  // A folder-list entry telling the scan to rescan path and everything below it.
  return PlistValue::Dictionary{{kScanFolderPathKey, PlistValue(path)},
                                {kScanFolderMustRescanSubDirsKey, PlistValue(true)}};
}

// True when folder lies below root through a hidden name (unless hidden files are scanned), a name
// that isn't strict UTF-8, or a package (unless packages are scanned); false when folder doesn't
// start with root. Example: root "/u/" and folder "/u/.cache/a" without hidden scanning gives true
// at ".cache".
bool SessionController::isFolderOutsideScan(const std::string& folder, const std::string& root, bool scanHidden,
                                            bool scanPackages) {
  // Trailing slashes are dropped, but a lone "/" is kept.
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (folder.compare(0, base.size(), base) != 0) return false;
  std::string prefix = base;
  size_t pos = base.size();
  // Repeated slashes are skipped, so each name checked is non-empty and name.front() is valid.
  while (pos < folder.size()) {
    if (folder[pos] == '/') {
      ++pos;
      continue;
    }
    const size_t end = std::min(folder.find('/', pos), folder.size());
    const std::string_view name(folder.data() + pos, end - pos);
    prefix += "/";
    prefix += name;
    if (!scanHidden && name.front() == '.') return true;
    if (!isStrictUtf8(name)) return true;
    // The package test needs the whole path so far, which is why prefix is built one name at a
    // time.
    if (!scanPackages && General::isPathPackage(prefix)) return true;
    pos = end;
  }
  return false;
}

// For each include path and individually selected folder, adds either a whole-rescan entry or,
// when full is false and the device journal can answer, the changed folders it reports. Along the
// way it records the mount path of each volume found and creates Device records for new volumes,
// saving once at the end.
PlistValue::Array SessionController::makeFolderScanListNeedingFullScan(bool full) {
  PlistValue::Array list;
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (!account) return list;
  const Predicate ofAccount = Predicate::equalsObject("account", account.get());
  // Mount paths are cleared first, so afterward only volumes seen in this run have one.
  for (auto& device : account->devices()) device->setMountPath(std::nullopt);

  std::vector<std::string> paths;
  std::set<std::string> individualFolders;
  bool scanHidden = false;
  bool scanPackages = false;
  if (std::shared_ptr<ScanSettings> settings = account->scanSettings()) {
    paths = settings->includePathsArray();
    for (std::string& folder : settings->individuallySelectedFolders()) {
      individualFolders.insert(folder);
      paths.push_back(std::move(folder));
    }
    scanHidden = settings->scanHiddenFiles();
    scanPackages = settings->scanPackages();
  }
  for (const std::string& path : paths) {
    // A path whose device can't be found is left out of the scan.
    std::optional<uint64_t> device = m_engine->deviceForPath(path);
    if (!device) {
      QSLogWarn("Device not found for path %s", path.c_str());
      continue;
    }
    std::optional<std::string> uuid = m_engine->deviceUUID(*device);
    // Without a volume UUID there is no Device record to keep a position in, so the path is
    // rescanned whole every time.
    if (!uuid) {
      list.emplace_back(createInfoRescanDirectory(path));
      QSLogInfo("Will rescan read-only path %s", path.c_str());
      continue;
    }
    const std::string volumePath = m_engine->volumePathFromItemPath(path).value_or(std::string());
    auto found = context->fetch<Device>("Device", ofAccount && Predicate::equals("UUID", *uuid));
    if (!found.empty()) {
      // When several records share a UUID, the last one fetched is used.
      Device& record = *found.back();
      record.setMountPath(volumePath);
      const std::optional<uint64_t> position = record.fsEventIdBeforePreviousScan();
      if (!position || full) {
        list.emplace_back(createInfoRescanDirectory(path));
        continue;
      }
      std::optional<PlistValue::Dictionary> changes = m_engine->changedFoldersSince(*position, {path}, *device);
      if (!changes) {
        // The journal can no longer answer for this device: rescan it whole.
        list.emplace_back(createInfoRescanDirectory(path));
        continue;
      }
      auto entries = changes->find("folderInfosArray");
      // When there are no changed folders, the path adds nothing to the list.
      if (entries == changes->end() || !entries->second.asArray() || entries->second.asArray()->empty()) continue;
      if (individualFolders.count(path)) {
        // Below an individually selected folder the scan takes hidden items,
        // packages and excluded paths too, which it does only when walking
        // from that folder: a change rescans it whole.
        list.emplace_back(createInfoRescanDirectory(path));
        continue;
      }
      for (const PlistValue& entry : *entries->second.asArray()) {
        const PlistValue* entryPath = entry.get(kScanFolderPathKey);
        // Changed folders that the scan would not enter anyway are dropped.
        if (entryPath && entryPath->isString() &&
            isFolderOutsideScan(*entryPath->asString(), path, scanHidden, scanPackages))
          continue;
        list.push_back(entry);
      }
    } else {
      // A new volume has no stored position yet, so its path is rescanned whole.
      auto record = context->insertNewObject<Device>("Device");
      record->setUUID(*uuid);
      record->setMountPath(volumePath);
      record->setAccount(account.get());
      list.emplace_back(createInfoRescanDirectory(path));
    }
  }
  Error error;
  if (!context->save(&error)) {
    QSLogError("\nSessionController.makeFolderScanListNeedingFullScan. Error saving devices: %s",
               error.description.c_str());
  }
  return list;
}

// Clears the mount path of the account's devices on the unmounted volume, so
// setFseIdToAccountOperationEntry stores no position for them. A notification without a path
// string is ignored.
void SessionController::didUnmount(const Notification& notification) {
  auto pathValue = notification.userInfo.find(kWorkspaceDevicePathKey);
  if (pathValue == notification.userInfo.end() || !pathValue->second.asString()) return;
  std::shared_ptr<Account> account;
  auto context = createManagedObjectContext(&account);
  if (!account) return;
  for (auto& device : account->devices()) {
    if (device->mountPath() == *pathValue->second.asString()) device->setMountPath(std::nullopt);
  }
  Error error;
  if (!context->save(&error)) {
    QSLogError("\nSessionController.didUnmount. Error saving: %s", error.description.c_str());
  }
}

}  // namespace qs
