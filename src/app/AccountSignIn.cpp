/*
 * Runs an account's sign-in calls either live or from answers fetched earlier. The live overloads
 * hand Account a callback that calls the service. That service is the handed-in one only when its
 * credential is the account's; otherwise it is a WebBackupService built from the account's user
 * name and password. fetchAnswers makes the same two calls up front, with no Account involved. The
 * Answers overloads then replay them through callbacks that first check the credentials.
 */
#include "app/AccountSignIn.h"

#include "model/Account.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

// The service to ask for `user`: the one handed in when it is that
// account's, else the real service of the given credential.
template <typename Call>
std::optional<PlistValue::Dictionary> callService(BackupService* service, const std::string& user,
                                                  const std::string& password, Call call) {
  // Both user name and password must match exactly; a service for the same user with a different
  // password is not used, so a changed password always reaches the real service.
  if (service && service->credential().username == user && service->credential().password == password)
    return call(*service);
  WebBackupService real(ServiceCredential{user, password});
  return call(real);
}

}  // namespace

bool AccountSignIn::authenticate(Account& account, Error* error, BackupService* service) {
  return account.authenticate(
      [service](const std::string& user, const std::string& password, Error* callError) {
        return callService(service, user, password,
                           [callError](BackupService& s) { return s.authenticate(callError); });
      },
      error);
}

bool AccountSignIn::getAccountInfo2(Account& account, BackupService* service) {
  return account.getAccountInfo2([service](const std::string& user, const std::string& password, Error*) {
    return callService(service, user, password, [](BackupService& s) { return s.accountInfo(); });
  });
}

AccountSignIn::Answers AccountSignIn::fetchAnswers(const std::string& username, const std::string& password) {
  // Both dictionaries start empty, so a failed "Authenticate" leaves accountInfo as nullopt rather
  // than a stale answer.
  Answers answers{username, password, std::nullopt, Error{}, std::nullopt};
  WebBackupService service(ServiceCredential{username, password});
  answers.authenticate = service.authenticate(&answers.authenticateError);
  // "GetAccountInfo" is only asked after "Authenticate" succeeded, matching the order Account
  // applies them in.
  if (answers.authenticate) answers.accountInfo = service.accountInfo();
  return answers;
}

bool AccountSignIn::authenticate(Account& account, const Answers& answers, Error* error) {
  return account.authenticate(
      [&answers](const std::string& user, const std::string& password,
                 Error* callError) -> std::optional<PlistValue::Dictionary> {
        if (user != answers.username || password != answers.password) {
          if (callError)
            *callError = Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                                     "The sign-in answer belongs to other credentials.");
          return std::nullopt;
        }
        // The stored error is copied only on failure, so a successful replay leaves the caller's
        // error untouched.
        if (!answers.authenticate && callError) *callError = answers.authenticateError;
        return answers.authenticate;
      },
      error);
}

bool AccountSignIn::getAccountInfo2(Account& account, const Answers& answers) {
  return account.getAccountInfo2([&answers](const std::string& user, const std::string& password,
                                            Error*) -> std::optional<PlistValue::Dictionary> {
    // The account-info callback has no error to report, so a credential mismatch just looks like a
    // failed call.
    if (user != answers.username || password != answers.password) return std::nullopt;
    return answers.accountInfo;
  });
}

}  // namespace qs
