#pragma once

// SessionController: drives one backup process of one account through the
// numbered session states: capture the change-journal position, scan, store
// the position, make sure the working folder exists, protect, schedule the
// next run, close the process.
//
// Every state entered is written to the store as a Session record before its
// work starts, and marked done when the work has finished, so that a process
// interrupted by the user, a quit, a crash or a lost connection resumes at
// the right place: manageSessionForUsername() reads the account's last saved
// state and picks the process and the state to start from.
//
// The steps run as operations on a queue of their own, each depending on the
// one before, each with its own context on the shared coordinator. The scan
// and protect work comes from a SessionEngine.
//
// Ownership: made with create() and held by the application delegate for one
// process. Queued steps keep the controller alive while they run; the
// delegate is not retained (clear it with setDelegate(nullptr) before it goes).
//
// Thread-safety: manageSessionForUsername(), runForSessionAccountProcess(),
// interruptCurrentSession() and setDelegate() on the main thread;
// endBackgroundProcess() from anywhere (it moves itself to the main thread);
// the readers from any thread. Delegate calls always arrive asynchronously on
// the main queue, each carrying the state captured when it was made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/Operation.h"
#include "platform/OperationQueue.h"
#include "platform/PlistValue.h"
#include "session/SessionEngine.h"

namespace qs {

class Account;
class ManagedObjectContext;
class PersistentStoreCoordinator;
class SessionController;

// Posted when a volume is unmounted; userInfo "NSDevicePath" is its mount path.
inline constexpr const char* kWorkspaceDidUnmountNotification = "NSWorkspaceDidUnmountNotification";
inline constexpr const char* kWorkspaceDevicePathKey = "NSDevicePath";

class SessionControllerDelegate {
 public:
  virtual ~SessionControllerDelegate() = default;
  // A state change of `controller`; always on the main thread.
  virtual void didMakeProgress(SessionController& controller, int32_t sessionState) = 0;
  // Called at the start of a process and at the end of its protect step; the
  // default does nothing. May be called on any thread.
  virtual void synchronizeFileTypeRegistersForCurrentAccount() {}
};

// Process types.
enum : int32_t {
  kProcessNone = 0,
  kProcessFirstTime = 1,
  kProcessUpdate = 2,
  kProcessBaselineRefresh = 3,
};

// Tunables read from the configuration at creation (see Configuration).
struct SessionSettings {
  int64_t daysBeforeBaselineRefresh = 0;
  int64_t nbrHistoryRecsToRetain = 0;
  int64_t nbrSessionRecsToRetain = 0;
  // SK_ADM_DaysBeforeBaselineRefresh, SK_ADM_NbrHistoryRecsToRetain and
  // SK_ADM_NbrSessionRecsToRetain of the main bundle.
  static SessionSettings fromConfiguration();
};

class SessionController : public std::enable_shared_from_this<SessionController> {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunction = std::function<Clock::time_point()>;
  // States set by an interruption (in memory only).
  static constexpr int32_t kScanCancelledState = 4;
  static constexpr int32_t kProtectPausedState = 9;

  // initWithPSC:userName:. Observes volume unmounts until released.
  static std::shared_ptr<SessionController> create(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                                   const std::string& userName,
                                                   std::shared_ptr<SessionEngine> engine = nullptr,
                                                   std::optional<SessionSettings> settings = std::nullopt);
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  void setDelegate(SessionControllerDelegate* delegate);
  SessionControllerDelegate* delegate() const;
  // The clock of every date the controller writes and compares (tests).
  void setNowFunction(NowFunction now);

  // Decides the process to run for `username` from its saved state and the
  // requested process (0-3) and starts it. Main thread, once per controller.
  void manageSessionForUsername(const std::string& username, int32_t process);
  // Starts process `process` at state `state`.
  void runForSessionAccountProcess(int32_t process, int32_t state);
  // Stops a scan (in-memory state 4) or a protect run (state 9) and closes the
  // process; in any other state only logs. The store keeps the last written
  // state, not done, so the next process resumes from it.
  void interruptCurrentSession();
  // Ends the process's History record, prunes old History and Session
  // records and reports the state. Runs on the main thread.
  void endBackgroundProcess();

  // The protect step of the current process (null before it is made).
  std::shared_ptr<Operation> protectOperation() const;
  int32_t currentState() const { return m_currentState.load(); }
  int32_t currentProcess() const { return m_currentProcess.load(); }
  std::optional<int64_t> currentSessionId() const;
  std::optional<int64_t> historyId() const;
  bool needFullScan() const { return m_needFullScan.load(); }
  const std::string& username() const { return m_username; }
  // Waits until every step of the process has finished (tests, quit).
  [[nodiscard]] bool waitUntilStepsFinished(std::chrono::nanoseconds timeout);

  // Description texts (table "Localizable").
  static std::string getDescriptionForProcessEnum(int32_t process);
  static std::string getDescriptionForProcessStateEnum(int32_t state);
  // The state after `state` in a process; 0 when it has none.
  static int32_t nextStateForState(int32_t state);
  // The helper that does `state`'s work; empty when the state has none.
  static std::string helperNameForState(int32_t state);
  // States that begin or belong to a scan phase (the working folder is
  // emptied when a process starts at one of them).
  static bool isScanPhaseStartState(int32_t state);

  // Decision of manageSessionForUsername for a saved state: the process and
  // start state to resume, or nullopt for a fresh start.
  struct Resume {
    int32_t process;
    int32_t state;
  };
  static std::optional<Resume> resumeForSavedState(int32_t savedState, bool done);

  // Whether a baseline refresh is due for the account; closes every open
  // full-rescan request (saved in the account's context) and answers YES
  // when there was one.
  bool checkIfBaselineRefreshDue(Account& account);
  // The scan's folder list (scan-folder entries); records the mount paths of
  // the account's devices on the way.
  PlistValue::Array makeFolderScanListNeedingFullScan(bool full);
  static PlistValue::Dictionary createInfoRescanDirectory(const std::string& path);
  // Whether a full walk from the included folder `root` would never enter
  // `folder` (below it): a hidden folder on the way (unless hidden items are
  // scanned), a package (unless packages are), a name that is not UTF-8.
  // The journal reports such folders too; the scan must not look at them.
  static bool isFolderOutsideScan(const std::string& folder, const std::string& root, bool scanHidden,
                                  bool scanPackages);
  // Clears the mount path of the account's devices mounted at the
  // notification's "NSDevicePath".
  void didUnmount(const Notification& notification);

 private:
  using Helper = std::shared_ptr<Operation> (SessionController::*)();

  SessionController(std::shared_ptr<PersistentStoreCoordinator> coordinator, std::string userName,
                    std::shared_ptr<SessionEngine> engine, SessionSettings settings);

  Clock::time_point now() const;
  // A new context on the coordinator and the account in it (null when gone).
  std::unique_ptr<ManagedObjectContext> createManagedObjectContext(std::shared_ptr<Account>* account);
  bool setCurrentSessionStateToDone(Error* error);
  // Moves to the next state (unless `step` was cancelled) and writes it.
  // Returns false when the step was cancelled and nothing moved.
  bool setNextProcessState(const Operation* step);
  // Writes `state` as the account's newest Session record.
  bool addStateForAccountGivingNewId(int32_t state, int64_t* newId, Error* error);
  void notifyDelegateDidMakeProgress();
  // REQUIRES: m_mutex held. Cancels every step still queued.
  void cancelSteps();
  void notifyDelegateSynchronizeFileTypeRegisters();
  void deleteUpdatesBeforeBaselineRefresh(ManagedObjectContext& context, Account& account);
  void pruneRecords(ManagedObjectContext& context, Account& account, const char* entityName, const char* idKey,
                    int64_t retain);

  // Wraps a member step in an operation that keeps the controller alive while it runs.
  std::shared_ptr<Operation> stepOperation(const char* name, void (SessionController::*step)(Operation&));

  // Helpers: each returns the operation of a state's work.
  std::shared_ptr<Operation> sequenceCaptureFSEId();
  std::shared_ptr<Operation> sequenceStartScan();
  std::shared_ptr<Operation> sequenceEndScan();
  std::shared_ptr<Operation> sequenceSetFSEIdToAccount();
  std::shared_ptr<Operation> sequenceCreateUserAppDir();
  std::shared_ptr<Operation> sequenceFirstTimeStartProtect();
  std::shared_ptr<Operation> sequenceNotFirstTimeStartProtect();
  std::shared_ptr<Operation> sequenceEndProtect();
  std::shared_ptr<Operation> sequenceScheduleNextRun();
  std::shared_ptr<Operation> sequenceEndBackgroundProcess();
  std::shared_ptr<Operation> makeProtect(bool willCreateBaseline);

  // Step bodies (on the queue).
  void catchCurrentFseIdOperationEntry(Operation& step);
  void handleScanDidEnd(Operation& step);
  void setFseIdToAccountOperationEntry(Operation& step);
  void setBackupUserAppDirectory(Operation& step);
  void handleProtectDidEnd(Operation& step);
  void scheduleNextRun(Operation& step);
  void endBackgroundProcessStep(Operation& step);

  const std::string m_username;
  const std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  const std::shared_ptr<SessionEngine> m_engine;
  const SessionSettings m_settings;
  std::map<int32_t, std::string> m_stateHelperMethods;
  std::map<std::string, Helper> m_helpersByName;
  NowFunction m_now;

  // Guards the state moves against an interruption, and the fields below.
  mutable std::mutex m_mutex;
  std::atomic<int32_t> m_currentState{0};
  std::atomic<int32_t> m_currentProcess{0};
  std::atomic<bool> m_needFullScan{false};
  std::optional<int64_t> m_historyId;
  std::optional<int64_t> m_currentSessionId;
  std::atomic<uint64_t> m_fseIdBeforeScan{0};
  std::shared_ptr<Operation> m_protectOperation;
  std::optional<Clock::time_point> m_startTime;
  std::optional<Clock::time_point> m_endTime;
  std::shared_ptr<OperationQueue> m_queue;

  SessionControllerDelegate* m_delegate = nullptr;  // main thread only
  NotificationCenter::Token m_unmountObserver = 0;
};

}  // namespace qs
