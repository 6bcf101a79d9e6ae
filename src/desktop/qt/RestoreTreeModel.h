#pragma once

// RestoreTreeModel: the restore browser's rows as a Qt item model. The top
// level holds the rows of the current place (systems, a folder's children,
// or search hits); a folder's children are asked for when the view expands
// it (fetchMore emits childrenRequested) and arrive later through
// setChildren(), read off the window's thread. The model holds plain values
// (RestoreRows::Row), never records.
//
// Columns: name, size, backup date, version (files: the chosen version,
// editable with the index of a version, newest first), and the folder the
// item lies in (search hits of the same name tell apart by it).

#include <QAbstractItemModel>
#include <memory>
#include <vector>

#include "desktop/RestoreBrowserState.h"
#include "desktop/RestoreRows.h"

namespace qs {

class RestoreTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kDate, kVersion, kLocation, kColumnCount };
  static constexpr int kVersionsRole = Qt::UserRole + 1;  // QStringList of the file's versions
  static constexpr int kIsFileRole = Qt::UserRole + 2;
  static constexpr int kKeyRole = Qt::UserRole + 3;

  explicit RestoreTreeModel(RestoreBrowserState& state, QObject* parent = nullptr);
  ~RestoreTreeModel() override;

  void setTopRows(std::vector<RestoreRows::Row> rows);
  // The children of the folder with primary key `parentKey` (ignored when
  // the folder is no longer shown).
  void setChildren(int64_t parentKey, std::vector<RestoreRows::Row> rows);
  const RestoreRows::Row* rowForIndex(const QModelIndex& index) const;
  QModelIndex indexForKey(int64_t key) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 Q_SIGNALS:
  void childrenRequested(qs::ManagedObjectID parent);

 private:
  struct Node;
  Node* nodeFor(const QModelIndex& index) const;
  Node* findNode(Node& from, int64_t key) const;
  QModelIndex indexForNode(Node* node, int column = 0) const;

  RestoreBrowserState& m_state;
  std::unique_ptr<Node> m_root;
};

}  // namespace qs

Q_DECLARE_METATYPE(qs::ManagedObjectID)
