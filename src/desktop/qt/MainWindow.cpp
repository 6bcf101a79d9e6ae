/*
 * Main window that turns the delegate's state into Qt widgets: a stacked home, backup and restore
 * view, a toolbar of tab actions, menus and a tray menu that share those actions. refreshWindow is
 * the single pull point: it reads the window state, progress model and account from the delegate
 * and pushes text, visibility and ranges into every view, the tray and desktop notifications. When
 * the shown username changes, the restore view gets the new account and the histogram is reread on
 * a background task. A register-sync notification also triggers that reread, queued onto the
 * window's thread. Dialogs are held in QPointers and delete themselves on close.
 */
#include "desktop/qt/MainWindow.h"

#include <strings.h>

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QToolBar>

#include "app/QuaysideAppDelegate.h"
#include "app/SignInWindowController.h"
#include "desktop/HistogramLayout.h"
#include "desktop/StageDisplay.h"
#include "desktop/qt/Background.h"
#include "desktop/qt/BackupView.h"
#include "desktop/qt/DesktopNotifier.h"
#include "desktop/qt/HomeView.h"
#include "desktop/qt/RestoreView.h"
#include "desktop/qt/SignInDialog.h"
#include "desktop/qt/SupportWindow.h"
#include "engine/ProtectOperation.h"
#include "model/Account.h"
#include "model/PersistentStack.h"
#include "platform/Bundle.h"
#include "util/General.h"

namespace qs {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// A missing status counts as invalid; the comparison ignores case, so "active" and "ACTIVE" both
// pass.
bool statusValid(const Account& account) {
  const std::optional<std::string> status = account.accountStatus();
  return status && strcasecmp(status->c_str(), "Active") == 0;
}

}  // namespace

// Builds resourcePath/Images.bundle/fileName, e.g. "quayside.png" becomes
// <resources>/Images.bundle/quayside.png.
QString MainWindow::imagePath(const QString& fileName) {
  return qstr((Bundle::mainBundle().resourcePath() / "Images.bundle" / fileName.toStdString()).string());
}

// The views are added in Tab order, so stack index 0 is home, 1 backup and 2 restore; selectTab
// and currentTab depend on that.
MainWindow::MainWindow(PersistentStack& stack, QWidget* parent) : QMainWindow(parent), m_stack(stack) {
  setWindowTitle(qstr(General::productName()));
  setWindowIcon(QIcon(imagePath("quayside.png")));
  m_stackWidget = new QStackedWidget(this);
  m_home = new HomeView(m_stackWidget);
  m_backup = new BackupView(m_stackWidget);
  m_restore = new RestoreView(m_stackWidget);
  m_stackWidget->addWidget(m_home);
  m_stackWidget->addWidget(m_backup);
  m_stackWidget->addWidget(m_restore);
  setCentralWidget(m_stackWidget);
  // Order matters: buildMenus reuses the tab, settings and support actions made by buildToolbar,
  // and buildTray reuses the quit action made by buildMenus.
  buildToolbar();
  buildMenus();
  buildTray();
  // Before setDelegate the button press does nothing.
  connect(m_backup, &BackupView::buttonPressed, this, [this] {
    if (m_delegate) m_delegate->pauseStopResume();
  });
  resize(820, 600);

  // The delegate refreshes the registers on a worker; their totals are read
  // again (off this thread) when it says it is done.
  QPointer<MainWindow> self(this);
  // The callback may run on the thread that posts the notification, so it only queues a call onto
  // the window; the QPointer is checked both before queuing and when the queued call runs, because
  // the window can be destroyed in between. The token is removed in the destructor.
  m_registersObserver = NotificationCenter::defaultCenter().addObserver(
      kAccountDidSyncronizeFileTypeRegistersNotification, nullptr, [self](const Notification&) {
        if (self)
          QMetaObject::invokeMethod(
              self.data(),
              [self] {
                if (self) self->reloadHistogram();
              },
              Qt::QueuedConnection);
      });
}

MainWindow::~MainWindow() { NotificationCenter::defaultCenter().removeObserver(m_registersObserver); }

// A null delegate is accepted; refreshWindow then returns at once and the widgets keep their
// current contents.
void MainWindow::setDelegate(QuaysideAppDelegate* delegate) {
  m_delegate = delegate;
  // The window's thread never waits for the service.
  if (m_delegate) m_delegate->setServiceCallsOffMainThread(true);
  refreshWindow();
}

void MainWindow::buildToolbar() {
  QToolBar* bar = addToolBar(tr("Tabs"));
  bar->setObjectName("tabs");
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  bar->setIconSize(QSize(32, 32));
  // The group keeps the three tab actions mutually exclusive, so checking one unchecks the others.
  auto* group = new QActionGroup(this);
  const struct {
    const char* title;
    const char* icon;
    const char* shortcut;
  } tabs[] = {{"home", "Icon_Home.png", "Ctrl+1"},
              {"backup", "Icon_Backup.png", "Ctrl+2"},
              {"restore", "Icon_Restore.png", "Ctrl+3"}};
  // i is both the Tab value and the m_tabActions slot, so the triggered lambda can pass it
  // straight to selectTab; the tooltip reads e.g. "home (Ctrl+2)" for the second entry's shortcut
  // pattern.
  for (int i = 0; i < 3; ++i) {
    QAction* action = bar->addAction(QIcon(imagePath(tabs[i].icon)), tr(tabs[i].title));
    action->setCheckable(true);
    action->setShortcut(QKeySequence(tabs[i].shortcut));
    action->setToolTip(QString("%1 (%2)").arg(tr(tabs[i].title), QKeySequence(tabs[i].shortcut).toString()));
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, i] { selectTab(i); });
    m_tabActions[i] = action;
  }
  m_tabActions[kHomeTab]->setChecked(true);
  m_settingsAction = bar->addAction(QIcon(imagePath("Icon_Settings.png")), tr("settings"));
  m_settingsAction->setShortcut(QKeySequence::Preferences);
  // The standard Preferences key can be empty on some platforms; Ctrl+, is used then.
  if (m_settingsAction->shortcut().isEmpty()) m_settingsAction->setShortcut(QKeySequence("Ctrl+,"));
  connect(m_settingsAction, &QAction::triggered, this, &MainWindow::openSettings);
  m_supportAction = bar->addAction(QIcon(imagePath("Icon_Help.png")), tr("support"));
  m_supportAction->setShortcut(QKeySequence::HelpContents);
  connect(m_supportAction, &QAction::triggered, this, &MainWindow::openSupport);
  // The toolbar's buttons take keyboard focus like any other control.
  for (QAction* action : bar->actions())
    if (QWidget* button = bar->widgetForAction(action)) button->setFocusPolicy(Qt::StrongFocus);
}

void MainWindow::buildMenus() {
  // Titles carry the "AppNameTemplate" placeholder; replaceAppNameTemplate at the end of this
  // method swaps in the product name everywhere.
  QMenu* app = menuBar()->addMenu("AppNameTemplate");
  app->addAction("About AppNameTemplate", this, &MainWindow::openSupport);
  app->addSeparator();
  m_signInAction = app->addAction(tr("Sign In…"), this, [this] {
    if (m_delegate) m_delegate->signin();
  });
  m_signOutAction = app->addAction(tr("Sign Out"), this, [this] {
    if (m_delegate) m_delegate->signout();
  });
  app->addSeparator();
  // The same action object sits in the toolbar and this menu, so its shortcut and enabled state
  // are shared.
  app->addAction(m_settingsAction);
  app->addSeparator();
  // Quit goes through close(), so closeEvent decides whether the application really ends.
  m_quitAction = app->addAction("Quit AppNameTemplate", this, &QWidget::close);
  m_quitAction->setShortcut(QKeySequence::Quit);
  QMenu* view = menuBar()->addMenu(tr("&View"));
  // Adding the existing tab actions keeps the View menu's checks in step with the toolbar.
  for (QAction* action : m_tabActions) view->addAction(action);
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->addAction(m_supportAction);
  help->addAction("AppNameTemplate Support", this, &MainWindow::openSupport);
  replaceAppNameTemplate(menuBar(), qstr(General::productName()));
}

void MainWindow::replaceAppNameTemplate(QMenuBar* menuBar, const QString& name) {
  // A std::function is used so the lambda can call itself for nested submenus; capturing name by
  // reference is fine because walk only lives during this call.
  std::function<void(QMenu*)> walk = [&](QMenu* menu) {
    menu->setTitle(menu->title().replace("AppNameTemplate", name));
    for (QAction* action : menu->actions()) {
      action->setText(action->text().replace("AppNameTemplate", name));
      if (action->menu()) walk(action->menu());
    }
  };
  // The menu bar's own actions carry the top-level menu titles, so they are renamed here, and walk
  // renames each menu's title and entries.
  for (QAction* action : menuBar->actions()) {
    action->setText(action->text().replace("AppNameTemplate", name));
    if (action->menu()) walk(action->menu());
  }
}

void MainWindow::buildTray() {
  auto* menu = new QMenu(this);
  // A disabled entry used only to show the status line at the top of the tray menu.
  m_trayStatus = menu->addAction(QString());
  m_trayStatus->setEnabled(false);
  menu->addSeparator();
  // These are the same states updateTray uses to enable this entry; the check repeats here because
  // the menu can be triggered between refreshes. Both tray entries call the same pauseStopResume
  // as the backup button.
  m_trayBackupNow = menu->addAction(tr("Back Up Now"), this, [this] {
    if (!m_delegate) return;
    const int32_t state = m_delegate->currentWindowState();
    if (state == kWindowSignedIn || state == kWindowIdle || state == kWindowRunCompleted ||
        state == kWindowProtectionFinished || state == kWindowScanStopped)
      m_delegate->pauseStopResume();
  });
  m_trayPauseResume = menu->addAction(tr("Pause"), this, [this] {
    if (!m_delegate) return;
    const int32_t state = m_delegate->currentWindowState();
    if (state == kWindowProtecting || state == kWindowProtectionPaused) m_delegate->pauseStopResume();
  });
  menu->addSeparator();
  menu->addAction(tr("Show Window"), this, &MainWindow::showMainWindow);
  menu->addAction(m_quitAction);
  m_tray = new QSystemTrayIcon(QIcon(imagePath("quayside.png")), this);
  m_tray->setContextMenu(menu);
  // Only a plain click shows the window; the context menu handles the other activations.
  connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) showMainWindow();
  });
  // Without a system tray the icon and its menu exist but are never shown.
  if (QSystemTrayIcon::isSystemTrayAvailable()) m_tray->show();
}

void MainWindow::updateTray(const QString& statusLine) {
  m_trayStatus->setText(statusLine);
  m_tray->setToolTip(qstr(General::productName()) + " — " + statusLine);
  // With no delegate the state is kWindowNoUser, which disables both tray entries.
  const int32_t state = m_delegate ? m_delegate->currentWindowState() : kWindowNoUser;
  m_trayBackupNow->setEnabled(state == kWindowSignedIn || state == kWindowIdle || state == kWindowRunCompleted ||
                              state == kWindowProtectionFinished || state == kWindowScanStopped);
  m_trayPauseResume->setEnabled(state == kWindowProtecting || state == kWindowProtectionPaused);
  m_trayPauseResume->setText(state == kWindowProtectionPaused ? tr("Resume") : tr("Pause"));
}

void MainWindow::showStoreProblem(const QString& title, const QString& text) {
  // Kept so that every later refreshWindow re-applies it over the stage guidance.
  m_storeProblem = title + "\n" + text;
  m_home->statusArea()->setGuidance(m_storeProblem);
}

void MainWindow::selectTab(int tab) {
  // Indices outside 0..kRestoreTab are ignored.
  if (tab < 0 || tab > kRestoreTab) return;
  m_stackWidget->setCurrentIndex(tab);
  // Checking the action keeps toolbar and View menu in step when the tab is chosen from code
  // rather than a click.
  m_tabActions[tab]->setChecked(true);
  if (tab == kRestoreTab) m_restore->refreshCurrentState();
}

int MainWindow::currentTab() const { return m_stackWidget->currentIndex(); }

// Reads everything once from the delegate and updates home, backup, notifications and tray in that
// order; with no delegate it leaves the widgets untouched.
void MainWindow::refreshWindow() {
  if (!m_delegate) return;
  const int32_t state = m_delegate->currentWindowState();
  const SessionProgressModel& progress = m_delegate->progress();
  const std::shared_ptr<Account>& account = m_delegate->currentAccount();
  const QString statusLine = qstr(m_delegate->statusLineForWindowState());

  // Home tab.
  const bool valid = account && statusValid(*account);
  m_home->statusArea()->apply(StageDisplay::statusArea(account != nullptr, valid, state));
  const StageDisplay::Guidance guidance = StageDisplay::guidanceForWindowState(
      state, StageDisplay::configuredBrand(), account ? account->accountStatus().value_or("") : std::string());
  if (guidance.home) m_home->statusArea()->setGuidance(qstr(*guidance.home));
  // A store problem wins over the stage guidance on every refresh.
  if (!m_storeProblem.isEmpty()) m_home->statusArea()->setGuidance(m_storeProblem);
  m_home->statusArea()->imageLabel()->setPixmap(QPixmap(qstr(progress.statusImageFileName())));
  m_home->statusLine()->setText(statusLine);
  // The label is hidden without an account, but its text is still updated.
  m_home->uploadSize()->setVisible(account != nullptr);
  m_home->uploadSize()->setText(tr("Waiting to be backed up: %1").arg(qstr(progress.uploadSizeText())));

  // Backup tab.
  m_backup->statusLine()->setText(statusLine);
  const std::string title = progress.buttonTitle();
  m_backup->button()->setVisible(!title.empty());
  m_backup->button()->setText(qstr(title));
  m_backup->button()->setEnabled(progress.buttonEnabled());
  // With no counter text the label is cleared; otherwise it shows the counter and the size
  // separated by two spaces.
  m_backup->counter()->setText(progress.progressCounterFormatted().empty()
                                   ? QString()
                                   : qstr(progress.progressCounterFormatted() + "  " + progress.sizeFormatted()));
  m_backup->taskText()->setText(qstr(progress.taskText()));
  m_backup->progressBar()->setVisible(progress.progressBarVisible());
  // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a value.
  if (progress.progressBarIndeterminate())
    m_backup->progressBar()->setRange(0, 0);
  else {
    m_backup->progressBar()->setRange(0, 101);
    m_backup->progressBar()->setValue(static_cast<int>(progress.progressBarValue()));
  }
  // Stays at its defaults unless the session controller's protect operation is a ProtectOperation.
  StageDisplay::ProtectRun run;
  if (const auto& controller = m_delegate->sessionController()) {
    if (auto protect = std::dynamic_pointer_cast<ProtectOperation>(controller->protectOperation())) {
      run.hasOperation = true;
      run.isPreparing = protect->isPreparing();
    }
  }
  const StageDisplay::Stages stages = StageDisplay::stagesForWindowState(state, run);
  using I = StageDisplay::Indicator;
  m_backup->scanning()->setStage(stages.scanning, stages.indicator == I::Scanning);
  m_backup->preparing()->setStage(stages.preparing, stages.indicator == I::Preparing);
  m_backup->protecting()->setStage(stages.protecting, stages.indicator == I::Protecting);
  if (guidance.backup) m_backup->guidance()->setText(qstr(*guidance.backup));

  // Notifications of a run's end.
  if (m_lastState >= 0) {
    const DesktopNotifier::Message message =
        DesktopNotifier::messageForTransition(m_lastState, state, progress.pausedForUnreachableHost());
    if (!message.title.isEmpty()) {
      m_lastNotification = message.title;
      DesktopNotifier::notify(message);
    }
  }
  m_lastState = state;

  updateTray(statusLine);
  const std::string username = account ? account->username().value_or("") : std::string();
  // Signing out turns the username into "", which also counts as a change; the first refresh with
  // an account always differs from the initial empty name.
  if (username != m_shownUsername) {
    m_shownUsername = username;
    accountChanged();
  }
}

void MainWindow::accountChanged() {
  // Only reached from refreshWindow after its delegate check, so m_delegate is non-null here.
  const std::shared_ptr<Account>& account = m_delegate->currentAccount();
  m_restore->setAccount(m_stack.persistentStoreCoordinator(nullptr), m_shownUsername,
                        account ? account->password.value_or("") : std::string());
  reloadHistogram();
}

void MainWindow::reloadHistogram() {
  // The coordinator and username are copied into the task so the work does not read window
  // members.
  auto coordinator = m_stack.persistentStoreCoordinator(nullptr);
  const std::string username = m_shownUsername;
  Background::run(
      this,
      [coordinator, username] {
        std::vector<HistogramLayout::Entry> entries;
        // With no store or no signed-in user the histogram is emptied.
        if (!coordinator || username.empty()) return entries;
        try {
          // The task opens its own context on the shared coordinator.
          ManagedObjectContext context(coordinator, MergePolicy::StoreTrumpByProperty);
          if (auto account = Account::accountWithUsername(username, context))
            entries = HistogramLayout::entriesFromTypeSizes(account->sizesForTypes());
        } catch (const std::exception&) {
          // A store that cannot be read shows an empty histogram.
        }
        return entries;
      },
      [this, username](std::vector<HistogramLayout::Entry> entries) {
        // Counts every finished read, including ones whose result is discarded below.
        ++m_histogramLoads;
        // A result for a user who is no longer shown is dropped, so a slow read cannot overwrite a
        // newer account's histogram.
        if (username == m_shownUsername) m_home->histogram()->setHistogramData(std::move(entries));
      });
}

// Show, raise and activate together bring a hidden or background window to the front, as the tray
// needs.
void MainWindow::showMainWindow() {
  show();
  raise();
  activateWindow();
}

void MainWindow::hideApplication() { hide(); }

bool MainWindow::runAlert(const Alert& alert) {
  // An installed handler replaces the dialog entirely.
  if (m_alertHandler) return m_alertHandler(alert);
  QMessageBox box(this);
  box.setIcon(QMessageBox::Warning);
  box.setText(qstr(alert.title));
  box.setInformativeText(qstr(alert.text));
  QPushButton* defaultButton = box.addButton(qstr(alert.defaultButton), QMessageBox::AcceptRole);
  // The second button appears only when its text is not empty.
  if (!alert.alternateButton.empty()) box.addButton(qstr(alert.alternateButton), QMessageBox::RejectRole);
  box.setDefaultButton(defaultButton);
  box.exec();
  // Only the default button returns true; the alternate button or closing the box returns false.
  return box.clickedButton() == defaultButton;
}

void MainWindow::beginSignInSheet(std::shared_ptr<SignInWindowController> sheet, std::optional<int32_t> targetProcess) {
  // A previous sign-in dialog is scheduled for deletion before the new one replaces it.
  if (m_signIn) m_signIn->deleteLater();
  m_signIn = new SignInDialog(std::move(sheet), targetProcess.has_value(), this);
  m_signIn->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<SignInDialog> dialog = m_signIn;
  // The QPointer lets the slot ignore a dialog already destroyed; a target process chooses the
  // re-sign-in callback over the plain sign-in one.
  connect(m_signIn, &SignInDialog::sheetEnded, this, [this, dialog, targetProcess](int code) {
    if (!m_delegate || !dialog) return;
    std::shared_ptr<SignInWindowController> controller = dialog->sheet();
    if (targetProcess)
      m_delegate->reSigninInlineSheetDidEnd(*controller, code, *targetProcess);
    else
      m_delegate->signinSheetDidEnd(*controller, code);
  });
  // open() is window-modal over the visible window; when the window is hidden the dialog is shown
  // on its own.
  if (isVisible())
    m_signIn->open();
  else
    m_signIn->show();
}

void MainWindow::setMenuItemEnabled(MenuItem item, bool enabled) {
  switch (item) {
    case MenuItem::Quit:
      m_quitAction->setEnabled(enabled);
      break;
    case MenuItem::SignIn:
      m_signInAction->setEnabled(enabled);
      break;
    case MenuItem::SignOut:
      m_signOutAction->setEnabled(enabled);
      break;
  }
}

void MainWindow::terminate(int status) {
  // Setting the flag first makes closeEvent skip the delegate's termination question.
  m_quitting = true;
  QApplication::exit(status);
}

void MainWindow::openSettings() {
  // Without a delegate or an account only an alert is shown.
  if (!m_delegate || !m_delegate->currentAccount()) {
    runAlert({tr("Not signed in").toStdString(), tr("Sign in to change the backup settings.").toStdString(),
              QSLocalizedString("OK"), ""});
    return;
  }
  // Only one settings dialog exists at a time; a second request raises it.
  if (m_settings) {
    m_settings->raise();
    return;
  }
  // The default question maps the clicked button's position to the answer at the same position in
  // q.answers; closing the box without a click answers Revert.
  auto ask = m_scanQuestion ? m_scanQuestion : [this](const ScanSettingsChanges::Question& q) {
    QMessageBox box(this);
    box.setText(qstr(q.alert.title));
    box.setInformativeText(qstr(q.alert.text));
    std::vector<QPushButton*> buttons;
    buttons.push_back(box.addButton(qstr(q.alert.defaultButton), QMessageBox::AcceptRole));
    buttons.push_back(box.addButton(qstr(q.alert.alternateButton), QMessageBox::RejectRole));
    if (!q.thirdButton.empty()) buttons.push_back(box.addButton(qstr(q.thirdButton), QMessageBox::ActionRole));
    box.setDefaultButton(buttons.front());
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
      if (box.clickedButton() == buttons[i]) return q.answers[i];
    return ScanSettingsChanges::Answer::Revert;
  };
  m_settings = new SettingsDialog(m_stack.persistentStoreCoordinator(nullptr), m_delegate->currentAccount()->objectID(),
                                  ask, this);
  m_settings->setAttribute(Qt::WA_DeleteOnClose);
  // The delegate is told the sheet is open here and closed again in the sheetClosed slot.
  m_delegate->setSettingsSheetVisible(true);
  connect(m_settings, &SettingsDialog::sheetClosed, this, [this](bool applyNow) {
    if (!m_delegate) return;
    m_delegate->setSettingsSheetVisible(false);
    // The closed session makes the next process start afresh with the new settings.
    if (applyNow) m_delegate->launchProcess(kProcessNone);
    // The registers are synchronized on every close, whether or not the settings were applied.
    m_delegate->synchronizeFileTypeRegistersForCurrentAccount();
  });
  m_settings->open();
}

void MainWindow::openSupport() {
  // The support window is created once and reused until it is closed, which deletes it.
  if (!m_support) {
    m_support = new SupportWindow(this);
    m_support->setAttribute(Qt::WA_DeleteOnClose);
  }
  // Reloaded on every open so it shows fresh content.
  m_support->reload();
  m_support->show();
  m_support->raise();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Unless quitting was already decided, the delegate can refuse and the close is ignored, keeping
  // the window and application running.
  if (!m_quitting && m_delegate && !m_delegate->applicationShouldTerminate()) {
    event->ignore();
    return;
  }
  if (m_delegate) m_delegate->applicationWillTerminate();
  event->accept();
  // Marks quitting so a later close or terminate does not ask the delegate again.
  m_quitting = true;
  QApplication::quit();
}

void MainWindow::changeEvent(QEvent* event) {
  // Coming back to the window on the restore tab asks the service again.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && currentTab() == kRestoreTab)
    m_restore->refreshCurrentState();
  QMainWindow::changeEvent(event);
}

}  // namespace qs
