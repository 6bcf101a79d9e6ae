#include <gtest/gtest.h>

#include "desktop/RestoreBrowserState.h"
#include "model/ManagedObjectModel.h"
#include "model/QuaysideModel.h"

namespace qs {
namespace {

using Refresh = RestoreBrowserState::Refresh;
using Rows = RestoreBrowserState::RowsQuery;

ManagedObjectID item(int64_t key) {
  static const auto model = quaysideModel();
  return ManagedObjectID(model->entity("BaseRecoveryItem"), key);
}

TEST(RestoreBrowserStateTest, NavigationAsksTheServiceOnlyForNewPlaces) {
  RestoreBrowserState state;
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Nothing);  // no account: nothing shown
  EXPECT_EQ(state.refreshCurrentState().kind, Refresh::Kind::None);

  EXPECT_EQ(state.setAccount("alice", false).kind, Refresh::Kind::Systems);
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Systems);

  // Opening a folder asks for its children.
  Refresh open = state.rowDoubleClicked(item(7), false);
  EXPECT_EQ(open.kind, Refresh::Kind::Children);
  EXPECT_EQ(open.item->primaryKey(), 7);
  state.setExpanded(9, true);

  // A search, then back: the folder again, without asking the service.
  Refresh search = state.searchFieldAction("Report");
  EXPECT_EQ(search.kind, Refresh::Kind::Search);
  EXPECT_EQ(search.search, "Report");
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Search);
  EXPECT_EQ(state.place().expanded, std::set<int64_t>{9});  // the search keeps the expanded rows
  EXPECT_EQ(state.goBack().kind, Refresh::Kind::None);
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Children);
  EXPECT_EQ(state.rowsQuery().parent->primaryKey(), 7);
  EXPECT_EQ(state.place().search, "");
  EXPECT_EQ(state.goBack().kind, Refresh::Kind::None);
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Systems);
  EXPECT_FALSE(state.canGoBack());
  EXPECT_TRUE(state.canGoForward());
  EXPECT_EQ(state.goForward().kind, Refresh::Kind::None);
  EXPECT_EQ(state.rowsQuery().parent->primaryKey(), 7);

  // A new place clears the forward history.
  state.rowDoubleClicked(item(8), false);
  EXPECT_FALSE(state.canGoForward());
  EXPECT_TRUE(state.place().expanded.empty());
}

TEST(RestoreBrowserStateTest, FilesDoNotOpenAndTheSamePlaceAddsNoHistory) {
  RestoreBrowserState state;
  state.setAccount("alice", false);
  EXPECT_EQ(state.rowDoubleClicked(item(3), true).kind, Refresh::Kind::None);
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Systems);
  EXPECT_FALSE(state.canGoBack());
  // The same folder and text again only replaces the expanded rows, but
  // still asks for fresh data.
  state.rowDoubleClicked(item(4), false);
  Refresh again = state.setCurrentItemSearchAndExpand({item(4), "", {1, 2}});
  EXPECT_EQ(again.kind, Refresh::Kind::Children);
  EXPECT_EQ(state.place().expanded, (std::set<int64_t>{1, 2}));
  state.goBack();
  EXPECT_FALSE(state.canGoBack());
}

TEST(RestoreBrowserStateTest, AnotherAccountOrAVanishedFolderForgetsTheHistory) {
  RestoreBrowserState state;
  state.setAccount("alice", false);
  state.rowDoubleClicked(item(7), false);
  state.selectVersion(11, {100, 101}, 1);
  // The same account again keeps the place.
  EXPECT_EQ(state.setAccount("alice", false).kind, Refresh::Kind::Children);
  EXPECT_TRUE(state.canGoBack());
  // The shown folder was deleted from the store: back to the systems.
  EXPECT_EQ(state.setAccount("alice", true).kind, Refresh::Kind::Systems);
  EXPECT_FALSE(state.canGoBack());
  EXPECT_FALSE(state.versionSelections().empty());
  state.searchFieldAction("x");
  // Another user: nothing of alice's stays.
  EXPECT_EQ(state.setAccount("bob", false).kind, Refresh::Kind::Systems);
  EXPECT_FALSE(state.canGoBack());
  EXPECT_EQ(state.place().search, "");
  EXPECT_TRUE(state.versionSelections().empty());
  // Signed out: nothing to show or ask.
  EXPECT_EQ(state.setAccount(std::nullopt, false).kind, Refresh::Kind::None);
  EXPECT_EQ(state.rowsQuery().kind, Rows::Kind::Nothing);
}

TEST(RestoreBrowserStateTest, VersionChoices) {
  RestoreBrowserState state;
  const std::vector<int64_t> versions{30, 20, 10};                       // newest first
  EXPECT_EQ(state.indexOfSelectedVersionForItem(5, true, versions), 0);  // none chosen: the newest
  EXPECT_EQ(state.indexOfSelectedVersionForItem(5, false, versions), RestoreBrowserState::kNotFound);
  EXPECT_EQ(state.indexOfSelectedVersionForItem(std::nullopt, true, versions), RestoreBrowserState::kNotFound);
  state.selectVersion(5, versions, 1);
  EXPECT_EQ(state.indexOfSelectedVersionForItem(5, true, versions), 1);
  EXPECT_EQ(state.versionSelections().at(5), 20);
  state.selectVersion(5, versions, 99);  // past the end: the oldest
  EXPECT_EQ(state.versionSelections().at(5), 10);
  EXPECT_EQ(state.indexOfSelectedVersionForItem(5, true, versions), 2);
  // A chosen version the file no longer lists counts as the newest.
  EXPECT_EQ(state.indexOfSelectedVersionForItem(5, true, {31, 30}), 0);
}

}  // namespace
}  // namespace qs
