#pragma once

// AccountSignIn: the account's sign-in calls made through its service.
//
// The model's Account applies the answers; this is where the calls are made,
// through the account's BackupService made from its user name and password
// (WebBackupService: the real service). Tests and other callers may hand in
// a service of their own.
//
// A window keeps its thread free by fetching the answers first on a worker
// thread (fetchAnswers, which touches no record) and applying them on the
// record's thread (the overloads taking Answers).
//
// Thread-safety: as the Account record: on the thread of its context;
// fetchAnswers on any thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/PlistValue.h"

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

  // The answers of "Authenticate" and, when it succeeded, "GetAccountInfo"
  // for one user name and password, fetched ahead of applying them.
  struct Answers {
    std::string username;
    std::string password;
    std::optional<PlistValue::Dictionary> authenticate;
    Error authenticateError;
    std::optional<PlistValue::Dictionary> accountInfo;
  };
  // Makes both calls through the real service of that user (any thread).
  static Answers fetchAnswers(const std::string& username, const std::string& password);
  // Apply fetched answers; answers of another user name or password count as
  // a failed call, so they never sign in the wrong account.
  static bool authenticate(Account& account, const Answers& answers, Error* error);
  static bool getAccountInfo2(Account& account, const Answers& answers);
};

}  // namespace qs
