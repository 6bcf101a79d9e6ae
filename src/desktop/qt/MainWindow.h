#pragma once

// MainWindow: the desktop window of the application delegate, implementing
// its toolkit-neutral ApplicationInterface with Qt widgets. A toolbar
// switches between the home, backup and restore tabs and opens the settings
// sheet and the support window; the menus carry the product name; a tray
// icon shows the state and offers pause/resume and "back up now"; desktop
// notifications tell of a finished or failed run.
//
// All values shown come from the delegate, its SessionProgressModel and the
// view logic of this folder; the widgets only draw them. Nothing here waits
// for the service or reads the store on the window's thread except the
// delegate's own calls.
//
// Main thread only.

#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "app/ApplicationInterface.h"
#include "desktop/qt/SettingsDialog.h"
#include "desktop/qt/SignInDialog.h"
#include "desktop/qt/SupportWindow.h"
#include "platform/NotificationCenter.h"

namespace qs {

class BackupView;
class HomeView;
class PersistentStack;
class QuaysideAppDelegate;
class RestoreView;

class MainWindow : public QMainWindow, public ApplicationInterface {
  Q_OBJECT
 public:
  enum Tab { kHomeTab, kBackupTab, kRestoreTab };

  explicit MainWindow(PersistentStack& stack, QWidget* parent = nullptr);
  ~MainWindow() override;

  void setDelegate(QuaysideAppDelegate* delegate);

  // ApplicationInterface
  void refreshWindow() override;
  void showMainWindow() override;
  void hideApplication() override;
  bool runAlert(const Alert& alert) override;
  void beginSignInSheet(std::shared_ptr<SignInWindowController> sheet, std::optional<int32_t> targetProcess) override;
  void setMenuItemEnabled(MenuItem item, bool enabled) override;
  void terminate(int status) override;

  // Tests and scripts answer the alerts and the scan-settings question
  // themselves instead of a modal dialog.
  void setAlertHandler(std::function<bool(const Alert&)> handler) { m_alertHandler = std::move(handler); }
  void setScanSettingsQuestionHandler(SettingsDialog::Ask handler) { m_scanQuestion = std::move(handler); }

  // The store cannot be opened: the home tab says so for as long as the
  // window is open (the rest of the window stays usable).
  void showStoreProblem(const QString& title, const QString& text);
  const QString& storeProblem() const { return m_storeProblem; }

  void selectTab(int tab);
  int currentTab() const;
  void openSettings();
  void openSupport();

  HomeView* homeView() const { return m_home; }
  BackupView* backupView() const { return m_backup; }
  RestoreView* restoreView() const { return m_restore; }
  SignInDialog* signInDialog() const { return m_signIn; }
  SettingsDialog* settingsDialog() const { return m_settings; }
  SupportWindow* supportWindow() const { return m_support; }
  QAction* tabAction(int tab) const { return m_tabActions[tab]; }
  QAction* settingsAction() const { return m_settingsAction; }
  QAction* supportAction() const { return m_supportAction; }
  QAction* signInAction() const { return m_signInAction; }
  QAction* signOutAction() const { return m_signOutAction; }
  QAction* quitAction() const { return m_quitAction; }
  QAction* trayBackupNow() const { return m_trayBackupNow; }
  QAction* trayPauseResume() const { return m_trayPauseResume; }
  QSystemTrayIcon* trayIcon() const { return m_tray; }
  // The last notification the window asked for (title empty: none yet).
  const QString& lastNotificationTitle() const { return m_lastNotification; }
  // The number of histogram reads that have finished.
  int histogramLoads() const { return m_histogramLoads; }

  // Every menu title holding "AppNameTemplate" gets `name` in its place,
  // through every submenu.
  static void replaceAppNameTemplate(QMenuBar* menuBar, const QString& name);
  // The image of the bundle's Images.bundle.
  static QString imagePath(const QString& fileName);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildMenus();
  void buildToolbar();
  void buildTray();
  void accountChanged();
  void reloadHistogram();
  void updateTray(const QString& statusLine);

  PersistentStack& m_stack;
  QuaysideAppDelegate* m_delegate = nullptr;
  QStackedWidget* m_stackWidget;
  HomeView* m_home;
  BackupView* m_backup;
  RestoreView* m_restore;
  QPointer<SignInDialog> m_signIn;
  QPointer<SettingsDialog> m_settings;
  QPointer<SupportWindow> m_support;
  QAction* m_tabActions[3] = {};
  QAction* m_settingsAction = nullptr;
  QAction* m_supportAction = nullptr;
  QAction* m_signInAction = nullptr;
  QAction* m_signOutAction = nullptr;
  QAction* m_quitAction = nullptr;
  QSystemTrayIcon* m_tray = nullptr;
  QAction* m_trayStatus = nullptr;
  QAction* m_trayBackupNow = nullptr;
  QAction* m_trayPauseResume = nullptr;
  std::function<bool(const Alert&)> m_alertHandler;
  SettingsDialog::Ask m_scanQuestion;
  std::string m_shownUsername;
  int32_t m_lastState = -1;
  QString m_lastNotification;
  int m_histogramLoads = 0;
  bool m_quitting = false;
  QString m_storeProblem;
  NotificationCenter::Token m_registersObserver{};
};

}  // namespace qs
