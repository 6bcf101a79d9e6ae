/*
 * Drives the Qt main window end to end against a running local backup service, a copied app bundle
 * and a real persistent store, on the offscreen platform. The fixture builds these in start(), and
 * the tests then act as a user would: typing into the sign-in sheet, clicking buttons, pressing
 * keys and emitting view signals. Work runs off the window thread and its results come back
 * through the event loop, so checks that follow an action wait with QTest::qWaitFor until the
 * delegate's window state or the views reach the expected result.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <filesystem>

#include "app/AppTestSupport.h"
#include "app/QuaysideAppDelegate.h"
#include "desktop/qt/BackupView.h"
#include "desktop/qt/DesktopApplication.h"
#include "desktop/qt/HomeView.h"
#include "desktop/qt/MainWindow.h"
#include "desktop/qt/RestoreView.h"
#include "desktop/qt/RunLoopBridge.h"
#include "desktop/qt/SettingsDialog.h"
#include "desktop/qt/SignInDialog.h"
#include "desktop/qt/SupportWindow.h"
#include "desktop_window/QtTestSupport.h"
#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/History.h"
#include "model/ScanSettings.h"
#include "platform/RunLoop.h"
#include "webservice/FakeBackupService.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// The window over a real delegate, store and quayside-service, on the
// offscreen platform. The engine has no scan or protect work, so a run goes
// through its states and completes.
class MainWindowTest : public ::testing::Test {
 protected:
  // Every XDG directory points into the test's temporary folder before anything reads it, so the
  // store, defaults and state files of one test never touch the user's files or another test's
  // files; setenv with 1 overwrites any existing value.
  void SetUp() override {
    test::qtApplication();
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      std::filesystem::create_directories(dir.path() / var);
      setenv(var, (dir.path() / var).c_str(), 1);
    }
    // Registers the test thread as the main thread before start() creates the bridge, window and
    // delegate.
    RunLoop::setMainThread();
  }
  // The window and delegate are destroyed before the bridge and the store, both having been built
  // with a reference to *stack.
  void TearDown() override {
    window.reset();
    delegate.reset();
    bridge.reset();
    stack.reset();
  }

  // Starts the service (with `options`), the bundle copy with the built
  // images, the store, the window and the delegate.
  void start(service::ServiceOptions options = {}) {
    // The service gets two accounts: alice is usable, and carol carries the status Suspended,
    // which the inactive-account test expects to see quoted.
    service = std::make_unique<service::test::RunningService>(options);
    service->addAccount("alice", "correcthorse");
    service->addAccount("carol", "batterystaple", "Suspended");
    bundle = std::make_unique<test::AppBundleCopy>(service->address());
    // The images rendered at build time are copied recursively into the bundle copy's Resources,
    // overwriting any file of the same name.
    std::filesystem::copy(QS_BINARY_DIR "/bin/bundle/Resources/Images.bundle",
                          bundle->path() / "Resources" / "Images.bundle",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    // The store is constructed in place inside the optional, which lets TearDown reset it like the
    // pointer members.
    stack.emplace();
    bridge = std::make_unique<RunLoopBridge>();
    window = std::make_unique<MainWindow>(*stack);
    alerts.clear();
    // Alerts are recorded in alerts instead of being shown, and the handler returns true for each
    // one.
    window->setAlertHandler([this](const ApplicationInterface::Alert& alert) {
      alerts.push_back(alert);
      return true;
    });
    // The engine factory hands out an IdleEngine, so runs have no scan or protect work, and the
    // reachability check always reports the network as reachable.
    delegate = std::make_unique<QuaysideAppDelegate>(
        *window, *stack, [] { return std::make_shared<test::IdleEngine>(); }, defaults);
    delegate->setReachabilityFunction([] { return true; });
    window->setDelegate(delegate.get());
    window->show();
  }

  // qWaitFor keeps processing events while it polls, so results queued from other threads are
  // delivered during the wait; the 20 s default leaves room for slow sign-ins.
  static bool waitFor(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

  // Signs in through the sheet the delegate opened, as a user types.
  void typeIntoSheet(const QString& user, const QString& password) {
    // The sheet appears asynchronously after launch, so this waits for it. The fields are cleared
    // first because a retry reuses the same sheet with the earlier text still in it.
    ASSERT_TRUE(waitFor([&] { return window->signInDialog() && window->signInDialog()->isVisible(); }));
    SignInDialog* sheet = window->signInDialog();
    sheet->usernameField()->clear();
    sheet->passwordField()->clear();
    QTest::keyClicks(sheet->usernameField(), user);
    QTest::keyClicks(sheet->passwordField(), password);
  }
  void signIn(const QString& user, const QString& password) {
    // awakeFromNib and then applicationDidFinishLaunching follow the start-up order, and the sheet
    // is waited for only after both.
    delegate->awakeFromNib();
    delegate->applicationDidFinishLaunching();
    typeIntoSheet(user, password);
    QTest::mouseClick(window->signInDialog()->signinButton(), Qt::LeftButton);
    // Success is judged by the window no longer having a sign-in dialog.
    ASSERT_TRUE(waitFor([&] { return !window->signInDialog(); }));
  }

  // dir is declared first, so it is built before the defaults file inside it and outlives every
  // member below.
  test::TempDir dir;
  UserDefaults defaults{dir.path() / "defaults.plist"};
  std::unique_ptr<service::test::RunningService> service;
  std::unique_ptr<test::AppBundleCopy> bundle;
  std::optional<PersistentStack> stack;
  std::unique_ptr<RunLoopBridge> bridge;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<QuaysideAppDelegate> delegate;
  std::vector<ApplicationInterface::Alert> alerts;
};

// Checks the static parts of the window: tab and action texts, the build-time images, menu titles,
// keyboard tab switching and the support links.
TEST_F(MainWindowTest, TabsIconsMenusAndKeyboard) {
  start();
  const char* titles[] = {"home", "backup", "restore"};
  for (int tab = 0; tab < 3; ++tab) EXPECT_EQ(window->tabAction(tab)->text(), titles[tab]);
  EXPECT_EQ(window->settingsAction()->text(), "settings");
  EXPECT_EQ(window->supportAction()->text(), "support");
  // Each toolbar image was rendered from its drawing at build time.
  for (const char* image :
       {"Icon_Home.png", "Icon_Backup.png", "Icon_Restore.png", "Icon_Settings.png", "Icon_Help.png",
        "image-ok-sign.png", "image-full-space-sign.png", "image-no-connection-sign.png", "quayside.png"}) {
    // Each image must load and be at least 64 pixels wide.
    const QImage loaded(MainWindow::imagePath(image));
    EXPECT_FALSE(loaded.isNull()) << image;
    EXPECT_GE(loaded.width(), 64) << image;
  }
  EXPECT_FALSE(window->tabAction(0)->icon().isNull());

  // No menu title keeps the template; the product name stands in it.
  int named = 0;
  // walk recurses into every submenu, so items at any depth are checked for the unreplaced
  // template name and counted when they carry the product name.
  std::function<void(const QList<QAction*>&)> walk = [&](const QList<QAction*>& actions) {
    for (QAction* action : actions) {
      EXPECT_FALSE(action->text().contains("AppNameTemplate")) << action->text().toStdString();
      named += action->text().contains("Quayside");
      if (action->menu()) walk(action->menu()->actions());
    }
  };
  walk(window->menuBar()->actions());
  EXPECT_GE(named, 3);  // the application menu, About and Quit

  // Keyboard: Ctrl+2 and Ctrl+3 switch tabs.
  window->activateWindow();
  // Key clicks reach the shortcuts only once the window is active, so this waits for activation
  // first.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::keyClick(window.get(), Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(window->currentTab(), MainWindow::kBackupTab);
  QTest::keyClick(window.get(), Qt::Key_3, Qt::ControlModifier);
  EXPECT_EQ(window->currentTab(), MainWindow::kRestoreTab);
  EXPECT_TRUE(window->tabAction(MainWindow::kRestoreTab)->isChecked());

  // The support window shows a link per configured URL.
  window->openSupport();
  ASSERT_TRUE(window->supportWindow());
  EXPECT_TRUE(window->supportWindow()->isVisible());
  int links = 0;
  for (QLabel* link : window->supportWindow()->links()) links += link->text().contains("<a href=");
  EXPECT_EQ(links, 4);
}

// With the service holding each answer for 700 ms, sign-in must not block the window. Timer and
// paint events must keep flowing while the sheet waits, and the first run must then complete.
TEST_F(MainWindowTest, SignInRunsOffTheWindowThreadWhileTheServiceHoldsItsAnswer) {
  service::ServiceOptions slow;
  slow.faults.delay = 700ms;
  start(slow);
  delegate->awakeFromNib();
  delegate->applicationDidFinishLaunching();
  typeIntoSheet("alice", "correcthorse");
  SignInDialog* sheet = window->signInDialog();
  // Typing only fills the sheet: until signin is clicked, the state stays kWindowSigningIn and the
  // button stays enabled.
  EXPECT_EQ(delegate->currentWindowState(), kWindowSigningIn);
  EXPECT_TRUE(sheet->signinButton()->isEnabled());

  // While the service holds its answers back, the window keeps drawing: a
  // timer keeps firing and a repainted widget keeps getting paint events.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      paints += e->type() == QEvent::Paint;
      return false;
    }
  } counter;
  QWidget* probe = window->homeView()->statusArea();
  probe->installEventFilter(&counter);
  int ticks = 0;
  QTimer ticker;
  // Every 20 ms tick asks the probe to repaint; a blocked window thread would show up as few ticks
  // and few paints.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    ++ticks;
    probe->update();
  });
  ticker.start(20);
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(sheet->signinButton(), Qt::LeftButton);
  EXPECT_TRUE(sheet->isWaiting());
  EXPECT_FALSE(sheet->signinButton()->isEnabled());
  EXPECT_EQ(sheet->resultLabel()->text(), "Signing in…");
  ASSERT_TRUE(waitFor([&] { return !window->signInDialog(); }));
  const qint64 waited = clock.elapsed();
  ticker.stop();
  probe->removeEventFilter(&counter);
  // Two held calls at 700 ms each take at least 1400 ms, so 1300 is a lower bound below that.
  EXPECT_GE(waited, 1300);  // two held calls: "Authenticate", then "GetAccountInfo"
  // Most 20 ms ticks fired on time, and most of them were drawn.
  EXPECT_GE(ticks, waited / 20 / 2) << "ticks " << ticks << " in " << waited << " ms";
  EXPECT_GE(counter.paints, ticks / 2) << "paints " << counter.paints;

  ASSERT_TRUE(delegate->currentAccount());
  EXPECT_EQ(delegate->currentAccount()->username(), "alice");
  // The new account's first run goes through its states and completes.
  ASSERT_TRUE(waitFor([&] { return delegate->currentWindowState() == kWindowRunCompleted; }, 30000));
  EXPECT_EQ(window->homeView()->statusArea()->title(), "Backed Up");
  EXPECT_EQ(window->homeView()->statusArea()->gradient().size(), 4u);
  EXPECT_EQ(window->backupView()->scanning()->stage(), StageDisplay::Stage::Done);
  EXPECT_EQ(window->backupView()->protecting()->stage(), StageDisplay::Stage::Done);
  EXPECT_EQ(window->lastNotificationTitle(), "Backup finished");
  EXPECT_TRUE(window->trayBackupNow()->isEnabled());
  EXPECT_FALSE(window->trayPauseResume()->isEnabled());
}

// A wrong password brings back the service's refusal text. The service is then stopped, so the
// next attempt cannot reach it and must also leave the sheet open with some message.
TEST_F(MainWindowTest, ARefusedOrUnreachableSignInKeepsTheSheetOpenWithItsReason) {
  start();
  delegate->awakeFromNib();
  delegate->applicationDidFinishLaunching();
  typeIntoSheet("alice", "wrongpassword");
  QTest::mouseClick(window->signInDialog()->signinButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !window->signInDialog()->isWaiting(); }));
  EXPECT_EQ(window->signInDialog()->resultLabel()->text(),
            "The username and password combination entered is not correct. Please try again.");
  EXPECT_TRUE(window->signInDialog()->isVisible());

  // The service goes away: the sheet says so and the window stays usable.
  service->stop();
  typeIntoSheet("alice", "correcthorse");
  QTest::mouseClick(window->signInDialog()->signinButton(), Qt::LeftButton);
  // The longer 90 s wait allows a connection failure to take far longer to surface than a refusal.
  ASSERT_TRUE(waitFor([&] { return !window->signInDialog()->isWaiting(); }, 90000));
  EXPECT_FALSE(window->signInDialog()->resultLabel()->text().isEmpty());
  EXPECT_TRUE(window->signInDialog()->isVisible());
  EXPECT_FALSE(delegate->currentAccount());
  // Behind the open sheet the window still works: the backup tab can be selected, and its status
  // line still reads Signing in...
  window->selectTab(MainWindow::kBackupTab);
  EXPECT_EQ(window->currentTab(), MainWindow::kBackupTab);
  EXPECT_EQ(window->backupView()->statusLine()->text(), "Signing in...");

  // Cancelling ends the sheet: nobody is signed in.
  QTest::mouseClick(window->signInDialog()->cancelButton(), Qt::LeftButton);
  // Cancel is checked with no wait: the delegate is already back at kWindowNoUser when the click
  // returns.
  EXPECT_EQ(delegate->currentWindowState(), kWindowNoUser);
  EXPECT_EQ(window->homeView()->statusLine()->text(), "No user signed in");
}

// carol's account has the status Suspended, so signing in ends in kWindowAccountNotActive. The
// warning text, the red gradient, the problem title and a failure notification must all appear.
TEST_F(MainWindowTest, AnInactiveAccountShowsTheWarningOnBothTabs) {
  start();
  signIn("carol", "batterystaple");
  ASSERT_EQ(delegate->currentWindowState(), kWindowAccountNotActive);
  const QString home = window->homeView()->statusArea()->guidance();
  EXPECT_TRUE(home.contains("inactive with status \"Suspended\"")) << home.toStdString();
  // The backup tab's guidance must match the home text exactly, since both tabs share the inactive
  // warning.
  EXPECT_EQ(window->backupView()->guidance()->text(), home);
  EXPECT_EQ(window->homeView()->statusArea()->title(), "There is a problem with your Account");
  ASSERT_EQ(window->homeView()->statusArea()->gradient().size(), 4u);
  EXPECT_EQ(window->homeView()->statusArea()->gradient()[0].color, (StageDisplay::Color{151, 7, 7}));
  EXPECT_EQ(window->lastNotificationTitle(), "Backup failed");
}

// After the first run completes, an include folder is added in the settings sheet and the question
// handler answers Save. The store is then read back to find the new folder, one open rescan record
// and the changed schedule.
TEST_F(MainWindowTest, TheSettingsSheetSavesAnAddedFolderWithARescanRequest) {
  start();
  std::vector<ScanSettingsChanges::Question> questions;
  window->setScanSettingsQuestionHandler([&](const ScanSettingsChanges::Question& q) {
    questions.push_back(q);
    return ScanSettingsChanges::Answer::Save;
  });
  signIn("alice", "correcthorse");
  ASSERT_TRUE(waitFor([&] { return delegate->currentWindowState() == kWindowRunCompleted; }, 30000));

  window->openSettings();
  SettingsDialog* sheet = window->settingsDialog();
  ASSERT_TRUE(sheet);
  const int before = sheet->includeList()->count();
  const std::string folder = (dir.path() / "Projects").string();
  sheet->addIncludePath(QString::fromStdString(folder));
  // Leaving the tab processes the edit: a growing change asks first.
  sheet->tabs()->setCurrentIndex(1);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].alert.title, "You have unsaved scan settings changes");
  EXPECT_EQ(questions[0].alert.defaultButton, "Save");  // the run completed: nothing to restart
  sheet->frequency()->setCurrentIndex(0);
  sheet->hours()->setValue(6);
  EXPECT_TRUE(sheet->scheduleHasChanges());
  sheet->closeSheet();
  EXPECT_EQ(questions.size(), 1u);  // nothing pending any more

  // A separate context over the store's coordinator reads back what the settings sheet saved.
  ManagedObjectContext reader(stack->persistentStoreCoordinator(nullptr));
  auto account = Account::accountWithUsername("alice", reader);
  ASSERT_TRUE(account);
  const auto includes = account->scanSettings()->includePathsArray();
  EXPECT_EQ(static_cast<int>(includes.size()), before + 1);
  EXPECT_NE(std::find(includes.begin(), includes.end(), folder), includes.end());
  size_t rescans = 0;
  // Counts History records of process type 4 that have no end date; exactly one must exist.
  for (const auto& h : reader.fetch<History>("History", Predicate::truePredicate()))
    rescans += h->processTypeScalar() == 4 && !h->dateEnded();
  EXPECT_EQ(rescans, 1u);
  EXPECT_EQ(account->schedule()->frequencyScalar(), 0);
  EXPECT_EQ(account->schedule()->numberOfHours(), 6);
}

// A FakeBackupService holding two files and three versions is injected through the restore view's
// service factory. The test uses it to walk the tree by double-click, expand a folder, search and
// go back.
TEST_F(MainWindowTest, TheRestoreBrowserWalksWhatTheServiceHolds) {
  start();
  auto fake = std::make_shared<FakeBackupService>(ServiceCredential{"alice", "correcthorse"}, "correcthorse");
  const int64_t notes = fake->addStoredFile("laptop", "\\Root\\home\\alice", "notes.txt");
  fake->addStoredVersion(notes, "__notes.txt", "v1", "2024-01-02 03:04:05");
  fake->addStoredVersion(notes, "__notes.txt", "v2", "2024-02-03 04:05:06");
  const int64_t q1 = fake->addStoredFile("laptop", "\\Root\\home\\alice\\Reports", "q1.pdf");
  fake->addStoredVersion(q1, "__q1.pdf", "pdf", "2024-03-04 05:06:07");
  window->restoreView()->setServiceFactory([fake](const std::string&, const std::string&) { return fake; });
  signIn("alice", "correcthorse");

  RestoreView* view = window->restoreView();
  RestoreTreeModel* model = view->model();
  window->selectTab(MainWindow::kRestoreTab);
  // rowNamed scans column 0 under parent and returns an invalid index when no row has that name,
  // which the waits use to tell when a listing has arrived.
  auto rowNamed = [&](const QModelIndex& parent, const QString& name) {
    for (int r = 0; r < model->rowCount(parent); ++r)
      if (model->index(r, 0, parent).data().toString() == name) return model->index(r, 0, parent);
    return QModelIndex();
  };
  ASSERT_TRUE(waitFor([&] { return rowNamed({}, "laptop").isValid() && !view->isBusy(); }));
  // Opening the system, then its drive and folders.
  for (const char* name : {"laptop", "Root", "home", "alice"}) {
    SCOPED_TRACE(name);
    const QModelIndex row = rowNamed({}, name);
    ASSERT_TRUE(row.isValid());
    Q_EMIT view->tree()->doubleClicked(row);
    ASSERT_TRUE(waitFor([&] { return model->rowCount() > 0 && !rowNamed({}, name).isValid() && !view->isBusy(); }));
  }
  const QModelIndex file = rowNamed({}, "notes.txt");
  ASSERT_TRUE(file.isValid());
  EXPECT_TRUE(rowNamed({}, "Reports").isValid());
  // Expanding a folder reads its children off the window's thread.
  view->tree()->expand(rowNamed({}, "Reports"));
  ASSERT_TRUE(waitFor([&] { return rowNamed(rowNamed({}, "Reports"), "q1.pdf").isValid(); }));

  // A search, then back to the folder without asking the service again.
  const int searchesBefore = fake->callCount(FakeBackupService::Call::Search);
  view->searchField()->setText("q1");
  QTest::keyClick(view->searchField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return rowNamed({}, "q1.pdf").isValid() && model->rowCount() == 1 && !view->isBusy(); }));
  EXPECT_EQ(fake->callCount(FakeBackupService::Call::Search), searchesBefore + 1);
  // A hit names the folder it lies in.
  const QModelIndex hit = rowNamed({}, "q1.pdf");
  EXPECT_TRUE(model->index(hit.row(), RestoreTreeModel::kLocation).data().toString().endsWith("Reports"))
      << model->index(hit.row(), RestoreTreeModel::kLocation).data().toString().toStdString();
  const int listingsBefore = fake->callCount(FakeBackupService::Call::Listing);
  QTest::mouseClick(view->backButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return rowNamed({}, "notes.txt").isValid() && !view->isBusy(); }));
  EXPECT_EQ(view->searchField()->text(), "");
  EXPECT_EQ(fake->callCount(FakeBackupService::Call::Listing), listingsBefore);
  EXPECT_EQ(fake->callCount(FakeBackupService::Call::Search), searchesBefore + 1);
  // Going back leaves forward enabled.
  EXPECT_TRUE(view->forwardButton()->isEnabled());
}

// A file named Quayside takes the place of the data folder, so no store can be created. checkStore
// must fail, an alert and the home guidance must carry the error, no sign-in sheet may open, and
// tabs and the support window must keep working.
TEST_F(MainWindowTest, AStoreThatCannotBeOpenedIsToldAndTheWindowStaysUsable) {
  // The data folder's place is taken by a file: no store can be made there.
  std::filesystem::create_directories(dir.path() / "XDG_DATA_HOME");
  test::writeFile(dir.path() / "XDG_DATA_HOME" / "Quayside", "not a folder");
  start();
  EXPECT_FALSE(DesktopApplication::checkStore(*stack, *window));
  // The alert is waited for rather than checked at once, since it may arrive through the event
  // loop.
  ASSERT_TRUE(waitFor([&] { return !alerts.empty(); }));
  EXPECT_NE(alerts[0].text.find("There was an error building up the data file."), std::string::npos);
  EXPECT_TRUE(window->homeView()->statusArea()->guidance().contains("There was an error building up the data file."));
  delegate->awakeFromNib();
  delegate->applicationDidFinishLaunching();
  // A short pause lets the event loop run, giving the delegate a chance to open a sheet before the
  // check that none appeared.
  QTest::qWait(50);
  EXPECT_FALSE(window->signInDialog());  // no store: no sheet to sign in with
  window->selectTab(MainWindow::kRestoreTab);
  EXPECT_EQ(window->currentTab(), MainWindow::kRestoreTab);
  window->openSupport();
  EXPECT_TRUE(window->supportWindow()->isVisible());
  EXPECT_TRUE(window->homeView()->statusArea()->guidance().contains("There was an error building up the data file."));
}

}  // namespace
}  // namespace qs
