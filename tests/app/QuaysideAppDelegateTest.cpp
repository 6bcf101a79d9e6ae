#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/QuaysideAppDelegate.h"
#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "model/Keychain.h"
#include "model/ScanSettings.h"
#include "platform/FileLock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "util/FileMethods.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWrongCredentials =
    "The username and password combination entered is not correct. Please try again.";

class QuaysideAppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test its own data, configuration and state folders (store,
    // keychain file, application support), also when run in one process.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      std::filesystem::create_directories(dir.path() / var);
      setenv(var, (dir.path() / var).c_str(), 1);
    }
    RunLoop::setMainThread();
    stack.emplace();
    service.addAccount("alice", "correcthorse");
    service.addAccount("carol", "batterystaple", "Suspended");
    delegate = std::make_unique<QuaysideAppDelegate>(
        ui, *stack, [] { return std::make_shared<test::IdleEngine>(); }, defaults);
    delegate->setReachabilityFunction([] { return true; });
  }
  void TearDown() override {
    delegate.reset();
    ui.sheet.reset();
    stack.reset();
  }

  ManagedObjectContext& context() { return *stack->managedObjectContext(nullptr); }
  size_t accountCount() { return context().fetch<Account>("Account", Predicate::truePredicate()).size(); }

  // Signs in through the sheet the delegate opened; returns the sheet's code.
  std::optional<int> signInWithSheet(const std::string& user, const std::string& password) {
    EXPECT_TRUE(ui.sheet);
    if (!ui.sheet) return std::nullopt;
    ui.sheet->setUsername(user);
    ui.sheet->setPassword(password);
    return ui.sheet->signinClicked();
  }
  void runMainLoopUntil(const std::function<bool()>& done) {
    RunLoop::main().runUntil(done, std::chrono::steady_clock::now() + 30s);
  }

  service::test::RunningService service;
  test::AppBundleCopy bundle{service.address()};
  test::TempDir dir;
  UserDefaults defaults{dir.path() / "defaults.plist"};
  std::optional<PersistentStack> stack;
  test::RecordingInterface ui;
  std::unique_ptr<QuaysideAppDelegate> delegate;
};

TEST_F(QuaysideAppDelegateTest, SignInSignOutAndSignInAgain) {
  delegate->signin();
  ASSERT_EQ(ui.sheets, 1);
  EXPECT_EQ(delegate->currentWindowState(), kWindowSigningIn);
  EXPECT_FALSE(ui.menu[static_cast<int>(ApplicationInterface::MenuItem::Quit)]);

  // The button follows the form checks.
  ui.sheet->setUsername("alice");
  EXPECT_FALSE(ui.sheet->signinButtonEnabled());
  ui.sheet->setPassword("wrongpassword");
  EXPECT_TRUE(ui.sheet->signinButtonEnabled());

  // A refusal keeps the sheet open with the service's message.
  EXPECT_EQ(ui.sheet->signinClicked(), std::nullopt);
  EXPECT_EQ(ui.sheet->signinResult(), kWrongCredentials);

  // A new user name: the scratch record becomes the account.
  ui.sheet->setPassword("correcthorse");
  EXPECT_TRUE(ui.sheet->signinResult().empty());
  ASSERT_EQ(ui.sheet->signinClicked(), SignInWindowController::kSignedInNewAccount);
  delegate->signinSheetDidEnd(*ui.sheet, SignInWindowController::kSignedInNewAccount);
  ASSERT_TRUE(delegate->currentAccount());
  EXPECT_EQ(delegate->currentAccount()->username(), "alice");
  EXPECT_TRUE(delegate->currentAccount()->isCurrentSignedInAccountScalar());
  EXPECT_EQ(delegate->currentWindowState(), kWindowSignedIn);
  EXPECT_EQ(defaults.stringForKey(DefaultsKeys::kLastLoggedInAccountUsernameKey), "alice");
  EXPECT_TRUE(ui.menu[static_cast<int>(ApplicationInterface::MenuItem::SignOut)]);
  EXPECT_FALSE(ui.menu[static_cast<int>(ApplicationInterface::MenuItem::SignIn)]);
  std::string stored;
  EXPECT_TRUE(Keychain::getPasswordForUsername("alice", &stored, nullptr));
  EXPECT_EQ(stored, "correcthorse");
  EXPECT_EQ(accountCount(), 1u);

  // Sign-out keeps the record and the keychain item.
  delegate->signout();
  EXPECT_TRUE(ui.alerts.empty());  // nothing under way: no question
  EXPECT_EQ(delegate->currentWindowState(), kWindowNoUser);
  EXPECT_FALSE(delegate->currentAccount());
  EXPECT_FALSE(defaults.objectForKey(DefaultsKeys::kLastLoggedInAccountUsernameKey));
  EXPECT_EQ(accountCount(), 1u);
  EXPECT_EQ(context().fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true)).size(), 0u);

  // The sign-in sheet opens again half a second later; the same user name
  // reuses the record.
  runMainLoopUntil([&] { return ui.sheets == 2; });
  ASSERT_EQ(ui.sheets, 2);
  ASSERT_EQ(signInWithSheet("alice", "correcthorse"), SignInWindowController::kSignedInExistingAccount);
  EXPECT_EQ(accountCount(), 1u);  // no scratch record left behind
}

TEST_F(QuaysideAppDelegateTest, CancellingKeepsExistingRecordsAndTwoFlagsNeverSurvive) {
  // Two records flagged as signed in, as a damaged store may hold.
  for (const char* name : {"alice", "bob"}) {
    auto account = context().insertNewObject<Account>("Account");
    account->setUsername(name);
    account->setIsCurrentSignedInAccountScalar(true);
  }
  ASSERT_TRUE(context().save(nullptr));

  delegate->signin();
  EXPECT_EQ(signInWithSheet("alice", "notit99"), std::nullopt);
  EXPECT_EQ(ui.sheet->cancelClicked(), SignInWindowController::kCancelled);
  delegate->signinSheetDidEnd(*ui.sheet, SignInWindowController::kCancelled);
  ASSERT_TRUE(context().save(nullptr));
  EXPECT_EQ(accountCount(), 2u);  // alice survives the cancelled sheet; no scratch record
  EXPECT_EQ(delegate->currentWindowState(), kWindowNoUser);

  delegate->signin();
  ASSERT_EQ(signInWithSheet("alice", "correcthorse"), SignInWindowController::kSignedInExistingAccount);
  auto flagged = context().fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true));
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged.front()->username(), "alice");
}

TEST_F(QuaysideAppDelegateTest, InactiveAccountSignsInButStartsNothing) {
  delegate->signin();
  ASSERT_EQ(signInWithSheet("carol", "batterystaple"), SignInWindowController::kSignedInNewAccount);
  delegate->signinSheetDidEnd(*ui.sheet, SignInWindowController::kSignedInNewAccount);
  EXPECT_EQ(delegate->currentWindowState(), kWindowAccountNotActive);
  // The launch it asked for stops at the status check: no controller.
  RunLoop::main().runUntil(std::chrono::steady_clock::now() + 300ms);
  EXPECT_FALSE(delegate->sessionController());
}

TEST_F(QuaysideAppDelegateTest, LaunchPathByVersionHistory) {
  const std::string version = Configuration().bundleVersion();
  ASSERT_FALSE(version.empty());

  // The very first start: set-up, the version remembered, the sign-in sheet.
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(ui.sheets, 1);
  auto versions = defaults.arrayForKey(DefaultsKeys::prevLaunchedVersions);
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, PlistValue::Array{PlistValue(version)});
  EXPECT_TRUE(defaults.stringForKey(DefaultsKeys::ResTransferPhysicalPathGuidComponent));

  // A new version: the application-support folder is emptied (the lock
  // file stays) before anything else.
  std::optional<std::string> support = FileMethods::SK_appSupportDirectory(nullptr);
  ASSERT_TRUE(support);
  FileLock lock(std::filesystem::path(*support) / FileMethods::kSingleInstanceLockFileName);
  ASSERT_TRUE(lock.tryLock());
  test::writeFile(std::filesystem::path(*support) / "alice" / "__pkg.zip", "x");
  defaults.setObject(PlistValue(PlistValue::Array{PlistValue("0.0.1")}), DefaultsKeys::prevLaunchedVersions);
  delegate->applicationDidFinishLaunching();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*support) / "alice"));
  EXPECT_TRUE(std::filesystem::exists(lock.path()));
  EXPECT_EQ(defaults.arrayForKey(DefaultsKeys::prevLaunchedVersions),
            (PlistValue::Array{PlistValue("0.0.1"), PlistValue(version)}));
  EXPECT_EQ(ui.sheets, 2);  // nobody signed in

  // The same version again leaves the folder alone.
  test::writeFile(std::filesystem::path(*support) / "alice" / "__pkg.zip", "x");
  delegate->applicationDidFinishLaunching();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*support) / "alice" / "__pkg.zip"));
}

TEST_F(QuaysideAppDelegateTest, LaunchRestoresTheSignedInAccountAndRunsAProcess) {
  defaults.setObject(PlistValue(PlistValue::Array{PlistValue(Configuration().bundleVersion())}),
                     DefaultsKeys::prevLaunchedVersions);
  auto account = context().insertNewObject<Account>("Account");
  account->setUsername("alice");
  account->setIsCurrentSignedInAccountScalar(true);
  ASSERT_TRUE(context().save(nullptr));

  // Without a keychain item: the sign-in sheet, the record kept.
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(ui.sheets, 1);
  EXPECT_FALSE(delegate->currentAccount());
  ui.sheet->cancelClicked();
  delegate->signinSheetDidEnd(*ui.sheet, SignInWindowController::kCancelled);

  // With it: signed in, and a process runs to completion (an account
  // without sessions gets a first-time process).
  ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("alice", "correcthorse", nullptr));
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(ui.sheets, 1);
  ASSERT_TRUE(delegate->currentAccount());
  EXPECT_EQ(delegate->currentAccount()->username(), "alice");
  runMainLoopUntil([&] { return delegate->currentWindowState() == kWindowRunCompleted; });
  EXPECT_EQ(delegate->currentWindowState(), kWindowRunCompleted);
  EXPECT_FALSE(delegate->inSession());
  ASSERT_TRUE(delegate->sessionController());
  EXPECT_EQ(delegate->sessionController()->currentProcess(), kProcessFirstTime);
  EXPECT_FALSE(ui.terminated);  // a start by hand stays open

  // A second account flagged as signed in: both flags cleared, sheet opened.
  auto other = context().insertNewObject<Account>("Account");
  other->setUsername("bob");
  other->setIsCurrentSignedInAccountScalar(true);
  ASSERT_TRUE(context().save(nullptr));
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(ui.sheets, 2);
  EXPECT_EQ(context().fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true)).size(), 0u);
}

TEST_F(QuaysideAppDelegateTest, QuitAndSignOutAskOnlyWhileARunIsUnderWay) {
  struct Case {
    int32_t state;
    bool quitAsks;
    bool signoutAsks;
  } cases[] = {
      {kWindowNoUser, false, false},
      {kWindowSignedIn, false, false},
      {kWindowIdle, false, false},
      {kWindowScanning, true, true},
      {kWindowScanComplete, false, true},
      {kWindowScanStopping, true, true},
      {kWindowScanStopped, false, false},
      {kWindowProtecting, true, true},
      {kWindowProtectionFinished, false, true},
      {kWindowProtectionPausing, true, true},
      {kWindowRunCompleted, false, false},
      {kWindowAccountNotActive, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ui.alerts.clear();
    ui.alertAnswer = true;  // the default button: do not quit, do not sign out
    delegate->setCurrentWindowState(c.state);
    EXPECT_EQ(delegate->applicationShouldTerminate(), !c.quitAsks);
    EXPECT_EQ(ui.alerts.size(), c.quitAsks ? 1u : 0u);
    ui.alerts.clear();
    delegate->signout();
    EXPECT_EQ(ui.alerts.size(), c.signoutAsks ? 1u : 0u);
    EXPECT_EQ(delegate->currentWindowState(), c.signoutAsks ? c.state : kWindowNoUser);
  }
  // The alternate button quits.
  ui.alertAnswer = false;
  delegate->setCurrentWindowState(kWindowProtecting);
  EXPECT_TRUE(delegate->applicationShouldTerminate());
}

// A failed file while protecting pauses the run when the service host is not
// reachable, without waiting for the change to be posted; in any other case
// it changes nothing.
TEST_F(QuaysideAppDelegateTest, AFailedFilePausesProtectionOnlyWhenTheServiceIsAway) {
  struct Case {
    int32_t window;
    bool reachable;
    int32_t windowAfter;
  };
  const Case cases[] = {
      {kWindowProtecting, false, kWindowProtectionPausing},
      {kWindowProtecting, true, kWindowProtecting},
      {kWindowScanning, false, kWindowScanning},
      {kWindowProtectionPaused, false, kWindowProtectionPaused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window << (c.reachable ? " reachable" : " unreachable"));
    delegate->setReachabilityFunction([&c] { return c.reachable; });
    delegate->setCurrentWindowState(c.window);
    delegate->pauseIfServiceUnreachable();
    EXPECT_EQ(delegate->currentWindowState(), c.windowAfter);
    if (c.windowAfter == kWindowProtectionPausing) {
      EXPECT_TRUE(delegate->progress().pausedForUnreachableHost());
    }
  }
}

// A protect step that sends until it is cancelled (the first one to run
// only) and then takes a moment to finish the file under way, recording when
// it ran.
struct ProtectSpans {
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> spans;
};

class SlowToStopProtect : public Operation {
 public:
  explicit SlowToStopProtect(std::shared_ptr<ProtectSpans> spans) : m_spans(std::move(spans)) {}
  void main() override {
    const auto begin = std::chrono::steady_clock::now();
    const bool first = m_spans->started++ == 0;
    while (first && !isCancelled() && std::chrono::steady_clock::now() < begin + 20s) std::this_thread::sleep_for(5ms);
    if (isCancelled()) std::this_thread::sleep_for(1s);
    std::lock_guard<std::mutex> lock(m_spans->mutex);
    m_spans->spans.emplace_back(begin, std::chrono::steady_clock::now());
  }

 private:
  std::shared_ptr<ProtectSpans> m_spans;
};

class SlowToStopEngine : public test::IdleEngine {
 public:
  explicit SlowToStopEngine(std::shared_ptr<ProtectSpans> spans) : m_spans(std::move(spans)) {}
  std::shared_ptr<Operation> makeProtectOperation(const std::string&, std::shared_ptr<PersistentStoreCoordinator>,
                                                  bool) override {
    return std::make_shared<SlowToStopProtect>(m_spans);
  }

 private:
  std::shared_ptr<ProtectSpans> m_spans;
};

// Pausing and resuming at once: the resumed process starts sending only once
// the paused one has finished the file it was sending (else the service
// would keep that file twice).
TEST_F(QuaysideAppDelegateTest, AResumedProcessWaitsForThePausedOneToFinish) {
  auto spans = std::make_shared<ProtectSpans>();
  delegate = std::make_unique<QuaysideAppDelegate>(
      ui, *stack, [spans] { return std::make_shared<SlowToStopEngine>(spans); }, defaults);
  delegate->setReachabilityFunction([] { return true; });
  delegate->signin();
  ASSERT_EQ(signInWithSheet("alice", "correcthorse"), SignInWindowController::kSignedInNewAccount);
  delegate->signinSheetDidEnd(*ui.sheet, SignInWindowController::kSignedInNewAccount);
  // Sending: the protect step runs, not only the working folder's.
  runMainLoopUntil([&] { return delegate->currentWindowState() == kWindowProtecting && spans->started > 0; });
  ASSERT_EQ(delegate->currentWindowState(), kWindowProtecting);

  delegate->pauseStopResume(true);
  runMainLoopUntil([&] { return delegate->currentWindowState() == kWindowProtectionPaused; });
  ASSERT_EQ(delegate->currentWindowState(), kWindowProtectionPaused);
  delegate->pauseStopResume(true);  // resume at once
  runMainLoopUntil([&] { return delegate->currentWindowState() == kWindowRunCompleted; });
  EXPECT_EQ(delegate->currentWindowState(), kWindowRunCompleted);

  std::lock_guard<std::mutex> lock(spans->mutex);
  ASSERT_EQ(spans->spans.size(), 2u);
  std::sort(spans->spans.begin(), spans->spans.end());
  EXPECT_GE(spans->spans[1].first, spans->spans[0].second) << "the two processes sent at the same time";
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// A window's delegate makes the launch's service calls on a worker: the
// main thread goes on while the service holds its answers back.
TEST(QuaysideAppDelegateOffMainThreadTest, TheLaunchWaitsForTheServiceOffTheMainThread) {
  test::TempDir dir;
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    std::filesystem::create_directories(dir.path() / var);
    setenv(var, (dir.path() / var).c_str(), 1);
  }
  RunLoop::setMainThread();
  service::ServiceOptions slow;
  slow.faults.delay = 400ms;
  service::test::RunningService service(slow);
  service.addAccount("alice", "correcthorse");
  test::AppBundleCopy bundle{service.address()};
  UserDefaults defaults{dir.path() / "defaults.plist"};
  PersistentStack stack;
  test::RecordingInterface ui;
  {
    // Signed in before, as the last run left it.
    ManagedObjectContext& context = *stack.managedObjectContext(nullptr);
    auto account = context.insertNewObject<Account>("Account");
    account->setUsername("alice");
    account->password = "correcthorse";
    ASSERT_TRUE(account->saveAllPersistentData(nullptr));
    account->setIsCurrentSignedInAccountScalar(true);
    ASSERT_TRUE(context.save(nullptr));
  }
  QuaysideAppDelegate delegate(
      ui, stack, [] { return std::make_shared<test::IdleEngine>(); }, defaults);
  delegate.setReachabilityFunction([] { return true; });
  delegate.setServiceCallsOffMainThread(true);
  delegate.recordLaunchedVersion();  // the launch below is not the very first start
  delegate.awakeFromNib();

  const auto before = std::chrono::steady_clock::now();
  delegate.applicationDidFinishLaunching();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(delegate.currentWindowState(), kWindowSigningIn);
  EXPECT_FALSE(delegate.currentAccount());
  // The main loop keeps turning while the answers are on their way.
  int turns = 0;
  auto tick = Timer::scheduledTimer(10ms, true, [&](Timer&) { ++turns; });
  RunLoop::main().runUntil([&] { return delegate.currentWindowState() == kWindowRunCompleted; },
                           std::chrono::steady_clock::now() + 30s);
  tick->invalidate();
  EXPECT_EQ(delegate.currentWindowState(), kWindowRunCompleted);
  ASSERT_TRUE(delegate.currentAccount());
  EXPECT_EQ(delegate.currentAccount()->username(), "alice");
  // Four held calls (two at launch, two at the process start) took at least
  // 1.6 s, during which the 10 ms timer kept firing.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1600ms);
  EXPECT_GE(turns, 60);
}

}  // namespace
}  // namespace qs
