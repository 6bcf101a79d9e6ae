#pragma once

// AccountSchedule: when the next backup run of an account is due. One per
// account (the inverse of Account::schedule). Every n hours, daily at a time,
// weekly on a day at a time, or never; daily and weekly runs may have an end
// time that limits how long a scheduled start may keep protecting files.
//
// Times of day are texts "hh:mm" (see getHour). Dates are computed in the
// Gregorian calendar of the local time zone (TZ), at the wall-clock time the
// user chose, also across daylight-saving changes.
//
// Thread-safety: a record, used on its context's thread; the class
// operations are pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/ManagedObject.h"

namespace qs {

class Account;
class UserDefaults;

class AccountSchedule : public ManagedObject {
 public:
  // Values of `frequency` (indexes into frequencyDescs()).
  static constexpr int64_t kHourly = 0;
  static constexpr int64_t kDaily = 1;
  static constexpr int64_t kWeekly = 2;
  static constexpr int64_t kOff = 3;
  // What maxScheduledDuration gives without an end time: 1000 days.
  static constexpr double kUnlimitedDuration = 8.64e7;

  // "Hourly", "Daily", "Weekly", "Off".
  static const std::vector<std::string>& frequencyDescs();
  // "Monday" ... "Sunday" (0 is Monday).
  static const std::vector<std::string>& dayOfWeekDescs();
  // Index of the description, compared case-insensitively; an unknown text
  // gives kDaily / 0 (Monday).
  static int64_t frequencyFromDesc(const std::string& desc);
  static int64_t dayOfWeekFromDesc(const std::string& desc);
  // Hour and minute of a time text. One part ("90") is a number of minutes;
  // with more parts ("07:30", "1:75") the last two are hours and minutes.
  // The minutes m = 60 * hours + minutes give hour = m / 60 and minute =
  // m - 60 * hour (truncating), so "90" gives 1:30 and "1:75" gives 2:15.
  // Each part is read like an integer prefix ("7h" is 7, "x" is 0); nullopt
  // reads as 0:00.
  static void getHour(int* hour, int* minute, const std::optional<std::string>& fromTimeString);
  // "%02d:%02d" of hour and minute normalised the same way.
  static std::string stringWithHour(int hour, int minute);
  // Seconds from a start time to an end time of day; an end before the
  // start lies on the next day; equal times give 0.
  static double scheduledDurationWithStartTimeString(const std::optional<std::string>& start,
                                                     const std::optional<std::string>& endTimeString);
  // The date of frequency "Off": nothing is ever due (1 January 2200 UTC,
  // the far end of what a date holds comfortably).
  static Date distantFuture();

  // Stored attributes.
  int64_t frequencyScalar() const { return integerForKey("frequency"); }
  void setFrequencyScalar(int64_t value) { setValue("frequency", value); }
  int64_t dayOfWeekScalar() const { return integerForKey("dayOfWeek"); }
  void setDayOfWeekScalar(int64_t value) { setValue("dayOfWeek", value); }
  int64_t numberOfHours() const { return integerForKey("numberOfHours"); }
  void setNumberOfHours(int64_t value) { setValue("numberOfHours", value); }
  std::optional<std::string> dailyTimeOfDay() const { return stringForKey("dailyTimeOfDay"); }
  void setDailyTimeOfDay(const std::string& value) { setValue("dailyTimeOfDay", value); }
  std::optional<std::string> weeklyTimeOfDay() const { return stringForKey("weeklyTimeOfDay"); }
  void setWeeklyTimeOfDay(const std::string& value) { setValue("weeklyTimeOfDay", value); }
  bool daylyUseEndTime() const { return boolForKey("daylyUseEndTime"); }
  void setDaylyUseEndTime(bool value) { setValue("daylyUseEndTime", value); }
  std::optional<std::string> daylyEndTime() const { return stringForKey("daylyEndTime"); }
  void setDaylyEndTime(const std::string& value) { setValue("daylyEndTime", value); }
  bool weeklyUseEndTime() const { return boolForKey("weeklyUseEndTime"); }
  void setWeeklyUseEndTime(bool value) { setValue("weeklyUseEndTime", value); }
  std::optional<std::string> weeklyEndTime() const { return stringForKey("weeklyEndTime"); }
  void setWeeklyEndTime(const std::string& value) { setValue("weeklyEndTime", value); }
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);

  // The next run after `date`:
  //   Hourly: date + numberOfHours hours (at least one hour, so a damaged
  //           value never makes a run due at once, again and again);
  //   Daily:  that day at dailyTimeOfDay, or the next day at that time when
  //           it is not after `date` (logged "Scheduled time passed");
  //   Weekly: the chosen weekday of date's week (weeks start on Sunday) at
  //           weeklyTimeOfDay, or a week later when it is not after `date`;
  //   Off:    distantFuture().
  // Any other frequency, or a date the calendar cannot represent, gives
  // nullopt.
  std::optional<Date> nextDateForDate(Date date) const;
  // Stores nextDateForDate(now) as "NextScheduledRun" in `defaults` and
  // writes them at once, logging the date and maxScheduledDuration. With
  // replaceDefaultNilValue NO and no date stored yet nothing happens (saving
  // schedule changes does not create the first date). Returns the date
  // stored, nullopt when nothing was stored.
  std::optional<Date> scheduleNextRunReplacingDefaultNilValue(bool replaceDefaultNilValue, UserDefaults& defaults);
  std::optional<Date> scheduleNextRunReplacingDefaultNilValue(bool replaceDefaultNilValue);
  // Longest time in seconds a scheduled start may run: the daily or weekly
  // start-to-end duration when that frequency uses an end time, else
  // kUnlimitedDuration.
  double maxScheduledDuration() const;
};

}  // namespace qs
