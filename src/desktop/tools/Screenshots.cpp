// qs-screenshots OUTDIR: opens the desktop window of the signed-in account
// (the environment's store, bundle and service, as `Quayside` would), walks
// through every window and writes a PNG of each into OUTDIR. Used by
// scripts/screenshots under Xvfb; it types and clicks as a user would and
// never changes the account's settings (the settings sheet is reverted).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <functional>

#include "app/ApplicationEngine.h"
#include "app/QuaysideAppDelegate.h"
#include "config/MyDefaults.h"
#include "desktop/qt/BackupView.h"
#include "desktop/qt/MainWindow.h"
#include "desktop/qt/RestoreView.h"
#include "desktop/qt/RunLoopBridge.h"
#include "desktop/qt/SettingsDialog.h"
#include "desktop/qt/SignInDialog.h"
#include "desktop/qt/SupportWindow.h"
#include "logging/LoggingSetup.h"
#include "model/PersistentStack.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "session/SessionEngine.h"
#include "util/General.h"

using namespace qs;

namespace {

QString g_dir;
int g_failures = 0;

bool waitFor(const std::function<bool()>& done, int ms = 60000) { return QTest::qWaitFor(done, ms); }

void shoot(QWidget* widget, const char* name) {
  QTest::qWait(300);  // let layouts and queued repaints settle
  const QString path = g_dir + "/" + name + ".png";
  if (!widget || !widget->grab().save(path)) {
    std::fprintf(stderr, "qs-screenshots: %s not written\n", name);
    ++g_failures;
    return;
  }
  std::printf("%s\n", path.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qs-screenshots OUTDIR\n");
    return 2;
  }
  General::setArguments(1, argv);
  RunLoop::setMainThread();
  LoggingSetupOptions logging;
  logging.quietStandardError = true;
  LoggingSetup::setUpLogging(logging);
  MyDefaults().loadFactoryDefaults(UserDefaults::standardUserDefaults());
  QApplication app(argc, argv);
  g_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_dir);

  PersistentStack stack;
  RunLoopBridge bridge;
  MainWindow window(stack);
  QuaysideAppDelegate delegate(window, stack, ApplicationEngine::makeSessionEngine);
  window.setDelegate(&delegate);
  window.resize(900, 640);
  delegate.awakeFromNib();
  delegate.applicationDidFinishLaunching();
  // The launch resumes or stays idle once the service has answered.
  waitFor([&] {
    const int32_t s = delegate.currentWindowState();
    return s == kWindowIdle || s == kWindowRunCompleted || s == kWindowSignedIn || s == kWindowAccountNotActive;
  });
  waitFor([&] { return window.histogramLoads() > 0; }, 10000);

  window.selectTab(MainWindow::kHomeTab);
  shoot(&window, "01-home");
  window.selectTab(MainWindow::kBackupTab);
  shoot(&window, "02-backup");

  // The restore tab: the systems, then down to the first folder with files.
  window.selectTab(MainWindow::kRestoreTab);
  RestoreView* restore = window.restoreView();
  waitFor([&] { return restore->model()->rowCount() > 0 && !restore->isBusy(); }, 20000);
  shoot(&window, "03-restore-systems");
  for (int depth = 0; depth < 8; ++depth) {
    RestoreTreeModel* model = restore->model();
    bool hasFile = false;
    QModelIndex folder;
    for (int r = 0; r < model->rowCount(); ++r) {
      const QModelIndex index = model->index(r, 0);
      if (model->data(index, RestoreTreeModel::kIsFileRole).toBool())
        hasFile = true;
      else if (!folder.isValid())
        folder = index;
    }
    if (hasFile || !folder.isValid()) break;
    Q_EMIT restore->tree()->doubleClicked(folder);
    waitFor([&] { return !restore->isBusy(); }, 20000);
    QTest::qWait(200);
    waitFor([&] { return !restore->isBusy(); }, 20000);
  }
  // One folder opened in place, as the tree shows it.
  for (int r = 0; r < restore->model()->rowCount(); ++r) {
    const QModelIndex index = restore->model()->index(r, 0);
    if (!restore->model()->data(index, RestoreTreeModel::kIsFileRole).toBool()) {
      restore->tree()->expand(index);
      waitFor([&] { return restore->model()->rowCount(index) > 0; }, 10000);
      break;
    }
  }
  restore->tree()->resizeColumnToContents(RestoreTreeModel::kDate);
  restore->tree()->resizeColumnToContents(RestoreTreeModel::kVersion);
  shoot(&window, "04-restore-folder");
  restore->searchField()->setText("file0");
  QTest::keyClick(restore->searchField(), Qt::Key_Return);
  waitFor([&] { return !restore->isBusy(); }, 20000);
  QTest::qWait(300);
  waitFor([&] { return !restore->isBusy(); }, 20000);
  shoot(&window, "05-restore-search");

  // The settings sheet: both tabs; nothing is changed.
  window.setScanSettingsQuestionHandler(
      [](const ScanSettingsChanges::Question&) { return ScanSettingsChanges::Answer::Revert; });
  window.openSettings();
  if (SettingsDialog* settings = window.settingsDialog()) {
    shoot(settings, "06-settings-scan");
    settings->tabs()->setCurrentIndex(1);
    shoot(settings, "07-settings-schedule");
    settings->closeSheet();
  } else {
    ++g_failures;
  }
  window.openSupport();
  shoot(window.supportWindow(), "08-support");
  window.supportWindow()->close();

  // Signing out opens the sign-in sheet half a second later.
  window.setAlertHandler([](const ApplicationInterface::Alert&) { return false; });
  delegate.signout(true);
  waitFor([&] { return window.signInDialog() && window.signInDialog()->isVisible(); }, 10000);
  window.selectTab(MainWindow::kHomeTab);
  shoot(&window, "09-signed-out");
  if (SignInDialog* sheet = window.signInDialog()) {
    QTest::keyClicks(sheet->usernameField(), "demo");
    QTest::keyClicks(sheet->passwordField(), "wrongpassword1");
    QTest::mouseClick(sheet->signinButton(), Qt::LeftButton);
    waitFor([&] { return !sheet->isWaiting(); }, 60000);
    shoot(sheet, "10-signin-refused");
  } else {
    ++g_failures;
  }
  return g_failures == 0 ? 0 : 1;
}
