#pragma once

// SignInWindowController: the sign-in sheet's logic, without any toolkit.
// The window (Qt) or the command line types into it, presses its buttons and
// reads its result line; the application delegate receives its return code.
//
// At creation it inserts an empty scratch Account record into the main
// context. Signing in with a user name that has a record reuses that record
// (return code 2; the scratch record is then dropped); a new user name
// turns the scratch record into the account (return code 1). Cancelling
// drops the scratch record only (return code 0): a record that existed
// before the sheet opened is never deleted.
//
// Main thread only, like the main context it works on, which must outlive it.

#include <memory>
#include <optional>
#include <string>

#include "app/AccountSignIn.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"

namespace qs {

class SignInWindowController {
 public:
  static constexpr int kCancelled = 0;
  static constexpr int kSignedInNewAccount = 1;
  static constexpr int kSignedInExistingAccount = 2;

  explicit SignInWindowController(ManagedObjectContext& context);  // initInManagedObjectContext:
  ~SignInWindowController();

  // Form edits: store the text, check its format, clear the result line and
  // refresh whether the sign-in button is enabled.
  void setUsername(const std::string& username);
  void setPassword(const std::string& password);
  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  bool usernameValid() const { return m_usernameValid; }
  bool passwordValid() const { return m_passwordValid; }
  bool signinButtonEnabled() const { return m_signinButtonEnabled; }
  const std::string& signinResult() const { return m_signinResult; }

  // Key-value validation of bound values: nil is valid.
  static bool validateUsername(const std::optional<std::string>& value, Error* error);
  static bool validatePassword(const std::optional<std::string>& value, Error* error);

  // The sign-in button. Returns the return code when the sheet closes
  // (1 or 2), nullopt when it stays open with the reason in signinResult().
  std::optional<int> signinClicked();
  // The same with the service's answers fetched ahead on another thread
  // (AccountSignIn::fetchAnswers for the sheet's user name and password), so
  // the calling thread makes no service call.
  std::optional<int> signinClicked(const AccountSignIn::Answers& answers);
  // The cancel button: drops the scratch record; returns 0.
  int cancelClicked();

  // The record the sheet works on (the scratch record until a sign-in
  // picked an existing one).
  const std::shared_ptr<Account>& account() const { return m_account; }

 private:
  std::optional<int> signin(const AccountSignIn::Answers* answers);
  void refreshButton();
  void dropScratchRecord();

  ManagedObjectContext& m_context;
  std::shared_ptr<Account> m_scratch;
  std::shared_ptr<Account> m_account;
  std::string m_username;
  std::string m_password;
  bool m_usernameValid = false;
  bool m_passwordValid = false;
  bool m_signinButtonEnabled = false;
  std::string m_signinResult;
  bool m_closed = false;
};

}  // namespace qs
