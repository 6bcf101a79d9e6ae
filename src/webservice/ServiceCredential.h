#pragma once

// ServiceCredential: the user name and password of one service account, as
// every request of that account carries them. Held by the account's
// BackupService object and handed explicitly to each request; there is no
// process-wide register of passwords.
//
// Thread-safety: a plain value.

#include <string>

namespace qs {

struct ServiceCredential {
  std::string username;
  std::string password;
};

}  // namespace qs
