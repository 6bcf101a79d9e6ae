#pragma once

// ManagedObjectID: the identity of one stored record, the same in every
// context of a coordinator. It names the record's concrete entity and its
// primary key. A record inserted but not yet saved has a temporary (negative)
// key that is replaced by a permanent one when it is saved.
//
// The coordinator turns an identifier into a stable URI text and back
// (PersistentStoreCoordinator::URIRepresentation and
// managedObjectIDForURIRepresentation). A plain value; thread-safe to copy.
// It refers to its model's entity description, so it is valid only while
// that model lives; keep the URI text to name a record beyond that.

#include <cstdint>
#include <functional>

namespace qs {

class EntityDescription;

class ManagedObjectID {
 public:
  ManagedObjectID() = default;
  ManagedObjectID(const EntityDescription* entity, int64_t primaryKey) : m_entity(entity), m_key(primaryKey) {}

  const EntityDescription* entity() const { return m_entity; }
  int64_t primaryKey() const { return m_key; }
  bool isNull() const { return m_entity == nullptr; }
  bool isTemporaryID() const { return m_key < 0; }

  // Two identifiers are equal when they name the same row of the same table
  // (an identifier taken from a reference may name the declared destination
  // entity rather than the concrete one).
  bool operator==(const ManagedObjectID& other) const;

 private:
  const EntityDescription* m_entity = nullptr;
  int64_t m_key = 0;
};

}  // namespace qs
