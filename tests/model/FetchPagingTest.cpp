// Paging with limit and offset gives, page after page, exactly what a fresh
// context gives for the same offset, also when the store changes between
// pages (the context continues after the previous page only while nothing
// changed).

#include <gtest/gtest.h>

#include <functional>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/Update.h"

namespace qs {
namespace {

class FetchPagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ManagedObjectContext writer(coordinator);
    auto account = writer.insertNewObject<Account>("Account");
    account->setUsername("ann");
    // Many equal sizes and a few equal paths, so pages end inside runs of
    // equal sort values.
    for (int i = 0; i < 1000; ++i) add(writer, *account, i % 7, "/f" + std::to_string(i % 400));
    ASSERT_TRUE(writer.save(&error)) << error.description;
  }
  static std::shared_ptr<Update> add(ManagedObjectContext& ctx, Account& account, uint64_t size,
                                     const std::string& path) {
    auto u = ctx.insertNewObject<Update>("Update");
    u->setPath(path);
    u->setSizeBytes(size);
    u->setOkToProtect(true);
    u->setForAccount(&account);
    return u;
  }
  // The keys of one page of the protect run's batch query in `ctx`.
  static std::vector<int64_t> page(ManagedObjectContext& ctx, size_t limit, size_t offset) {
    auto account = Account::accountWithUsername("ann", ctx);
    std::vector<int64_t> keys;
    const auto updates = account->updatesAwaitingBackup(true, false, limit, offset);
    for (auto& u : *updates) keys.push_back(u->objectID().primaryKey());
    return keys;
  }
  std::vector<int64_t> freshPage(size_t limit, size_t offset) {
    ManagedObjectContext fresh(coordinator);
    return page(fresh, limit, offset);
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
};

TEST_F(FetchPagingTest, PagesMatchAFreshFetchAtTheSameOffset) {
  ManagedObjectContext ctx(coordinator);
  ManagedObjectContext other(coordinator);
  Error error;
  struct Step {
    const char* what;
    size_t offset;
    std::function<void()> between;  // done before the page is read
  };
  auto otherInserts = [&](uint64_t size) {
    return [&, size] {
      add(other, *Account::accountWithUsername("ann", other), size, "/new" + std::to_string(size));
      ASSERT_TRUE(other.save(&error)) << error.description;
    };
  };
  std::shared_ptr<Update> first;
  const Step steps[] = {
      {"first page", 0, nullptr},
      {"next page", 100, nullptr},
      {"next page again", 200, nullptr},
      {"another context inserted before the cursor", 300, otherInserts(0)},
      {"next page after that", 400, nullptr},
      {"another context deleted a record of an earlier page", 500,
       [&] {
         auto account = Account::accountWithUsername("ann", other);
         other.deleteObject(*account->updatesAwaitingBackup(true, false, 1, 0)->front());
         ASSERT_TRUE(other.save(&error)) << error.description;
       }},
      {"this context saved a change that moves a record", 600,
       [&] {
         first = Account::accountWithUsername("ann", ctx)->updatesAwaitingBackup(true, false, 1, 0)->front();
         first->setSizeBytes(100);
         ASSERT_TRUE(ctx.save(&error)) << error.description;
       }},
      {"next page", 700, nullptr},
      {"a page skipped", 900, nullptr},
      {"back to an earlier page", 100, nullptr},
      {"next page", 200, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.between) step.between();
    EXPECT_EQ(page(ctx, 100, step.offset), freshPage(100, step.offset));
  }
  // With unsaved changes in the context the page includes them.
  first->setSizeBytes(0);
  auto withChange = page(ctx, 100, 0);
  EXPECT_NE(std::find(withChange.begin(), withChange.end(), first->objectID().primaryKey()), withChange.end());
  EXPECT_NE(withChange, freshPage(100, 0));
}

TEST_F(FetchPagingTest, WalkingAllPagesGivesEveryRecordOnceInOrder) {
  ManagedObjectContext ctx(coordinator);
  const std::vector<int64_t> all = freshPage(5000, 0);
  ASSERT_EQ(all.size(), 1000u);
  for (size_t limit : {1u, 7u, 100u, 999u}) {
    SCOPED_TRACE(limit);
    std::vector<int64_t> walked;
    for (size_t offset = 0;; offset += limit) {
      auto keys = page(ctx, limit, offset);
      if (keys.empty()) break;
      walked.insert(walked.end(), keys.begin(), keys.end());
    }
    EXPECT_EQ(walked, all);
  }
}

}  // namespace
}  // namespace qs
