#pragma once

// The stored entities of Quayside and their schema version. Raise
// kQuaysideModelVersion whenever an entity, attribute or relationship is
// added; stores of older versions are then migrated in place when opened.

#include <memory>

#include "model/ManagedObjectModel.h"

namespace qs {

inline constexpr int kQuaysideModelVersion = 2;

// The model, built once (thread-safe).
std::shared_ptr<const ManagedObjectModel> quaysideModel();

}  // namespace qs
