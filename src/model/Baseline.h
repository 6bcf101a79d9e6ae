#pragma once

// Baseline: a file that was backed up, as it was then. One per path and
// account; a later confirmation of the same path refreshes it.

#include <memory>

#include "model/FileAttributesContainer.h"

namespace qs {

class Account;

class Baseline : public FileAttributesContainer {
 public:
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);
  // Moves dateModified one second back, so that the next scanned update of
  // the same path differs from this baseline and is sent again.
  void markForceReupload();
};

}  // namespace qs
