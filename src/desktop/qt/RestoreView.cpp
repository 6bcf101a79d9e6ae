/*
 * The restore tab's widget turns the user's actions (back, forward, search, double-click, expand)
 * into calls on RestoreBrowserState and passes each returned Refresh to apply(). apply() may start
 * a service refresh on the RestoreRefreshDriver, and it always rereads the stored rows for the
 * current place. Reads run through Background::run on a worker, and their results are applied on
 * the window's thread, where a generation counter drops reads made for an older place. While the
 * driver refreshes, a 150 ms timer polls it and reloads the rows once it is idle. m_folders keeps
 * the folder rows seen so far, so that a folder's refresh can be given its system and path.
 */
#include "desktop/qt/RestoreView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "desktop/qt/Background.h"
#include "model/PersistentStoreCoordinator.h"
#include "restore/RestoreRefreshDriver.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

// The version column's editor: the file's versions, newest first.
class VersionDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The combo lists kVersionsRole in the model's order, so combo index i is the same version index
  // i that the model reads and writes through EditRole.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
    auto* combo = new QComboBox(parent);
    combo->addItems(index.data(RestoreTreeModel::kVersionsRole).toStringList());
    return combo;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    // The model's EditRole value is the chosen version's index, newest first, so it selects the
    // matching combo entry directly.
    static_cast<QComboBox*>(editor)->setCurrentIndex(static_cast<int>(index.data(Qt::EditRole).toLongLong()));
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    // Writes the selected index back as an int; the model's setData turns it into the row's chosen
    // version.
    model->setData(index, static_cast<QComboBox*>(editor)->currentIndex(), Qt::EditRole);
  }
};

}  // namespace

RestoreView::RestoreView(QWidget* parent) : QWidget(parent) {
  m_model = new RestoreTreeModel(m_state, this);
  m_back = new QToolButton(this);
  m_back->setArrowType(Qt::LeftArrow);
  m_back->setToolTip(tr("Back"));
  m_back->setAccessibleName(tr("Back"));
  m_forward = new QToolButton(this);
  m_forward->setArrowType(Qt::RightArrow);
  m_forward->setToolTip(tr("Forward"));
  m_forward->setAccessibleName(tr("Forward"));
  m_search = new QLineEdit(this);
  m_search->setPlaceholderText(tr("Search backed-up files"));
  m_search->setClearButtonEnabled(true);
  m_tree = new QTreeView(this);
  m_tree->setModel(m_model);
  m_tree->setItemDelegateForColumn(RestoreTreeModel::kVersion, new VersionDelegate(m_tree));
  m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Editing starts only on a click on an already selected item or on the edit key, so a plain
  // click or a double-click never opens the version combo.
  m_tree->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  // A double-click is taken by rowDoubleClicked for navigation and so must not also expand the
  // folder.
  m_tree->setExpandsOnDoubleClick(false);
  // Names are short, folders long: the folder column takes the room left and
  // elides in the middle, so both ends of a path stay readable.
  m_tree->header()->resizeSection(RestoreTreeModel::kName, 220);
  m_tree->header()->setStretchLastSection(true);
  m_tree->setTextElideMode(Qt::ElideMiddle);
  m_activity = new QLabel(this);
  m_activity->setObjectName("restoreActivity");

  auto* bar = new QHBoxLayout;
  bar->addWidget(m_back);
  bar->addWidget(m_forward);
  bar->addWidget(m_search, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(bar);
  layout->addWidget(m_tree, 1);
  layout->addWidget(m_activity);

  // Each control goes through the state, whose returned Refresh tells apply() what, if anything,
  // to ask of the service.
  connect(m_back, &QToolButton::clicked, this, [this] { apply(m_state.goBack()); });
  connect(m_forward, &QToolButton::clicked, this, [this] { apply(m_state.goForward()); });
  connect(m_search, &QLineEdit::returnPressed, this,
          [this] { apply(m_state.searchFieldAction(m_search->text().toStdString())); });
  // rowForIndex can return null, for example for an index the model does not map to a row, and
  // then the double-click does nothing.
  connect(m_tree, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    const RestoreRows::Row* row = m_model->rowForIndex(index);
    if (row) apply(m_state.rowDoubleClicked(row->id, row->isFile));
  });
  // The expanded keys are kept per place, so loadRows can expand the same folders again after the
  // rows are replaced.
  connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (const RestoreRows::Row* row = m_model->rowForIndex(index)) m_state.setExpanded(row->key(), true);
  });
  connect(m_tree, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
    if (const RestoreRows::Row* row = m_model->rowForIndex(index)) m_state.setExpanded(row->key(), false);
  });
  // The model emits childrenRequested from fetchMore when the view expands a folder, so children
  // are read only on demand.
  connect(m_model, &RestoreTreeModel::childrenRequested, this, &RestoreView::loadChildren);
  // The driver's progress is polled rather than signalled: pollRefresh checks isRefreshing every
  // 150 ms while a refresh runs.
  m_poll.setInterval(150);
  connect(&m_poll, &QTimer::timeout, this, &RestoreView::pollRefresh);
  updateControls();
}

RestoreView::~RestoreView() {
  // The timer is stopped first so that no pollRefresh can run while the members it touches are
  // being destroyed.
  m_poll.stop();
  // The driver waits for its refreshes on a worker, so closing never waits
  // for the service.
  if (m_driver) {
    std::shared_ptr<RestoreRefreshDriver> driver = std::move(m_driver);
    // The lambda is mutable so that reset() can drop the captured copy; if that copy is the last
    // reference, the driver is destroyed on the pool thread.
    QThreadPool::globalInstance()->start([driver]() mutable { driver.reset(); });
  }
}

void RestoreView::setAccount(std::shared_ptr<PersistentStoreCoordinator> coordinator, const std::string& username,
                             const std::string& password) {
  // The account counts as the same only when both the user name and the coordinator pointer match,
  // so a new password alone keeps the existing service and driver.
  const bool sameAccount = username == m_username && m_coordinator == coordinator;
  if (!sameAccount) {
    if (m_driver) {
      std::shared_ptr<RestoreRefreshDriver> driver = std::move(m_driver);
      QThreadPool::globalInstance()->start([driver]() mutable { driver.reset(); });
    }
    m_coordinator = std::move(coordinator);
    m_username = username;
    // Folder rows belong to the previous account's store, so their keys must not feed refreshes of
    // the new one.
    m_folders.clear();
    m_service.reset();
    // With an empty user name or no coordinator there is no service and no driver; apply() then
    // only reads rows and never asks the service.
    if (!username.empty() && m_coordinator) {
      m_service = m_serviceFactory ? m_serviceFactory(username, password)
                                   : std::make_shared<WebBackupService>(ServiceCredential{username, password});
      m_driver = std::make_shared<RestoreRefreshDriver>(m_coordinator, username, m_service);
    }
  }
  std::optional<std::string> shown;
  if (!m_username.empty()) shown = m_username;
  // apply() runs even for the same account, so the rows are read again either way.
  apply(m_state.setAccount(shown, false));
}

void RestoreView::refreshCurrentState() { apply(m_state.refreshCurrentState()); }

void RestoreView::apply(const RestoreBrowserState::Refresh& refresh) {
  // The search field always shows the place's search, so going back to a search place restores its
  // text and going to a folder clears it.
  m_search->setText(QString::fromStdString(m_state.place().search));
  using Kind = RestoreBrowserState::Refresh::Kind;
  // A Refresh of kind None asks nothing of the service. Any other kind starts a new place, and
  // clearing m_askedChildren lets its folders ask the service again.
  m_fromHistory = refresh.kind == Kind::None;
  if (!m_fromHistory) m_askedChildren.clear();
  bool started = false;
  if (m_driver) {
    switch (refresh.kind) {
      case Kind::Systems:
        started = m_driver->refreshSystems();
        break;
      case Kind::Children: {
        // The folder's system and path come from its stored row.
        auto known = m_folders.find(refresh.item->primaryKey());
        if (known != m_folders.end())
          started = m_driver->refreshChildren(known->second.id, known->second.systemName, known->second.path);
        break;
      }
      case Kind::Search:
        started = m_driver->search(refresh.search);
        break;
      case Kind::None:
        break;
    }
  }
  // A refresh already under way also starts the poll, so that its results are read when it ends
  // even if this call started nothing.
  if (started || (m_driver && m_driver->isRefreshing())) {
    m_wasRefreshing = true;
    m_activity->setText(tr("Asking the service…"));
    m_poll.start();
  }
  // The stored rows are shown at once; pollRefresh reads them again after the service has
  // answered.
  loadRows();
  updateControls();
}

bool RestoreView::isBusy() const { return m_reads > 0 || (m_driver && m_driver->isRefreshing()); }

void RestoreView::pollRefresh() {
  // While the driver is still busy the timer keeps running; the next tick checks again.
  if (m_driver && m_driver->isRefreshing()) return;
  m_poll.stop();
  // m_wasRefreshing makes the reload happen once per refresh, even if the timer fires again before
  // it stops.
  if (m_wasRefreshing) {
    m_wasRefreshing = false;
    m_activity->clear();
    loadRows();  // what the refresh wrote
  }
}

void RestoreView::loadRows() {
  const RestoreBrowserState::RowsQuery query = m_state.rowsQuery();
  // Each read takes a new generation. Example: read A gets 5 and read B then gets 6; when A
  // finishes, 5 != 6, so only its m_reads count is dropped.
  const uint64_t generation = ++m_generation;
  // Copies are captured so that the worker never touches members of the widget.
  auto coordinator = m_coordinator;
  const std::string username = m_username;
  ++m_reads;
  struct Result {
    std::optional<std::vector<RestoreRows::Row>> rows;
    Error error;
  };
  Background::run(
      this,
      [coordinator, username, query] {
        Result result;
        result.rows = RestoreRows::fetch(coordinator, username, query, &result.error);
        return result;
      },
      [this, generation](Result result) {
        // m_reads is decremented before the generation check, so a dropped read still stops
        // counting toward isBusy().
        --m_reads;
        if (generation != m_generation) return;  // the place changed meanwhile
        if (!result.rows) {
          showError(tr("The stored list cannot be read: %1").arg(QString::fromStdString(result.error.description)));
          return;
        }
        // remember() must run before setTopRows, because the rows are moved into the model
        // afterwards.
        remember(*result.rows);
        m_model->setTopRows(std::move(*result.rows));
        for (int64_t key : m_state.place().expanded) {
          // An expanded key whose row is not among the new rows gives an invalid index and is
          // skipped.
          const QModelIndex index = m_model->indexForKey(key);
          if (index.isValid()) m_tree->expand(index);
        }
        Q_EMIT rowsShown();
      });
}

// This uses no generation check: children are applied by the parent's key, and setChildren ignores
// a folder that is no longer shown.
void RestoreView::loadChildren(const ManagedObjectID& parent) {
  auto coordinator = m_coordinator;
  const std::string username = m_username;
  const int64_t key = parent.primaryKey();
  ++m_reads;
  struct Result {
    std::optional<std::vector<RestoreRows::Row>> rows;
    Error error;
  };
  Background::run(
      this,
      [coordinator, username, parent] {
        Result result;
        result.rows = RestoreRows::fetchChildren(coordinator, username, parent, &result.error);
        return result;
      },
      [this, key](Result result) {
        --m_reads;
        if (!result.rows) {
          showError(tr("The stored list cannot be read: %1").arg(QString::fromStdString(result.error.description)));
          return;
        }
        // Nothing stored yet while the service is asked: the rows read after
        // its answer fill the folder.
        if (result.rows->empty() && m_driver && m_driver->isRefreshing()) return;
        remember(*result.rows);
        m_model->setChildren(key, std::move(*result.rows));
      });
  // The service may know more than the store: ask for this folder's children
  // too, once per place (and not for a place come back to from history).
  if (m_driver && !m_fromHistory && m_askedChildren.insert(key).second) {
    auto known = m_folders.find(key);
    if (known != m_folders.end() &&
        m_driver->refreshChildren(known->second.id, known->second.systemName, known->second.path)) {
      m_wasRefreshing = true;
      m_activity->setText(tr("Asking the service…"));
      m_poll.start();
    }
  }
}

void RestoreView::showError(const QString& text) { m_activity->setText(text); }

// Only folders are kept; a later row with the same key replaces the earlier one.
void RestoreView::remember(const std::vector<RestoreRows::Row>& rows) {
  for (const RestoreRows::Row& row : rows)
    if (!row.isFile) m_folders[row.key()] = row;
}

void RestoreView::updateControls() {
  m_back->setEnabled(m_state.canGoBack());
  m_forward->setEnabled(m_state.canGoForward());
}

}  // namespace qs
