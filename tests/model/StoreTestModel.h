#pragma once

// A small model exercising every feature of the object layer: all attribute
// types, an abstract entity with two sub-entities sharing one table, a
// cascading to-many, a nullifying to-many and a one-to-one.

#include <memory>

#include "model/ManagedObjectContext.h"
#include "model/ManagedObjectModel.h"
#include "model/PersistentStoreCoordinator.h"

namespace qs::test {

// Version 1 lacks Owner.rank and the Tag entity; version 2 is the full model.
std::shared_ptr<const ManagedObjectModel> storeTestModel(int version = 2);

}  // namespace qs::test
