// The schedule and scan settings an account gets when it signs in.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/TempDir.h"
#include "config/MyDefaults.h"
#include "config/TestBundle.h"
#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "platform/XdgPaths.h"
#include "util/General.h"

namespace qs {
namespace {

// Each test starts from an empty store in a temporary folder, one context on it and an unsaved
// account named "ann" with no schedule or scan settings of its own.
class AccountDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
  }

  // Factory values come in mixed forms: a size as text and as a 64-bit number, extension lists as
  // comma text and as an array, and directory entries that are plain, blank or start with "~".
  static PlistValue::Dictionary deployment() {
    return {
        {"SK_ScheduleDefaultFrequency", "weekly"},
        {"SK_ScheduleDefaultDayOfWeek", "SUNDAY"},
        {"SK_ScheduleDefaultNumberOfHours", 30},
        {"SK_ScheduleDefaultDailyTimeOfDay", "02:00"},
        {"SK_ScheduleDefaultWeeklyTimeOfDay", "10:30"},
        {"SK_FileSizeBytesMinInclusionFilter", "1024"},
        {"SK_FileSizeBytesMaxInclusionFilter", int64_t{5368709120}},
        {"SK_FileExtensionInclusionFilters",
         PlistValue::Dictionary{{"Photos", "jpg, png"}, {"Documents", PlistValue::Array{"pdf", "doc"}}}},
        {"SK_DirectoryInclusions", PlistValue::Array{"documents", "  ", "~/Projects"}},
        {"SK_DirectoryExclusions", PlistValue::Array{"trash"}},
    };
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
};

TEST_F(AccountDefaultsTest, NewAccountTakesTheFactoryValuesAndTheyAreSaved) {
  test::TestBundle bundle(deployment());
  account->writePerAccountDefaults(MyDefaults(bundle.bundle()));
  // No pending changes afterwards shows that writePerAccountDefaults saved the context itself.
  EXPECT_FALSE(ctx->hasChanges());

  // A second context sees only what reached the store, not the first context's objects.
  ManagedObjectContext other(coordinator);
  auto found = Account::accountWithUsername("ann", other);
  ASSERT_TRUE(found);
  auto schedule = found->schedule();
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->frequencyScalar(), AccountSchedule::kWeekly);
  // "SUNDAY" becomes index 6 and the hour count of 30 comes back as 23, so day names are read
  // regardless of case and a count above 23 is brought down to 23.
  EXPECT_EQ(schedule->dayOfWeekScalar(), 6);
  EXPECT_EQ(schedule->numberOfHours(), 23);
  EXPECT_EQ(schedule->dailyTimeOfDay(), "02:00");
  EXPECT_EQ(schedule->weeklyTimeOfDay(), "10:30");

  auto settings = found->scanSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->minFileSize(), 1024);
  EXPECT_EQ(settings->maxFileSize(), 5368709120);
  std::vector<std::pair<std::string, std::string>> filters;
  // The filters come back in no fixed order, so they are sorted before comparing; the array "pdf",
  // "doc" is stored as the text "pdf, doc".
  for (const auto& f : settings->scanFilters()) filters.emplace_back(*f->contentType(), *f->extensions());
  std::sort(filters.begin(), filters.end());
  EXPECT_EQ(filters,
            (std::vector<std::pair<std::string, std::string>>{{"Documents", "pdf, doc"}, {"Photos", "jpg, png"}}));
  // Every inclusion is resolved as written, the blank one included.
  EXPECT_EQ(settings->includePathsArray(),
            (std::vector<std::string>{General::pathRepresentedByDirectoryString("documents"),
                                      General::pathRepresentedByDirectoryString("  "),
                                      XdgPaths::homeDirectory().string() + "/Projects"}));
  // The exclusion "trash" resolves to the .Trash folder in the home directory.
  EXPECT_EQ(settings->excludePathsArray(), std::vector<std::string>{XdgPaths::homeDirectory().string() + "/.Trash"});
}

// The second write must keep the user's frequency, time, inclusions and a maximum size of 0, yet
// refill the emptied exclusion list: an empty list counts as unset while a zero size does not.
TEST_F(AccountDefaultsTest, ALaterSignInKeepsWhatTheUserChangedAndFillsOnlyWhatIsEmpty) {
  test::TestBundle bundle(deployment());
  const MyDefaults factory(bundle.bundle());
  account->writePerAccountDefaults(factory);
  account->schedule()->setFrequencyScalar(AccountSchedule::kOff);
  account->schedule()->setDailyTimeOfDay("05:45");
  account->scanSettings()->setIncludePathsArray({"/srv/data"});
  account->scanSettings()->setExcludePathsArray({});
  account->scanSettings()->setMaxFileSize(0);
  const size_t filterCount = account->scanSettings()->scanFilters().size();

  account->writePerAccountDefaults(factory);
  EXPECT_EQ(account->schedule()->frequencyScalar(), AccountSchedule::kOff);
  EXPECT_EQ(account->schedule()->dailyTimeOfDay(), "05:45");
  EXPECT_EQ(account->scanSettings()->includePathsArray(), std::vector<std::string>{"/srv/data"});
  EXPECT_EQ(account->scanSettings()->excludePathsArray(),
            std::vector<std::string>{XdgPaths::homeDirectory().string() + "/.Trash"});
  EXPECT_EQ(account->scanSettings()->maxFileSize(), 0);
  // No filters are added twice, and the counts below show the existing schedule and settings
  // records are reused rather than joined by new ones.
  EXPECT_EQ(account->scanSettings()->scanFilters().size(), filterCount);
  EXPECT_EQ(ctx->SK_countForEntityForName("AccountSchedule", Predicate::truePredicate()), 1u);
  EXPECT_EQ(ctx->SK_countForEntityForName("ScanSettings", Predicate::truePredicate()), 1u);
}

TEST_F(AccountDefaultsTest, MissingOrUnusableFactoryValues) {
  struct Case {
    const char* name;
    PlistValue::Dictionary info;
    int64_t frequency;
    int64_t day;
    int64_t hours;
    int64_t minSize;
  };
  // Each row gives the expected frequency, day index, hour count and minimum size; daily, 0, 1 and
  // 0 are what an account gets when a value is absent, unknown or negative.
  const Case cases[] = {
      {"nothing configured", {}, AccountSchedule::kDaily, 0, 1, 0},
      {"unknown texts",
       {{"SK_ScheduleDefaultFrequency", "fortnightly"}, {"SK_ScheduleDefaultDayOfWeek", "Funday"}},
       AccountSchedule::kDaily,
       0,
       1,
       0},
      {"a negative size limit counts as none",
       {{"SK_ScheduleDefaultFrequency", "Hourly"}, {"SK_FileSizeBytesMinInclusionFilter", -5}},
       AccountSchedule::kHourly,
       0,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own context and a new account named after the case, so usernames stay
    // distinct in the shared store.
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername(c.name);
    test::TestBundle bundle(c.info);
    account->writePerAccountDefaults(MyDefaults(bundle.bundle()));
    EXPECT_FALSE(ctx->hasChanges());  // the save went through
    EXPECT_EQ(account->schedule()->frequencyScalar(), c.frequency);
    EXPECT_EQ(account->schedule()->dayOfWeekScalar(), c.day);
    EXPECT_EQ(account->schedule()->numberOfHours(), c.hours);
    EXPECT_EQ(account->scanSettings()->minFileSize(), c.minSize);
    // With no filters or inclusions configured, both stay empty rather than being filled from
    // anywhere else.
    EXPECT_TRUE(account->scanSettings()->scanFilters().empty());
    EXPECT_TRUE(account->scanSettings()->includePathsArray().empty());
  }
}

}  // namespace
}  // namespace qs
