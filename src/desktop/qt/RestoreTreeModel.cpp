/*
 * Tree model for the restore browser, built from Node objects under an invisible root that stands
 * for the invalid index. Folders load lazily: a folder row starts unloaded, the view's fetchMore
 * emits childrenRequested with the row's id, and the answer comes back through setChildren, which
 * finds the folder by key anywhere in the tree. File rows start loaded and never have children.
 * The Version column reads and writes the chosen version through the shared RestoreBrowserState,
 * so the choice lives outside the model.
 */
#include "desktop/qt/RestoreTreeModel.h"

#include <QDateTime>
#include <QStringList>

#include "util/General.h"

namespace qs {

struct RestoreTreeModel::Node {
  RestoreRows::Row row;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  // Files are created loaded, so only folders can be fetched.
  bool loaded = false;   // children arrived
  bool loading = false;  // children asked for
  // A linear scan of the siblings; a node without a parent, such as the root, reports row 0.
  int indexInParent() const {
    if (!parent) return 0;
    for (size_t i = 0; i < parent->children.size(); ++i)
      if (parent->children[i].get() == this) return static_cast<int>(i);
    return 0;
  }
};

namespace {

QString dateText(const std::optional<RestoreRows::Date>& date) {
  if (!date) return {};
  // Converted to milliseconds since the epoch and formatted in local time, e.g. "2024-01-31
  // 09:05"; a missing date gives an empty string.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd HH:mm");
}

QString sizeText(int64_t kb) {
  // Sizes are in kilobytes: negative values clamp to 0, and 2 becomes 2048 bytes before
  // formatting.
  return QString::fromStdString(General::sizeString(static_cast<uint64_t>(std::max<int64_t>(0, kb)) * 1024));
}

std::vector<int64_t> versionKeys(const RestoreRows::Row& row) {
  std::vector<int64_t> keys;
  for (const auto& v : row.versions) keys.push_back(v.key);
  return keys;
}

}  // namespace

RestoreTreeModel::RestoreTreeModel(RestoreBrowserState& state, QObject* parent)
    : QAbstractItemModel(parent), m_state(state), m_root(std::make_unique<Node>()) {
  // The root counts as loaded so the model never asks for top-level rows itself.
  m_root->loaded = true;
}

RestoreTreeModel::~RestoreTreeModel() = default;

void RestoreTreeModel::setTopRows(std::vector<RestoreRows::Row> rows) {
  // Replacing the whole tree needs a reset because every existing index becomes invalid.
  beginResetModel();
  m_root = std::make_unique<Node>();
  m_root->loaded = true;
  for (auto& row : rows) {
    auto node = std::make_unique<Node>();
    node->row = std::move(row);
    node->parent = m_root.get();
    node->loaded = node->row.isFile;
    m_root->children.push_back(std::move(node));
  }
  endResetModel();
}

// Depth-first search through the whole tree; returns null when no row has the key.
RestoreTreeModel::Node* RestoreTreeModel::findNode(Node& from, int64_t key) const {
  for (auto& child : from.children) {
    if (child->row.key() == key) return child.get();
    if (Node* found = findNode(*child, key)) return found;
  }
  return nullptr;
}

void RestoreTreeModel::setChildren(int64_t parentKey, std::vector<RestoreRows::Row> rows) {
  Node* node = findNode(*m_root, parentKey);
  // Unknown keys and files are ignored.
  if (!node || node->row.isFile) return;
  const QModelIndex parentIndex = indexForNode(node);
  // Existing children are removed first, so a repeated answer replaces rather than appends.
  if (!node->children.empty()) {
    beginRemoveRows(parentIndex, 0, static_cast<int>(node->children.size()) - 1);
    node->children.clear();
    endRemoveRows();
  }
  // Cleared in every case, so a later fetch is possible only while the node stays unloaded.
  node->loading = false;
  if (rows.empty()) {
    node->loaded = true;
    // hasChildren() changes from true to false: views redraw the expander.
    Q_EMIT dataChanged(parentIndex, parentIndex);
    return;
  }
  beginInsertRows(parentIndex, 0, static_cast<int>(rows.size()) - 1);
  for (auto& row : rows) {
    auto child = std::make_unique<Node>();
    child->row = std::move(row);
    child->parent = node;
    child->loaded = child->row.isFile;
    node->children.push_back(std::move(child));
  }
  node->loaded = true;
  endInsertRows();
}

RestoreTreeModel::Node* RestoreTreeModel::nodeFor(const QModelIndex& index) const {
  // An invalid index means the root; every valid index carries its Node in the internal pointer.
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : m_root.get();
}

QModelIndex RestoreTreeModel::indexForNode(Node* node, int column) const {
  // The root maps back to the invalid index, as Qt expects for top-level parents.
  if (!node || node == m_root.get()) return {};
  return createIndex(node->indexInParent(), column, node);
}

const RestoreRows::Row* RestoreTreeModel::rowForIndex(const QModelIndex& index) const {
  return index.isValid() ? &nodeFor(index)->row : nullptr;
}

QModelIndex RestoreTreeModel::indexForKey(int64_t key) const { return indexForNode(findNode(*m_root, key)); }

QModelIndex RestoreTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column < 0 || column >= kColumnCount || row < 0) return {};
  // Only column 0 has children, as the tree view expects.
  if (parent.isValid() && parent.column() != 0) return {};
  Node* node = nodeFor(parent);
  if (row >= static_cast<int>(node->children.size())) return {};
  return createIndex(row, column, node->children[static_cast<size_t>(row)].get());
}

QModelIndex RestoreTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  return indexForNode(nodeFor(child)->parent);
}

int RestoreTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() && parent.column() != 0) return 0;
  return static_cast<int>(nodeFor(parent)->children.size());
}

int RestoreTreeModel::columnCount(const QModelIndex&) const { return kColumnCount; }

bool RestoreTreeModel::hasChildren(const QModelIndex& parent) const {
  if (parent.isValid() && parent.column() != 0) return false;
  const Node* node = nodeFor(parent);
  if (!node->children.empty()) return true;
  // Reporting unloaded folders as having children gives them an expander before they are read.
  return !node->loaded;  // a folder not read yet may have children
}

bool RestoreTreeModel::canFetchMore(const QModelIndex& parent) const {
  if (!parent.isValid() || parent.column() != 0) return false;
  const Node* node = nodeFor(parent);
  // False while a request is in flight, so expanding the same folder twice sends one request.
  return !node->loaded && !node->loading;
}

void RestoreTreeModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  Node* node = nodeFor(parent);
  node->loading = true;
  Q_EMIT childrenRequested(node->row.id);
}

QVariant RestoreTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const RestoreRows::Row& row = nodeFor(index)->row;
  if (role == kIsFileRole) return row.isFile;
  if (role == kKeyRole) return QVariant::fromValue<qlonglong>(row.key());
  if (role == kVersionsRole) {
    QStringList list;
    for (const auto& v : row.versions) list << dateText(v.backupDate) + "  (" + sizeText(v.sizeKb) + ")";
    return list;
  }
  if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case kName:
      return role == Qt::ToolTipRole ? QString::fromStdString(row.path) : QString::fromStdString(row.name);
    case kSize:
      return row.isFile ? sizeText(row.sizeKb) : QString();
    case kDate:
      return dateText(row.backupDate);
    case kVersion: {
      if (!row.isFile || row.versions.empty()) return {};
      // The state returns an index into row.versions; the Edit role gives that index and the
      // display role its date.
      const int64_t chosen = m_state.indexOfSelectedVersionForItem(row.key(), true, versionKeys(row));
      if (role == Qt::EditRole) return QVariant::fromValue<qlonglong>(chosen);
      const auto& v = row.versions[static_cast<size_t>(chosen)];
      // Index 0 is shown as "Newest (date)".
      return chosen == 0 ? tr("Newest (%1)").arg(dateText(v.backupDate)) : dateText(v.backupDate);
    }
    case kLocation: {
      // The stored path without the item's own name.
      std::string folder = row.path;
      // E.g. path "/docs/a.txt" with name "a.txt" gives "/docs"; trailing slashes or backslashes
      // left after cutting the name are stripped.
      if (folder.size() >= row.name.size() &&
          folder.compare(folder.size() - row.name.size(), row.name.size(), row.name) == 0)
        folder.resize(folder.size() - row.name.size());
      while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
      return QString::fromStdString(folder);
    }
    default:
      return {};
  }
}

bool RestoreTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kVersion || role != Qt::EditRole) return false;
  const RestoreRows::Row& row = nodeFor(index)->row;
  if (!row.isFile || row.versions.empty()) return false;
  bool ok = false;
  // Values that do not convert to an integer are rejected without touching the state.
  const qlonglong chosen = value.toLongLong(&ok);
  if (!ok) return false;
  m_state.selectVersion(row.key(), versionKeys(row), chosen);
  // Only this cell changes, so only it is announced.
  Q_EMIT dataChanged(index, index);
  return true;
}

Qt::ItemFlags RestoreTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  const RestoreRows::Row& row = nodeFor(index)->row;
  // Only a file's Version cell is editable, and only when it has versions.
  if (index.column() == kVersion && row.isFile && !row.versions.empty()) f |= Qt::ItemIsEditable;
  if (row.isFile) f |= Qt::ItemNeverHasChildren;
  return f;
}

QVariant RestoreTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only horizontal display text; every other header role is empty.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kName:
      return tr("Name");
    case kSize:
      return tr("Size");
    case kDate:
      return tr("Backed up");
    case kVersion:
      return tr("Version");
    case kLocation:
      return tr("Folder");
    default:
      return {};
  }
}

}  // namespace qs
