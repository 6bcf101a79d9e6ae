// ManagedObjectContext::executeBatchUpdate: one UPDATE over the saved
// records that match a predicate, with the bookkeeping of a save (records of
// this context brought up to date, did-save notifications for the others).

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "model/ManagedObjectContext.h"
#include "model/SqliteDatabase_p.h"
#include "model/ValueCoding_p.h"
#include "platform/NotificationCenter.h"

namespace qs {

using model_internal::normalizeValue;
using model_internal::quoteIdentifier;
using model_internal::SqliteDatabase;
using model_internal::storageValue;

std::optional<size_t> ManagedObjectContext::executeBatchUpdate(std::string_view entityName, const Predicate& predicate,
                                                               const PlistValue::Dictionary& values, Error* error) {
  const EntityDescription& entity = requireEntity(entityName);
  const EntityDescription& root = entity.rootEntity();
  struct Change {
    std::string key;
    PlistValue value;  // normalized
  };
  std::vector<Change> changes;
  for (const auto& [key, value] : values) {
    const int slot = entity.slotIndex(key);
    const ColumnDescription* column = slot >= 0 ? &entity.slots()[static_cast<size_t>(slot)] : nullptr;
    if (!column || !column->attribute) {
      throw std::logic_error("Batch updates set attributes of " + entity.name() + " only, not " + key);
    }
    PlistValue normalized = normalizeValue(*column, value);
    if (column->attribute->validator && !column->attribute->validator(normalized, error)) return std::nullopt;
    changes.push_back({key, std::move(normalized)});
  }
  if (changes.empty() || predicate.isFalse()) return 0;

  // UPDATE <root> SET c = ?, ... WHERE <entity> AND (<predicate>) AND (c IS NOT ? OR ...)
  // RETURNING the changed keys. Rows that already hold the values are left
  // alone, so they are neither written nor reported.
  std::vector<PlistValue> binds;
  std::string set;
  std::string differs;
  for (const Change& c : changes) {
    set += (set.empty() ? "" : ", ") + quoteIdentifier(c.key) + " = ?";
    binds.push_back(storageValue(c.value));
  }
  std::string where = entityFilter(entity, binds);
  if (!predicate.isTrue()) {
    std::string condition;
    predicate.appendSql(entity, condition, binds);
    where += (where.empty() ? "(" : " AND (") + condition + ")";
  }
  for (const Change& c : changes) {
    differs += (differs.empty() ? "" : " OR ") + quoteIdentifier(c.key) + " IS NOT ?";
    binds.push_back(storageValue(c.value));
  }
  where += (where.empty() ? "(" : " AND (") + differs + ")";
  const std::string sql =
      "UPDATE " + quoteIdentifier(root.name()) + " SET " + set + " WHERE " + where + " RETURNING \"_pk\", \"_ent\"";

  SqliteDatabase* db = database(error);
  if (!db) return std::nullopt;
  if (!db->begin(error)) return std::nullopt;
  sqlite3_stmt* stmt = db->prepare(sql, binds, error);
  if (!stmt) {
    db->rollback();
    return std::nullopt;
  }
  std::vector<ManagedObjectID> changed;
  int rc;
  while ((rc = db->step(stmt)) == SQLITE_ROW) {
    if (const EntityDescription* e = m_coordinator->entityForCode(sqlite3_column_int64(stmt, 1))) {
      changed.emplace_back(e, sqlite3_column_int64(stmt, 0));
    }
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    setError(error, db->lastError(rc, "Batch update of " + entity.name() + " failed"));
    db->rollback();
    return std::nullopt;
  }
  if (!db->commit(error)) return std::nullopt;

  // Registered records take the stored values as in a merge of another
  // context's save: a property changed here keeps its value unless this
  // context lets the store win.
  const MergePolicy policy = m_mergePolicy == MergePolicy::StoreTrumpByProperty ? MergePolicy::StoreTrumpByProperty
                                                                                : MergePolicy::ObjectTrumpByProperty;
  for (const ManagedObjectID& id : changed) {
    ManagedObject::Ptr object = registeredObject(id);
    if (!object || object->m_deleted || object->m_inserted) continue;
    std::vector<PlistValue> row = object->m_committed;
    for (const Change& c : changes) {
      const int slot = object->entity().slotIndex(c.key);
      if (slot >= 0) row[static_cast<size_t>(slot)] = c.value;
    }
    applyStoredRow(*object, row, policy);
  }

  for (size_t begin = 0; begin < changed.size(); begin += kBatchUpdateNotificationSize) {
    const size_t end = std::min(changed.size(), begin + kBatchUpdateNotificationSize);
    PlistValue::Array updated;
    updated.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) updated.push_back(PlistValue(m_coordinator->URIRepresentation(changed[i])));
    PlistValue::Dictionary info;
    info[kInsertedObjectsKey] = PlistValue(PlistValue::Array());
    info[kUpdatedObjectsKey] = PlistValue(std::move(updated));
    info[kDeletedObjectsKey] = PlistValue(PlistValue::Array());
    NotificationCenter::defaultCenter().post(kManagedObjectContextDidSaveNotification, this, std::move(info));
  }
  return changed.size();
}

}  // namespace qs
