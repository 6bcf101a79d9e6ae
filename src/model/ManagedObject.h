#pragma once

// ManagedObject: one record of the store as seen by one context. Values are
// read and written by attribute name; to-one relationships give the related
// record, to-many relationships the set of records whose inverse points here.
// Entity classes (Account, Update, ...) derive from it and add typed accessors.
//
// Ownership: records are shared (std::shared_ptr). A context keeps records
// with unsaved changes alive until they are saved; saved records live only as
// long as somebody holds them, so a long scan that saves in batches keeps
// memory bounded. A record belongs to the context that fetched or inserted it
// and is used only on that context's thread; pass identifiers between
// threads, never records.
//
// Misuse (an unknown attribute name, a value of the wrong type, touching a
// record whose context is gone) throws std::logic_error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ManagedObjectID.h"
#include "model/ManagedObjectModel.h"
#include "platform/PlistValue.h"

namespace qs {

class ManagedObjectContext;

class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
 public:
  using Ptr = std::shared_ptr<ManagedObject>;
  using Date = std::chrono::system_clock::time_point;

  ManagedObject() = default;
  virtual ~ManagedObject() = default;
  ManagedObject(const ManagedObject&) = delete;
  ManagedObject& operator=(const ManagedObject&) = delete;

  const EntityDescription& entity() const { return *m_entity; }
  const ManagedObjectID& objectID() const { return m_id; }
  // Null once the context is gone or the record was deleted and saved.
  ManagedObjectContext* managedObjectContext() const { return m_context; }
  bool isInserted() const { return m_inserted; }
  bool isDeleted() const { return m_deleted; }
  // Inserted, deleted, or a stored value differs from the last one read or saved.
  bool hasChanges() const;
  // Names of the stored values that differ from the last ones read or saved.
  std::vector<std::string> changedKeys() const;

  // Attributes. valueForKey gives null for a missing value.
  const PlistValue& valueForKey(std::string_view key) const;
  // The value is converted to the attribute's type (a boolean attribute
  // accepts integers, an integer attribute booleans, a real one integers);
  // null removes the value.
  void setValue(std::string_view key, PlistValue value);

  std::optional<std::string> stringForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;  // 0 when missing
  double doubleForKey(std::string_view key) const;    // 0 when missing
  bool boolForKey(std::string_view key) const;        // false when missing
  std::optional<Date> dateForKey(std::string_view key) const;

  // To-one relationships: the related record, or null.
  Ptr objectForKey(std::string_view key) const;
  template <typename T>
  std::shared_ptr<T> objectForKey(std::string_view key) const {
    return std::dynamic_pointer_cast<T>(objectForKey(key));
  }
  // Sets a to-one relationship (null clears it). The inverse follows: a
  // to-many inverse gains or loses this record, a one-to-one inverse is
  // detached from its previous partner.
  void setObject(std::string_view key, const ManagedObject* object);

  // To-many relationships: the related records (unsaved changes included), in
  // no particular order.
  std::vector<Ptr> objectsForKey(std::string_view key) const;
  template <typename T>
  std::vector<std::shared_ptr<T>> objectsForKey(std::string_view key) const {
    std::vector<std::shared_ptr<T>> out;
    for (auto& o : objectsForKey(key)) {
      if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
    }
    return out;
  }
  // Set mutators of a to-many relationship: they set or clear the inverse
  // to-one of `object`.
  void addObject(std::string_view key, ManagedObject& object);
  void removeObject(std::string_view key, ManagedObject& object);

  // The value of a slot index (see EntityDescription::slots()).
  const PlistValue& valueAtSlot(int slot) const { return m_values[static_cast<size_t>(slot)]; }

 protected:
  ManagedObjectContext& requireContext() const;

 private:
  friend class ManagedObjectContext;
  int requireSlot(std::string_view key) const;
  const RelationshipDescription& requireRelationship(std::string_view key) const;

  const EntityDescription* m_entity = nullptr;
  ManagedObjectID m_id;
  ManagedObjectContext* m_context = nullptr;
  std::vector<PlistValue> m_values;     // current values, one per slot
  std::vector<PlistValue> m_committed;  // values as last read from or written to the store
  bool m_inserted = false;
  bool m_deleted = false;
  bool m_tracked = false;  // held in the context's set of possibly-updated records
};

}  // namespace qs
