#pragma once

// Keychain: the per-user store of account passwords. One generic-password
// item per account: service rebrandedServiceName() (the same for every
// account of a branded build), account the user name, data the password
// (UTF-8 bytes).
//
// Two stores stand behind it:
//   - the Secret Service (libsecret) of the desktop session, when a session
//     bus offers one;
//   - otherwise a file readable only by its owner (mode 0600),
//     $XDG_DATA_HOME/Quayside/keychain.plist, rewritten atomically under an
//     advisory lock so the application and the command line never lose each
//     other's items.
// QS_KEYCHAIN_BACKEND=file selects the file store and =secret-service the
// Secret Service; unset, the Secret Service is used when it answers.
//
// An empty user name is refused with kParameterInvalid.
//
// Operations return a status (kSuccess or a negative failure, see
// messageForStatus); errorFromStatus turns a failure into the keychain error:
// domain "com.Quayside.Application", code 300, the status's message.
//
// A damaged keychain file reads as kDecodeFailed (nothing is found); the
// first write after that keeps the damaged file aside as
// "keychain.plist.corrupt" (also 0600) and starts a new one.
//
// Thread-safety: every operation may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace qs {

using KeychainStatus = int32_t;

// A reference to one item: where it was found.
struct KeychainItem {
  std::string service;
  std::string account;
};

class Keychain {
 public:
  static constexpr KeychainStatus kSuccess = 0;
  static constexpr KeychainStatus kParameterInvalid = -50;
  static constexpr KeychainStatus kWriteFailed = -61;
  static constexpr KeychainStatus kNotAvailable = -25291;
  static constexpr KeychainStatus kDuplicateItem = -25299;
  static constexpr KeychainStatus kItemNotFound = -25300;
  static constexpr KeychainStatus kDecodeFailed = -26275;

  enum class Backend { File, SecretService };

  // "%sQuaysidePassword" with the company short name (SK_CompanyShortName of
  // the information dictionary, "Generic" when blank).
  static std::string rebrandedServiceName();

  // Looks the item of `username` up; on kSuccess `*item` refers to it.
  static KeychainStatus findItemForUsername(const std::string& username, std::optional<KeychainItem>* item);
  // Adds a new item; kDuplicateItem when one exists.
  static KeychainStatus addToKeychainForUsername(const std::string& username, const std::string& withPassword);
  // Replaces the password of an existing item; kItemNotFound when it is gone.
  static KeychainStatus changePasswordForItem(const KeychainItem& item, const std::string& newPassword);
  // Removes the item of `username`; kItemNotFound when there is none.
  static KeychainStatus deleteItemForUsername(const std::string& username);

  // Changes the password of the user's item, or adds one. On failure logs
  // "+[Keychain addOrModifyExistingItemForUsername] <error>"
  // and passes the keychain error out.
  static bool addOrModifyExistingItemForUsername(const std::string& username, const std::string& password,
                                                 Error* error);
  // The password of the user's item. NO at once without `password`. On
  // failure logs as above and passes the keychain error out.
  static bool getPasswordForUsername(const std::string& username, std::string* password, Error* error);

  // The keychain error of a status; nullopt for kSuccess.
  static std::optional<Error> errorFromStatus(KeychainStatus status);
  // The message of a status; "unknown keychain error" for one it does not know.
  static std::string messageForStatus(KeychainStatus status);

  // The store in use now (see above).
  static Backend backend();
  // Where the file store keeps its items.
  static std::filesystem::path fileStorePath();
};

// "Error Domain=<domain> Code=<code> \"<description>\"": how errors appear in
// log lines.
std::string describeError(const Error& error);

}  // namespace qs
