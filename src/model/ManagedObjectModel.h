#pragma once

// ManagedObjectModel: the description of the stored entities, their
// attributes and relationships, from which the store lays out its tables.
//
// Entities form single-inheritance trees; an entity and all its descendants
// share one table named after the root entity, with a column telling the
// concrete entity of each row. A fetch on an entity therefore returns records
// of its sub-entities too (an abstract entity has only such records).
//
// Relationships always come in inverse pairs. The foreign key lives on the
// to-one side of a one-to-many pair; of a one-to-one pair the side built with
// `storesKey` holds it. To-many relationships are computed from their inverse.
//
// A model is built once (addEntity, add..., finalize) and is immutable and
// thread-safe afterwards. Building mistakes are programming errors and throw
// std::logic_error from finalize().

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "platform/PlistValue.h"

namespace qs {

class ManagedObject;
class EntityDescription;

enum class AttributeType { String, Integer, Double, Decimal, Boolean, Date, Binary };

enum class DeleteRule {
  Nullify,  // the related records lose their reference
  Cascade,  // the related records are deleted with the owner
  NoAction  // nothing is done (the references dangle)
};

struct AttributeDescription {
  std::string name;
  AttributeType type = AttributeType::String;
  PlistValue defaultValue;  // null: no default
  // Checked before every save of an inserted or changed record; returning
  // false refuses the whole save with the validator's error.
  std::function<bool(const PlistValue& value, Error* error)> validator;
};

struct RelationshipDescription {
  std::string name;
  std::string destinationName;
  std::string inverseName;
  bool toMany = false;
  bool storesKey = false;  // a to-one that holds the foreign key column
  DeleteRule deleteRule = DeleteRule::Nullify;
  const EntityDescription* source = nullptr;       // set by finalize()
  const EntityDescription* destination = nullptr;  // set by finalize()
  const RelationshipDescription* inverse = nullptr;
};

// A column of a root entity's table: an attribute or a key-holding to-one.
struct ColumnDescription {
  std::string name;
  const AttributeDescription* attribute = nullptr;
  const RelationshipDescription* relationship = nullptr;
};

class EntityDescription {
 public:
  using Factory = std::function<std::shared_ptr<ManagedObject>()>;

  EntityDescription(std::string name, EntityDescription* parent, bool abstract);

  const std::string& name() const { return m_name; }
  bool isAbstract() const { return m_abstract; }
  const EntityDescription* superentity() const { return m_parent; }
  const EntityDescription& rootEntity() const { return m_parent ? m_parent->rootEntity() : *this; }
  const std::vector<const EntityDescription*>& subentities() const { return m_children; }
  // This entity or a descendant of `other`.
  bool isKindOfEntity(const EntityDescription& other) const;
  // This entity and every descendant (for the concrete-entity filter of a fetch).
  std::vector<const EntityDescription*> selfAndDescendants() const;

  // Properties, inherited ones first. A "slot" is one stored value of a
  // record: an attribute or a key-holding to-one relationship.
  const std::vector<const AttributeDescription*>& attributes() const { return m_allAttributes; }
  const std::vector<const RelationshipDescription*>& relationships() const { return m_allRelationships; }
  const std::vector<ColumnDescription>& slots() const { return m_slots; }
  int slotIndex(std::string_view name) const;  // -1 when no such slot
  // The table column of each slot (index into rootEntity().tableColumns()).
  int columnOfSlot(int slot) const { return m_slotColumns[static_cast<size_t>(slot)]; }
  const AttributeDescription* attribute(std::string_view name) const;
  const RelationshipDescription* relationship(std::string_view name) const;

  // Root entities only: every column of the shared table, and the indexes
  // (lists of column names) to create on it.
  const std::vector<ColumnDescription>& tableColumns() const { return m_columns; }
  const std::vector<std::vector<std::string>>& tableIndexes() const { return m_indexes; }

  std::shared_ptr<ManagedObject> makeObject() const;

  // Building (before ManagedObjectModel::finalize).
  EntityDescription& addAttribute(std::string name, AttributeType type, PlistValue defaultValue = PlistValue());
  EntityDescription& setValidator(std::string_view attribute, std::function<bool(const PlistValue&, Error*)> validator);
  EntityDescription& addToOne(std::string name, std::string destination, std::string inverse,
                              DeleteRule rule = DeleteRule::Nullify, bool storesKey = true);
  EntityDescription& addToMany(std::string name, std::string destination, std::string inverse,
                               DeleteRule rule = DeleteRule::Nullify);
  // An index over the given columns of this entity's table (created on the
  // root table; columns of sub-entities may be named).
  EntityDescription& addIndex(std::vector<std::string> columns);
  EntityDescription& setFactory(Factory factory);

 private:
  friend class ManagedObjectModel;
  std::string m_name;
  EntityDescription* m_parent;
  bool m_abstract;
  Factory m_factory;
  std::vector<const EntityDescription*> m_children;
  std::vector<std::unique_ptr<AttributeDescription>> m_ownAttributes;
  std::vector<std::unique_ptr<RelationshipDescription>> m_ownRelationships;
  std::vector<std::vector<std::string>> m_ownIndexes;

  std::vector<const AttributeDescription*> m_allAttributes;
  std::vector<const RelationshipDescription*> m_allRelationships;
  std::vector<ColumnDescription> m_slots;
  std::vector<int> m_slotColumns;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> m_slotByName;
  std::vector<ColumnDescription> m_columns;         // root only
  std::vector<std::vector<std::string>> m_indexes;  // root only
};

class ManagedObjectModel {
 public:
  // `version` is the schema version written into stores; raise it whenever
  // entities, attributes or relationships are added.
  explicit ManagedObjectModel(int version) : m_version(version) {}
  ManagedObjectModel(const ManagedObjectModel&) = delete;
  ManagedObjectModel& operator=(const ManagedObjectModel&) = delete;

  int version() const { return m_version; }

  // REQUIRES: a parent, when named, was added before.
  EntityDescription& addEntity(std::string name, std::string_view parent = {}, bool abstract = false);
  // Resolves relationships and inverses and lays out slots and columns.
  // Throws std::logic_error on an inconsistent model.
  void finalize();

  const EntityDescription* entity(std::string_view name) const;
  const std::vector<std::unique_ptr<EntityDescription>>& entities() const { return m_entities; }

 private:
  int m_version;
  bool m_finalized = false;
  std::vector<std::unique_ptr<EntityDescription>> m_entities;
};

}  // namespace qs
