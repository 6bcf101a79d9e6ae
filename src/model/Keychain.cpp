/*
 * Stores and reads account passwords through one of two backends, a file store or the Secret
 * Service, chosen again on every call by backend(). Every item uses the service name from
 * rebrandedServiceName and the username as its account, so find, add, change and remove all
 * address the same item. The status-returning calls pass on the store's KeychainStatus unchanged.
 * The calls that take an Error turn a failing status into an application-domain error with a
 * localised message, log it and report false.
 */
#include "model/Keychain.h"

#include <cstdlib>
#include <cstring>

#include "config/ConfigurationKeys.h"
#include "logging/Log.h"
#include "model/Keychain_p.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"
#include "platform/XdgPaths.h"

namespace qs {

namespace {

using keychain_internal::KeychainStore;

std::string trimmed(const std::string& text) {
  const char* const space = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(space);
  // Empty or all-whitespace text gives an empty result, and the caller then falls back to the
  // default name.
  if (begin == std::string::npos) return {};
  // Example: "  X \n" gives "X".
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

bool sessionBusAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A non-empty bus address is enough. Otherwise the conventional "bus" socket under
  // XDG_RUNTIME_DIR is looked for.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload makes a filesystem error count as "no bus" instead of throwing.
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// The store of the backend in use; null when the Secret Service was asked
// for and does not answer.
KeychainStore* storeInUse() {
  // The file store is always returned when chosen. The Secret Service store may be null, and
  // callers then report kNotAvailable.
  if (Keychain::backend() == Keychain::Backend::File) return &keychain_internal::fileStore();
  return keychain_internal::secretServiceStore();
}

void logFailure(const char* operation, const Error& error) {
  QSLogError("+[%s %s] %s", "Keychain", operation, describeError(error).c_str());
}

}  // namespace

std::string describeError(const Error& error) {
  return stringWithFormat("Error Domain=%s Code=%d \"%s\"", error.domain.c_str(), error.code,
                          error.description.c_str());
}

std::string Keychain::rebrandedServiceName() {
  std::string company;
  if (const PlistValue* value = Bundle::mainBundle().objectForInfoDictionaryKey(ConfigKeys::SK_CompanyShortName)) {
    company = trimmed(value->stringValue());
  }
  // With no usable company name, the text is the localised "Generic" followed by
  // "QuaysidePassword".
  if (company.empty()) company = QSLocalizedString("Generic");
  return stringWithFormat("%sQuaysidePassword", company.c_str());
}

Keychain::Backend Keychain::backend() {
  // The environment variable overrides detection. Any other value falls through to detection, and
  // an explicit "secret-service" is kept even when that store does not answer.
  const char* chosen = std::getenv("QS_KEYCHAIN_BACKEND");
  if (chosen && std::strcmp(chosen, "file") == 0) return Backend::File;
  if (chosen && std::strcmp(chosen, "secret-service") == 0) return Backend::SecretService;
  return sessionBusAvailable() && keychain_internal::secretServiceStore() ? Backend::SecretService : Backend::File;
}

std::filesystem::path Keychain::fileStorePath() { return XdgPaths::dataHome() / "Quayside" / "keychain.plist"; }

KeychainStatus Keychain::findItemForUsername(const std::string& username, std::optional<KeychainItem>* item) {
  // The output is cleared first, so a failed lookup never leaves a stale item behind.
  if (item) item->reset();
  if (username.empty()) return kParameterInvalid;
  KeychainStore* store = storeInUse();
  if (!store) return kNotAvailable;
  const std::string service = rebrandedServiceName();
  // Passing null for the password only checks whether the item exists.
  const KeychainStatus status = store->find(service, username, nullptr);
  if (status == kSuccess && item) *item = KeychainItem{service, username};
  return status;
}

KeychainStatus Keychain::addToKeychainForUsername(const std::string& username, const std::string& withPassword) {
  if (username.empty()) return kParameterInvalid;
  KeychainStore* store = storeInUse();
  if (!store) return kNotAvailable;
  return store->add(rebrandedServiceName(), username, withPassword);
}

KeychainStatus Keychain::changePasswordForItem(const KeychainItem& item, const std::string& newPassword) {
  KeychainStore* store = storeInUse();
  if (!store) return kNotAvailable;
  return store->change(item.service, item.account, newPassword);
}

KeychainStatus Keychain::deleteItemForUsername(const std::string& username) {
  if (username.empty()) return kParameterInvalid;
  KeychainStore* store = storeInUse();
  if (!store) return kNotAvailable;
  return store->remove(rebrandedServiceName(), username);
}

bool Keychain::addOrModifyExistingItemForUsername(const std::string& username, const std::string& password,
                                                  Error* error) {
  std::optional<KeychainItem> item;
  (void)findItemForUsername(username, &item);  // any failure to find means "add"
  // The item is set only on kSuccess, so every failed lookup, whatever its cause, leads to an add.
  const KeychainStatus status =
      item ? changePasswordForItem(*item, password) : addToKeychainForUsername(username, password);
  if (const std::optional<Error> failure = errorFromStatus(status)) {
    logFailure("addOrModifyExistingItemForUsername", *failure);
    setError(error, *failure);
    return false;
  }
  return true;
}

bool Keychain::getPasswordForUsername(const std::string& username, std::string* password, Error* error) {
  // Without an output pointer this returns false without logging or setting an error.
  if (!password) return false;
  KeychainStore* store = storeInUse();
  KeychainStatus status = kParameterInvalid;
  // An empty username keeps kParameterInvalid, which is reported as an error below.
  if (!username.empty()) status = store ? store->find(rebrandedServiceName(), username, password) : kNotAvailable;
  if (const std::optional<Error> failure = errorFromStatus(status)) {
    logFailure("getPasswordForUsername", *failure);
    setError(error, *failure);
    return false;
  }
  return true;
}

std::string Keychain::messageForStatus(KeychainStatus status) {
  switch (status) {
    case kParameterInvalid:
      return "One or more keychain parameters were not valid.";
    case kWriteFailed:
      return "The keychain could not be written.";
    case kNotAvailable:
      return "No keychain is available.";
    case kDuplicateItem:
      return "The item already exists in the keychain.";
    case kItemNotFound:
      return "The item could not be found in the keychain.";
    case kDecodeFailed:
      return "The keychain is damaged and could not be read.";
    default:
      return "unknown keychain error";
  }
}

std::optional<Error> Keychain::errorFromStatus(KeychainStatus status) {
  if (status == kSuccess) return std::nullopt;
  // kSuccess is the only status that yields no error. Codes that messageForStatus does not list
  // get its generic message.
  return Error::make(Error::kApplicationDomain, Error::kKeychainFailure, QSLocalizedString(messageForStatus(status)));
}

}  // namespace qs
