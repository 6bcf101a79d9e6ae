/*
 * Turns the current account's History records into display text and saves the account's report
 * settings. The account is fetched through the provider on every call. The constructor subscribes
 * to context saves: a save naming a History URI hops to the main queue and rebuilds m_text, as
 * reload does. Queued rebuilds hold only a weak_ptr to m_alive, which the destructor clears, so a
 * rebuild that runs after the view is gone does nothing.
 */
#include "reporting/ReportingView.h"

#include <algorithm>
#include <regex>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"
#include "util/DateFormatter.h"

namespace qs {

namespace {

// Whether a did-save notification names a History record among the
// inserted, updated or deleted ones.
bool touchesHistories(const Notification& notification) {
  // Matches by substring of the object URI. Keys that are absent or hold no array are skipped, and
  // non-string entries are ignored.
  for (const char* key : {kInsertedObjectsKey, kUpdatedObjectsKey, kDeletedObjectsKey}) {
    auto entry = notification.userInfo.find(key);
    if (entry == notification.userInfo.end() || !entry->second.isArray()) continue;
    for (const PlistValue& uri : *entry->second.asArray())
      if (uri.isString() && uri.stringValue().find("/History/") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ReportingView::ReportingView(AccountProvider currentAccount) : m_currentAccount(std::move(currentAccount)) {
  // The observer may fire on the saving thread, so it only filters and queues; the weak flag is
  // captured because `this` may be destroyed before the main queue runs the block.
  std::weak_ptr<bool> alive = m_alive;
  m_saveObserver = NotificationCenter::defaultCenter().addObserver(kManagedObjectContextDidSaveNotification, nullptr,
                                                                   [this, alive](const Notification& notification) {
                                                                     if (!touchesHistories(notification)) return;
                                                                     MainQueue::async([this, alive] {
                                                                       if (auto a = alive.lock(); a && *a)
                                                                         reloadOnMainThread();
                                                                     });
                                                                   });
}

ReportingView::~ReportingView() {
  *m_alive = false;
  NotificationCenter::defaultCenter().removeObserver(m_saveObserver);
}

bool ReportingView::isValidEmailAddress(std::string_view address) {
  // The length bound is checked first, so a 321-character text is false without reaching the
  // regex.
  if (address.empty() || address.size() > kMaxEmailLength) return false;
  static const std::regex pattern(
      "^[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)*@[a-zA-Z0-9-]+(\\.[a-zA-Z0-9_-]+)*\\.([a-zA-Z]{2,})$");
  return std::regex_match(address.begin(), address.end(), pattern);
}

std::string ReportingView::historyText(Account& account) {
  std::vector<std::shared_ptr<History>> summaries;
  // Null entries are skipped, and only records whose processType() tests false are kept.
  for (const std::shared_ptr<History>& history : account.histories())
    if (history && !history->processType()) summaries.push_back(history);
  // stable_sort keeps the account's order among equal dates; a record without a start date sorts
  // as the clock's epoch, ahead of later dates.
  std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
    return a->dateStarted().value_or(std::chrono::system_clock::time_point{}) <
           b->dateStarted().value_or(std::chrono::system_clock::time_point{});
  });
  // Fixed to the en_US locale, so dates read the same whatever the user's language.
  const DateFormatter formatter("en_US", DateFormatter::Style::Long, DateFormatter::Style::Long);
  std::string text;
  for (const std::shared_ptr<History>& history : summaries) {
    // A missing date gives an empty line and a missing summary an empty one, so each record always
    // takes two lines.
    const std::string started = history->dateStarted() ? formatter.stringFromDate(*history->dateStarted()) : "";
    text += started + "\n" + history->summary().value_or("") + "\n";
  }
  return text;
}

void ReportingView::reload() {
  if (!MainQueue::isMainThread()) {
    std::weak_ptr<bool> alive = m_alive;
    // The weak flag guards the queued call as in the constructor.
    MainQueue::async([this, alive] {
      if (auto a = alive.lock(); a && *a) reloadOnMainThread();
    });
    return;
  }
  reloadOnMainThread();
}

void ReportingView::reloadOnMainThread() {
  std::shared_ptr<Account> account = m_currentAccount ? m_currentAccount() : nullptr;
  try {
    // A throwing rebuild clears the text rather than leaving the old list, and onChange is still
    // called so the display follows.
    m_text = account ? historyText(*account) : std::string();
  } catch (const std::exception& e) {
    QSLogError("\nReportingView.reload. %s", e.what());
    m_text.clear();
  }
  if (onChange) onChange();
}

bool ReportingView::setReportsEmail(const std::string& address, std::string* refusal) {
  if (!isValidEmailAddress(address)) {
    // The refusal pointer may be null, in which case only false is returned.
    if (refusal) *refusal = QSLocalizedString(kInvalidEmailMessage);
    return false;
  }
  std::shared_ptr<Account> account = m_currentAccount ? m_currentAccount() : nullptr;
  if (!account) return false;
  // Set before saving: when the save fails, the new address stays on the account object in memory
  // and false is returned; with no context, nothing is saved and true is returned.
  account->setReportsEmail(address);
  Error error;
  ManagedObjectContext* context = account->managedObjectContext();
  if (context && !context->save(&error)) {
    QSLogError("\nReportingView.setReportsEmail. Save failed: %s", error.description.c_str());
    return false;
  }
  return true;
}

bool ReportingView::setSendsEmailReports(bool sends) {
  std::shared_ptr<Account> account = m_currentAccount ? m_currentAccount() : nullptr;
  if (!account) return false;
  // The same order as in setReportsEmail: a failed save leaves the new value in memory and returns
  // false.
  account->setSendsEmailReports(sends);
  Error error;
  ManagedObjectContext* context = account->managedObjectContext();
  if (context && !context->save(&error)) {
    QSLogError("\nReportingView.setSendsEmailReports. Save failed: %s", error.description.c_str());
    return false;
  }
  return true;
}

}  // namespace qs
