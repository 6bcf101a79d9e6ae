// The update clean-up over more records than one page of its walk: runs of
// one path across a page's end, baselines found for every page, and records
// of walked pages released.

#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/StringFormat.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

TEST(UpdateCleanupPagingTest, ManyUpdatesAcrossPagesInBoundedMemory) {
  test::TempDir dir;
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
  ASSERT_TRUE(coordinator) << error.description;
  ManagedObjectContext ctx(coordinator);
  auto account = ctx.insertNewObject<Account>("Account");
  account->setUsername("ann");
  auto settings = ctx.insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(settings.get());
  settings->setIncludePathsArray({(dir / "files").string()});
  auto filter = ScanFilter::createScanFilter(ctx);
  filter->setContentType("Documents");
  filter->setExtensions("txt");
  settings->addScanFiltersObject(*filter);

  // 30000 paths in sort order; every 100th file exists on disk, the others
  // are gone and their updates go. Path 9999 (the end of the first page of
  // the walk) has four updates; the one to keep has shouldUpload YES and an
  // upload file, and a changed baseline.
  constexpr size_t kPaths = 30000;
  constexpr size_t kRunPath = 9999;
  const auto t0 = std::chrono::system_clock::time_point(1700000000s);
  auto pathOf = [&](size_t i) { return (dir / stringWithFormat("files/f%06zu.txt", i)).string(); };
  auto add = [&](size_t i) {
    auto u = ctx.insertNewObject<Update>("Update");
    u->setPath(pathOf(i));
    u->setFileExt("txt");
    u->setSizeBytes(10);
    u->setDateModified(t0 + 1s);
    u->setForAccount(account.get());
    return u;
  };
  std::shared_ptr<Update> keep;
  for (size_t i = 0; i < kPaths; ++i) {
    if (i % 100 == 99) test::writeFile(pathOf(i), "x");
    if (i != kRunPath) {
      add(i);
      continue;
    }
    add(i)->setShouldUpload(false);
    add(i);
    keep = add(i);
    keep->setUploadFilename("__9999.zip");
    add(i);
    auto b = ctx.insertNewObject<Baseline>("Baseline");
    b->setPath(pathOf(i));
    b->setSizeBytes(4);
    b->setDateModified(t0);
    b->setForAccount(account.get());
  }
  ASSERT_TRUE(ctx.save(&error)) << error.description;
  const ManagedObjectID keepID = keep->objectID();
  keep.reset();

  size_t mostRecordsHeld = 0;
  double lastFraction = 0.0;
  bool ordered = true;
  auto result = account->removeDuplicateUpdates([&](double fraction, bool*) {
    mostRecordsHeld = std::max(mostRecordsHeld, ctx.registeredObjectCount());
    ordered = ordered && fraction >= lastFraction;
    lastFraction = fraction;
  });
  EXPECT_TRUE(ordered);
  EXPECT_EQ(lastFraction, 1.0);
  EXPECT_EQ(result.newFilesCount, kPaths / 100 - 1);
  EXPECT_EQ(result.newFilesSize, 10 * (kPaths / 100 - 1));
  EXPECT_EQ(result.updatedFilesCount, 1u);
  EXPECT_EQ(result.updatedFilesOldSize, 4u);
  EXPECT_EQ(result.updatedFilesNewSize, 10u);
  // Far fewer records than the account has are ever held at once.
  EXPECT_LT(mostRecordsHeld, kPaths / 2);

  ManagedObjectContext reader(coordinator);
  auto left = reader.fetch<Update>("Update", Predicate(), {{"path", true}});
  ASSERT_EQ(left.size(), kPaths / 100);
  for (size_t k = 0; k < left.size(); ++k) EXPECT_EQ(left[k]->path(), pathOf(k * 100 + 99));
  EXPECT_EQ(left[99]->objectID(), keepID);
}

// An update run of a few changed files in a large account: the clean-up
// compares each update with the baseline of its own path only, and never
// holds the baselines lying between the changed paths.
TEST(UpdateCleanupPagingTest, FewUpdatesAmongManyBaselinesHoldOnlyTheirOwnBaselines) {
  test::TempDir dir;
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
  ASSERT_TRUE(coordinator) << error.description;
  ManagedObjectContext ctx(coordinator);
  auto account = ctx.insertNewObject<Account>("Account");
  account->setUsername("ann");
  auto settings = ctx.insertNewObject<ScanSettings>("ScanSettings");
  account->setScanSettings(settings.get());
  settings->setIncludePathsArray({(dir / "files").string()});
  auto filter = ScanFilter::createScanFilter(ctx);
  filter->setContentType("Documents");
  filter->setExtensions("txt");
  settings->addScanFiltersObject(*filter);

  constexpr size_t kBaselines = 5000;
  const auto t0 = std::chrono::system_clock::time_point(1700000000s);
  auto pathOf = [&](size_t i) { return (dir / stringWithFormat("files/f%06zu.txt", i)).string(); };
  for (size_t i = 0; i < kBaselines; ++i) {
    auto b = ctx.insertNewObject<Baseline>("Baseline");
    b->setPath(pathOf(i));
    b->setFileExt("txt");
    b->setSizeBytes(4);
    b->setDateModified(t0);
    b->setForAccount(account.get());
  }
  // Changed: the first, one in the middle and the last file; unchanged
  // (same date as its baseline): one more.
  for (size_t i : {size_t(0), kBaselines / 2, kBaselines - 1, size_t(7)}) {
    test::writeFile(pathOf(i), "changed");
    auto u = ctx.insertNewObject<Update>("Update");
    u->setPath(pathOf(i));
    u->setFileExt("txt");
    u->setSizeBytes(7);
    u->setDateModified(i == 7 ? t0 : t0 + 1s);
    u->setForAccount(account.get());
  }
  ASSERT_TRUE(ctx.save(&error)) << error.description;

  size_t mostRecordsHeld = 0;
  auto result = account->removeDuplicateUpdates(
      [&](double, bool*) { mostRecordsHeld = std::max(mostRecordsHeld, ctx.registeredObjectCount()); });
  EXPECT_EQ(result.updatedFilesCount, 3u);
  EXPECT_EQ(result.updatedFilesOldSize, 12u);
  EXPECT_EQ(result.updatedFilesNewSize, 21u);
  EXPECT_EQ(result.newFilesCount, 0u);
  EXPECT_EQ(ctx.SK_countForEntityForName("Update", Predicate()), 3u);
  EXPECT_LT(mostRecordsHeld, 50u);
}

}  // namespace
}  // namespace qs
