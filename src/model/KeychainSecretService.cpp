// The Secret Service store of Keychain (libsecret): items of the schema
// "com.Quayside.Password" with the attributes "service" and "account", in the
// default collection. Built only when libsecret is found.

#include "model/Keychain_p.h"

#ifdef QS_HAVE_LIBSECRET

#include <libsecret/secret.h>

#include <mutex>

#include "logging/Log.h"

namespace qs::keychain_internal {

namespace {

const SecretSchema* passwordSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.Quayside.Password";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Logs a libsecret failure and maps it to a status; frees the error.
KeychainStatus failure(GError* error, const char* what) {
  QSLogError("\nKeychain. Secret Service %s failed: %s", what, error ? error->message : "no reason given");
  const bool locked = error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  if (error) g_error_free(error);
  return locked ? Keychain::kNotAvailable : Keychain::kWriteFailed;
}

class SecretServiceStore final : public KeychainStore {
 public:
  KeychainStatus find(const std::string& service, const std::string& account, std::string* password) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(passwordSchema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    if (error) return failure(error, "lookup");
    if (!secret) return Keychain::kItemNotFound;
    if (password) password->assign(secret);
    secret_password_free(secret);
    return Keychain::kSuccess;
  }

  KeychainStatus add(const std::string& service, const std::string& account, const std::string& password) override {
    const KeychainStatus existing = find(service, account, nullptr);
    if (existing == Keychain::kSuccess) return Keychain::kDuplicateItem;
    if (existing != Keychain::kItemNotFound) return existing;
    return store(service, account, password);
  }

  KeychainStatus change(const std::string& service, const std::string& account, const std::string& password) override {
    const KeychainStatus existing = find(service, account, nullptr);
    if (existing != Keychain::kSuccess) return existing;
    return store(service, account, password);
  }

  KeychainStatus remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (error) return failure(error, "removal");
    return removed ? Keychain::kSuccess : Keychain::kItemNotFound;
  }

 private:
  // Stores the password; an item with the same attributes is replaced.
  KeychainStatus store(const std::string& service, const std::string& account, const std::string& password) {
    const std::string label = service + " (" + account + ")";
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                   nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error || !stored) return failure(error, "store");
    return Keychain::kSuccess;
  }
};

// Whether a Secret Service answers on the session bus: opening a session
// talks to it, so a bus without the service fails here.
bool serviceAnswers() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    QSLogInfo("\nKeychain. No Secret Service (%s); passwords are kept in the keychain file.",
              error ? error->message : "no reason given");
    if (error) g_error_free(error);
    return false;
  }
  g_object_unref(service);
  return true;
}

}  // namespace

KeychainStore* secretServiceStore() {
  static SecretServiceStore store;
  static const bool available = serviceAnswers();
  return available ? &store : nullptr;
}

}  // namespace qs::keychain_internal

#else

namespace qs::keychain_internal {

KeychainStore* secretServiceStore() { return nullptr; }

}  // namespace qs::keychain_internal

#endif
