/*
 * Implements the record accessors declared in ManagedObject.h. Attribute reads go through the
 * entity's slot index into m_values. Writes are normalized to the slot's type, and the context is
 * told only when the value really changes. Change tracking compares m_values with m_committed. A
 * relationship whose key is stored on this side keeps the destination's primary key as an integer
 * in the slot of the same name. Any other relationship is found by asking the context for
 * destination records whose inverse points at this record.
 */
#include "model/ManagedObject.h"

#include <stdexcept>

#include "model/ManagedObjectContext.h"
#include "model/StoreError.h"
#include "model/ValueCoding_p.h"

namespace qs {

bool ManagedObjectID::operator==(const ManagedObjectID& other) const {
  // Two identifiers without an entity are equal; one without an entity never equals one with an
  // entity. Otherwise the root entity is compared rather than the entity, so a sub-entity and its
  // parent entity with the same key are equal.
  if (!m_entity || !other.m_entity) return m_entity == other.m_entity;
  return m_key == other.m_key && &m_entity->rootEntity() == &other.m_entity->rootEntity();
}

ManagedObjectContext& ManagedObject::requireContext() const {
  if (!m_context)
    throw std::logic_error("The " + (m_entity ? m_entity->name() : std::string("?")) +
                           " record has no context (deleted, or its context is gone)");
  return *m_context;
}

int ManagedObject::requireSlot(std::string_view key) const {
  const int slot = m_entity->slotIndex(key);
  if (slot < 0) throw std::logic_error("No stored property " + std::string(key) + " in " + m_entity->name());
  return slot;
}

const RelationshipDescription& ManagedObject::requireRelationship(std::string_view key) const {
  const RelationshipDescription* r = m_entity->relationship(key);
  if (!r) throw std::logic_error("No relationship " + std::string(key) + " in " + m_entity->name());
  return *r;
}

bool ManagedObject::hasChanges() const { return m_inserted || m_deleted || m_values != m_committed; }

std::vector<std::string> ManagedObject::changedKeys() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < m_values.size(); ++i) {
    // An inserted record lists every slot, including those whose value matches m_committed.
    if (m_inserted || m_values[i] != m_committed[i]) out.push_back(m_entity->slots()[i].name);
  }
  return out;
}

const PlistValue& ManagedObject::valueForKey(std::string_view key) const {
  return m_values[static_cast<size_t>(requireSlot(key))];
}

void ManagedObject::setValue(std::string_view key, PlistValue value) {
  // The slot is checked before the context, so an unknown key throws even on a record that has no
  // context.
  const int slot = requireSlot(key);
  ManagedObjectContext& context = requireContext();
  PlistValue normalized =
      model_internal::normalizeValue(m_entity->slots()[static_cast<size_t>(slot)], std::move(value));
  PlistValue& current = m_values[static_cast<size_t>(slot)];
  // Returning here keeps an unchanged record out of the context's change tracking.
  if (current == normalized) return;
  current = std::move(normalized);
  context.noteChanged(*this);
}

std::optional<std::string> ManagedObject::stringForKey(std::string_view key) const {
  if (const std::string* s = valueForKey(key).asString()) return *s;
  return std::nullopt;
}

int64_t ManagedObject::integerForKey(std::string_view key) const {
  const PlistValue& v = valueForKey(key);
  if (const int64_t* i = v.asInteger()) return *i;
  // A real value is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. A boolean gives 1 or
  // 0.
  if (const double* d = v.asReal()) return static_cast<int64_t>(*d);
  if (const bool* b = v.asBoolean()) return *b;
  return 0;
}

double ManagedObject::doubleForKey(std::string_view key) const {
  const PlistValue& v = valueForKey(key);
  if (const double* d = v.asReal()) return *d;
  if (const int64_t* i = v.asInteger()) return static_cast<double>(*i);
  return 0.0;
}

bool ManagedObject::boolForKey(std::string_view key) const {
  const PlistValue& v = valueForKey(key);
  if (const bool* b = v.asBoolean()) return *b;
  if (const int64_t* i = v.asInteger()) return *i != 0;
  return false;
}

std::optional<ManagedObject::Date> ManagedObject::dateForKey(std::string_view key) const {
  if (const Date* d = valueForKey(key).asDate()) return *d;
  return std::nullopt;
}

ManagedObject::Ptr ManagedObject::objectForKey(std::string_view key) const {
  const RelationshipDescription& r = requireRelationship(key);
  if (r.toMany) throw std::logic_error("Relationship " + r.name + " is to-many");
  ManagedObjectContext& context = requireContext();
  // The slot named after the relationship holds the destination's primary key; a non-integer value
  // means no target.
  if (r.storesKey) {
    const int64_t* pk = valueForKey(key).asInteger();
    if (!pk) return nullptr;
    Error error;
    ManagedObject::Ptr target = context.existingObjectWithID(ManagedObjectID(r.destination, *pk), &error);
    // A missing target with an empty error description is returned as null; a described error is
    // thrown as a StoreException.
    if (!target && !error.description.empty()) throw StoreException(error);
    return target;
  }
  // One-to-one whose key lives on the other side.
  auto found =
      context.SK_fetchObjectArrayForEntity(*r.destination, Predicate::equalsObject(r.inverse->name, this), nullptr);
  return found.empty() ? nullptr : found.front();
}

void ManagedObject::setObject(std::string_view key, const ManagedObject* object) {
  const RelationshipDescription& r = requireRelationship(key);
  if (r.toMany) throw std::logic_error("Relationship " + r.name + " is to-many");
  ManagedObjectContext& context = requireContext();
  if (object) {
    if (object->m_context != &context) throw std::logic_error("Relating records of different contexts");
    if (!object->entity().isKindOfEntity(*r.destination)) {
      throw std::logic_error("A " + object->entity().name() + " cannot be the " + r.name + " of " + m_entity->name());
    }
  }
  if (r.storesKey) {
    // A one-to-one partner that pointed at `object` loses it.
    if (object && !r.inverse->toMany && !r.inverse->storesKey) {
      for (auto& other :
           context.SK_fetchObjectArrayForEntity(*m_entity, Predicate::equalsObject(r.name, object), nullptr)) {
        if (other.get() != this) other->setValue(r.name, PlistValue());
      }
    }
    setValue(key, object ? PlistValue(object->objectID().primaryKey()) : PlistValue());
    return;
  }
  // Here the key lives on the partner. The previous partner's inverse key is cleared, and the new
  // partner's inverse key is set to this record's primary key.
  ManagedObject::Ptr previous = objectForKey(key);
  if (previous.get() == object) return;
  if (previous) previous->setValue(r.inverse->name, PlistValue());
  if (object) const_cast<ManagedObject*>(object)->setValue(r.inverse->name, PlistValue(m_id.primaryKey()));
}

std::vector<ManagedObject::Ptr> ManagedObject::objectsForKey(std::string_view key) const {
  const RelationshipDescription& r = requireRelationship(key);
  if (!r.toMany) throw std::logic_error("Relationship " + r.name + " is to-one");
  return requireContext().SK_fetchObjectArrayForEntity(*r.destination, Predicate::equalsObject(r.inverse->name, this),
                                                       nullptr);
}

void ManagedObject::addObject(std::string_view key, ManagedObject& object) {
  const RelationshipDescription& r = requireRelationship(key);
  if (!r.toMany) throw std::logic_error("Relationship " + r.name + " is to-one");
  // The to-many side stores nothing itself; adding means pointing the object's inverse to-one at
  // this record.
  object.setObject(r.inverse->name, this);
}

void ManagedObject::removeObject(std::string_view key, ManagedObject& object) {
  const RelationshipDescription& r = requireRelationship(key);
  if (!r.toMany) throw std::logic_error("Relationship " + r.name + " is to-one");
  const int64_t* current = object.valueForKey(r.inverse->name).asInteger();
  // The object is detached only when its inverse key equals this record's primary key. If it
  // points elsewhere, or nowhere, nothing changes.
  if (current && *current == m_id.primaryKey()) object.setObject(r.inverse->name, nullptr);
}

}  // namespace qs
