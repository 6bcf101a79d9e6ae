#pragma once

// SetupController: the first-time set-up of an installation, run once at
// the very first start of the application on this machine (when the user
// defaults hold no "prevLaunchedVersions" yet).
//
// It makes sure the application-support folder exists and gives the
// installation its globally unique "ResTransferPhysicalPathGuidComponent",
// which later runs use to name their upload locations on the server. Both
// steps are safe to repeat: an existing folder and an existing identifier
// are kept.
//
// The store's main context will be handed to this class once the store
// exists; nothing in the set-up needs it yet.
//
// Not thread-safe; used on the main thread.

#include <string>

#include "platform/UserDefaults.h"

namespace qs {

class SetupController {
 public:
  explicit SetupController(UserDefaults& defaults = UserDefaults::standardUserDefaults()) : m_defaults(defaults) {}

  // 1. Creates the application-support folder; on failure logs
  //    "\nSetupController.setUpApplication. Failed to create main application
  //    support directory: ..." and goes on.
  // 2. Stores a new globally unique string under
  //    "ResTransferPhysicalPathGuidComponent" unless a non-empty one is there.
  void setUpApplication();

  // A new random (version 4) UUID in upper case, 8-4-4-4-12 hex digits.
  static std::string newGloballyUniqueString();

 private:
  UserDefaults& m_defaults;
};

}  // namespace qs
