/*
 * Tests schedule arithmetic and storage. The first two tests call static helpers that turn
 * frequency and day names and "HH:MM" texts into numbers and measure spans between two times of
 * day. The fixture then opens a store in a temporary folder, adds account "ann" with a linked
 * schedule, and pins TZ to Europe/London around each test so next-run dates can be checked across
 * daylight saving; local() parses and show() prints in that zone. Later tests cover off and
 * unknown frequencies, maximum run durations, the next run kept in user defaults, and storage with
 * cascade deletion.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "platform/UserDefaults.h"

namespace qs {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(AccountScheduleTextTest, DescriptionsToIndexes) {
  struct Case {
    std::string text;
    int64_t frequency;
    int64_t day;
  };
  // Frequency texts are read regardless of case: hourly 0, weekly 2, off 3, and unknown or empty
  // text falls back to 1. Day texts give Thursday 3 and Sunday 6, with 0 for unknown text.
  for (const Case& c : {Case{"Hourly", 0, 0}, Case{"weekly", 2, 0}, Case{"OFF", 3, 0}, Case{"fortnightly", 1, 0},
                        Case{"", 1, 0}, Case{"sunday", 1, 6}, Case{"Thursday", 1, 3}, Case{"Funday", 1, 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AccountSchedule::frequencyFromDesc(c.text), c.frequency);
    EXPECT_EQ(AccountSchedule::dayOfWeekFromDesc(c.text), c.day);
  }
}

TEST(AccountScheduleTextTest, TimeTextsAndDurations) {
  struct TimeCase {
    std::optional<std::string> text;
    int hour;
    int minute;
  };
  // The cases fit minutes being totalled and split again: "90" is 90 minutes, 1:30; "1:75" is 135
  // minutes, 2:15; "-1:30" is -60 + 30 = -30 minutes, hour 0 and minute -30. Units after the
  // numbers and a leading space are skipped, and a huge hour stops at 1000000.
  for (const TimeCase& c :
       {TimeCase{"07:30", 7, 30}, TimeCase{"90", 1, 30}, TimeCase{"1:75", 2, 15}, TimeCase{"1:02:03", 2, 3},
        TimeCase{"7h:5m", 7, 5}, TimeCase{" 23:59", 23, 59}, TimeCase{"", 0, 0}, TimeCase{std::nullopt, 0, 0},
        TimeCase{"-1:30", 0, -30}, TimeCase{"99999999999999999999:0", 1000000, 0}}) {
    SCOPED_TRACE(c.text.value_or("(null)"));
    // The -99 starting values show that both outputs are written in every case, empty and null
    // text included.
    int hour = -99, minute = -99;
    AccountSchedule::getHour(&hour, &minute, c.text);
    EXPECT_EQ(hour, c.hour);
    EXPECT_EQ(minute, c.minute);
  }
  // Formatting also carries surplus minutes into the hour and pads each part to two digits.
  EXPECT_EQ(AccountSchedule::stringWithHour(1, 75), "02:15");
  EXPECT_EQ(AccountSchedule::stringWithHour(7, 5), "07:05");
  EXPECT_EQ(AccountSchedule::stringWithHour(0, 0), "00:00");

  struct DurationCase {
    std::string start;
    std::string end;
    double seconds;
  };
  // An end earlier than the start wraps past midnight: 22:00 to 06:00 is 8 hours and 23:59 to
  // 00:00 is 60 seconds, while equal times give 0 rather than a full day.
  for (const DurationCase& c :
       {DurationCase{"22:00", "06:00", 8 * 3600.0}, DurationCase{"09:00", "17:30", 30600},
        DurationCase{"10:15", "10:15", 0}, DurationCase{"00:00", "23:59", 86340}, DurationCase{"23:59", "00:00", 60}}) {
    SCOPED_TRACE(c.start + " to " + c.end);
    EXPECT_EQ(AccountSchedule::scheduledDurationWithStartTimeString(c.start, c.end), c.seconds);
  }
}

// Schedules are records: a store in a temporary folder, and local time in a
// zone with daylight saving.
class AccountScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caller's TZ is saved so TearDown can put it back or remove it; tzset makes the C library
    // reread the variable each time.
    if (const char* tz = std::getenv("TZ")) savedTz = tz;
    setenv("TZ", "Europe/London", 1);
    tzset();
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
    schedule = ctx->insertNewObject<AccountSchedule>("AccountSchedule");
    schedule->setForAccount(account.get());
  }
  void TearDown() override {
    if (savedTz)
      setenv("TZ", savedTz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // "2026-03-04 13:20" as local time.
  static Clock::time_point local(const std::string& text) {
    std::tm t{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M", &t), nullptr) << text;
    // -1 lets mktime decide whether summer time applies on the given date, so wall times on either
    // side of a change map to the right instant.
    t.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&t));
  }
  // "2026-03-08 10:00 GMT (Sun)".
  static std::string show(std::optional<Clock::time_point> date) {
    if (!date) return "(null)";
    const time_t seconds = Clock::to_time_t(*date);
    std::tm t{};
    // %Z prints GMT or BST, so each expected string also shows which offset the result landed in.
    localtime_r(&seconds, &t);
    char buffer[64];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M %Z (%a)", &t);
    return buffer;
  }

  std::optional<std::string> savedTz;
  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
  std::shared_ptr<AccountSchedule> schedule;
};

// Hourly runs add elapsed hours: 00:30 GMT plus 5 hours is 05:30 GMT, shown as 06:30 BST, and an
// hour count of 0 acts as 1. Daily and weekly runs keep the wall time across a change, move on a
// day or week when now equals the time, land on 02:30 BST when 01:30 is skipped, and treat 25:00
// as 01:00 the next day. Weekly day 0 is Monday and 6 is Sunday.
TEST_F(AccountScheduleTest, NextRunOverDaysWeekdaysMidnightAndDaylightSaving) {
  struct Case {
    const char* name;
    int64_t frequency;
    int64_t hours;
    const char* time;
    int64_t day;
    const char* now;
    const char* expected;
  };
  // London: summer time starts 2026-03-29 01:00 GMT and ends 2026-10-25 01:00 GMT.
  const Case cases[] = {
      {"hourly", 0, 5, "", 0, "2026-03-04 13:20", "2026-03-04 18:20 GMT (Wed)"},
      {"hourly over midnight", 0, 3, "", 0, "2026-03-04 22:45", "2026-03-05 01:45 GMT (Thu)"},
      {"hourly counts elapsed hours over the change", 0, 5, "", 0, "2026-03-29 00:30", "2026-03-29 06:30 BST (Sun)"},
      {"hourly with a damaged hour count", 0, 0, "", 0, "2026-03-04 13:20", "2026-03-04 14:20 GMT (Wed)"},
      {"daily, a minute before", 1, 1, "02:00", 0, "2026-03-04 01:59", "2026-03-04 02:00 GMT (Wed)"},
      {"daily, at the time exactly", 1, 1, "02:00", 0, "2026-03-04 02:00", "2026-03-05 02:00 GMT (Thu)"},
      {"daily, just after midnight", 1, 1, "00:15", 0, "2026-03-04 23:50", "2026-03-05 00:15 GMT (Thu)"},
      {"daily over the month end", 1, 1, "06:00", 0, "2026-02-28 07:00", "2026-03-01 06:00 GMT (Sun)"},
      {"daily into summer time keeps the wall time", 1, 1, "10:00", 0, "2026-03-28 11:00",
       "2026-03-29 10:00 BST (Sun)"},
      {"daily out of summer time keeps the wall time", 1, 1, "10:00", 0, "2026-10-24 11:00",
       "2026-10-25 10:00 GMT (Sun)"},
      {"daily at a time the clocks skip", 1, 1, "01:30", 0, "2026-03-29 00:10", "2026-03-29 02:30 BST (Sun)"},
      {"daily at a time of day beyond 24 hours", 1, 1, "25:00", 0, "2026-03-04 12:00", "2026-03-05 01:00 GMT (Thu)"},
      {"weekly Sunday from a Wednesday", 2, 1, "10:00", 6, "2026-03-04 12:00", "2026-03-08 10:00 GMT (Sun)"},
      {"weekly Monday from a Wednesday", 2, 1, "09:00", 0, "2026-03-04 12:00", "2026-03-09 09:00 GMT (Mon)"},
      {"weekly today, later", 2, 1, "12:00", 2, "2026-03-04 11:00", "2026-03-04 12:00 GMT (Wed)"},
      {"weekly today, at the time", 2, 1, "12:00", 2, "2026-03-04 12:00", "2026-03-11 12:00 GMT (Wed)"},
      {"weekly on Sunday, later that Sunday", 2, 1, "18:00", 6, "2026-03-08 09:00", "2026-03-08 18:00 GMT (Sun)"},
      {"weekly over the year end", 2, 1, "08:00", 5, "2026-12-31 09:00", "2027-01-02 08:00 GMT (Sat)"},
      {"weekly into summer time keeps the wall time", 2, 1, "10:00", 6, "2026-03-22 11:00",
       "2026-03-29 10:00 BST (Sun)"},
      {"weekly out of summer time keeps the wall time", 2, 1, "10:00", 0, "2026-10-19 11:00",
       "2026-10-26 10:00 GMT (Mon)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same time goes into both the daily and the weekly field, so only the frequency decides
    // which one is read.
    schedule->setFrequencyScalar(c.frequency);
    schedule->setNumberOfHours(c.hours);
    schedule->setDailyTimeOfDay(c.time);
    schedule->setWeeklyTimeOfDay(c.time);
    schedule->setDayOfWeekScalar(c.day);
    const Clock::time_point now = local(c.now);
    const std::optional<Clock::time_point> next = schedule->nextDateForDate(now);
    EXPECT_EQ(show(next), c.expected);
    if (next) {
      EXPECT_GT(*next, now);
    }
  }
}

// Off gives a date more than a century ahead rather than none, while a frequency outside the known
// ones gives no date at all.
TEST_F(AccountScheduleTest, OffIsNeverDueAndUnknownFrequenciesHaveNoDate) {
  const Clock::time_point now = local("2026-03-04 12:00");
  schedule->setFrequencyScalar(AccountSchedule::kOff);
  ASSERT_TRUE(schedule->nextDateForDate(now));
  EXPECT_EQ(*schedule->nextDateForDate(now), AccountSchedule::distantFuture());
  EXPECT_GT(AccountSchedule::distantFuture(), now + 24h * 365 * 100);
  schedule->setFrequencyScalar(7);
  EXPECT_FALSE(schedule->nextDateForDate(now));
}

// The end time counts only when the end-time flag of the frequency in use is on: daily 22:00 to
// 06:00 is 28800 seconds and weekly 09:00 to 17:30 is 30600. Hourly and off are unlimited whatever
// the flags say.
TEST_F(AccountScheduleTest, MaximumDurationOnlyWithTheEndTimeOfTheFrequencyInUse) {
  schedule->setDailyTimeOfDay("22:00");
  schedule->setDaylyEndTime("06:00");
  schedule->setWeeklyTimeOfDay("09:00");
  schedule->setWeeklyEndTime("17:30");
  struct Case {
    int64_t frequency;
    bool dailyEnd;
    bool weeklyEnd;
    double expected;
  };
  for (const Case& c : {Case{1, true, false, 28800}, Case{1, false, true, AccountSchedule::kUnlimitedDuration},
                        Case{2, false, true, 30600}, Case{2, true, false, AccountSchedule::kUnlimitedDuration},
                        Case{0, true, true, AccountSchedule::kUnlimitedDuration},
                        Case{3, true, true, AccountSchedule::kUnlimitedDuration}}) {
    SCOPED_TRACE(testing::Message() << "frequency " << c.frequency << " daily end " << c.dailyEnd << " weekly end "
                                    << c.weeklyEnd);
    schedule->setFrequencyScalar(c.frequency);
    schedule->setDaylyUseEndTime(c.dailyEnd);
    schedule->setWeeklyUseEndTime(c.weeklyEnd);
    EXPECT_EQ(schedule->maxScheduledDuration(), c.expected);
  }
}

// With false and no stored date nothing is written; with true, now plus two hours is stored under
// NextScheduledRun and returned.
TEST_F(AccountScheduleTest, NextRunIsStoredOnlyOnceADateExistsUnlessReplacing) {
  UserDefaults defaults(dir / "defaults.plist");
  schedule->setFrequencyScalar(AccountSchedule::kHourly);
  schedule->setNumberOfHours(2);

  // Saving schedule changes before any run reached its scheduling state.
  EXPECT_FALSE(schedule->scheduleNextRunReplacingDefaultNilValue(false, defaults));
  EXPECT_FALSE(defaults.objectForKey("NextScheduledRun"));

  const Clock::time_point before = Clock::now();
  const auto stored = schedule->scheduleNextRunReplacingDefaultNilValue(true, defaults);
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(stored);
  // The lower bound is floored to whole seconds, so the check still holds if the stored date keeps
  // only whole seconds.
  EXPECT_GE(*stored, std::chrono::floor<std::chrono::seconds>(before + 2h));
  EXPECT_LE(*stored, after + 2h);
  // Written through: another reader of the file sees it.
  UserDefaults reader(dir / "defaults.plist");
  // A second reader on the same file sees the date, so storing wrote to the file and not only to
  // memory.
  ASSERT_TRUE(reader.dateForKey("NextScheduledRun"));
  EXPECT_EQ(reader.dateForKey("NextScheduledRun"), stored);

  // Once a date exists, saving changes moves it.
  schedule->setFrequencyScalar(AccountSchedule::kOff);
  EXPECT_TRUE(schedule->scheduleNextRunReplacingDefaultNilValue(false, defaults));
  EXPECT_EQ(defaults.dateForKey("NextScheduledRun"), AccountSchedule::distantFuture());

  // A frequency nobody knows leaves nothing due rather than a stale date.
  schedule->setFrequencyScalar(9);
  // An unknown frequency removes the stored date and returns nothing, even when replacing is asked
  // for.
  EXPECT_FALSE(schedule->scheduleNextRunReplacingDefaultNilValue(true, defaults));
  EXPECT_FALSE(defaults.objectForKey("NextScheduledRun"));
}

// A saved schedule comes back linked to its account with these defaults: daily, day 0, one hour,
// no end times and no daily time. Deleting the account in another context then removes the
// schedule too.
TEST_F(AccountScheduleTest, StoredWithTheAccountWithDefaultsAndDeletedWithIt) {
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;

  ManagedObjectContext other(coordinator);
  auto found = Account::accountWithUsername("ann", other);
  ASSERT_TRUE(found);
  auto stored = found->schedule();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->forAccount().get(), found.get());
  EXPECT_EQ(stored->frequencyScalar(), AccountSchedule::kDaily);
  EXPECT_EQ(stored->dayOfWeekScalar(), 0);
  EXPECT_EQ(stored->numberOfHours(), 1);
  EXPECT_FALSE(stored->daylyUseEndTime());
  EXPECT_FALSE(stored->weeklyUseEndTime());
  EXPECT_FALSE(stored->dailyTimeOfDay());

  other.deleteObject(*found);
  ASSERT_TRUE(other.save(&error)) << error.description;
  ManagedObjectContext third(coordinator);
  EXPECT_EQ(third.SK_countForEntityForName("AccountSchedule", Predicate::truePredicate()), 0u);
}

}  // namespace
}  // namespace qs
