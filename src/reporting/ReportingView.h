#pragma once

// ReportingView: the logic of the settings' reporting view, without a
// toolkit. It lists the current account's summary records (the History
// records without a process type, oldest first), each as its start date
// (long date and time, local time zone), a line break, its summary and a
// line break; and it edits the account's report settings: the address the
// reports go to, accepted only in the form of an e-mail address, and
// whether reports are sent.
//
// The list is rebuilt by reload(), on the main thread (a call from another
// thread is moved there), and whenever a save of any context touches
// History records; `onChange` is called after every rebuild.
//
// Thread-safety: main thread, except reload() (any thread).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/NotificationCenter.h"

namespace qs {

class Account;

class ReportingView {
 public:
  static constexpr const char* kInvalidEmailMessage = "Invalid email address format";
  // Longer texts are no address (and are not handed to the pattern).
  static constexpr size_t kMaxEmailLength = 320;

  using AccountProvider = std::function<std::shared_ptr<Account>()>;

  explicit ReportingView(AccountProvider currentAccount);
  ~ReportingView();
  ReportingView(const ReportingView&) = delete;
  ReportingView& operator=(const ReportingView&) = delete;

  // Whether `address` has the form of an e-mail address: dot-separated
  // parts of letters, digits, "_" and "-" before the "@"; after it a label
  // of letters, digits and "-", more dot-separated labels, and a last label
  // of at least two letters.
  static bool isValidEmailAddress(std::string_view address);

  // The list's text for `account` (see above); empty without summaries.
  static std::string historyText(Account& account);

  void reload();
  const std::string& text() const { return m_text; }
  std::function<void()> onChange;

  // The address field: a valid address is stored in the current account
  // (and saved) and true is returned; anything else is refused with
  // kInvalidEmailMessage in `refusal` and nothing changes. False with no
  // refusal when there is no current account or the save failed.
  bool setReportsEmail(const std::string& address, std::string* refusal);
  // The send-reports check box.
  bool setSendsEmailReports(bool sends);

 private:
  void reloadOnMainThread();

  AccountProvider m_currentAccount;
  std::string m_text;
  NotificationCenter::Token m_saveObserver = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qs
