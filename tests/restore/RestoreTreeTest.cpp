// The local mirror of the stored tree against the in-memory service and a
// real store: paged children refreshes that prune, searches that place hits
// by their paths and never prune, version refreshes that replace the
// placeholder version, systems, and the background driver that never runs
// the same refresh twice at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "restore/RestoreRefreshDriver.h"
#include "restore/RestoreTree.h"
#include "webservice/FakeBackupService.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Call = FakeBackupService::Call;

// Each test gets a fresh store file in its own temp directory, one saved account named alice, and
// an in-memory service. The service is built by its member initializer before SetUp runs, so
// helpers and tests can use it from the start.
class RestoreTreeTest : public ::testing::Test {
 protected:
  // The coordinator opens first and the context is built on it. The account is saved before any
  // test adds tree items under it. If the store fails to open, ASSERT_TRUE leaves SetUp early, so
  // nothing runs on a null coordinator.
  void SetUp() override {
    Error error;
    m_coordinator = PersistentStoreCoordinator::open(quaysideModel(), m_dir / "q.storedata", &error);
    ASSERT_TRUE(m_coordinator) << error.description;
    m_context = std::make_unique<ManagedObjectContext>(m_coordinator);
    m_account = m_context->insertNewObject<Account>("Account");
    m_account->setUsername("alice");
    ASSERT_TRUE(m_context->save(&error)) << error.description;
  }
  // Adds a file on system "laptop" in `folder` with `versions` stored versions, each named "__" +
  // name and holding "bytes". Returns the service's file id, so store(folder, "y") gives one
  // version of y.
  int64_t store(const std::string& folder, const std::string& name, int versions = 1) {
    const int64_t id = m_service->addStoredFile("laptop", folder, name);
    for (int i = 0; i < versions; ++i) m_service->addStoredVersion(id, "__" + name, "bytes");
    return id;
  }
  // Sorted so comparisons don't depend on the order the children come back in; an unnamed child
  // counts as "".
  std::vector<std::string> names(const BaseRecoveryItem& item) {
    std::vector<std::string> n;
    for (const auto& c : item.children()) n.push_back(c->name().value_or(""));
    std::sort(n.begin(), n.end());
    return n;
  }

  test::TempDir m_dir;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::unique_ptr<ManagedObjectContext> m_context;
  std::shared_ptr<Account> m_account;
  std::shared_ptr<FakeBackupService> m_service =
      std::make_shared<FakeBackupService>(ServiceCredential{"alice", "pw"}, "pw");
};

// 118 files plus the folders sub and gone make 120 direct children of home. sub shows up even
// though its only file sits one level deeper, in deeper.
TEST_F(RestoreTreeTest, ChildrenComePagedAndWhatTheServiceDroppedGoes) {
  for (int i = 0; i < 118; ++i) store(R"(\\Root\home)", "f" + std::to_string(1000 + i));
  store(R"(\\Root\home\sub\deeper)", "x");
  const int64_t yID = store(R"(\\Root\home\gone)", "y");
  // Finds or creates the local item for this path on system "laptop"; the refresh below fills in
  // its children.
  auto home = BaseRecoveryItem::folderItemByPath(R"(\\Root\home)", std::string("laptop"), *m_account);
  ASSERT_TRUE(home);
  // Taken as a difference so only the listing calls made by this one refresh are counted.
  const int before = m_service->callCount(Call::Listing);
  ASSERT_TRUE(RestoreTree::synchronizeTopLevelChildrenWithServer(*home, *m_service, {}));
  EXPECT_EQ(m_service->callCount(Call::Listing) - before, 3);  // 120 entries: pages at 0, 50, 100
  EXPECT_EQ(home->children().size(), 120u);

  // The deeper levels of "gone" exist locally; then the service drops it.
  auto gone = BaseRecoveryItem::itemWithName("gone", false, *home);
  // Refreshing gone first gives it a local child y, so there is a subtree that has to go when gone
  // is pruned later.
  ASSERT_TRUE(RestoreTree::synchronizeTopLevelChildrenWithServer(*gone, *m_service, {}));
  EXPECT_EQ(names(*gone), std::vector<std::string>{"y"});
  std::optional<PlistValue::Array> yVersions = m_service->versions(yID, nullptr);
  ASSERT_TRUE(yVersions);
  // Deletes y's only version, addressed as "FDLIST" + its FileListID, so the next listing of home
  // no longer includes gone.
  m_service->deleteVersions("FDLIST" + yVersions->front().get("FileListID")->stringValue());
  ASSERT_TRUE(RestoreTree::synchronizeTopLevelChildrenWithServer(*home, *m_service, {}));
  // 120 before, minus gone.
  EXPECT_EQ(home->children().size(), 119u);
  Error error;
  // The object no longer exists in the context at all, which is more than being unlinked from
  // home.
  EXPECT_FALSE(m_context->existingObjectWithID(gone->objectID(), &error));  // with its subtree

  // An interrupted refresh fails and prunes nothing.
  EXPECT_FALSE(RestoreTree::synchronizeTopLevelChildrenWithServer(*home, *m_service, [] { return true; }));
  EXPECT_EQ(home->children().size(), 119u);
}

TEST_F(RestoreTreeTest, SearchPlacesHitsByPathAndVersionsReplaceThePlaceholder) {
  // Three versions on the service, but a search hit brings in only one placeholder version,
  // checked below.
  const int64_t id = store(R"(\\Root\home\alice\docs)", "Plan.txt", 3);
  store(R"(\\Root\home)", "other.txt");
  auto home = BaseRecoveryItem::folderItemByPath(R"(\\Root\home)", std::string("laptop"), *m_account);
  // An item that exists only locally; a search must leave it alone.
  auto keep = BaseRecoveryItem::itemWithName("local-only", false, *home);
  // The lowercase pattern is expected to find Plan.txt in a folder two levels below home.
  ASSERT_TRUE(
      RestoreTree::synchronizeSearchResultsForAccount(*m_account, *m_service, std::nullopt, std::nullopt, "*plan*"));
  // The hit's path created the folders alice and docs locally.
  auto docs = BaseRecoveryItem::folderItemByPath(R"(\\Root\home\alice\docs)", std::string("laptop"), *m_account);
  ASSERT_EQ(docs->children().size(), 1u);
  auto plan = docs->children().front();
  EXPECT_EQ(plan->fileID(), id);
  // other.txt is not a hit, so it is not added. local-only is still there because searches do not
  // prune.
  EXPECT_EQ(names(*home), (std::vector<std::string>{"alice", "local-only"}));  // nothing pruned
  ASSERT_EQ(plan->fileVersions().size(), 1u);
  EXPECT_TRUE(plan->fileVersions().front()->isGeneric());

  // The version refresh swaps the single placeholder for the three real versions.
  ASSERT_TRUE(RestoreTree::synchronizeFileVersions(*plan, *m_service));
  const auto versions = plan->sortedVersions();
  ASSERT_EQ(versions.size(), 3u);
  for (const auto& v : versions) EXPECT_FALSE(v->isGeneric());
  // Only the next Versions call fails. The refresh reports it and keeps the three versions it
  // already has.
  m_service->failNextCalls(Call::Versions, 1, Error{});
  EXPECT_FALSE(RestoreTree::synchronizeFileVersions(*plan, *m_service));
  EXPECT_EQ(plan->fileVersions().size(), 3u);  // left as they were
}

// old-laptop exists only locally, and storing a file is what makes the service report "laptop".
// After the systems refresh, only the service's list remains.
TEST_F(RestoreTreeTest, SystemsFollowTheServiceAndTheDriverRunsARefreshOnce) {
  BaseRecoveryItem::systemWithName("old-laptop", *m_account);
  store(R"(\\Root)", "a");
  ASSERT_TRUE(RestoreTree::synchronizeAccountSystemsForAccount(*m_account, *m_service));
  std::vector<std::string> systems;
  for (const auto& s : m_account->accountSystems()) systems.push_back(s->name().value_or(""));
  EXPECT_EQ(systems, std::vector<std::string>{"laptop"});

  RestoreRefreshDriver driver(m_coordinator, "alice", m_service);
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  // Counts its runs and blocks until release is set. performServerRefresh returns while it is
  // still blocked, which is why the overlap checks below are possible.
  auto slow = [&](Account&, ManagedObjectContext&) {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
    return true;
  };
  // A refresh is identified by path, kind and system. The second call matches the first while it
  // is still running.
  EXPECT_TRUE(driver.performServerRefresh(R"(\\Root)", "CHILDREN_REFRESH", "laptop", slow));
  EXPECT_FALSE(driver.performServerRefresh(R"(\\Root)", "CHILDREN_REFRESH", "laptop", slow));  // the same: not again
  // A different kind for the same path and system is not a duplicate, so it runs alongside.
  EXPECT_TRUE(driver.performServerRefresh(R"(\\Root)", "VERSIONS_REFRESH", "laptop", slow));
  EXPECT_TRUE(driver.isRefreshing());
  // runs ends at 2, showing that the refused duplicate never ran, not even later.
  release = true;
  driver.waitUntilIdle();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(driver.isRefreshing());

  // Retries: a systems refresh that fails twice succeeds on the third try.
  driver.retryWait = 10ms;
  // Two failed calls and then a successful one make three calls in total.
  m_service->failNextCalls(Call::Systems, 2, Error{});
  const int before = m_service->callCount(Call::Systems);
  EXPECT_TRUE(driver.refreshSystems());
  driver.waitUntilIdle();
  EXPECT_EQ(m_service->callCount(Call::Systems) - before, 3);
}

}  // namespace
}  // namespace qs
