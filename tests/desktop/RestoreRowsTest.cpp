/*
 * Runs RestoreRows queries against a real store saved in a temporary folder. SetUp gives alice and
 * bob each a laptop system with a Root\home folder. Alice's folder holds the folders zeta and
 * alpha and the file Résumé.pdf with two versions. Bob's holds one file whose name would also
 * match a "resume" search. The tests compare row names for each query kind and account, and read
 * the file's versions from a worker thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/TempDir.h"
#include "desktop/RestoreRows.h"
#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"

namespace qs {
namespace {

using Rows = RestoreBrowserState::RowsQuery;

class RestoreRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    // Each test opens its own store file in a fresh temporary folder, so no rows carry over
    // between tests.
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ManagedObjectContext ctx(coordinator);
    std::shared_ptr<BaseRecoveryItem> aliceHome;
    for (const char* user : {"alice", "bob"}) {
      auto account = ctx.insertNewObject<Account>("Account");
      account->setUsername(user);
      auto laptop = BaseRecoveryItem::systemWithName(std::string(user) + "-laptop", *account);
      auto home = BaseRecoveryItem::folderItemByPath("Root\\home", laptop->name(), *account);
      if (std::string(user) == "alice") {
        aliceHome = home;
        BaseRecoveryItem::itemWithName("zeta", false, *home);
        auto report = BaseRecoveryItem::itemWithName("Résumé.pdf", true, *home);
        for (int i = 0; i < 2; ++i) {
          auto version = ctx.insertNewObject<FileVersionInfo>("FileVersionInfo");
          // The two versions are dated 1000 and 1001 days after the clock's epoch, with sizes 10
          // and 11 KB, so the newer one is the 11 KB version.
          version->setBackupDate(std::chrono::system_clock::time_point(std::chrono::hours(24 * (1000 + i))));
          version->setSizeKb(10 + i);
          version->setRecoveryItem(report.get());
        }
        BaseRecoveryItem::itemWithName("alpha", false, *home);
      } else {
        BaseRecoveryItem::itemWithName("resume-of-bob.pdf", true, *home);
      }
    }
    ASSERT_TRUE(ctx.save(&error)) << error.description;
    homeID = aliceHome->objectID();  // the stored identifier, known once saved
    ASSERT_FALSE(homeID.isTemporaryID());
  }

  // Runs one query for the user and returns the row names in order. A failed fetch is recorded as
  // a test failure and yields an empty list.
  std::vector<std::string> names(const Rows& query, const std::string& user = "alice") {
    Error error;
    auto rows = RestoreRows::fetch(coordinator, user, query, &error);
    EXPECT_TRUE(rows) << error.description;
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.name);
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  ManagedObjectID homeID;
};

TEST_F(RestoreRowsTest, EachPlaceShowsOnlyItsAccountsRows) {
  EXPECT_EQ(names({Rows::Kind::Systems, {}, {}}), std::vector<std::string>{"alice-laptop"});
  EXPECT_EQ(names({Rows::Kind::Systems, {}, {}}, "bob"), std::vector<std::string>{"bob-laptop"});
  // Folders first, then files, each by name.
  EXPECT_EQ(names({Rows::Kind::Children, homeID, {}}), (std::vector<std::string>{"alpha", "zeta", "Résumé.pdf"}));
  // A search ignores case and accents, and never crosses accounts.
  EXPECT_EQ(names({Rows::Kind::Search, {}, "RESUME"}), std::vector<std::string>{"Résumé.pdf"});
  EXPECT_TRUE(names({Rows::Kind::Nothing, {}, {}}).empty());
  // An unknown user gets an empty result, not an error: the helper still expects the fetch to
  // succeed.
  EXPECT_TRUE(names({Rows::Kind::Systems, {}, {}}, "nobody").empty());
}

TEST_F(RestoreRowsTest, FilesCarryTheirVersionsNewestFirstAndReadsRunOnAnyThread) {
  std::optional<std::vector<RestoreRows::Row>> rows;
  Error error;
  // Read on a worker, as the window does.
  std::thread worker([&] { rows = RestoreRows::fetchChildren(coordinator, "alice", homeID, &error); });
  worker.join();
  ASSERT_TRUE(rows) << error.description;
  ASSERT_EQ(rows->size(), 3u);
  // Folders sort before files, so the last of the three rows is Résumé.pdf.
  const RestoreRows::Row& file = rows->back();
  EXPECT_TRUE(file.isFile);
  EXPECT_EQ(file.systemName, "alice-laptop");
  ASSERT_EQ(file.versions.size(), 2u);
  EXPECT_GT(*file.versions[0].backupDate, *file.versions[1].backupDate);
  EXPECT_EQ(file.versions[0].sizeKb, 11);
  EXPECT_TRUE((*rows)[0].versions.empty());  // folders have none
}

}  // namespace
}  // namespace qs
