/*
 * Checks that SessionController picks a process (first-time, update or refresh, stored as process
 * types 1, 2 and 3) from the account's saved Session state and the request. It runs that process's
 * chain of states through scan, protect and scheduling steps taken from a SessionEngine, writes
 * one Session record per state, and closes the run with a History record. FakeEngine stands in for
 * the steps and the change journal: it records each request and can hold a step until it is
 * cancelled, so interruption can be tested. Recorder, the delegate, collects every reported state.
 * Table tests call SetUp and TearDown themselves for each case and replace the engine, recorder
 * and controllers between cases. Results are read back through new ManagedObjectContexts, so only
 * saved data is seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/Device.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStack.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Session.h"
#include "model/Update.h"
#include "platform/RunLoop.h"
#include "session/SessionController.h"
#include "util/FileMethods.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using States = std::vector<int32_t>;

// Scan and protect steps that record how they were made and can hold on
// until cancelled, so a test can interrupt them in their state.
class FakeEngine : public SessionEngine {
 public:
  // The request is appended under the mutex shared with changedFoldersSince. The returned
  // operation only counts its run and, while blockScan is set, waits until it is cancelled.
  std::shared_ptr<Operation> makeScanOperation(const ScanRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      scanRequests.push_back(request);
    }
    return BlockOperation::create([this](Operation& op) { hold(op, blockScan, scanRunning, scanRuns); });
  }
  // Only the baseline flag is kept; the store coordinator and path argument are ignored.
  std::shared_ptr<Operation> makeProtectOperation(const std::string&, std::shared_ptr<PersistentStoreCoordinator>,
                                                  bool willCreateBaseline) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      protectBaselines.push_back(willCreateBaseline);
    }
    return BlockOperation::create([this](Operation& op) { hold(op, blockProtect, protectRunning, protectRuns); });
  }
  // A fixed event position, later checked as the value stored on the devices a scan covered.
  uint64_t currentEventId() override { return 4242; }
  // Paths containing "nodevice" have no device, paths containing "journal" map to device 2, and
  // every other path maps to device 1. Only device 2 has a UUID, and the folder-list tests rely on
  // that split.
  std::optional<uint64_t> deviceForPath(const std::string& path) override {
    if (path.find("nodevice") != std::string::npos) return std::nullopt;
    return path.find("journal") != std::string::npos ? 2 : 1;
  }
  std::optional<std::string> deviceUUID(uint64_t device) override {
    return device == 2 ? std::optional<std::string>("UUID-2") : std::nullopt;
  }
  // Records the position it was asked from. For each folder it answers one "changed/" subfolder
  // that needs no subfolder rescan, in the "folderInfosArray" shape of path and mustRescanSubDirs
  // entries.
  std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t> lastEventId,
                                                            const std::vector<std::string>& folders,
                                                            uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    changeQueries.push_back(lastEventId);
    PlistValue::Array entries;
    for (const auto& folder : folders) {
      entries.emplace_back(
          PlistValue::Dictionary{{"path", PlistValue(folder + "/changed/")}, {"mustRescanSubDirs", PlistValue(false)}});
    }
    return PlistValue::Dictionary{{"folderInfosArray", PlistValue(entries)}};
  }
  std::optional<std::string> volumePathFromItemPath(const std::string&) override { return "/mnt/vol"; }
  // Counts each call and, while blockSchedule is set, spins with the scheduleRunning flag raised,
  // so a test can interrupt during scheduling. No cancellation check here: only clearing the flag
  // releases it.
  void scheduleNextRun(Account&) override {
    ++scheduled;
    scheduleRunning = true;
    while (blockSchedule) std::this_thread::sleep_for(1ms);
    scheduleRunning = false;
  }

  std::mutex mutex;
  std::vector<ScanRequest> scanRequests;
  std::vector<bool> protectBaselines;
  std::vector<std::optional<uint64_t>> changeQueries;
  std::atomic<bool> blockScan{false}, blockProtect{false}, blockSchedule{false};
  std::atomic<bool> scanRunning{false}, protectRunning{false}, scheduleRunning{false};
  std::atomic<int> scanRuns{0}, protectRuns{0}, scheduled{0};

 private:
  // `runs` is bumped before `running` is raised, so a test that sees `running` already finds the
  // run counted. The loop ends when the block is cleared or the operation is cancelled; cancelling
  // is how an interruption ends a held step.
  static void hold(Operation& op, std::atomic<bool>& block, std::atomic<bool>& running, std::atomic<int>& runs) {
    ++runs;
    running = true;
    while (block && !op.isCancelled()) std::this_thread::sleep_for(1ms);
    running = false;
  }
};

// Appends every reported state in order, so a final state reported twice appears twice.
class Recorder : public SessionControllerDelegate {
 public:
  void didMakeProgress(SessionController&, int32_t state) override { states.push_back(state); }
  void synchronizeFileTypeRegistersForCurrentAccount() override { ++syncs; }
  States states;
  std::atomic<int> syncs{0};
};

// What one saved Session record holds for comparison: its state, its done flag and its process
// type.
struct Written {
  int32_t state;
  bool done;
  int32_t process;
};

class SessionControllerTest : public ::testing::Test {
 protected:
  // The static counter gives each call a new stack name, so a table case that calls SetUp again
  // starts from a new stack rather than the previous case's store.
  void SetUp() override {
    static int counter = 0;
    stack = std::make_unique<PersistentStack>("SessionControllerTest" + std::to_string(++counter));
    Error error;
    coordinator = stack->persistentStoreCoordinator(&error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = stack->newWorkerContext(&error);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
    save();
  }

  // The delegate is cleared before waiting, so steps still finishing report nowhere. The 20 ms
  // loop run lets callbacks already posted to the main loop run before the fixture goes away.
  void TearDown() override {
    for (auto& controller : controllers) {
      controller->setDelegate(nullptr);
      EXPECT_TRUE(controller->waitUntilStepsFinished(10s));
    }
    RunLoop::main().runUntil(RunLoop::Clock::now() + 20ms);
  }

  void save() {
    Error error;
    ASSERT_TRUE(ctx->save(&error)) << error.description;
  }

  // Every controller shares the fixture's engine and settings. The clock is pinned only when `now`
  // is set. Each controller is kept so TearDown can wait for its steps.
  std::shared_ptr<SessionController> makeController() {
    auto controller = SessionController::create(coordinator, "ann", engine, settings);
    controller->setDelegate(&recorder);
    if (now) controller->setNowFunction([this] { return *now; });
    controllers.push_back(controller);
    return controller;
  }

  // The account's saved state: a Session record that the account names as current.
  void saveSession(int32_t state, bool done, int64_t id = 100) {
    auto session = ctx->insertNewObject<Session>("Session");
    session->setSessionId(id);
    session->setSessionStateScalar(state);
    session->setDoneScalar(done);
    session->setDateStarted(Clock::now() - 48h);
    session->setForAccount(account.get());
    account->setCurrentSessionId(id);
    save();
  }

  // With `ended`, the history starts an hour before that moment and is closed. Without it, the
  // history is left open with no end date.
  std::shared_ptr<History> addHistory(int64_t type, std::optional<Clock::time_point> ended) {
    auto history = ctx->insertNewObject<History>("History");
    history->setHistoryId(History::generateHistoryId(*ctx));
    history->setProcessTypeScalar(type);
    history->setDateStarted(ended ? *ended - 1h : Clock::now() - 1h);
    if (ended) history->setDateEnded(*ended);
    history->setForAccount(account.get());
    save();
    return history;
  }

  bool runUntil(const std::function<bool()>& predicate) {
    return RunLoop::main().runUntil(predicate, RunLoop::Clock::now() + 10s);
  }
  // Pumps the main run loop for up to 10 s until `state` has been reported at least `times` times.
  bool reported(int32_t state, long times = 1) {
    return runUntil([&] { return std::count(recorder.states.begin(), recorder.states.end(), state) >= times; });
  }
  // The final state is reported when it is entered and again once the process is closed.
  bool closed(int32_t finalState) { return reported(finalState, 2); }

  // Session records written after `afterId`, in order.
  std::vector<Written> written(int64_t afterId = 100) {
    // A new context on the coordinator sees only what was saved. Records come sorted by ascending
    // sessionId. The default 100 matches saveSession's default id; callers pass -1 when no session
    // was saved, so every record is returned.
    ManagedObjectContext fresh(coordinator);
    std::vector<Written> out;
    for (auto& s :
         fresh.fetch<Session>("Session", Predicate::compare("sessionId", Predicate::Operator::Greater, afterId),
                              {{"sessionId", true}})) {
      out.push_back({s->sessionStateScalar(), s->doneScalar(), s->processTypeScalar()});
    }
    return out;
  }
  static States statesOf(const std::vector<Written>& records) {
    States out;
    for (const auto& r : records) out.push_back(r.state);
    return out;
  }
  // Only types below 4 count as processes here. The context is kept in a member so it stays alive
  // while the caller uses the returned histories.
  std::vector<std::shared_ptr<History>> processHistories() {
    histories = std::make_unique<ManagedObjectContext>(coordinator);
    return histories->fetch<History>(
        "History", Predicate::compare("processType", Predicate::Operator::Less, int64_t(4)), {{"historyId", true}});
  }

  // The folder the controller is expected to use and store as the account's working directory; the
  // test files are written into it.
  std::filesystem::path workingFolder() { return *FileMethods::SK_appSupportDirectory(nullptr) + "/ann"; }

  std::unique_ptr<PersistentStack> stack;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::unique_ptr<ManagedObjectContext> histories;
  std::shared_ptr<Account> account;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Later cases set the last two values as the numbers of histories and sessions to retain. The 30
  // matches the refresh period that the 29- and 31-day cases fall on either side of.
  SessionSettings settings{30, 1000, 1000};
  std::optional<Clock::time_point> now;
  Recorder recorder;
  std::vector<std::shared_ptr<SessionController>> controllers;
};

// Each process's whole chain, and the tail that begins where that process resumes its protect
// step: 7, 31 or 76.
const States kFirstTimeFrom1{1, 2, 3, 6, 7, 8, 12, 13, 18};
const States kFirstTimeFrom7{7, 8, 12, 13, 18};
const States kUpdateFrom20{20, 24, 25, 30, 31, 35, 45, 48, 50};
const States kUpdateFrom31{31, 35, 45, 48, 50};
const States kRefreshFrom70{70, 71, 72, 75, 76, 77, 80, 85, 90};
const States kRefreshFrom76{76, 77, 80, 85, 90};

TEST_F(SessionControllerTest, SavedStateDecidesWhichProcessResumesFromWhere) {
  struct Case {
    const char* name;
    std::optional<int32_t> saved;  // nullopt: the account has no session
    bool done;
    int32_t requested;
    int32_t process;
    States states;
    bool needFullScan;
  };
  // A saved 6 that is done resumes the first-time process at 7; not done, it starts over at 1. A
  // saved 45 that is done, with nothing requested, resumes the update at 31; not done, with an
  // update requested, it starts afresh at 20. A saved 78 resumes the refresh at 76.
  const Case cases[] = {
      {"no saved session", std::nullopt, false, 0, 1, kFirstTimeFrom1, true},
      {"first-time scan", 2, false, 0, 1, kFirstTimeFrom1, true},
      {"event position not stored", 6, false, 2, 1, kFirstTimeFrom1, true},
      {"event position stored", 6, true, 2, 1, kFirstTimeFrom7, true},
      {"first-time protect, update requested", 8, false, 2, 1, kFirstTimeFrom7, true},
      {"update protect, nothing requested", 35, false, 0, 2, kUpdateFrom31, true},
      {"update protect ended and done", 45, true, 0, 2, kUpdateFrom31, true},
      {"update protect ended, not done", 45, false, 2, 2, kUpdateFrom20, false},
      {"update position not stored", 30, false, 2, 2, kUpdateFrom20, false},
      {"refresh protect paused", 78, false, 0, 3, kRefreshFrom76, true},
      {"refresh protect ended and done", 80, true, 1, 3, kRefreshFrom76, true},
      {"completed update", 50, false, 2, 2, kUpdateFrom20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test, so the loop rebuilds the fixture itself for each case.
    SetUp();
    // A first-time process that ended a day ago, inside the period, so no refresh is due unless
    // the saved state calls for one.
    addHistory(1, Clock::now() - 24h);  // no baseline refresh due
    if (c.saved) saveSession(*c.saved, c.done);
    // A leftover file in the working folder shows whether the chain began with a scan, which
    // empties the folder.
    test::writeFile(workingFolder() / "part.zip", "partly uploaded");

    auto controller = makeController();
    controller->manageSessionForUsername("ann", c.requested);
    ASSERT_TRUE(closed(c.states.back()));
    ASSERT_TRUE(controller->waitUntilStepsFinished(10s));

    const auto records = written(c.saved ? 100 : -1);
    EXPECT_EQ(statesOf(records), c.states);
    // Each record carries the chosen process, and all but the last are marked done.
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].process, c.process);
      EXPECT_EQ(records[i].done, i + 1 < records.size()) << "state " << records[i].state;
    }
    auto processes = processHistories();
    // The seeded history plus this run's, which must be closed.
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes.back()->processTypeScalar(), c.process);
    EXPECT_TRUE(processes.back()->dateEnded().has_value());
    EXPECT_EQ(controller->needFullScan(), c.needFullScan);

    // A scan phase starts from an empty working folder; a resumed protect keeps it.
    const bool scans = c.states.front() != 7 && c.states.front() != 31 && c.states.front() != 76;
    EXPECT_EQ(std::filesystem::exists(workingFolder() / "part.zip"), !scans);
    EXPECT_EQ(engine->scanRuns.load(), scans ? 1 : 0);
    ASSERT_EQ(engine->protectBaselines.size(), 1u);
    // A baseline is created only by the first-time process.
    EXPECT_EQ(engine->protectBaselines[0], c.process == 1);
    EXPECT_EQ(engine->scheduled.load(), 1);
    ManagedObjectContext fresh(coordinator);
    EXPECT_EQ(Account::accountWithUsername("ann", fresh)->workingDirPath(), workingFolder().string());
    EXPECT_GE(recorder.syncs.load(), 2);  // at the start and after the protect step

    // TearDown runs by hand before the next case; a new engine resets the counters, and clearing
    // the controllers stops TearDown waiting on them twice.
    TearDown();
    engine = std::make_shared<FakeEngine>();
    recorder.states.clear();
    controllers.clear();
  }
}

TEST_F(SessionControllerTest, FreshStartChoosesTheProcessAndHonoursFullRescanRequests) {
  struct Case {
    const char* name;
    int32_t requested;
    bool rescanRequest;
    std::vector<std::pair<int64_t, Clock::duration>> ended;  // process type, how long ago
    std::optional<int32_t> process;                          // nullopt: stays idle
    bool requestStillOpen;
  };
  // A refresh is chosen when settings changed (an open full-rescan request), when no first-time or
  // refresh process has ended, or when the newest of them ended more than 30 days ago. A requested
  // first-time ignores the rescan request and leaves it open. With nothing requested and nothing
  // due, the controller stays idle and reports 0.
  const Case cases[] = {
      {"update, nothing due", 2, false, {{1, 24h}}, 2, false},
      {"nothing requested, nothing due", 0, false, {{1, 24h}}, std::nullopt, false},
      {"nothing requested, settings changed", 0, true, {{1, 24h}}, 3, false},
      {"update, settings changed", 2, true, {{1, 24h}}, 3, false},
      {"first-time ignores the request", 1, true, {{1, 24h}}, 1, true},
      {"no ended first-time or refresh", 2, false, {}, 3, false},
      {"refresh older than the period", 2, false, {{3, 31 * 24h}}, 3, false},
      {"refresh within the period wins over an old first-time", 2, false, {{1, 100 * 24h}, {3, 29 * 24h}}, 2, false},
      {"first-time older than the period", 2, false, {{1, 31 * 24h}}, 3, false},
      {"refresh requested", 3, false, {{1, 24h}}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    saveSession(50, false);
    for (const auto& [type, ago] : c.ended) addHistory(type, Clock::now() - ago);
    std::shared_ptr<History> request;
    if (c.rescanRequest) {
      request = account->requireFullRescan();
      save();
    }

    auto controller = makeController();
    controller->manageSessionForUsername("ann", c.requested);
    if (!c.process) {
      // Idle means state 0 is reported and no session or history record is written.
      ASSERT_TRUE(reported(0));
      EXPECT_TRUE(written().empty());
      EXPECT_EQ(processHistories().size(), c.ended.size());
    } else {
      const States& expected = *c.process == 1 ? kFirstTimeFrom1 : *c.process == 2 ? kUpdateFrom20 : kRefreshFrom70;
      ASSERT_TRUE(closed(expected.back()));
      EXPECT_EQ(statesOf(written()), expected);
      EXPECT_EQ(processHistories().back()->processTypeScalar(), *c.process);
      // Only the update process runs without a full scan.
      EXPECT_EQ(controller->needFullScan(), *c.process != 2);
    }
    if (request) {
      // Drops the cached copy, so the end date saved by the controller is read back.
      ctx->refreshObject(*request, false);
      EXPECT_EQ(!request->dateEnded().has_value(), c.requestStillOpen);
    }
    TearDown();
    engine = std::make_shared<FakeEngine>();
    recorder.states.clear();
    controllers.clear();
  }
}

// The open full-rescan request turns the run into a refresh. It must delete the update that was
// pending upload, the one outside the included folder and the jpg that the txt filter excludes,
// and keep only keep.txt.
TEST_F(SessionControllerTest, BaselineRefreshDropsPendingAndOutOfSetUpdates) {
  test::TempDir data;
  for (const char* name : {"keep.txt", "pending.txt", "photo.jpg"}) test::writeFile(data / name, "x");
  // The parent of the included folder, so this file lies outside the scan set.
  test::writeFile(data.path().parent_path() / "outside.txt", "x");
  auto settings = ctx->insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(settings.get());
  settings->setIncludePathsArray({data.path().string()});
  auto filter = ScanFilter::createScanFilter(*ctx);
  filter->setContentType("Text");
  filter->setExtensions("txt");
  settings->addScanFiltersObject(*filter);
  struct File {
    std::string path;
    bool shouldUpload;
  };
  const File files[] = {{(data / "keep.txt").string(), false},
                        {(data / "pending.txt").string(), true},
                        {(data / "photo.jpg").string(), false},
                        {(data.path().parent_path() / "outside.txt").string(), false}};
  for (const File& f : files) {
    auto update = ctx->insertNewObject<Update>("Update");
    update->setPath(f.path);
    update->setFilename(std::filesystem::path(f.path).filename().string());
    // substr(1) drops the leading dot; every name here has an extension.
    update->setFileExt(std::filesystem::path(f.path).extension().string().substr(1));
    update->setShouldUpload(f.shouldUpload);
    update->setForAccount(account.get());
  }
  saveSession(50, false);
  addHistory(1, Clock::now() - 24h);
  account->requireFullRescan();
  save();

  auto controller = makeController();
  controller->manageSessionForUsername("ann", 0);
  // 90 is the last refresh state, so the whole chain has closed.
  ASSERT_TRUE(closed(90));
  ManagedObjectContext fresh(coordinator);
  std::vector<std::string> left;
  for (auto& u : fresh.fetch<Update>("Update", Predicate::truePredicate())) left.push_back(*u->path());
  EXPECT_EQ(left, std::vector<std::string>{(data / "keep.txt").string()});
  // The scan got the included folder as a full-rescan entry.
  ASSERT_EQ(engine->scanRequests.size(), 1u);
  ASSERT_EQ(engine->scanRequests[0].foldersInfo.size(), 1u);
  EXPECT_EQ(engine->scanRequests[0].foldersInfo[0],
            PlistValue(SessionController::createInfoRescanDirectory(data.path().string())));
}

TEST_F(SessionControllerTest, InterruptionStopsTheChainAndLeavesTheStateToResumeFrom) {
  struct Case {
    const char* name;
    std::optional<int32_t> saved;
    int32_t requested;
    // Pointers to members choose which FakeEngine flag holds the step and which flag shows it is
    // running.
    std::atomic<bool> FakeEngine::*block;
    std::atomic<bool> FakeEngine::*running;
    int32_t inMemory;  // reported after the interruption
    States stored;     // written before it; the last one stays not done
    int32_t resumedProcess;
    int32_t resumedAt;  // first state of the next process (request 0); 0: stays idle
  };
  // A scan interrupted during an update leaves 24 stored, and the next run with nothing requested
  // stays idle. A first-time scan left at 2 starts over at 1. Protect steps left at 35 or 8 resume
  // at 31 or 7. The in-memory state after interruption is 4 for a scan and 9 for a protect.
  const Case cases[] = {
      {"update scan", 50, 2, &FakeEngine::blockScan, &FakeEngine::scanRunning, 4, {20, 24}, 0, 0},
      {"first-time scan", std::nullopt, 0, &FakeEngine::blockScan, &FakeEngine::scanRunning, 4, {1, 2}, 1, 1},
      {"update protect",
       50,
       2,
       &FakeEngine::blockProtect,
       &FakeEngine::protectRunning,
       9,
       {20, 24, 25, 30, 31, 35},
       2,
       31},
      {"resumed first-time protect", 8, 2, &FakeEngine::blockProtect, &FakeEngine::protectRunning, 9, {7, 8}, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    addHistory(1, Clock::now() - 24h);
    if (c.saved) saveSession(*c.saved, false);
    (*engine).*(c.block) = true;

    auto controller = makeController();
    controller->manageSessionForUsername("ann", c.requested);
    // Waiting until the held step is running makes the interruption land inside that step rather
    // than before it.
    ASSERT_TRUE(runUntil([&] { return ((*engine).*(c.running)).load(); }));
    controller->interruptCurrentSession();
    // The controller's current state changes at once, before the held step has noticed its
    // cancellation.
    EXPECT_EQ(controller->currentState(), c.inMemory);
    ASSERT_TRUE(reported(c.inMemory));
    ASSERT_TRUE(controller->waitUntilStepsFinished(10s));
    // Lets callbacks still posted to the main loop run before the store is read.
    RunLoop::main().runUntil(RunLoop::Clock::now() + 20ms);

    const int64_t after = c.saved ? 100 : -1;
    auto records = written(after);
    EXPECT_EQ(statesOf(records), c.stored);
    EXPECT_FALSE(records.back().done) << testing::PrintToString(recorder.states);
    EXPECT_EQ(engine->scheduled.load(), 0);  // the rest of the chain never ran
    if (c.inMemory == 4) {
      EXPECT_EQ(engine->protectRuns.load(), 0);
    }
    EXPECT_TRUE(processHistories().back()->dateEnded().has_value());

    // The next process starts from what the store kept.
    const int64_t lastId = static_cast<int64_t>(after + records.size());
    (*engine).*(c.block) = false;
    // Cleared so that reported(0) sees only what the next controller reports.
    recorder.states.clear();
    auto next = makeController();
    next->manageSessionForUsername("ann", 0);
    if (c.resumedAt == 0) {
      ASSERT_TRUE(reported(0));
      EXPECT_TRUE(written(lastId).empty());
    } else {
      // The store is polled directly, because the resumed chain may still be running when its
      // first record appears.
      ASSERT_TRUE(runUntil([&] { return !written(lastId).empty(); }));
      EXPECT_EQ(written(lastId).front().state, c.resumedAt);
      EXPECT_EQ(written(lastId).front().process, c.resumedProcess);
    }
    TearDown();
    engine = std::make_shared<FakeEngine>();
    recorder.states.clear();
    controllers.clear();
  }
}

// Scheduling is held after the protect step. An interruption there moves the current state to 48
// but does not stop the chain: it still writes the whole update list and never reports 9.
TEST_F(SessionControllerTest, InterruptingOutsideScanAndProtectChangesNothing) {
  addHistory(1, Clock::now() - 24h);
  saveSession(50, false);
  engine->blockSchedule = true;
  auto controller = makeController();
  controller->manageSessionForUsername("ann", 2);
  ASSERT_TRUE(runUntil([&] { return engine->scheduleRunning.load(); }));
  controller->interruptCurrentSession();
  EXPECT_EQ(controller->currentState(), 48);
  engine->blockSchedule = false;
  ASSERT_TRUE(closed(50));
  EXPECT_EQ(statesOf(written()), kUpdateFrom20);
  EXPECT_EQ(std::count(recorder.states.begin(), recorder.states.end(), 9), 0);
}

TEST_F(SessionControllerTest, ClosingKeepsOnlyTheNewestHistoryAndSessionRecords) {
  struct Case {
    const char* name;
    int64_t historiesToRetain;
    int64_t sessionsToRetain;
    size_t historiesLeft;
    size_t sessionsLeft;
  };
  // 5 old histories and 6 old sessions; the update process adds 1 and 9.
  const Case cases[] = {
      {"retain some", 3, 4, 3, 4},
      {"retain more than there are", 100, 100, 6, 15},
      {"no valid count keeps everything", 0, -1, 6, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Every record of the run is stamped with the same moment: the order
    // among them comes from their identifiers.
    now = Clock::now();
    settings = SessionSettings{30, c.historiesToRetain, c.sessionsToRetain};
    // First-time processes ended 10 to 6 days ago, so the newest is within the period and the
    // requested update runs without a refresh.
    for (int i = 0; i < 5; ++i) addHistory(1, Clock::now() - std::chrono::hours(24 * (10 - i)));
    for (int i = 0; i < 6; ++i) saveSession(50, false, 100 + i);

    auto controller = makeController();
    controller->manageSessionForUsername("ann", 2);
    ASSERT_TRUE(closed(50));
    ManagedObjectContext fresh(coordinator);
    auto ownHistories = fresh.fetch<History>("History", Predicate::truePredicate(), {{"historyId", true}});
    auto sessions = fresh.fetch<Session>("Session", Predicate::truePredicate(), {{"sessionId", true}});
    EXPECT_EQ(ownHistories.size(), c.historiesLeft);
    EXPECT_EQ(sessions.size(), c.sessionsLeft);
    ASSERT_FALSE(ownHistories.empty());
    // The newest history kept is the one the controller opened for this run.
    EXPECT_EQ(ownHistories.back()->historyId(), *controller->historyId());
    ASSERT_FALSE(sessions.empty());
    // The newest records stay, the account's current one among them.
    EXPECT_EQ(sessions.back()->sessionStateScalar(), 50);
    EXPECT_EQ(sessions.back()->sessionId(), Account::accountWithUsername("ann", fresh)->currentSessionId());
    EXPECT_EQ(sessions.front()->sessionId(), 115 - static_cast<int64_t>(c.sessionsLeft));
    TearDown();
    now.reset();
    engine = std::make_shared<FakeEngine>();
    recorder.states.clear();
    controllers.clear();
  }
}

// Device-1 paths are always rescanned whole, and the "nodevice" path is left out of the list. The
// journal path's device is recorded on first sight with its UUID and mount path, then rescanned
// whole.
TEST_F(SessionControllerTest, FolderListRescansWithoutJournalAndAsksTheJournalOtherwise) {
  auto scanSettings = ctx->insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(scanSettings.get());
  scanSettings->setIncludePathsArray({"/data/plain", "/data/nodevice", "/data/journal"});
  save();
  auto entry = [](const std::string& path, bool sub) {
    return PlistValue(PlistValue::Dictionary{{"path", PlistValue(path)}, {"mustRescanSubDirs", PlistValue(sub)}});
  };
  auto controller = makeController();

  // First time: the journal's device is new, so it is recorded and rescanned whole.
  EXPECT_EQ(controller->makeFolderScanListNeedingFullScan(false),
            (PlistValue::Array{entry("/data/plain", true), entry("/data/journal", true)}));
  ManagedObjectContext fresh(coordinator);
  auto devices = fresh.fetch<Device>("Device", Predicate::truePredicate());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->UUID(), "UUID-2");
  EXPECT_EQ(devices[0]->mountPath(), "/mnt/vol");
  // A stored event position makes the next listing ask the journal instead of rescanning.
  devices[0]->setFsEventIdBeforePreviousScan(77);
  Error error;
  ASSERT_TRUE(fresh.save(&error)) << error.description;

  // With a stored position only the changed folders are listed, unless a full scan is asked for.
  EXPECT_EQ(controller->makeFolderScanListNeedingFullScan(false),
            (PlistValue::Array{entry("/data/plain", true), entry("/data/journal/changed/", false)}));
  // Only one journal query: the call with a full scan forced does not ask the journal.
  EXPECT_EQ(engine->changeQueries, (std::vector<std::optional<uint64_t>>{77}));
  EXPECT_EQ(controller->makeFolderScanListNeedingFullScan(true),
            (PlistValue::Array{entry("/data/plain", true), entry("/data/journal", true)}));

  // Unmounting the volume forgets where it was mounted.
  NotificationCenter::defaultCenter().post(kWorkspaceDidUnmountNotification, nullptr,
                                           {{kWorkspaceDevicePathKey, PlistValue("/mnt/vol")}});
  // Reloads the device, so the controller's saved change is read rather than the cached value.
  fresh.refreshObject(*devices[0], false);
  EXPECT_FALSE(devices[0]->mountPath().has_value());
}

// A journal that reports the given folders below every asked one.
class ListedChangesEngine : public FakeEngine {
 public:
  // Each configured pair is appended below every asked folder. The `below` strings begin with "/",
  // so the paths join directly.
  std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t>,
                                                            const std::vector<std::string>& folders,
                                                            uint64_t) override {
    PlistValue::Array entries;
    for (const auto& folder : folders)
      for (const auto& [below, sub] : changed)
        entries.emplace_back(
            PlistValue::Dictionary{{"path", PlistValue(folder + below)}, {"mustRescanSubDirs", PlistValue(sub)}});
    return PlistValue::Dictionary{{"folderInfosArray", PlistValue(entries)}};
  }
  std::vector<std::pair<std::string, bool>> changed;
};

TEST_F(SessionControllerTest, JournalFoldersFollowWhatAWalkFromTheIncludedFolderWouldEnter) {
  test::TempDir data;
  // Both folder names contain "journal", so FakeEngine maps them to device 2, the one with a UUID.
  const std::string included = (data / "journal-included").string();
  const std::string individual = (data / "journal-individual").string();
  std::filesystem::create_directories(included);
  std::filesystem::create_directories(individual);
  auto listed = std::make_shared<ListedChangesEngine>();
  listed->changed = {{"/docs/", false}, {"/.cache/", false}, {"/new/", true}};
  engine = listed;
  auto scanSettings = ctx->insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(scanSettings.get());
  scanSettings->setIncludePathsArray({included});
  scanSettings->setIndividuallySelectedPathsArray({individual});
  auto device = ctx->insertNewObject<Device>("Device");
  device->setUUID("UUID-2");
  // A stored position on device 2 means the first listing already asks the journal.
  device->setFsEventIdBeforePreviousScan(77);
  device->setAccount(account.get());
  save();
  auto entry = [](const std::string& path, bool sub) {
    return PlistValue(PlistValue::Dictionary{{"path", PlistValue(path)}, {"mustRescanSubDirs", PlistValue(sub)}});
  };
  auto controller = makeController();
  // Below the included folder the hidden one is left out (hidden items are
  // not scanned); a change below the individually selected folder, whose
  // walk takes hidden items too, rescans it whole.
  EXPECT_EQ(
      controller->makeFolderScanListNeedingFullScan(false),
      (PlistValue::Array{entry(included + "/docs/", false), entry(included + "/new/", true), entry(individual, true)}));

  // The same with hidden items scanned: nothing is left out.
  scanSettings->setScanHiddenFiles(true);
  save();
  EXPECT_EQ(controller->makeFolderScanListNeedingFullScan(false),
            (PlistValue::Array{entry(included + "/docs/", false), entry(included + "/.cache/", false),
                               entry(included + "/new/", true), entry(individual, true)}));
}

// After the scan only the covered device gets the new position 4242. The other device keeps 5, and
// its mount path is cleared.
TEST_F(SessionControllerTest, ScanStoresTheEventPositionOnlyOnTheVolumesItCovered) {
  auto scanSettings = ctx->insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(scanSettings.get());
  scanSettings->setIncludePathsArray({"/data/journal"});
  auto other = ctx->insertNewObject<Device>("Device");
  other->setUUID("UUID-OLD");
  other->setMountPath("/media/old");
  other->setFsEventIdBeforePreviousScan(5);
  other->setAccount(account.get());
  save();

  auto controller = makeController();
  controller->manageSessionForUsername("ann", 0);
  // 18 is the last first-time state.
  ASSERT_TRUE(closed(18));
  ManagedObjectContext fresh(coordinator);
  auto devices = fresh.fetch<Device>("Device", Predicate::truePredicate(), {{"UUID", true}});
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->UUID(), "UUID-2");
  EXPECT_EQ(devices[0]->fsEventIdBeforePreviousScan(), 4242u);
  EXPECT_EQ(devices[1]->UUID(), "UUID-OLD");
  EXPECT_EQ(devices[1]->fsEventIdBeforePreviousScan(), 5u);
  EXPECT_FALSE(devices[1]->mountPath().has_value());
}

// The application's engine for the scan and the journal; protect steps that only count.
class RealScanEngine : public FakeEngine {
 public:
  std::shared_ptr<Operation> makeScanOperation(const ScanRequest& request) override {
    // Called only to record the request; its held operation is discarded.
    FakeEngine::makeScanOperation(request);
    return real->makeScanOperation(request);
  }
  uint64_t currentEventId() override { return real->currentEventId(); }
  std::optional<uint64_t> deviceForPath(const std::string& path) override { return real->deviceForPath(path); }
  std::optional<std::string> deviceUUID(uint64_t device) override { return real->deviceUUID(device); }
  std::shared_ptr<SessionEngine> real = makeDefaultSessionEngine();
};

// The real scan over the included folder, with a txt filter, must record a.txt and sub/b.txt but
// not c.jpg, in path order. The single protect step must create a baseline.
TEST_F(SessionControllerTest, FirstTimeProcessWithTheRealScanRecordsTheBackupSet) {
  test::TempDir data;
  for (const char* name : {"a.txt", "sub/b.txt", "c.jpg"}) test::writeFile(data / name, "contents");
  auto scanSettings = ctx->insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(scanSettings.get());
  scanSettings->setIncludePathsArray({data.path().string()});
  auto filter = ScanFilter::createScanFilter(*ctx);
  filter->setContentType("Text");
  filter->setExtensions("txt");
  scanSettings->addScanFiltersObject(*filter);
  save();
  auto realEngine = std::make_shared<RealScanEngine>();
  engine = realEngine;

  auto controller = makeController();
  controller->manageSessionForUsername("ann", 0);
  ASSERT_TRUE(closed(18));
  EXPECT_EQ(statesOf(written(-1)), kFirstTimeFrom1);
  // Without a change journal the included folder is rescanned whole.
  ASSERT_EQ(realEngine->scanRequests.size(), 1u);
  EXPECT_EQ(realEngine->scanRequests[0].foldersInfo,
            PlistValue::Array{PlistValue(SessionController::createInfoRescanDirectory(data.path().string()))});
  ManagedObjectContext fresh(coordinator);
  std::vector<std::string> found;
  for (auto& u : fresh.fetch<Update>("Update", Predicate::truePredicate(), {{"path", true}}))
    found.push_back(*u->path());
  EXPECT_EQ(found, (std::vector<std::string>{(data / "a.txt").string(), (data / "sub/b.txt").string()}));
  EXPECT_EQ(realEngine->protectBaselines, std::vector<bool>{true});
}

}  // namespace
}  // namespace qs
