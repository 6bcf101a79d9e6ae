#include "model/AccountSchedule.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <ctime>

#include "config/ConfigurationKeys.h"
#include "logging/Log.h"
#include "model/Account.h"
#include "model/ValueCoding_p.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "util/DateMethods.h"

namespace qs {

namespace {

using Clock = std::chrono::system_clock;

constexpr int64_t kSecondsPerDay = 86400;
// Parts of a time text beyond this are garbage; saturating them keeps the
// arithmetic below far from overflow.
constexpr int64_t kMaxTimePart = 1000000;

int64_t indexOfDesc(const std::vector<std::string>& descs, const std::string& desc, int64_t fallback) {
  const std::string wanted = model_internal::foldText(desc, true, false);
  for (size_t i = 0; i < descs.size(); ++i) {
    if (model_internal::foldText(descs[i], true, false) == wanted) return static_cast<int64_t>(i);
  }
  return fallback;
}

// The leading integer of a text: optional white space and sign, then digits;
// 0 when there are none. Saturates at +-kMaxTimePart.
int64_t integerPrefix(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), kMaxTimePart);
  }
  return negative ? -value : value;
}

int64_t minutesOfTimeString(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = text->find(':', start);
    parts.push_back(text->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 1) return integerPrefix(parts[0]);
  return 60 * integerPrefix(parts[parts.size() - 2]) + integerPrefix(parts.back());
}

void splitMinutes(int64_t m, int* hour, int* minute) {
  const int64_t h = m / 60;  // truncates toward zero
  if (hour) *hour = static_cast<int>(h);
  if (minute) *minute = static_cast<int>(m - 60 * h);
}

Clock::time_point fromTimeT(time_t t) { return Clock::from_time_t(t); }

// The local wall-clock moment `dayOffset` calendar days after the day of
// `day`, at hour:minute:00. Hours and minutes outside a day roll over as the
// calendar does; a moment that does not exist (skipped by a daylight-saving
// change) is taken as the same wall time in the offset before the change.
Clock::time_point localMoment(const std::tm& day, int64_t dayOffset, int hour, int minute) {
  std::tm t{};
  t.tm_year = day.tm_year;
  t.tm_mon = day.tm_mon;
  t.tm_mday = static_cast<int>(day.tm_mday + dayOffset);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  return fromTimeT(std::mktime(&t));
}

std::tm localDay(Clock::time_point date) {
  const time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

const std::vector<std::string>& AccountSchedule::frequencyDescs() {
  static const std::vector<std::string> descs = {"Hourly", "Daily", "Weekly", "Off"};
  return descs;
}

const std::vector<std::string>& AccountSchedule::dayOfWeekDescs() {
  static const std::vector<std::string> descs = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
  return descs;
}

int64_t AccountSchedule::frequencyFromDesc(const std::string& desc) {
  return indexOfDesc(frequencyDescs(), desc, kDaily);
}

int64_t AccountSchedule::dayOfWeekFromDesc(const std::string& desc) { return indexOfDesc(dayOfWeekDescs(), desc, 0); }

void AccountSchedule::getHour(int* hour, int* minute, const std::optional<std::string>& fromTimeString) {
  splitMinutes(minutesOfTimeString(fromTimeString), hour, minute);
}

std::string AccountSchedule::stringWithHour(int hour, int minute) {
  int h = 0;
  int m = 0;
  splitMinutes(60 * static_cast<int64_t>(hour) + minute, &h, &m);
  return stringWithFormat("%02d:%02d", h, m);
}

double AccountSchedule::scheduledDurationWithStartTimeString(const std::optional<std::string>& start,
                                                             const std::optional<std::string>& endTimeString) {
  int startHour = 0, startMinute = 0, endHour = 0, endMinute = 0;
  getHour(&startHour, &startMinute, start);
  getHour(&endHour, &endMinute, endTimeString);
  const int64_t s = startHour * int64_t{3600} + startMinute * int64_t{60};
  const int64_t e = endHour * int64_t{3600} + endMinute * int64_t{60};
  return static_cast<double>(s <= e ? e - s : e + kSecondsPerDay - s);
}

AccountSchedule::Date AccountSchedule::distantFuture() {
  // 2200-01-01 00:00:00 UTC.
  return Date(std::chrono::seconds(7258118400));
}

std::shared_ptr<AccountSchedule> Account::schedule() const { return objectForKey<AccountSchedule>("schedule"); }
void Account::setSchedule(const AccountSchedule* schedule) { setObject("schedule", schedule); }

std::shared_ptr<Account> AccountSchedule::forAccount() const { return objectForKey<Account>("forAccount"); }
void AccountSchedule::setForAccount(const Account* account) { setObject("forAccount", account); }

std::optional<AccountSchedule::Date> AccountSchedule::nextDateForDate(Date date) const {
  switch (frequencyScalar()) {
    case kHourly: {
      const int64_t hours = std::max<int64_t>(numberOfHours(), 1);
      return date + std::chrono::hours(hours);
    }
    case kDaily:
    case kWeekly: {
      const bool daily = frequencyScalar() == kDaily;
      int hour = 0, minute = 0;
      getHour(&hour, &minute, daily ? dailyTimeOfDay() : weeklyTimeOfDay());
      const std::tm day = localDay(date);
      int64_t offset = 0;
      if (!daily) {
        // Calendar weekdays count from Sunday; the schedule's from Monday.
        const int64_t wanted = ((dayOfWeekScalar() + 1) % 7 + 7) % 7;
        offset = wanted - day.tm_wday;
      }
      const int64_t step = daily ? 1 : 7;
      Date next = localMoment(day, offset, hour, minute);
      if (next > date) return next;
      QSLogInfo(
          daily ? "\nScheduled time passed: %f. Set to tomorrow." : "\nScheduled time passed: %f. Set to next week.",
          secondsBetween(date, next));
      // The same wall-clock time one step of calendar days later, so that a
      // daylight-saving change does not move the run by an hour. Only a time
      // text outside the day (negative hours) needs more than one step.
      const int64_t behindDays = static_cast<int64_t>(secondsBetween(next, date)) / kSecondsPerDay;
      offset += std::max<int64_t>(step, (behindDays / step) * step);
      for (int steps = 0; (next = localMoment(day, offset, hour, minute)) <= date; offset += step) {
        if (++steps > 1000) return std::nullopt;  // the calendar cannot place the date
      }
      return next;
    }
    case kOff:
      return distantFuture();
    default:
      return std::nullopt;
  }
}

std::optional<AccountSchedule::Date> AccountSchedule::scheduleNextRunReplacingDefaultNilValue(
    bool replaceDefaultNilValue, UserDefaults& defaults) {
  if (!replaceDefaultNilValue && !defaults.objectForKey(DefaultsKeys::NextScheduledRun)) return std::nullopt;
  std::optional<Date> next = nextDateForDate(Clock::now());
  if (!next) {
    // A frequency this version does not know: nothing is due rather than a
    // stale date.
    QSLogError("\nAccountSchedule.scheduleNextRun. Unknown frequency %lld; no next run.",
               static_cast<long long>(frequencyScalar()));
    defaults.removeObject(DefaultsKeys::NextScheduledRun);
    return std::nullopt;
  }
  // The defaults file keeps whole seconds; return what a reader will see.
  next = std::chrono::floor<std::chrono::seconds>(*next);
  QSLogInfo("\nNext scheduled run date is %s", DateMethods::description(*next).c_str());
  defaults.setObject(PlistValue(*next), DefaultsKeys::NextScheduledRun);
  Error error;
  if (!defaults.synchronize(&error)) {
    QSLogError("\nAccountSchedule.scheduleNextRun. Could not write the user defaults: %s", error.description.c_str());
  }
  QSLogInfo("Max scheduled duration %f", maxScheduledDuration());
  return next;
}

std::optional<AccountSchedule::Date> AccountSchedule::scheduleNextRunReplacingDefaultNilValue(
    bool replaceDefaultNilValue) {
  return scheduleNextRunReplacingDefaultNilValue(replaceDefaultNilValue, UserDefaults::standardUserDefaults());
}

double AccountSchedule::maxScheduledDuration() const {
  const int64_t frequency = frequencyScalar();
  if (frequency == kDaily && daylyUseEndTime()) {
    return scheduledDurationWithStartTimeString(dailyTimeOfDay(), daylyEndTime());
  }
  if (frequency == kWeekly && weeklyUseEndTime()) {
    return scheduledDurationWithStartTimeString(weeklyTimeOfDay(), weeklyEndTime());
  }
  return kUnlimitedDuration;
}

}  // namespace qs
