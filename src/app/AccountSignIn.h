#pragma once

// AccountSignIn: the account's sign-in calls made through its service.
//
// The model's Account applies the answers; this is where the calls are made,
// through the account's BackupService made from its user name and password
// (WebBackupService: the real service). Tests and other callers may hand in
// a service of their own.
//
// Thread-safety: as the Account record: on the thread of its context.

#include <memory>

#include "platform/Error.h"

namespace qs {

class Account;
class BackupService;

class AccountSignIn {
 public:
  // "Authenticate" of `account` (see Account::authenticate) through
  // `service`, or through the real service of the account's user name and
  // password when `service` is null.
  static bool authenticate(Account& account, Error* error, BackupService* service = nullptr);
  // "GetAccountInfo" of `account` (see Account::getAccountInfo2), likewise.
  static bool getAccountInfo2(Account& account, BackupService* service = nullptr);
};

}  // namespace qs
