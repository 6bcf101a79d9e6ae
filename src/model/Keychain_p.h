#pragma once

// The stores behind Keychain. Each finds items by service and account.

#include <string>

#include "model/Keychain.h"

namespace qs::keychain_internal {

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  // kSuccess and, when `password` is given, the item's data; kItemNotFound.
  virtual KeychainStatus find(const std::string& service, const std::string& account, std::string* password) = 0;
  // kDuplicateItem when the item exists.
  virtual KeychainStatus add(const std::string& service, const std::string& account, const std::string& password) = 0;
  // kItemNotFound when the item does not exist.
  virtual KeychainStatus change(const std::string& service, const std::string& account,
                                const std::string& password) = 0;
  virtual KeychainStatus remove(const std::string& service, const std::string& account) = 0;
};

// The file store at Keychain::fileStorePath() (the path is read at each call).
KeychainStore& fileStore();
// The Secret Service of the session; null when this build has no libsecret
// or no service answers (asked once per process).
KeychainStore* secretServiceStore();

}  // namespace qs::keychain_internal
