#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "desktop/qt/RestoreTreeModel.h"
#include "desktop_window/QtTestSupport.h"
#include "model/ManagedObjectModel.h"
#include "model/QuaysideModel.h"

namespace qs {
namespace {

RestoreRows::Row row(int64_t key, const std::string& name, bool isFile, int versions = 0) {
  static const auto model = quaysideModel();
  RestoreRows::Row r;
  r.id = ManagedObjectID(model->entity("BaseRecoveryItem"), key);
  r.name = name;
  r.isFile = isFile;
  r.sizeKb = 4;
  for (int i = 0; i < versions; ++i)
    r.versions.push_back(
        {1000 + key * 10 + i, std::chrono::system_clock::time_point(std::chrono::hours(24 * (900 - i))), 4 + i});
  return r;
}

TEST(RestoreTreeModelTest, LazyFoldersAndVersionChoicesKeepTheModelConsistent) {
  test::qtApplication();
  RestoreBrowserState state;
  RestoreTreeModel model(state);
  // The tester checks every change the model reports, and fails on the first
  // inconsistency.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy requested(&model, &RestoreTreeModel::childrenRequested);

  model.setTopRows({row(1, "Documents", false), row(2, "notes.txt", true, 3)});
  ASSERT_EQ(model.rowCount(), 2);
  const QModelIndex folder = model.index(0, 0);
  const QModelIndex file = model.index(1, 0);
  EXPECT_TRUE(model.hasChildren(folder));  // not read yet: may have children
  EXPECT_FALSE(model.hasChildren(file));
  EXPECT_FALSE(model.canFetchMore(file));
  // The tester may have asked for the folder's children already; either way
  // they are asked for exactly once.
  if (model.canFetchMore(folder)) model.fetchMore(folder);
  ASSERT_EQ(requested.count(), 1);
  EXPECT_EQ(requested.at(0).at(0).value<ManagedObjectID>().primaryKey(), 1);
  EXPECT_FALSE(model.canFetchMore(folder));  // asked once while the answer is on its way
  model.fetchMore(folder);
  EXPECT_EQ(requested.count(), 1);

  model.setChildren(1, {row(3, "2024", false), row(4, "report.pdf", true, 2)});
  ASSERT_EQ(model.rowCount(folder), 2);
  const QModelIndex sub = model.index(0, 0, folder);
  EXPECT_EQ(model.parent(sub), folder);
  EXPECT_EQ(model.data(sub).toString(), "2024");
  // An empty folder loses its expander; a second answer replaces the first.
  if (model.canFetchMore(sub)) model.fetchMore(sub);
  model.setChildren(3, {});
  EXPECT_FALSE(model.hasChildren(sub));
  model.setChildren(1, {row(5, "only.txt", true, 1)});
  EXPECT_EQ(model.rowCount(folder), 1);
  // Children of a folder no longer shown are dropped.
  model.setChildren(99, {row(6, "stray", true)});

  // Versions: the newest by default, any other by its index, the oldest past the end.
  const QModelIndex version = model.index(1, RestoreTreeModel::kVersion);
  EXPECT_TRUE(model.flags(version) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.flags(model.index(0, RestoreTreeModel::kVersion)) & Qt::ItemIsEditable);
  EXPECT_EQ(model.data(version, Qt::EditRole).toLongLong(), 0);
  EXPECT_EQ(model.data(version, RestoreTreeModel::kVersionsRole).toStringList().size(), 3);
  EXPECT_TRUE(model.setData(version, 1));
  EXPECT_EQ(state.versionSelections().at(2), 1021);
  EXPECT_TRUE(model.setData(version, 50));
  EXPECT_EQ(state.versionSelections().at(2), 1022);
  EXPECT_EQ(model.data(version, Qt::EditRole).toLongLong(), 2);
  EXPECT_FALSE(model.setData(model.index(0, RestoreTreeModel::kVersion), 0));  // a folder has no versions

  // A new place replaces every row.
  model.setTopRows({row(7, "laptop", false)});
  EXPECT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.indexForKey(1), QModelIndex());
}

}  // namespace
}  // namespace qs
