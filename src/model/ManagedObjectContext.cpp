/*
 * Keeps an in-memory view of one SQLite store, reached through a coordinator. A weak registry
 * keyed by root entity and primary key maps each row to at most one live record. Inserted, deleted
 * and changed records wait in three lists. Fetches read rows, turn them into records through the
 * registry, and can merge unsaved changes in memory. Saving validates, then writes keys, inserts,
 * conflict-checked updates and rule-driven deletes in one transaction, collecting the outcome in a
 * SaveState. Records change only after commit, and a did-save notification that other contexts
 * pass to mergeChangesFromContextDidSaveNotification follows. The connection opens lazily on first
 * use.
 */
#include "model/ManagedObjectContext.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "logging/Log.h"
#include "model/SqliteDatabase_p.h"
#include "model/StoreError.h"
#include "model/ValueCoding_p.h"
#include "platform/NotificationCenter.h"

namespace qs {

using model_internal::compareValues;
using model_internal::normalizeValue;
using model_internal::quoteIdentifier;
using model_internal::readColumn;
using model_internal::SqliteDatabase;
using model_internal::storageValue;

namespace {

// Whether deleting a record of `entity` needs the records on the other side
// of a relationship: a cascade, or a nullify of keys held by the other side.
bool deleteTouchesOthers(const EntityDescription& entity) {
  for (const RelationshipDescription* r : entity.relationships()) {
    if (r->deleteRule == DeleteRule::Cascade) return true;
    // A nullify where this side stores the key needs no work, since the key goes away with the
    // deleted row itself. Only a key held by the other side's rows must be cleared there.
    if (r->deleteRule == DeleteRule::Nullify && !r->storesKey) return true;
  }
  return false;
}

// Checks the entity and each of its sub-entities, because a related row found in the root table
// may be of any kind in the tree. deleteFromStore uses the answer to choose between one bulk
// DELETE and a recursive delete per row.
bool treeDeleteTouchesOthers(const EntityDescription& entity) {
  for (const EntityDescription* e : entity.selfAndDescendants()) {
    if (deleteTouchesOthers(*e)) return true;
  }
  return false;
}

// Searches the root entity's table columns, not the entity's own slots. Throws logic_error when no
// column has that name, so bad sort keys and properties are rejected before any SQL is built.
const ColumnDescription& requireColumn(const EntityDescription& entity, const std::string& key) {
  for (const ColumnDescription& c : entity.rootEntity().tableColumns()) {
    if (c.name == key) return c;
  }
  throw std::logic_error("Key " + key + " is not a stored property of " + entity.name());
}

// A record whose entity has no slot for the key (slotIndex negative) yields a shared static null.
// Sorting and inverse lookups over mixed sub-entities can then treat a missing property as null,
// and the returned reference stays valid after return.
const PlistValue& slotValueOrNull(const ManagedObject& object, const std::string& key) {
  static const PlistValue kNull;
  const int slot = object.entity().slotIndex(key);
  return slot >= 0 ? object.valueAtSlot(slot) : kNull;
}

void appendArray(PlistValue::Dictionary& info, const char* key, PlistValue::Array values) {
  // Replaces any earlier entry of the same key in the notification dictionary.
  info[key] = PlistValue(std::move(values));
}

}  // namespace

// What one save collects while it writes, applied to the records only after
// the transaction commits (so a failed save leaves every record untouched).
struct ManagedObjectContext::SaveState {
  // Temporary keys are negative (translated and the fetch sort both rely on that). Each inserted
  // record's temporary key maps to the key allocated in step 1 of writeChanges.
  std::unordered_map<int64_t, int64_t> permanentKeys;                          // temporary -> permanent
  std::vector<std::pair<ManagedObject*, std::vector<PlistValue>>> storedRows;  // rows read for updated records
  // Recorded only when the merge policy is not Error; after commit these records are detached and
  // reported in none of the notification's lists.
  std::vector<ManagedObject*> vanished;  // updated records another context deleted
  // Root entity and key of every row already deleted in this save. deleteFromStore checks it
  // first, so cascade cycles and shared dependants are deleted once.
  std::set<std::pair<const EntityDescription*, int64_t>> deletedKeys;
  // Reported as deleted in the notification; any registered record with one of these IDs is
  // detached after commit.
  std::vector<ManagedObjectID> deletedIDs;
  // Rows whose inverse key was set to NULL by a nullify rule, reported as updated.
  std::vector<ManagedObjectID> nullifiedIDs;

  // A relationship slot holds its target's key. A negative key belongs to a record inserted in
  // this save and becomes its permanent key. Example: with {-3 -> 41}, -3 becomes 41, while -7,
  // not in the map, becomes null. Non-relationship slots, non-integers and non-negative keys pass
  // through unchanged.
  PlistValue translated(const ColumnDescription& column, const PlistValue& value) const {
    if (!column.relationship) return value;
    const int64_t* key = value.asInteger();
    if (!key || *key >= 0) return value;
    auto it = permanentKeys.find(*key);
    return it == permanentKeys.end() ? PlistValue() : PlistValue(it->second);
  }
};

ManagedObjectContext::ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                           MergePolicy mergePolicy)
    : m_coordinator(std::move(coordinator)), m_mergePolicy(mergePolicy) {
  // Every later path (connections, keys, entity codes, URIs) goes through the coordinator, so a
  // null one is refused at construction.
  if (!m_coordinator) throw std::logic_error("A context needs a coordinator");
}

// Detaches every record, so none keeps a pointer to the destroyed context.
ManagedObjectContext::~ManagedObjectContext() { reset(); }

SqliteDatabase* ManagedObjectContext::database(Error* error) {
  // A failed open leaves m_db empty, so the next call tries again.
  if (!m_db) m_db = m_coordinator->openConnection(error);
  return m_db.get();
}

const EntityDescription& ManagedObjectContext::requireEntity(std::string_view name) const {
  // Unknown names throw logic_error rather than returning an error, so callers treat them as
  // programming errors.
  const EntityDescription* entity = model().entity(name);
  if (!entity) throw std::logic_error("Unknown entity " + std::string(name));
  return *entity;
}

// Registry --------------------------------------------------------------------

ManagedObject::Ptr ManagedObjectContext::registeredObject(const ManagedObjectID& id) const {
  // Records of one inheritance tree share a table and key space, so keying by root entity lets an
  // ID naming any entity of the tree find the same entry. An expired entry locks to null.
  auto it = m_registry.find(Key{&id.entity()->rootEntity(), id.primaryKey()});
  return it == m_registry.end() ? nullptr : it->second.lock();
}

void ManagedObjectContext::registerObject(const ManagedObject::Ptr& object) {
  // Overwrites any entry of the same key; the sweep runs once the map reaches the threshold set by
  // the last sweep.
  m_registry[Key{&object->entity().rootEntity(), object->objectID().primaryKey()}] = object;
  if (m_registry.size() >= m_registrySweepAt) sweepRegistry();
}

void ManagedObjectContext::unregisterObject(const ManagedObject& object) {
  m_registry.erase(Key{&object.entity().rootEntity(), object.objectID().primaryKey()});
}

// Entries of records nobody holds any more are dropped once the registry has
// doubled since the last sweep, so sweeping costs O(1) per registration.
void ManagedObjectContext::sweepRegistry() {
  // Example: 3000 entries, of which 500 are alive, leave 500, and the next sweep waits for
  // max(1024, 1000) = 1024 entries.
  std::erase_if(m_registry, [](const auto& entry) { return entry.second.expired(); });
  m_registrySweepAt = std::max<size_t>(1024, m_registry.size() * 2);
}

size_t ManagedObjectContext::registeredObjectCount() const {
  // The map may hold expired entries between sweeps, so only live ones are counted.
  size_t n = 0;
  for (auto& [key, weak] : m_registry) n += !weak.expired();
  return n;
}

void ManagedObjectContext::detach(ManagedObject& object) {
  // The record stays usable while callers hold it but no longer belongs to any context, so later
  // deleteObject calls on it throw.
  object.m_context = nullptr;
  object.m_tracked = false;
}

void ManagedObjectContext::noteChanged(ManagedObject& object) {
  // Only stored records are tracked, once each, on their first change; inserted ones already sit
  // in m_inserted. The strong reference keeps a changed record alive until save or reset even if
  // callers drop it.
  if (object.m_inserted || object.m_tracked) return;
  object.m_tracked = true;
  m_tracked.push_back(object.shared_from_this());
}

// Inserting and deleting ----------------------------------------------------------

ManagedObject::Ptr ManagedObjectContext::insertNewObject(std::string_view entityName) {
  const EntityDescription& entity = requireEntity(entityName);
  // Abstract entities only serve as bases for sub-entities; asking to insert one throws.
  if (entity.isAbstract()) throw std::logic_error("Cannot insert a record of the abstract entity " + entity.name());
  ManagedObject::Ptr object = entity.makeObject();
  object->m_entity = &entity;
  // The temporary key identifies the record until save replaces it with a permanent one.
  object->m_id = ManagedObjectID(&entity, m_coordinator->nextTemporaryKey());
  object->m_context = this;
  object->m_inserted = true;
  // Both vectors match the slot count. m_committed stays all null for a new record, since it has
  // no stored row to compare with.
  object->m_values.resize(entity.slots().size());
  object->m_committed.resize(entity.slots().size());
  for (size_t i = 0; i < entity.slots().size(); ++i) {
    const ColumnDescription& slot = entity.slots()[i];
    // Attribute slots start from their normalized default values; relationship slots stay null.
    if (slot.attribute) object->m_values[i] = normalizeValue(slot, slot.attribute->defaultValue);
  }
  // Registered under its temporary key, so existingObjectWithID and relationship lookups find it
  // before it is saved.
  registerObject(object);
  m_inserted.push_back(object);
  return object;
}

void ManagedObjectContext::deleteObject(ManagedObject& object) {
  if (object.m_context != this) throw std::logic_error("Deleting a record of another context");
  // Marking the record before propagating makes repeated deletes and cascade cycles stop here.
  if (object.m_deleted) return;
  object.m_deleted = true;
  // Erasing from m_inserted can drop the last owner while this method still uses the record, so a
  // strong reference is held until return.
  ManagedObject::Ptr keep = object.shared_from_this();
  if (object.m_inserted) {
    // Never stored: forget it.
    std::erase(m_inserted, keep);
    unregisterObject(object);
  } else {
    m_deleted.push_back(keep);
  }
  // Runs before an inserted record is detached, while it still belongs to this context.
  propagateDelete(object);
  if (object.m_inserted) detach(object);
}

// Applies the delete rules to the related records this context knows; the
// store's own records are handled by the save (deleteFromStore).
void ManagedObjectContext::propagateDelete(ManagedObject& object) {
  // A key stored on this side only matters for cascade, by deleting the target it points to.
  // Otherwise the registry is scanned for records of the destination kind whose inverse slot holds
  // this record's key, so the cost grows with the registry size.
  for (const RelationshipDescription* r : object.entity().relationships()) {
    if (r->deleteRule == DeleteRule::NoAction) continue;
    if (r->storesKey) {
      if (r->deleteRule != DeleteRule::Cascade) continue;
      if (ManagedObject::Ptr target = object.objectForKey(r->name)) deleteObject(*target);
      continue;
    }
    const std::string& inverse = r->inverse->name;
    std::vector<ManagedObject::Ptr> related;
    for (auto& [key, weak] : m_registry) {
      ManagedObject::Ptr other = weak.lock();
      if (!other || other->m_deleted || !other->entity().isKindOfEntity(*r->destination)) continue;
      const PlistValue& ref = slotValueOrNull(*other, inverse);
      // Compares keys only. For an inserted record that is its temporary key, which is what
      // unsaved related records hold.
      if (ref.isInteger() && *ref.asInteger() == object.objectID().primaryKey()) related.push_back(other);
    }
    // Matches are collected first and acted on afterwards, because deleteObject can unregister
    // records and so alter m_registry during the scan.
    for (auto& other : related) {
      if (r->deleteRule == DeleteRule::Cascade) {
        deleteObject(*other);
      } else {
        // Nullify clears the inverse key through setValue, like an ordinary edit of that record.
        other->setValue(inverse, PlistValue());
      }
    }
  }
}

bool ManagedObjectContext::hasChanges() const {
  if (!m_inserted.empty() || !m_deleted.empty()) return true;
  // A tracked record may have been set back to its committed values, so each one is asked rather
  // than counting the list.
  for (auto& o : m_tracked) {
    if (o->hasChanges()) return true;
  }
  return false;
}

// Reading rows --------------------------------------------------------------------

std::string ManagedObjectContext::selectColumns(const EntityDescription& root) const {
  // Column 0 is the key, 1 the entity code, and table column i sits at i + 2. materialize, readRow
  // and sortKeyOfRow read rows by this layout.
  std::string sql = "\"_pk\", \"_ent\"";
  for (const ColumnDescription& c : root.tableColumns()) sql += ", " + quoteIdentifier(c.name);
  return sql;
}

// The condition restricting a root table to the rows of `entity` and its
// sub-entities (empty when the entity's tree is the whole table).
std::string ManagedObjectContext::entityFilter(const EntityDescription& entity, std::vector<PlistValue>& binds) const {
  // A root entity's tree fills its whole table, so no condition is needed. Otherwise codes are
  // appended to binds in placeholder order. Example: an entity with two sub-entities gives "_ent"
  // IN (?, ?, ?) and three codes.
  if (!entity.superentity()) return std::string();
  std::string sql = "\"_ent\" IN (";
  bool first = true;
  for (const EntityDescription* e : entity.selfAndDescendants()) {
    sql += first ? "?" : ", ?";
    first = false;
    binds.push_back(PlistValue(m_coordinator->entityCode(*e)));
  }
  return sql + ")";
}

ManagedObject::Ptr ManagedObjectContext::materialize(sqlite3_stmt* stmt, const EntityDescription& root) {
  const int64_t pk = sqlite3_column_int64(stmt, 0);
  const EntityDescription* entity = m_coordinator->entityForCode(sqlite3_column_int64(stmt, 1));
  // A row whose code is unknown or belongs to another tree yields null, and fetches skip it.
  if (!entity || &entity->rootEntity() != &root) return nullptr;
  std::vector<PlistValue> row(entity->slots().size());
  for (size_t i = 0; i < row.size(); ++i) {
    // Only the concrete entity's slots are read, each mapped to its table column and shifted past
    // the key and entity-code columns.
    const int column = entity->columnOfSlot(static_cast<int>(i));
    row[i] = readColumn(stmt, column + 2, root.tableColumns()[static_cast<size_t>(column)]);
  }
  // The registry is keyed by root entity, so this finds a record already loaded under any entity
  // of the tree.
  if (ManagedObject::Ptr existing = registeredObject(ManagedObjectID(entity, pk))) {
    // A record without unsaved changes takes the stored values; one with
    // changes keeps them (its snapshot stays, for conflict detection).
    if (!existing->hasChanges()) {
      existing->m_values = row;
      existing->m_committed = std::move(row);
    }
    return existing;
  }
  // A new record starts with identical values and snapshot, so it reports no changes.
  ManagedObject::Ptr object = entity->makeObject();
  object->m_entity = entity;
  object->m_id = ManagedObjectID(entity, pk);
  object->m_context = this;
  object->m_values = row;
  object->m_committed = std::move(row);
  registerObject(object);
  return object;
}

// The stored values of the sort columns and the key of the current row of
// `stmt` (laid out by selectColumns), as they are bound back into a query.
std::vector<PlistValue> ManagedObjectContext::sortKeyOfRow(sqlite3_stmt* stmt, const EntityDescription& root,
                                                           const std::vector<SortDescriptor>& sort) const {
  // Reads SQLite's storage form directly instead of going through readColumn, so the bound key
  // compares with the columns exactly as stored.
  auto raw = [&](int column) -> PlistValue {
    switch (sqlite3_column_type(stmt, column)) {
      case SQLITE_INTEGER:
        return PlistValue(static_cast<int64_t>(sqlite3_column_int64(stmt, column)));
      case SQLITE_FLOAT:
        return PlistValue(sqlite3_column_double(stmt, column));
      case SQLITE_TEXT:
        // The byte count keeps text with embedded NUL bytes whole.
        return PlistValue(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
      default:
        return PlistValue();  // NULL, and blobs, which are never paged on
    }
  };
  std::vector<PlistValue> key;
  const auto& columns = root.tableColumns();
  // Values follow the sort order, then the key is appended. Example: a sort by name gives {name,
  // _pk}, matching the keyset tuple built in executeFetchRequest.
  for (auto& s : sort) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name == s.key) key.push_back(raw(static_cast<int>(i) + 2));
    }
  }
  key.push_back(raw(0));
  return key;
}

std::optional<std::vector<PlistValue>> ManagedObjectContext::readRow(const ManagedObject& object, bool& exists,
                                                                     Error* error) {
  // Set before any failure, so an error never reads as an existing row.
  exists = false;
  SqliteDatabase* db = database(error);
  if (!db) return std::nullopt;
  const EntityDescription& root = object.entity().rootEntity();
  const std::string sql =
      "SELECT " + selectColumns(root) + " FROM " + quoteIdentifier(root.name()) + " WHERE \"_pk\" = ?";
  sqlite3_stmt* stmt = db->prepare(sql, {PlistValue(object.objectID().primaryKey())}, error);
  if (!stmt) return std::nullopt;
  const int rc = db->step(stmt);
  // An empty vector with exists false means "no such row", as opposed to nullopt for a failure.
  if (rc == SQLITE_DONE) return std::vector<PlistValue>();
  if (rc != SQLITE_ROW) {
    setError(error, db->lastError(rc, "Cannot read a record"));
    return std::nullopt;
  }
  exists = true;
  const EntityDescription& entity = object.entity();
  // The row follows the record's own entity slots, the same layout as m_values and m_committed.
  std::vector<PlistValue> row(entity.slots().size());
  for (size_t i = 0; i < row.size(); ++i) {
    const int column = entity.columnOfSlot(static_cast<int>(i));
    row[i] = readColumn(stmt, column + 2, root.tableColumns()[static_cast<size_t>(column)]);
  }
  // Leaves the statement ready for its next use after reading its single row.
  sqlite3_reset(stmt);
  return row;
}

// Brings a record to the stored `row`. Slots changed only here keep their
// value; slots changed here and in the store follow `policy`.
void ManagedObjectContext::applyStoredRow(ManagedObject& object, const std::vector<PlistValue>& row,
                                          MergePolicy policy) {
  for (size_t i = 0; i < row.size(); ++i) {
    // Changes are judged against m_committed, the values this context last read. Example:
    // committed 1, here 2, stored 3 keeps 2 unless the policy is StoreTrumpByProperty, which takes
    // 3; committed 1, here 1, stored 3 takes 3.
    const bool changedHere = object.m_values[i] != object.m_committed[i];
    const bool changedInStore = row[i] != object.m_committed[i];
    if (!changedHere || (changedInStore && policy == MergePolicy::StoreTrumpByProperty)) object.m_values[i] = row[i];
  }
  // The stored row becomes the new snapshot, so remaining local edits now diff against the store.
  object.m_committed = row;
}

ManagedObject::Ptr ManagedObjectContext::existingObjectWithID(const ManagedObjectID& objectID, Error* error) {
  if (objectID.isNull()) return nullptr;
  // A record deleted here but not yet saved counts as gone.
  if (ManagedObject::Ptr existing = registeredObject(objectID)) return existing->m_deleted ? nullptr : existing;
  // Temporary keys have no row, so an unregistered one fails without a query.
  if (objectID.isTemporaryID()) return nullptr;
  SqliteDatabase* db = database(error);
  if (!db) return nullptr;
  const EntityDescription& root = objectID.entity()->rootEntity();
  const std::string sql =
      "SELECT " + selectColumns(root) + " FROM " + quoteIdentifier(root.name()) + " WHERE \"_pk\" = ?";
  sqlite3_stmt* stmt = db->prepare(sql, {PlistValue(objectID.primaryKey())}, error);
  if (!stmt) return nullptr;
  const int rc = db->step(stmt);
  if (rc == SQLITE_ROW) {
    ManagedObject::Ptr object = materialize(stmt, root);
    sqlite3_reset(stmt);
    return object;
  }
  // A missing row returns null without setting the error; only a failed step sets it.
  if (rc != SQLITE_DONE) setError(error, db->lastError(rc, "Cannot read a record"));
  return nullptr;
}

// Fetching ------------------------------------------------------------------------

struct ManagedObjectContext::PageCursor {
  const EntityDescription* entity;
  std::string query;  // condition and order, without limit and offset
  std::vector<PlistValue> binds;
  // The database's change stamp when the page was read; a different stamp means rows may have
  // moved.
  SqliteDatabase::ChangeStamp stamp;
  // The offset the following page must request to continue from this cursor.
  size_t nextOffset;
  std::vector<PlistValue> lastKey;  // sort columns and key of the page's last row
};

std::vector<ManagedObject*> ManagedObjectContext::pendingObjectsOfEntity(const EntityDescription& entity) const {
  std::vector<ManagedObject*> out;
  for (auto* list : {&m_inserted, &m_deleted, &m_tracked}) {
    for (auto& o : *list) {
      // Tracked records that were changed back to their stored values are left out.
      if (o->entity().isKindOfEntity(entity) && (list != &m_tracked || o->hasChanges())) out.push_back(o.get());
    }
  }
  return out;
}

std::optional<ManagedObjectContext::ObjectArray> ManagedObjectContext::executeFetchRequest(const FetchRequest& request,
                                                                                           Error* error) {
  const EntityDescription& entity = requireEntity(request.entityName);
  const EntityDescription& root = entity.rootEntity();
  // Sort keys that are not stored columns throw before any SQL runs.
  for (auto& s : request.sortDescriptors) requireColumn(entity, s.key);
  const std::vector<ManagedObject*> pending =
      request.includesPendingChanges ? pendingObjectsOfEntity(entity) : std::vector<ManagedObject*>();
  size_t storedPending = 0;
  // Counts pending records that already have rows (changed or deleted). Each can shift or drop one
  // stored result, so the limit is widened by this count.
  for (ManagedObject* o : pending) storedPending += !o->m_inserted;

  std::vector<PlistValue> binds;
  std::string where = entityFilter(entity, binds);
  if (!request.predicate.isTrue()) {
    if (!where.empty()) where += " AND ";
    // Predicate placeholders follow the entity filter's, matching the order of binds.
    request.predicate.appendSql(entity, where, binds);
  }
  std::string order = " ORDER BY ";
  for (auto& s : request.sortDescriptors) order += quoteIdentifier(s.key) + (s.ascending ? " ASC, " : " DESC, ");
  // Ending on the key makes the order total, so pages and the keyset condition are deterministic.
  order += "\"_pk\"";
  // A false predicate returns nothing without opening the database; sort keys have still been
  // checked.
  if (request.predicate.isFalse()) return ObjectArray();
  SqliteDatabase* db = database(error);
  if (!db) return std::nullopt;

  // Paging on from where the last page of the same query ended, in a store
  // that has not changed since, continues after that page's last row (a
  // keyset condition on the sort columns and the key) instead of skipping
  // `offset` rows: the same rows, at a cost that does not grow with the
  // offset. Only for ascending sorts (their NULLs come first, so a row after
  // a non-NULL key never has a NULL where it counts).
  const bool pageable = pending.empty() && request.fetchLimit &&
                        std::all_of(request.sortDescriptors.begin(), request.sortDescriptors.end(),
                                    [](const SortDescriptor& s) { return s.ascending; });
  std::optional<SqliteDatabase::ChangeStamp> stampBefore;
  const std::string pagedQuery = pageable ? where + order : std::string();
  std::vector<PlistValue> queryBinds = pageable ? binds : std::vector<PlistValue>();
  bool continuing = false;
  if (pageable) {
    // Example: a full first page at offset 0, limit 50, leaves nextOffset 50. A next request at
    // offset 50 with the same query and binds on an unchanged store continues; one at offset 60
    // falls back to OFFSET.
    stampBefore = db->changeStamp();
    continuing = m_pageCursor && request.fetchOffset > 0 && stampBefore && m_pageCursor->entity == &entity &&
                 m_pageCursor->nextOffset == request.fetchOffset && m_pageCursor->stamp == *stampBefore &&
                 m_pageCursor->query == pagedQuery && m_pageCursor->binds == binds;
  }
  if (continuing) {
    // SQLite compares row values lexicographically, so (sort columns, "_pk") > (last values)
    // selects exactly the rows after the page's last row.
    std::string keyset = "(";
    for (auto& s : request.sortDescriptors) keyset += quoteIdentifier(s.key) + ", ";
    keyset += "\"_pk\") > (";
    for (size_t i = 0; i < m_pageCursor->lastKey.size(); ++i) {
      keyset += i ? ", ?" : "?";
      binds.push_back(m_pageCursor->lastKey[i]);
    }
    where = (where.empty() ? "" : "(" + where + ") AND ") + keyset + ")";
  }
  std::string sql = "SELECT " + selectColumns(root) + " FROM " + quoteIdentifier(root.name());
  if (!where.empty()) sql += " WHERE " + where;
  sql += order;
  // Without pending changes the store applies limit and offset. With them,
  // the first offset + limit results lie among the first offset + limit +
  // (changed or deleted stored records) rows, which are merged in memory.
  if (request.fetchLimit) {
    sql += " LIMIT ?";
    // Example: offset 20, limit 10 and 3 stored pending records ask the store for 33 rows with no
    // OFFSET; the merge below applies offset and limit.
    binds.push_back(PlistValue(static_cast<int64_t>(
        pending.empty() ? request.fetchLimit : request.fetchOffset + request.fetchLimit + storedPending)));
    // When continuing, the keyset condition replaces the offset.
    if (pending.empty() && request.fetchOffset && !continuing) {
      sql += " OFFSET ?";
      binds.push_back(PlistValue(static_cast<int64_t>(request.fetchOffset)));
    }
  } else if (pending.empty() && request.fetchOffset) {
    // SQLite needs a LIMIT before an OFFSET; -1 means no limit.
    sql += " LIMIT -1 OFFSET ?";
    binds.push_back(PlistValue(static_cast<int64_t>(request.fetchOffset)));
  }

  sqlite3_stmt* stmt = db->prepare(sql, binds, error);
  if (!stmt) return std::nullopt;
  ObjectArray results;
  size_t rows = 0;
  std::vector<PlistValue> lastKey;
  int rc;
  while ((rc = db->step(stmt)) == SQLITE_ROW) {
    // Rows counts every row read, including ones materialize rejects, so the next offset matches
    // the store's row positions.
    ++rows;
    if (ManagedObject::Ptr object = materialize(stmt, root)) results.push_back(std::move(object));
    // The key is taken from the limit-th row only, so a short page leaves lastKey empty.
    if (pageable && rows == request.fetchLimit) lastKey = sortKeyOfRow(stmt, root, request.sortDescriptors);
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    // A failed read drops the cursor so a later page cannot continue from it.
    m_pageCursor.reset();
    setError(error, db->lastError(rc, "Fetch of " + entity.name() + " failed"));
    return std::nullopt;
  }
  if (pageable) {
    // The cursor holds only when nothing was committed while this page was
    // read, and the page was full (a short page has nothing after it).
    const std::optional<SqliteDatabase::ChangeStamp> stampAfter = db->changeStamp();
    // A NULL in the key would make the row-value comparison NULL and skip rows, so such a key is
    // not kept.
    const bool keyUsable =
        !lastKey.empty() && std::none_of(lastKey.begin(), lastKey.end(), [](auto& v) { return v.isNull(); });
    if (keyUsable && stampBefore && stampAfter == stampBefore) {
      m_pageCursor.reset(new PageCursor{&entity, pagedQuery, std::move(queryBinds), *stampAfter,
                                        request.fetchOffset + rows, std::move(lastKey)});
    } else {
      m_pageCursor.reset();
    }
  }
  // Without pending records the store already applied predicate, order, offset and limit.
  if (pending.empty()) return results;

  // Merge the unsaved changes.
  std::unordered_set<const ManagedObject*> seen;
  ObjectArray merged;
  for (auto& o : results) {
    // Results deleted here are dropped. Changed ones are re-checked in memory, since the SQL
    // matched their stored values.
    if (o->m_deleted || (o->hasChanges() && !request.predicate.evaluate(*o))) continue;
    seen.insert(o.get());
    merged.push_back(o);
  }
  for (ManagedObject* o : pending) {
    // Adds inserted records, and changed ones that now match but were outside the store's rows;
    // seen prevents duplicates.
    if (o->m_deleted || seen.count(o) || !request.predicate.evaluate(*o)) continue;
    seen.insert(o);
    merged.push_back(o->shared_from_this());
  }
  // Compares by the sort descriptors, with null for missing slots. Ties put stored records first
  // by ascending key, then unsaved ones by descending temporary key (-1 before -2).
  auto less = [&](const ManagedObject::Ptr& a, const ManagedObject::Ptr& b) {
    for (auto& s : request.sortDescriptors) {
      const int c = compareValues(slotValueOrNull(*a, s.key), slotValueOrNull(*b, s.key));
      if (c) return s.ascending ? c < 0 : c > 0;
    }
    // Stored records by key, then unsaved ones in order of insertion.
    const int64_t ka = a->objectID().primaryKey(), kb = b->objectID().primaryKey();
    if ((ka < 0) != (kb < 0)) return kb < 0;
    return ka < 0 ? ka > kb : ka < kb;
  };
  // Stable sorting leaves equal records in the order they were merged.
  std::stable_sort(merged.begin(), merged.end(), less);
  // Offset and limit apply to the merged list; an offset past its end gives an empty result.
  const size_t begin = std::min(request.fetchOffset, merged.size());
  size_t end = merged.size();
  if (request.fetchLimit) end = std::min(end, begin + request.fetchLimit);
  return ObjectArray(merged.begin() + static_cast<std::ptrdiff_t>(begin),
                     merged.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<size_t> ManagedObjectContext::countForFetchRequest(const FetchRequest& request, Error* error) {
  const EntityDescription& entity = requireEntity(request.entityName);
  const EntityDescription& root = entity.rootEntity();
  // A false predicate counts zero without opening the database.
  if (request.predicate.isFalse()) return 0;
  std::vector<PlistValue> binds;
  std::string where = entityFilter(entity, binds);
  if (!request.predicate.isTrue()) {
    if (!where.empty()) where += " AND ";
    request.predicate.appendSql(entity, where, binds);
  }
  SqliteDatabase* db = database(error);
  if (!db) return std::nullopt;
  // Runs one count(*) over the root table with the given condition, reporting step failures
  // through error.
  auto count = [&](const std::string& condition, const std::vector<PlistValue>& values) -> std::optional<int64_t> {
    std::string sql = "SELECT count(*) FROM " + quoteIdentifier(root.name());
    if (!condition.empty()) sql += " WHERE " + condition;
    sqlite3_stmt* stmt = db->prepare(sql, values, error);
    if (!stmt) return std::nullopt;
    const int rc = db->step(stmt);
    if (rc != SQLITE_ROW) {
      setError(error, db->lastError(rc, "Count of " + entity.name() + " failed"));
      return std::nullopt;
    }
    const int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return n;
  };
  std::optional<int64_t> stored = count(where, binds);
  if (!stored) return std::nullopt;
  if (!request.includesPendingChanges) return static_cast<size_t>(*stored);
  const std::vector<ManagedObject*> pending = pendingObjectsOfEntity(entity);
  if (pending.empty()) return static_cast<size_t>(*stored);

  // Replace the stored state of changed and deleted records by their state here.
  int64_t total = *stored;
  std::vector<PlistValue> keys;
  for (ManagedObject* o : pending) {
    if (!o->m_inserted) keys.push_back(PlistValue(o->objectID().primaryKey()));
    if (!o->m_deleted && request.predicate.evaluate(*o)) ++total;
  }
  // Keys go in chunks of 500, so each statement's placeholder count stays bounded, plus the
  // filter's own binds.
  constexpr size_t kChunk = 500;
  for (size_t i = 0; i < keys.size(); i += kChunk) {
    std::vector<PlistValue> values = binds;
    std::string condition = where.empty() ? std::string() : "(" + where + ") AND ";
    condition += "\"_pk\" IN (";
    for (size_t k = i; k < std::min(keys.size(), i + kChunk); ++k) {
      condition += k == i ? "?" : ", ?";
      values.push_back(keys[k]);
    }
    std::optional<int64_t> matching = count(condition + ")", values);
    if (!matching) return std::nullopt;
    total -= *matching;
  }
  // Clamped at zero so the cast to size_t cannot wrap.
  return static_cast<size_t>(std::max<int64_t>(0, total));
}

std::optional<std::vector<PlistValue::Dictionary>> ManagedObjectContext::executeDictionaryFetchRequest(
    const FetchRequest& request, Error* error) {
  const EntityDescription& entity = requireEntity(request.entityName);
  FetchRequest filled = request;
  // An empty property list means every attribute of the entity. Null values are left out of each
  // row's dictionary.
  if (filled.propertiesToFetch.empty()) {
    for (const AttributeDescription* a : entity.attributes()) filled.propertiesToFetch.push_back(a->name);
  }
  std::vector<PlistValue::Dictionary> results;
  const bool ok = enumerateDictionaryFetchRequest(
      filled,
      [&](const std::vector<PlistValue>& values) {
        PlistValue::Dictionary row;
        for (size_t i = 0; i < values.size(); ++i) {
          if (!values[i].isNull()) row.emplace(filled.propertiesToFetch[i], values[i]);
        }
        results.push_back(std::move(row));
        // Always continues, so every row is collected.
        return true;
      },
      error);
  if (!ok) return std::nullopt;
  return results;
}

bool ManagedObjectContext::enumerateDictionaryFetchRequest(const FetchRequest& request, const RowHandler& handler,
                                                           Error* error) {
  const EntityDescription& entity = requireEntity(request.entityName);
  const EntityDescription& root = entity.rootEntity();
  std::vector<const ColumnDescription*> columns;
  for (auto& key : request.propertiesToFetch) {
    const ColumnDescription& c = requireColumn(entity, key);
    // Relationship columns are refused; only attribute columns can be fetched this way.
    if (!c.attribute) throw std::logic_error("Dictionary fetches return attributes only, not " + key);
    columns.push_back(&c);
  }
  if (columns.empty()) throw std::logic_error("A value fetch names the attributes it returns");
  for (auto& s : request.sortDescriptors) requireColumn(entity, s.key);
  std::vector<PlistValue> binds;
  std::string where = entityFilter(entity, binds);
  if (!request.predicate.isTrue()) {
    if (!where.empty()) where += " AND ";
    request.predicate.appendSql(entity, where, binds);
  }
  // DISTINCT applies to the selected columns, not to records. Unsaved changes are never merged
  // into these rows.
  std::string sql = request.returnsDistinctResults ? "SELECT DISTINCT " : "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(columns[i]->name);
  sql += " FROM " + quoteIdentifier(root.name());
  if (!where.empty()) sql += " WHERE " + where;
  if (!request.sortDescriptors.empty()) {
    sql += " ORDER BY ";
    for (size_t i = 0; i < request.sortDescriptors.size(); ++i) {
      sql += (i ? ", " : "") + quoteIdentifier(request.sortDescriptors[i].key) +
             (request.sortDescriptors[i].ascending ? " ASC" : " DESC");
    }
  }
  if (request.fetchLimit || request.fetchOffset) {
    sql += " LIMIT ? OFFSET ?";
    // An offset without a limit binds -1, SQLite's no-limit value.
    binds.push_back(PlistValue(request.fetchLimit ? static_cast<int64_t>(request.fetchLimit) : int64_t(-1)));
    binds.push_back(PlistValue(static_cast<int64_t>(request.fetchOffset)));
  }
  // After validation a false predicate succeeds without calling the handler.
  if (request.predicate.isFalse()) return true;
  SqliteDatabase* db = database(error);
  if (!db) return false;
  sqlite3_stmt* stmt = db->prepare(sql, binds, error);
  if (!stmt) return false;
  std::vector<PlistValue> values(columns.size());
  int rc;
  while ((rc = db->step(stmt)) == SQLITE_ROW) {
    // Columns are read from 0, since this select has no key or entity-code columns.
    for (size_t i = 0; i < columns.size(); ++i) values[i] = readColumn(stmt, static_cast<int>(i), *columns[i]);
    if (!handler(values)) {
      // A handler returning false stops the scan, which counts as success.
      rc = SQLITE_DONE;
      break;
    }
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    setError(error, db->lastError(rc, "Fetch of " + entity.name() + " failed"));
    return false;
  }
  return true;
}

// The SK_ fetch family -------------------------------------------------------------

ManagedObjectContext::ObjectArray ManagedObjectContext::fetchOrThrow(const FetchRequest& request) {
  // Turns the optional-and-error result into a StoreException for the SK_ callers.
  Error error;
  std::optional<ObjectArray> results = executeFetchRequest(request, &error);
  if (!results) throw StoreException(error);
  return std::move(*results);
}

size_t ManagedObjectContext::SK_countForEntity(const EntityDescription& entity, const Predicate& predicate) {
  // Fetches and counts in this family build a FetchRequest, leave includesPendingChanges at the
  // request's default, and throw StoreException on failure.
  return SK_countForEntityForName(entity.name(), predicate);
}

size_t ManagedObjectContext::SK_countForEntityForName(std::string_view entityName, const Predicate& predicate) {
  FetchRequest request;
  request.entityName = entityName;
  request.predicate = predicate;
  Error error;
  std::optional<size_t> n = countForFetchRequest(request, &error);
  if (!n) throw StoreException(error);
  return *n;
}

ManagedObjectContext::ObjectArray ManagedObjectContext::SK_fetchObjectArrayForEntity(const EntityDescription& entity,
                                                                                     const Predicate& predicate) {
  return SK_fetchObjectArrayForEntity(entity, predicate, nullptr);
}

ManagedObjectContext::ObjectArray ManagedObjectContext::SK_fetchObjectArrayForEntity(
    const EntityDescription& entity, const Predicate& predicate, const std::vector<SortDescriptor>* sortDescriptors) {
  // A limit of 0 means no limit and an offset of 0 means from the first row.
  return SK_fetchObjectArrayForEntityName(entity.name(), predicate, 0, 0, sortDescriptors);
}

ManagedObjectContext::ObjectArray ManagedObjectContext::SK_fetchObjectArrayForEntityName(std::string_view entityName,
                                                                                         const Predicate& predicate) {
  return SK_fetchObjectArrayForEntityName(entityName, predicate, 0, 0, nullptr);
}

ManagedObjectContext::ObjectArray ManagedObjectContext::SK_fetchObjectArrayForEntityName(
    std::string_view entityName, const Predicate& predicate, size_t fetchLimit, size_t fromOffset,
    const std::vector<SortDescriptor>* sortedBy) {
  FetchRequest request;
  request.entityName = entityName;
  request.predicate = predicate;
  request.fetchLimit = fetchLimit;
  request.fetchOffset = fromOffset;
  // A null sort list leaves the order to the key alone.
  if (sortedBy) request.sortDescriptors = *sortedBy;
  return fetchOrThrow(request);
}

// Saving ---------------------------------------------------------------------------

bool ManagedObjectContext::save(Error* error) {
  if (!hasChanges()) {
    // Even with nothing to save, reverted records are dropped from tracking.
    for (auto& o : m_tracked) o->m_tracked = false;
    m_tracked.clear();
    return true;
  }
  // Validation of inserted and changed values.
  for (auto* list : {&m_inserted, &m_tracked}) {
    for (auto& o : *list) {
      if (o->m_deleted) continue;
      const auto& slots = o->entity().slots();
      for (size_t i = 0; i < slots.size(); ++i) {
        const AttributeDescription* a = slots[i].attribute;
        if (!a || !a->validator) continue;
        if (!o->m_inserted && o->m_values[i] == o->m_committed[i]) continue;
        if (!a->validator(o->m_values[i], error)) return false;
      }
    }
  }
  SqliteDatabase* db = database(error);
  if (!db) return false;
  if (!db->begin(error)) return false;
  SaveState state;
  // Any failure while writing rolls the whole transaction back, and the records are untouched.
  if (!writeChanges(state, error)) {
    db->rollback();
    return false;
  }
  if (!db->commit(error)) return false;

  // The transaction is durable: bring the records in line with the store.
  PlistValue::Array inserted, updated, deleted;
  // First every inserted record leaves its temporary registry entry and takes its permanent ID.
  for (auto& o : m_inserted) {
    unregisterObject(*o);
    const int64_t pk = state.permanentKeys.at(o->objectID().primaryKey());
    o->m_id = ManagedObjectID(&o->entity(), pk);
  }
  for (auto& o : m_inserted) {
    const auto& slots = o->entity().slots();
    // Relationship slots holding temporary keys get the permanent ones; the values then become the
    // snapshot.
    for (size_t i = 0; i < slots.size(); ++i) o->m_values[i] = state.translated(slots[i], o->m_values[i]);
    o->m_committed = o->m_values;
    o->m_inserted = false;
    registerObject(o);
    inserted.push_back(PlistValue(m_coordinator->URIRepresentation(o->objectID())));
  }
  for (auto& [object, row] : state.storedRows) {
    const auto& slots = object->entity().slots();
    for (size_t i = 0; i < slots.size(); ++i) object->m_values[i] = state.translated(slots[i], object->m_values[i]);
    // The rows were patched in writeChanges with what this save wrote, so applying them brings in
    // only the other contexts' changes.
    applyStoredRow(*object, row, m_mergePolicy);
    // Values become the snapshot, so the record reports no changes afterwards.
    object->m_committed = object->m_values;
    updated.push_back(PlistValue(m_coordinator->URIRepresentation(object->objectID())));
  }
  // Rows gone from the store under a non-Error policy: the records are marked deleted and
  // detached.
  for (ManagedObject* object : state.vanished) {
    unregisterObject(*object);
    object->m_deleted = true;
    detach(*object);
  }
  for (auto& id : state.nullifiedIDs) updated.push_back(PlistValue(m_coordinator->URIRepresentation(id)));
  // Covers records deleted here and those removed by delete rules; any registered copy is marked
  // deleted and detached.
  for (auto& id : state.deletedIDs) {
    if (ManagedObject::Ptr object = registeredObject(id)) {
      object->m_deleted = true;
      unregisterObject(*object);
      detach(*object);
    }
    deleted.push_back(PlistValue(m_coordinator->URIRepresentation(id)));
  }
  // The lists are cleared only now, after the records were updated from the SaveState.
  for (auto& o : m_tracked) o->m_tracked = false;
  m_inserted.clear();
  m_tracked.clear();
  m_deleted.clear();
  sweepRegistry();

  PlistValue::Dictionary info;
  appendArray(info, kInsertedObjectsKey, std::move(inserted));
  appendArray(info, kUpdatedObjectsKey, std::move(updated));
  appendArray(info, kDeletedObjectsKey, std::move(deleted));
  // Posted with this context as sender; mergeChangesFromContextDidSaveNotification ignores its
  // own.
  NotificationCenter::defaultCenter().post(kManagedObjectContextDidSaveNotification, this, std::move(info));
  return true;
}

bool ManagedObjectContext::writeChanges(SaveState& state, Error* error) {
  // save opened the connection before calling, so m_db is set here.
  SqliteDatabase& db = *m_db;
  // 1. Permanent keys for the inserted records, from a per-table sequence so
  //    that keys of deleted records are never reused (a stale URI never finds
  //    a different record).
  std::map<const EntityDescription*, std::vector<ManagedObject*>> insertsByRoot;
  // Entities of one tree share a table, so keys are allocated per root.
  for (auto& o : m_inserted) insertsByRoot[&o->entity().rootEntity()].push_back(o.get());
  for (auto& [root, objects] : insertsByRoot) {
    const PlistValue table(root->name());
    // qs_sequence keeps the highest key handed out per table. Without a row, the table's largest
    // key (0 when empty) is used. Example: max 17 and three inserts give 18, 19 and 20 and store
    // 20.
    sqlite3_stmt* stmt = db.prepare("SELECT maxpk FROM qs_sequence WHERE tbl = ?", {table}, error);
    if (!stmt) return false;
    int rc = db.step(stmt);
    int64_t maxKey = 0;
    if (rc == SQLITE_ROW) {
      maxKey = sqlite3_column_int64(stmt, 0);
    } else if (rc == SQLITE_DONE) {
      sqlite3_reset(stmt);
      stmt = db.prepare("SELECT coalesce(max(\"_pk\"), 0) FROM " + quoteIdentifier(root->name()), error);
      if (!stmt) return false;
      rc = db.step(stmt);
      if (rc != SQLITE_ROW) {
        setError(error, db.lastError(rc, "Cannot allocate record keys"));
        return false;
      }
      maxKey = sqlite3_column_int64(stmt, 0);
    } else {
      setError(error, db.lastError(rc, "Cannot allocate record keys"));
      return false;
    }
    sqlite3_reset(stmt);
    // Keys follow the order of m_inserted within each root.
    for (ManagedObject* o : objects) state.permanentKeys[o->objectID().primaryKey()] = ++maxKey;
    // Written inside the save's transaction, so a rollback also restores the old maximum.
    if (!db.execute("INSERT OR REPLACE INTO qs_sequence (tbl, maxpk) VALUES (?, ?)", {table, PlistValue(maxKey)},
                    error)) {
      return false;
    }
  }

  // 2. Inserts, with one cached statement per entity and values bound
  //    straight from the records (they outlive the statement's step).
  for (auto& o : m_inserted) {
    const EntityDescription& entity = o->entity();
    // Caches the SQL text per concrete entity; the map entry starts empty on first use. Only that
    // entity's slots are listed, so other sub-entities' columns keep their defaults.
    std::string& sql = m_insertStatements[&entity];
    if (sql.empty()) {
      std::string params = "?, ?";
      sql = "INSERT INTO " + quoteIdentifier(entity.rootEntity().name()) + " (\"_pk\", \"_ent\"";
      for (const ColumnDescription& slot : entity.slots()) {
        sql += ", " + quoteIdentifier(slot.name);
        params += ", ?";
      }
      sql += ") VALUES (" + params + ")";
    }
    sqlite3_stmt* stmt = db.prepare(sql, error);
    if (!stmt) return false;
    // Parameter 1 is the permanent key, 2 the entity code, and slot i binds at i + 3. Binding
    // stops at the first error code.
    int rc = sqlite3_bind_int64(stmt, 1, state.permanentKeys.at(o->objectID().primaryKey()));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, m_coordinator->entityCode(entity));
    for (size_t i = 0; i < entity.slots().size() && rc == SQLITE_OK; ++i) {
      const ColumnDescription& slot = entity.slots()[i];
      rc = slot.relationship
               ? model_internal::bindValue(stmt, static_cast<int>(i + 3), state.translated(slot, o->m_values[i]))
               : model_internal::bindValue(stmt, static_cast<int>(i + 3), o->m_values[i], false);
    }
    if (rc == SQLITE_OK) rc = db.step(stmt);
    // Reset whether or not the step succeeded, leaving the statement ready for the next record.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
      setError(error, db.lastError(rc, "Cannot insert a " + entity.name() + " record"));
      return false;
    }
  }

  // 3. Updates of changed properties, with conflict detection against the
  //    values this context last read.
  for (auto& o : m_tracked) {
    // Deleted records are handled in step 4, inserted ones were written in step 2, and reverted
    // ones have nothing to write.
    if (o->m_deleted || o->m_inserted || !o->hasChanges()) continue;
    bool exists = false;
    // Re-reads the row inside the transaction to compare with the snapshot taken when the record
    // was loaded.
    std::optional<std::vector<PlistValue>> row = readRow(*o, exists, error);
    if (!row) return false;
    if (!exists) {
      // Under the Error policy a vanished row fails the whole save; other policies just drop the
      // record afterwards.
      if (m_mergePolicy == MergePolicy::Error) {
        setError(error, StoreError::make(StoreError::kMergeConflict,
                                         "A changed " + o->entity().name() + " record was deleted by another save."));
        return false;
      }
      state.vanished.push_back(o.get());
      continue;
    }
    const EntityDescription& entity = o->entity();
    std::string sql;
    std::vector<PlistValue> binds;
    for (size_t i = 0; i < entity.slots().size(); ++i) {
      if (o->m_values[i] == o->m_committed[i]) continue;
      // A conflict is a slot changed both here and in the store. Example: committed "a", here "b",
      // stored "c": ObjectTrumpByProperty writes "b", StoreTrumpByProperty writes nothing, Error
      // fails.
      if ((*row)[i] != o->m_committed[i]) {
        if (m_mergePolicy == MergePolicy::Error) {
          setError(error, StoreError::make(StoreError::kMergeConflict, "Another save changed " + entity.name() + "." +
                                                                           entity.slots()[i].name +
                                                                           " of a record changed here."));
          return false;
        }
        if (m_mergePolicy == MergePolicy::StoreTrumpByProperty) continue;
      }
      sql += (sql.empty() ? "" : ", ") + quoteIdentifier(entity.slots()[i].name) + " = ?";
      // storageValue gives the stored form of the value, after temporary keys are translated.
      binds.push_back(storageValue(state.translated(entity.slots()[i], o->m_values[i])));
    }
    // A record whose changed slots all lost to the store issues no UPDATE, but its row is still
    // kept for after commit.
    if (!sql.empty()) {
      binds.push_back(PlistValue(o->objectID().primaryKey()));
      if (!db.execute("UPDATE " + quoteIdentifier(entity.rootEntity().name()) + " SET " + sql + " WHERE \"_pk\" = ?",
                      binds, error)) {
        return false;
      }
    }
    state.storedRows.emplace_back(o.get(), std::move(*row));
  }
  // The stored rows were read before this save's own writes; take the values
  // this save wrote into the rows.
  for (auto& [object, row] : state.storedRows) {
    const auto& slots = object->entity().slots();
    for (size_t i = 0; i < slots.size(); ++i) {
      // Uses the same decision as the write loop above, so each row ends up as what is now stored.
      const bool conflict = row[i] != object->m_committed[i];
      if (object->m_values[i] != object->m_committed[i] &&
          !(conflict && m_mergePolicy == MergePolicy::StoreTrumpByProperty)) {
        row[i] = state.translated(slots[i], object->m_values[i]);
      }
    }
  }

  // 4. Deletes, with the delete rules applied to the stored records.
  for (auto& o : m_deleted) {
    // Deletes run after inserts and updates, so rule lookups see rows this save inserted or
    // changed.
    if (!deleteFromStore(o->entity(), o->objectID().primaryKey(), state, error)) return false;
  }
  return true;
}

bool ManagedObjectContext::deleteFromStore(const EntityDescription& entity, int64_t pk, SaveState& state,
                                           Error* error) {
  // A row already deleted in this save returns at once, which ends cascade cycles.
  if (!state.deletedKeys.insert({&entity.rootEntity(), pk}).second) return true;
  SqliteDatabase& db = *m_db;
  for (const RelationshipDescription* r : entity.relationships()) {
    if (r->deleteRule == DeleteRule::NoAction) continue;
    // Only a cascade acts on a key stored here. The target's key is read from this row before the
    // row is deleted, then deleted in turn.
    if (r->storesKey) {
      if (r->deleteRule != DeleteRule::Cascade) continue;
      const std::string& rootName = entity.rootEntity().name();
      sqlite3_stmt* stmt =
          db.prepare("SELECT " + quoteIdentifier(r->name) + " FROM " + quoteIdentifier(rootName) + " WHERE \"_pk\" = ?",
                     {PlistValue(pk)}, error);
      if (!stmt) return false;
      std::optional<int64_t> target;
      if (db.step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        target = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_reset(stmt);
      if (target && !deleteFromStore(*r->destination, *target, state, error)) return false;
      continue;
    }
    // The other side holds the key: find its records pointing here.
    const EntityDescription& destRoot = r->destination->rootEntity();
    // The key is bound first and the entity-filter codes after it, matching the placeholder order
    // of where.
    std::vector<PlistValue> binds{PlistValue(pk)};
    std::string where = quoteIdentifier(r->inverse->name) + " = ?";
    const std::string filter = entityFilter(*r->destination, binds);
    if (!filter.empty()) where += " AND " + filter;
    sqlite3_stmt* stmt = db.prepare(
        "SELECT \"_pk\", \"_ent\" FROM " + quoteIdentifier(destRoot.name()) + " WHERE " + where, binds, error);
    if (!stmt) return false;
    std::vector<std::pair<int64_t, const EntityDescription*>> related;
    int rc;
    while ((rc = db.step(stmt)) == SQLITE_ROW) {
      // Rows whose code maps to no entity are left out of the ID lists, though the UPDATE or
      // DELETE below still reaches them through where.
      related.emplace_back(sqlite3_column_int64(stmt, 0), m_coordinator->entityForCode(sqlite3_column_int64(stmt, 1)));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
      setError(error, db.lastError(rc, "Cannot apply the delete rule of " + r->name));
      return false;
    }
    // Nullify clears the inverse column of every matching row in one UPDATE and reports those rows
    // as updated.
    if (r->deleteRule == DeleteRule::Nullify) {
      for (auto& [key, e] : related) {
        if (e) state.nullifiedIDs.emplace_back(e, key);
      }
      if (!db.execute("UPDATE " + quoteIdentifier(destRoot.name()) + " SET " + quoteIdentifier(r->inverse->name) +
                          " = NULL WHERE " + where,
                      binds, error)) {
        return false;
      }
      continue;
    }
    // Dependants whose own deletes affect further rows are deleted one by one so their rules
    // apply. Others go in one statement.
    if (treeDeleteTouchesOthers(*r->destination)) {
      for (auto& [key, e] : related) {
        if (e && !deleteFromStore(*e, key, state, error)) return false;
      }
    } else {
      // Plain dependants (file records): one statement for all of them.
      for (auto& [key, e] : related) {
        // The deletedKeys check keeps each ID in the list once.
        if (e && state.deletedKeys.insert({&destRoot, key}).second) state.deletedIDs.emplace_back(e, key);
      }
      if (!db.execute("DELETE FROM " + quoteIdentifier(destRoot.name()) + " WHERE " + where, binds, error)) {
        return false;
      }
    }
  }
  // The row itself goes last, after its stored cascade keys were read.
  if (!db.execute("DELETE FROM " + quoteIdentifier(entity.rootEntity().name()) + " WHERE \"_pk\" = ?", {PlistValue(pk)},
                  error)) {
    return false;
  }
  state.deletedIDs.emplace_back(&entity, pk);
  return true;
}

// Refreshing and merging ---------------------------------------------------------------

void ManagedObjectContext::reset() {
  // Pending inserts, deletes and edits are dropped from this context's view; the records keep
  // their values but are detached.
  for (auto& [key, weak] : m_registry) {
    if (ManagedObject::Ptr o = weak.lock()) detach(*o);
  }
  for (auto* list : {&m_inserted, &m_deleted, &m_tracked}) {
    for (auto& o : *list) detach(*o);
    list->clear();
  }
  m_registry.clear();
  // The sweep threshold returns to its starting value along with the empty registry.
  m_registrySweepAt = 1024;
}

void ManagedObjectContext::refreshObject(ManagedObject& object, bool mergeChanges) {
  // Records of other contexts and unsaved inserts have no row to refresh from.
  if (object.m_context != this || object.m_inserted) return;
  bool exists = false;
  // A read failure is ignored and the record stays as it was.
  std::optional<std::vector<PlistValue>> row = readRow(object, exists, nullptr);
  if (!row) return;
  // A missing row means another save deleted it: the record is marked deleted, leaves every list,
  // and is detached.
  if (!exists) {
    object.m_deleted = true;
    unregisterObject(object);
    std::erase_if(m_tracked, [&](const ManagedObject::Ptr& o) { return o.get() == &object; });
    std::erase_if(m_deleted, [&](const ManagedObject::Ptr& o) { return o.get() == &object; });
    detach(object);
    return;
  }
  // Without merging, the stored values overwrite local edits first, so applyStoredRow ends with
  // values equal to the row. With merging, local edits survive and stored changes fill the
  // untouched slots.
  if (!mergeChanges) object.m_values = *row;
  applyStoredRow(object, *row, MergePolicy::ObjectTrumpByProperty);
}

void ManagedObjectContext::mergeChangesFromContextDidSaveNotification(const Notification& notification) {
  if (notification.object == this) return;
  // Decodes the URI strings under key into IDs; non-strings and URIs the coordinator cannot
  // resolve are skipped.
  auto ids = [&](const char* key) {
    std::vector<ManagedObjectID> out;
    auto it = notification.userInfo.find(key);
    if (it == notification.userInfo.end() || !it->second.asArray()) return out;
    for (const PlistValue& uri : *it->second.asArray()) {
      if (!uri.asString()) continue;
      if (auto id = m_coordinator->managedObjectIDForURIRepresentation(*uri.asString())) out.push_back(*id);
    }
    return out;
  };
  bool changed = false;
  // A record deleted elsewhere is dropped here with any unsaved changes, including a pending
  // delete of it.
  for (const ManagedObjectID& id : ids(kDeletedObjectsKey)) {
    ManagedObject::Ptr object = registeredObject(id);
    if (!object) continue;
    object->m_deleted = true;
    unregisterObject(*object);
    std::erase(m_tracked, object);
    std::erase(m_deleted, object);
    detach(*object);
    changed = true;
  }
  // Only records registered here are re-read; errors are logged and the record skipped, and a row
  // already gone is also skipped.
  for (const ManagedObjectID& id : ids(kUpdatedObjectsKey)) {
    ManagedObject::Ptr object = registeredObject(id);
    if (!object || object->m_deleted) continue;
    bool exists = false;
    Error error;
    std::optional<std::vector<PlistValue>> row = readRow(*object, exists, &error);
    if (!row) {
      QSLogError("\nManagedObjectContext.mergeChanges. Cannot read a saved record:\n%s", error.description.c_str());
      continue;
    }
    if (!exists) continue;
    // StoreTrumpByProperty is kept; every other policy, Error included, merges so that local edits
    // win over the saved values.
    applyStoredRow(*object, *row,
                   m_mergePolicy == MergePolicy::StoreTrumpByProperty ? MergePolicy::StoreTrumpByProperty
                                                                      : MergePolicy::ObjectTrumpByProperty);
    changed = true;
  }
  // Inserted IDs are not loaded; they only make the change notification fire.
  changed = changed || !ids(kInsertedObjectsKey).empty();
  // Re-posts the saver's userInfo unchanged, from this context, when any record here was affected
  // or anything was inserted.
  if (changed) {
    NotificationCenter::defaultCenter().post(kManagedObjectContextObjectsDidChangeNotification, this,
                                             notification.userInfo);
  }
}

}  // namespace qs
