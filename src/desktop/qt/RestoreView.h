#pragma once

// RestoreView: the restore tab: back/forward, a search field, the tree of
// what the service holds for the account, and a line telling what the
// browser is doing. Every refresh from the service runs on the refresh
// driver's threads and every read of the stored rows on a worker thread; the
// window's thread only swaps the rows in.

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "desktop/RestoreBrowserState.h"
#include "desktop/qt/RestoreTreeModel.h"

namespace qs {

class BackupService;
class PersistentStoreCoordinator;
class RestoreRefreshDriver;

class RestoreView : public QWidget {
  Q_OBJECT
 public:
  explicit RestoreView(QWidget* parent = nullptr);
  ~RestoreView() override;

  // The shown account: its user name and password (for the service), and the
  // store. An empty user name shows nothing.
  void setAccount(std::shared_ptr<PersistentStoreCoordinator> coordinator, const std::string& username,
                  const std::string& password);
  // Makes the service of an account (default: the real service). Set before
  // the first account.
  using ServiceFactory =
      std::function<std::shared_ptr<BackupService>(const std::string& username, const std::string& password)>;
  void setServiceFactory(ServiceFactory factory) { m_serviceFactory = std::move(factory); }
  // Asks the service again for the current place (the tab became visible).
  void refreshCurrentState();

  RestoreBrowserState& state() { return m_state; }
  RestoreTreeModel* model() const { return m_model; }
  QTreeView* tree() const { return m_tree; }
  QLineEdit* searchField() const { return m_search; }
  QToolButton* backButton() const { return m_back; }
  QToolButton* forwardButton() const { return m_forward; }
  QLabel* activity() const { return m_activity; }
  // True while a refresh or a read of rows is under way.
  bool isBusy() const;

 Q_SIGNALS:
  // The rows of the current place were read (tests and the screenshots wait for it).
  void rowsShown();

 private:
  void apply(const RestoreBrowserState::Refresh& refresh);
  void loadRows();
  void loadChildren(const ManagedObjectID& parent);
  void pollRefresh();
  void updateControls();
  void showError(const QString& text);

  RestoreBrowserState m_state;
  RestoreTreeModel* m_model;
  QTreeView* m_tree;
  QLineEdit* m_search;
  QToolButton* m_back;
  QToolButton* m_forward;
  QLabel* m_activity;
  QTimer m_poll;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::string m_username;
  std::shared_ptr<BackupService> m_service;
  ServiceFactory m_serviceFactory;
  std::shared_ptr<RestoreRefreshDriver> m_driver;
  int m_reads = 0;            // reads of rows under way
  uint64_t m_generation = 0;  // rows read for an older place are dropped
  bool m_wasRefreshing = false;
  // Folders whose children were asked of the service at this place; the
  // rows read again after a refresh re-expand them without asking again.
  std::set<int64_t> m_askedChildren;
  // The place came from back/forward: its rows are shown as stored, and
  // re-expanded folders ask the service nothing either.
  bool m_fromHistory = false;
  // Folder rows seen so far by key: a folder's system and path for the
  // refresh of its children when it is the current place.
  std::map<int64_t, RestoreRows::Row> m_folders;
  void remember(const std::vector<RestoreRows::Row>& rows);
};

}  // namespace qs
