/*
 * Builds the entity model: entities are added parent-first, each with attributes, relationships,
 * indexes and an optional factory. finalize() then resolves every relationship's destination and
 * inverse and checks the relationship shapes. It then lays out each entity's slots (inherited ones
 * first), maps each slot to a column of its root table, and drops repeated indexes. After
 * finalize() no entity can be added. Lookups by name are linear scans.
 */
#include "model/ManagedObjectModel.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "model/ManagedObject.h"

namespace qs {

namespace {

// Lowercases byte by byte, used only to find column names that differ in case alone; the cast to
// unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

EntityDescription::EntityDescription(std::string name, EntityDescription* parent, bool abstract)
    : m_name(std::move(name)), m_parent(parent), m_abstract(abstract) {}

// Walks the parent chain comparing addresses, so an entity is a kind of itself; with C under B
// under A, C is a kind of A but A is not a kind of C.
bool EntityDescription::isKindOfEntity(const EntityDescription& other) const {
  for (const EntityDescription* e = this; e; e = e->m_parent) {
    if (e == &other) return true;
  }
  return false;
}

// Breadth-first: self, then children, then grandchildren. An index loop is used because push_back
// may reallocate `out` while it is being walked.
std::vector<const EntityDescription*> EntityDescription::selfAndDescendants() const {
  std::vector<const EntityDescription*> out{this};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const EntityDescription* child : out[i]->m_children) out.push_back(child);
  }
  return out;
}

// Returns -1 for an unknown name; the map is filled only by finalize(), so every lookup gives -1
// before then.
int EntityDescription::slotIndex(std::string_view name) const {
  auto it = m_slotByName.find(name);
  return it == m_slotByName.end() ? -1 : it->second;
}

// Searches the inherited and own attributes, a list that finalize() builds; before then nothing is
// found.
const AttributeDescription* EntityDescription::attribute(std::string_view name) const {
  for (const AttributeDescription* a : m_allAttributes) {
    if (a->name == name) return a;
  }
  return nullptr;
}

const RelationshipDescription* EntityDescription::relationship(std::string_view name) const {
  for (const RelationshipDescription* r : m_allRelationships) {
    if (r->name == name) return r;
  }
  return nullptr;
}

// Without a factory every entity makes a plain ManagedObject.
std::shared_ptr<ManagedObject> EntityDescription::makeObject() const {
  if (m_factory) return m_factory();
  return std::make_shared<ManagedObject>();
}

EntityDescription& EntityDescription::addAttribute(std::string name, AttributeType type, PlistValue defaultValue) {
  auto a = std::make_unique<AttributeDescription>();
  a->name = std::move(name);
  a->type = type;
  a->defaultValue = std::move(defaultValue);
  m_ownAttributes.push_back(std::move(a));
  return *this;
}

// Only this entity's own attributes can take a validator; an inherited name throws like an unknown
// one.
EntityDescription& EntityDescription::setValidator(std::string_view attribute,
                                                   std::function<bool(const PlistValue&, Error*)> validator) {
  for (auto& a : m_ownAttributes) {
    if (a->name == attribute) {
      a->validator = std::move(validator);
      return *this;
    }
  }
  throw std::logic_error("No attribute " + std::string(attribute) + " in entity " + m_name);
}

// storesKey decides whether this to-one gets a column; finalize() checks it against the inverse.
EntityDescription& EntityDescription::addToOne(std::string name, std::string destination, std::string inverse,
                                               DeleteRule rule, bool storesKey) {
  auto r = std::make_unique<RelationshipDescription>();
  r->name = std::move(name);
  r->destinationName = std::move(destination);
  r->inverseName = std::move(inverse);
  r->toMany = false;
  r->storesKey = storesKey;
  r->deleteRule = rule;
  m_ownRelationships.push_back(std::move(r));
  return *this;
}

// A to-many never holds a key; finalize() clears storesKey for it.
EntityDescription& EntityDescription::addToMany(std::string name, std::string destination, std::string inverse,
                                                DeleteRule rule) {
  auto r = std::make_unique<RelationshipDescription>();
  r->name = std::move(name);
  r->destinationName = std::move(destination);
  r->inverseName = std::move(inverse);
  r->toMany = true;
  r->deleteRule = rule;
  m_ownRelationships.push_back(std::move(r));
  return *this;
}

EntityDescription& EntityDescription::addIndex(std::vector<std::string> columns) {
  m_ownIndexes.push_back(std::move(columns));
  return *this;
}

EntityDescription& EntityDescription::setFactory(Factory factory) {
  m_factory = std::move(factory);
  return *this;
}

// The parent must already be added, and names are unique. This is what lets finalize() copy a
// parent's finished layout while walking entities in order.
EntityDescription& ManagedObjectModel::addEntity(std::string name, std::string_view parent, bool abstract) {
  if (m_finalized) throw std::logic_error("Model already finalized");
  if (entity(name)) throw std::logic_error("Duplicate entity " + name);
  EntityDescription* parentEntity = nullptr;
  if (!parent.empty()) {
    for (auto& e : m_entities) {
      if (e->m_name == parent) parentEntity = e.get();
    }
    if (!parentEntity) throw std::logic_error("Unknown parent entity " + std::string(parent));
  }
  m_entities.push_back(std::make_unique<EntityDescription>(std::move(name), parentEntity, abstract));
  if (parentEntity) parentEntity->m_children.push_back(m_entities.back().get());
  return *m_entities.back();
}

const EntityDescription* ManagedObjectModel::entity(std::string_view name) const {
  for (auto& e : m_entities) {
    if (e->m_name == name) return e.get();
  }
  return nullptr;
}

void ManagedObjectModel::finalize() {
  if (m_finalized) return;
  // Resolve destinations and inverses.
  for (auto& e : m_entities) {
    for (auto& r : e->m_ownRelationships) {
      r->source = e.get();
      r->destination = entity(r->destinationName);
      if (!r->destination) throw std::logic_error("Unknown destination " + r->destinationName + " of " + r->name);
      // The inverse is looked for in the destination first, then in its ancestors, so the nearest
      // declaration wins.
      for (auto* d = r->destination; d && !r->inverse; d = d->m_parent) {
        for (auto& candidate : d->m_ownRelationships) {
          if (candidate->name == r->inverseName) r->inverse = candidate.get();
        }
      }
      if (!r->inverse) throw std::logic_error("Missing inverse " + r->inverseName + " of " + e->m_name + "." + r->name);
    }
  }
  for (auto& e : m_entities) {
    for (auto& r : e->m_ownRelationships) {
      const RelationshipDescription* inv = r->inverse;
      // The rules for each pair: many-to-many is refused. A to-one facing a to-many must hold the
      // key, as in Item.owner against Owner.items. In a one-to-one exactly one side holds it.
      if (r->toMany && inv->toMany)
        throw std::logic_error("Many-to-many relationship " + r->name + " is not supported");
      if (!r->toMany && inv->toMany && !r->storesKey) {
        throw std::logic_error("To-one " + r->name + " with a to-many inverse must hold the key");
      }
      if (!r->toMany && !inv->toMany && r->storesKey == inv->storesKey) {
        throw std::logic_error("Exactly one side of the one-to-one " + r->name + " must hold the key");
      }
      // This is cleared only after the checks above, which read the inverse's declared value.
      if (r->toMany) r->storesKey = false;
    }
  }
  // Lay out properties (inherited first) in entity order; parents come before
  // their children because a parent must be added first.
  for (auto& e : m_entities) {
    // The parent precedes the child in m_entities, so its lists are already complete when copied
    // here.
    if (e->m_parent) {
      e->m_allAttributes = e->m_parent->m_allAttributes;
      e->m_allRelationships = e->m_parent->m_allRelationships;
      e->m_slots = e->m_parent->m_slots;
    }
    for (auto& a : e->m_ownAttributes) {
      e->m_allAttributes.push_back(a.get());
      e->m_slots.push_back(ColumnDescription{a->name, a.get(), nullptr});
    }
    for (auto& r : e->m_ownRelationships) {
      e->m_allRelationships.push_back(r.get());
      if (r->storesKey) e->m_slots.push_back(ColumnDescription{r->name, nullptr, r.get()});
    }
    // emplace keeps the first index of a name, so a child slot named like an inherited one does
    // not replace it.
    for (size_t i = 0; i < e->m_slots.size(); ++i) e->m_slotByName.emplace(e->m_slots[i].name, static_cast<int>(i));
  }
  // Columns of each root table: the union of its tree's slots. Column names
  // compare without case in SQLite, so names that differ only in case clash.
  for (auto& e : m_entities) {
    // Columns are matched by exact name, so sibling entities that each add a slot `y` share one
    // column `y` of the root table.
    EntityDescription& root = const_cast<EntityDescription&>(e->rootEntity());
    for (const ColumnDescription& slot : e->m_slots) {
      int column = -1;
      for (size_t i = 0; i < root.m_columns.size(); ++i) {
        if (root.m_columns[i].name == slot.name)
          column = static_cast<int>(i);
        else if (lowered(root.m_columns[i].name) == lowered(slot.name)) {
          throw std::logic_error("Columns " + slot.name + " and " + root.m_columns[i].name + " clash in " +
                                 root.m_name);
        }
      }
      if (column < 0) {
        // Empty names and names starting with '_' are refused for columns.
        if (slot.name.empty() || slot.name[0] == '_') throw std::logic_error("Reserved column name " + slot.name);
        root.m_columns.push_back(slot);
        column = static_cast<int>(root.m_columns.size() - 1);
        // Foreign keys are always indexed: to-many fetches and cascades use them.
        if (slot.relationship) root.m_indexes.push_back({slot.name});
      }
      // m_slotColumns[i] is the root-table column of slot i of this entity.
      e->m_slotColumns.push_back(column);
    }
    for (auto& index : e->m_ownIndexes) root.m_indexes.push_back(index);
  }
  // Indexes live only on root tables. Each must name known columns, and a repeat is kept once in
  // first-seen order; for example the automatic {owner} index plus addIndex({"owner"}) leave one
  // index.
  for (auto& e : m_entities) {
    if (e->m_parent) continue;
    std::set<std::vector<std::string>> seen;
    std::vector<std::vector<std::string>> unique;
    for (auto& index : e->m_indexes) {
      for (auto& column : index) {
        bool known = false;
        for (auto& c : e->m_columns) known = known || c.name == column;
        if (!known) throw std::logic_error("Index on unknown column " + column + " of " + e->m_name);
      }
      if (seen.insert(index).second) unique.push_back(index);
    }
    e->m_indexes = std::move(unique);
  }
  m_finalized = true;
}

}  // namespace qs
