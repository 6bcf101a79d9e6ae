#include "app/SignInWindowController.h"

#include "app/AccountSignIn.h"
#include "logging/Log.h"

namespace qs {

SignInWindowController::SignInWindowController(ManagedObjectContext& context) : m_context(context) {
  m_scratch = m_context.insertNewObject<Account>("Account");
  m_account = m_scratch;
}

SignInWindowController::~SignInWindowController() {
  // A sheet that goes away without being closed leaves no empty record.
  if (!m_closed) dropScratchRecord();
}

void SignInWindowController::dropScratchRecord() {
  // A context that was reset has let go of the record already.
  if (m_scratch && !m_scratch->isDeleted() && m_scratch->managedObjectContext() == &m_context)
    m_context.deleteObject(*m_scratch);
  m_scratch.reset();
}

void SignInWindowController::setUsername(const std::string& username) {
  m_username = username;
  m_usernameValid = Account::isValidUsernameFormat(username, nullptr);
  m_signinResult.clear();
  refreshButton();
}

void SignInWindowController::setPassword(const std::string& password) {
  m_password = password;
  m_passwordValid = Account::isValidPasswordFormat(password, nullptr);
  m_signinResult.clear();
  refreshButton();
}

void SignInWindowController::refreshButton() {
  m_signinButtonEnabled = m_usernameValid && m_passwordValid && !m_username.empty() && !m_password.empty();
}

bool SignInWindowController::validateUsername(const std::optional<std::string>& value, Error* error) {
  return !value || Account::isValidUsernameFormat(*value, error);
}

bool SignInWindowController::validatePassword(const std::optional<std::string>& value, Error* error) {
  return !value || Account::isValidPasswordFormat(*value, error);
}

std::optional<int> SignInWindowController::signinClicked() { return signin(nullptr); }

std::optional<int> SignInWindowController::signinClicked(const AccountSignIn::Answers& answers) {
  return signin(&answers);
}

std::optional<int> SignInWindowController::signin(const AccountSignIn::Answers* answers) {
  if (m_closed) return std::nullopt;
  // 1. An existing record of that user name, else the scratch record. The
  //    scratch record itself may carry the name from a failed attempt; it
  //    is never taken for an existing account.
  std::shared_ptr<Account> existing;
  for (const auto& candidate : m_context.fetch<Account>("Account", Predicate::equals("username", m_username)))
    if (candidate != m_scratch) existing = candidate;
  int code;
  if (existing) {
    m_account = existing;
    code = kSignedInExistingAccount;
  } else {
    m_account = m_scratch;
    m_account->setUsername(m_username);
    code = kSignedInNewAccount;
  }
  m_account->password = m_password;

  // 2. The service decides.
  Error error;
  const bool authenticated = answers ? AccountSignIn::authenticate(*m_account, *answers, &error)
                                     : AccountSignIn::authenticate(*m_account, &error);
  if (!authenticated) {
    QSLogInfo("\nerror authenticating: %s", error.description.c_str());
    m_signinResult = error.description;
    return std::nullopt;
  }
  // 3. Account facts; their result is not checked here.
  if (answers)
    AccountSignIn::getAccountInfo2(*m_account, *answers);
  else
    AccountSignIn::getAccountInfo2(*m_account);
  // 4. Keychain and store.
  Error saveError;
  if (!m_account->saveAllPersistentData(&saveError))
    QSLogError("\nSigninWindowController.signinClicked. Error occurred calling save account after sign-in: %s",
               saveError.description.c_str());
  // 5. Exactly one record flagged as signed in.
  if (code == kSignedInExistingAccount) dropScratchRecord();
  for (const auto& flagged : m_context.fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true)))
    flagged->setIsCurrentSignedInAccountScalar(false);
  m_account->setIsCurrentSignedInAccountScalar(true);
  Error flagError;
  if (!m_context.save(&flagError))
    QSLogError("\nSigninWindowController.signinClicked. Error occurred flagging this account as signed in: %s",
               flagError.description.c_str());
  m_closed = true;
  return code;
}

int SignInWindowController::cancelClicked() {
  dropScratchRecord();
  m_closed = true;
  return kCancelled;
}

}  // namespace qs
