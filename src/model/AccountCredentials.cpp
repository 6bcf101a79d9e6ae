// Account: the password between runs, kept in the keychain.

#include "logging/Log.h"
#include "model/Account.h"
#include "model/Keychain.h"
#include "model/ManagedObjectContext.h"
#include "platform/Bundle.h"

namespace qs {

bool Account::loadCredentials(Error* error) {
  std::string secret;
  Error failure;
  // The keychain item is looked up by the username, or by an empty text when the record has none;
  // on failure the password field keeps its earlier value.
  if (!Keychain::getPasswordForUsername(username().value_or(""), &secret, &failure)) {
    QSLogError("-[%s %s] %s", "Account", "loadCredentials", describeError(failure).c_str());
    setError(error, failure);
    return false;
  }
  password = std::move(secret);
  return true;
}

void Account::setIsCurrentSignedInAccountScalar(bool value) { setValue("isCurrentSignedInAccount", value); }

bool Account::saveAllPersistentData(Error* error) {
  // A missing or empty password is refused before anything is written, so the keychain never
  // receives a blank secret.
  if (!password || password->empty()) {
    setError(error, Error::make(rebrandedErrorDomain(), kInvalidPasswordFormat,
                                QSLocalizedString("Attempt to save blank password to Keychain")));
    return false;
  }
  ManagedObjectContext* context = managedObjectContext();
  // Without a context, the method returns false without setting error and without touching the
  // keychain.
  if (!context) {
    QSLogError("\nAccount.saveAllPersistentData. No managedobjectcontext. Nothing saved.");
    return false;
  }
  Error failure;
  // The keychain is written before the context saves, so if the context save then fails, the
  // keychain already holds the new password.
  if (!Keychain::addOrModifyExistingItemForUsername(username().value_or(""), *password, &failure)) {
    QSLogError("\nAccount.saveAllPersistentData. %s", describeError(failure).c_str());
    setError(error, failure);
    return false;
  }
  return context->save(error);
}

}  // namespace qs
