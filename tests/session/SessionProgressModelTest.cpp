/*
 * Tests SessionProgressModel by driving it through setters, progress reports (didMakeProgress),
 * button presses (pauseStopResume) and per-file info dictionaries, then checking the window state,
 * status texts and which callbacks it requested. A recording FakeActions stands in for the
 * callbacks. It queues deferred blocks instead of running them, so a test can check the state both
 * before and after a deferred press runs. Most tests begin by setting the window state directly,
 * so expectations depend on that starting value. The last two tests call static helpers: one sums
 * pending upload sizes from a store in a temporary folder, and one formats decimals.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/Update.h"
#include "session/SessionProgressModel.h"

namespace qs {
namespace {

// Records every callback the model makes instead of acting on it, so each test asserts on counts
// and arguments; it performs no window or process work itself.
class FakeActions : public SessionProgressModel::Actions {
 public:
  void launchProcess(int32_t process) override { launched.push_back(process); }
  void interruptCurrentSession() override { ++interrupts; }
  // Counts the question and returns answerStop, so a case can decline the stop and check that
  // nothing is interrupted.
  bool confirmStopScan() override {
    ++questions;
    return answerStop;
  }
  void reRegisterObservers() override { ++reRegistered; }
  void refreshWindow() override { ++refreshes; }
  // Blocks are only stored here; a test must run `later` itself to see the effect of a deferred
  // press.
  void performLater(std::function<void()> block) override { later.push_back(std::move(block)); }
  std::vector<int32_t> launched;
  int interrupts = 0;
  int questions = 0;
  bool answerStop = true;
  int reRegistered = 0;
  int refreshes = 0;
  std::vector<std::function<void()>> later;
};

// Each state starts from the same setup (account present, in session, window ScanComplete) with a
// report from the current controller, and each report must refresh the window exactly once.
TEST(SessionProgressModelTest, SessionStatesMoveTheWindow) {
  struct Case {
    std::vector<int32_t> sessionStates;
    int32_t window;
    bool inSession;  // after the report, having started in session
    bool reRegisters;
  };
  // States 13, 48 and 85 expect ScanComplete only because that is the window set up before the
  // report; with any other starting window that row's expectation would change.
  const Case cases[] = {
      {{0}, kWindowIdle, false, false},
      {{1, 2, 6, 20, 24, 30, 70, 71, 75}, kWindowScanning, true, false},
      {{3, 25, 72}, kWindowScanComplete, true, false},
      {{4, 28, 73}, kWindowScanStopped, true, true},
      {{7, 8, 11, 31, 35, 40, 76, 77, 79}, kWindowProtecting, true, false},
      {{9, 36, 78}, kWindowProtectionPaused, true, true},
      {{12, 45, 80}, kWindowProtectionFinished, false, false},
      {{13, 48, 85}, kWindowScanComplete, true, false},  // unchanged from the state before
      {{18, 50, 90}, kWindowRunCompleted, false, true},
      {{5, 99, -1}, kWindowIdle, true, false},  // unknown: idle with an account
  };
  for (const Case& c : cases) {
    for (int32_t state : c.sessionStates) {
      SCOPED_TRACE(state);
      FakeActions actions;
      SessionProgressModel model(actions);
      model.setHasCurrentAccount(true);
      model.setInSession(true);
      model.setWindowState(kWindowScanComplete);
      model.didMakeProgress(true, state);
      EXPECT_EQ(model.windowState(), c.window);
      EXPECT_EQ(model.inSession(), c.inSession);
      EXPECT_EQ(actions.reRegistered > 0, c.reRegisters);
      EXPECT_EQ(actions.refreshes, 1);
    }
  }
  // No setHasCurrentAccount call here, so the same unknown state 99 gives NoUser instead of the
  // Idle seen above.
  FakeActions actions;
  SessionProgressModel model(actions);
  model.didMakeProgress(true, 99);
  EXPECT_EQ(model.windowState(), kWindowNoUser);  // unknown state without an account
}

TEST(SessionProgressModelTest, ReportOfAFormerControllerChangesNothing) {
  FakeActions actions;
  SessionProgressModel model(actions);
  model.setWindowState(kWindowProtecting);
  model.setInSession(true);
  // A false first argument marks a report from a controller that is no longer current. It must
  // leave the window and the session flag untouched and must not refresh.
  model.didMakeProgress(false, 50);
  EXPECT_EQ(model.windowState(), kWindowProtecting);
  EXPECT_TRUE(model.inSession());
  EXPECT_EQ(actions.refreshes, 0);
}

// Each row gives the starting window, whether a sender pressed, and the stop answer. It then lists
// the expected window afterwards, the process codes passed to launchProcess, and the interrupt and
// question counts.
TEST(SessionProgressModelTest, ButtonActsByWindowState) {
  struct Case {
    int32_t window;
    bool byUser;
    bool answerStop;
    int32_t windowAfter;
    std::vector<int32_t> launched;
    int interrupts;
    int questions;
  };
  // For example, Scanning pressed by the user with a declined stop asks once and stays Scanning.
  // Pressed with no sender, it asks nothing and goes straight to ScanStopping with one interrupt.
  const Case cases[] = {
      {kWindowSignedIn, true, true, kWindowSignedIn, {2}, 0, 0},
      {kWindowIdle, true, true, kWindowIdle, {2}, 0, 0},
      {kWindowRunCompleted, true, true, kWindowRunCompleted, {2}, 0, 0},
      {kWindowScanning, true, true, kWindowScanStopping, {}, 1, 1},
      {kWindowScanning, true, false, kWindowScanning, {}, 0, 1},
      {kWindowScanning, false, false, kWindowScanStopping, {}, 1, 0},  // no sender: no question
      {kWindowScanStopped, true, true, kWindowScanning, {1}, 0, 0},
      {kWindowProtecting, true, true, kWindowProtectionPausing, {}, 1, 0},
      {kWindowProtectionPaused, true, true, kWindowProtecting, {1}, 0, 0},
      {kWindowAccountNotActive, true, true, kWindowAccountNotActive, {}, 0, 0},
      {kWindowScanComplete, true, true, kWindowScanComplete, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window << (c.byUser ? " by user" : " by rule"));
    FakeActions actions;
    actions.answerStop = c.answerStop;
    SessionProgressModel model(actions);
    model.setWindowState(c.window);
    model.pauseStopResume(c.byUser);
    EXPECT_EQ(model.windowState(), c.windowAfter);
    EXPECT_EQ(actions.launched, c.launched);
    EXPECT_EQ(actions.interrupts, c.interrupts);
    EXPECT_EQ(actions.questions, c.questions);
  }
}

// The host is marked unreachable before report 35 arrives. The model still shows Protecting and
// only queues the pause, so the pause takes effect when the test runs the queued block.
TEST(SessionProgressModelTest, LosingTheHostWhileProtectingPausesAndRegainingResumes) {
  FakeActions actions;
  SessionProgressModel model(actions);
  model.setHostReachable(false);
  model.setWindowState(kWindowScanComplete);
  model.didMakeProgress(true, 35);
  EXPECT_EQ(model.windowState(), kWindowProtecting);
  ASSERT_EQ(actions.later.size(), 1u);  // pressed on the next turn of the loop
  actions.later[0]();
  EXPECT_EQ(model.windowState(), kWindowProtectionPausing);
  EXPECT_EQ(actions.interrupts, 1);
  // Report 9 completes the pause started by the deferred press, moving Pausing to Paused.
  model.didMakeProgress(true, 9);
  EXPECT_EQ(model.windowState(), kWindowProtectionPaused);
  EXPECT_EQ(model.statusImageName(), "image-no-connection-sign.png");

  model.setHostReachable(true);
  // Resuming without a sender launches process 1 again and switches the status image before any
  // new report arrives. The next report, 50, switches it once more.
  model.pauseStopResume(false);
  EXPECT_EQ(model.windowState(), kWindowProtecting);
  EXPECT_EQ(actions.launched, std::vector<int32_t>{1});
  EXPECT_EQ(model.statusImageName(), "image-full-space-sign.png");
  model.didMakeProgress(true, 50);
  EXPECT_EQ(model.statusImageName(), "image-ok-sign.png");
}

// The host may come back while the run is still pausing: no change is
// posted after that, so the paused report itself must resume the run, but
// only a pause made for the lost host, never one the user asked for.
TEST(SessionProgressModelTest, APauseForTheLostHostResumesWhenThePausedReportFindsItBack) {
  // pausedByUser decides who pressed. reachableAtPausedReport is the host state when the paused
  // report 9 arrives, and it alone decides whether a lost-host pause resumes.
  struct Case {
    const char* name;
    bool pausedByUser;
    bool reachableAtPausedReport;
    std::vector<int32_t> launched;
    int32_t windowAfter;
  };
  const Case cases[] = {
      {"lost host, back before the report", false, true, {1}, kWindowProtecting},
      {"lost host, still away at the report", false, false, {}, kWindowProtectionPaused},
      {"user pause, host reachable", true, true, {}, kWindowProtectionPaused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeActions actions;
    SessionProgressModel model(actions);
    model.setWindowState(kWindowProtecting);
    // The host is reachable exactly when the user pauses, so the lost-host rows press while the
    // host is away and the user row presses with it present.
    model.setHostReachable(c.pausedByUser);
    model.pauseStopResume(c.pausedByUser);
    ASSERT_EQ(model.windowState(), kWindowProtectionPausing);
    // The flag is set only by a press with no sender; a user pause leaves it false.
    EXPECT_EQ(model.pausedForUnreachableHost(), !c.pausedByUser);
    model.setHostReachable(c.reachableAtPausedReport);
    model.didMakeProgress(true, 9);
    EXPECT_EQ(model.windowState(), kWindowProtectionPaused);
    // Running every queued block executes any resume the paused report queued. In the first row
    // this launches process 1, and after that resume the flag must be cleared.
    for (auto& block : actions.later) block();
    EXPECT_EQ(actions.launched, c.launched);
    EXPECT_EQ(model.windowState(), c.windowAfter);
    if (!c.launched.empty()) {
      EXPECT_FALSE(model.pausedForUnreachableHost());
    }
  }

  // Still away at the report: the later "reachable" press resumes it, and a
  // user's press in between takes the run out of the automatic resume.
  FakeActions actions;
  SessionProgressModel model(actions);
  model.setWindowState(kWindowProtecting);
  model.setHostReachable(false);
  model.pauseStopResume(false);
  model.didMakeProgress(true, 9);
  // A press by hand clears the lost-host flag, so the later pause by hand is an ordinary user
  // pause. The paused report with the host back must then not resume it. The single launch of 1
  // comes from this hand resume.
  model.pauseStopResume(true);  // the user resumes by hand
  EXPECT_EQ(model.windowState(), kWindowProtecting);
  EXPECT_FALSE(model.pausedForUnreachableHost());
  model.pauseStopResume(true);  // and pauses by hand
  model.setHostReachable(true);
  model.didMakeProgress(true, 9);
  for (auto& block : actions.later) block();
  EXPECT_EQ(model.windowState(), kWindowProtectionPaused);
  EXPECT_EQ(actions.launched, std::vector<int32_t>{1});
}

// Report 24 resets the counter to -1. Then 1233 zero-size files plus big.mov give a count of
// 1,234, with the status and size taken from the last file. A zero-size file blanks the size.
// Protect start shows raw bytes grouped by thousands instead of a unit string.
TEST(SessionProgressModelTest, PerFileDisplays) {
  FakeActions actions;
  SessionProgressModel model(actions);
  model.didMakeProgress(true, 24);
  EXPECT_EQ(model.progressCounter(), -1);
  for (int i = 0; i < 1233; ++i)
    model.showScanFileFound({{"name", PlistValue("a.txt")}, {"fileSize", PlistValue(int64_t(0))}});
  model.showScanFileFound({{"name", PlistValue("big.mov")}, {"fileSize", PlistValue(int64_t(1536))}});
  EXPECT_EQ(model.statusText(), "big.mov");
  EXPECT_EQ(model.progressCounterFormatted(), "1,234 files found");
  EXPECT_EQ(model.sizeFormatted(), "1.50 KB");
  model.showScanFileFound({{"name", PlistValue("empty")}, {"fileSize", PlistValue(int64_t(0))}});
  EXPECT_EQ(model.sizeFormatted(), "");

  model.showFileProtectStart({{"name", PlistValue("big.mov")}, {"sizeBytes", PlistValue(int64_t(1234567))}});
  EXPECT_EQ(model.statusText(), "big.mov (processing)");
  EXPECT_EQ(model.sizeFormatted(), "1,234,567");

  struct Result {
    bool success;
    int64_t protectedFiles;
    int64_t total;
    const char* status;
    const char* counter;
  };
  // The counter text falls back to "No files were processed" when either the protected count or
  // the total is zero. Even then, progressCounter still holds the protected value, for example 2
  // with a total of 0.
  for (const Result& r : {Result{true, 3, 10, "f (OK)", "3 of 10 files processed"},
                          Result{false, 3, 10, "f (Skipped)", "3 of 10 files processed"},
                          Result{true, 0, 10, "f (OK)", "No files were processed"},
                          Result{true, 2, 0, "f (OK)", "No files were processed"}}) {
    SCOPED_TRACE(r.counter);
    model.showFileProtectResult({{"success", PlistValue(r.success)},
                                 {"name", PlistValue("f")},
                                 {"protected", PlistValue(r.protectedFiles)},
                                 {"totalFiles", PlistValue(r.total)}});
    EXPECT_EQ(model.statusText(), r.status);
    EXPECT_EQ(model.progressCounter(), r.protectedFiles);
    EXPECT_EQ(model.progressCounterFormatted(), r.counter);
  }
}

TEST(SessionProgressModelTest, ProtectProgressShowsTheBarOnlyWhileProtecting) {
  struct Case {
    int32_t window;
    std::optional<double> value;
    bool visible;
    bool indeterminate;
    double barValue;
  };
  const Case cases[] = {
      {kWindowProtecting, 0.25, true, false, 25},
      {kWindowProtecting, 1.0, true, false, 100},
      {kWindowProtecting, 1.5, true, true, 0},
      {kWindowProtecting, -1, false, false, 0},
      {kWindowProtecting, std::nullopt, false, false, 0},
      {kWindowProtectionPausing, 0.5, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window << " " << c.value.value_or(-99));
    FakeActions actions;
    SessionProgressModel model(actions);
    model.setWindowState(c.window);
    PlistValue::Dictionary info{{"taskName", PlistValue("Uploading")},
                                {"size", PlistValue(int64_t(2048))},
                                {"filename", PlistValue("/home/ann/docs/report.pdf")}};
    if (c.value) info["value"] = PlistValue(*c.value);
    model.protectProgressHandler(info);
    EXPECT_EQ(model.taskText(), "Uploading");
    EXPECT_EQ(model.sizeFormatted(), "2 KB");
    // The status shows only the last component of the filename path.
    EXPECT_EQ(model.statusText(), "report.pdf");
    EXPECT_EQ(model.progressBarVisible(), c.visible);
    if (c.visible) {
      EXPECT_EQ(model.progressBarIndeterminate(), c.indeterminate);
      EXPECT_DOUBLE_EQ(model.progressBarValue(), c.barValue);
    }
  }
}

// Only this account's updates marked shouldUpload are summed. For the first account, 1000 +
// 5000000000 = 5000001000, which exceeds 32 bits, and the 7-byte update is left out. The second
// account's 300 stays separate.
TEST(SessionProgressModelTest, SizeAwaitingUploadCountsOnlyThisAccountsPendingUpdates) {
  test::TempDir dir;
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
  ASSERT_TRUE(coordinator) << error.description;
  ManagedObjectContext ctx(coordinator);
  auto ann = ctx.insertNewObject<Account>("Account");
  ann->setUsername("ann");
  auto bob = ctx.insertNewObject<Account>("Account");
  bob->setUsername("bob");
  struct Row {
    Account* owner;
    uint64_t size;
    bool shouldUpload;
  };
  for (const Row& r : {Row{ann.get(), 1000, true}, Row{ann.get(), 5000000000ull, true}, Row{ann.get(), 7, false},
                       Row{bob.get(), 300, true}}) {
    auto update = ctx.insertNewObject<Update>("Update");
    update->setPath("/f" + std::to_string(r.size));
    update->setSizeBytes(r.size);
    update->setShouldUpload(r.shouldUpload);
    update->setForAccount(r.owner);
  }
  ASSERT_TRUE(ctx.save(&error)) << error.description;
  EXPECT_EQ(SessionProgressModel::sizeAwaitingUpload(*ann), 5000001000ull);
  EXPECT_EQ(SessionProgressModel::sizeAwaitingUpload(*bob), 300u);
}

TEST(SessionProgressModelTest, DecimalStyleGroupsThousands) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // INT64_MIN must print in full even though its magnitude has no int64 representation.
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{-1234567, "-1,234,567"},
                        Case{INT64_MIN, "-9,223,372,036,854,775,808"}}) {
    EXPECT_EQ(SessionProgressModel::formatDecimal(c.value), c.text);
  }
}

}  // namespace
}  // namespace qs
