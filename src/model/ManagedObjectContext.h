#pragma once

// ManagedObjectContext: a scratch pad of records over the shared coordinator.
// Records are fetched into it, changed, inserted and deleted in memory, and
// written by save() in one SQLite transaction: after a crash the store holds
// all of a save or none of it.
//
// Fetches see the context's unsaved changes: inserted records that match are
// included, deleted ones are left out, and changed records are judged by
// their current values. Dictionary fetches read only what is saved.
//
// After a successful save the context posts
// kManagedObjectContextDidSaveNotification (object: the context; userInfo:
// "inserted", "updated", "deleted", arrays of the records' URI texts) on the
// saving thread. Another context brings its records up to date with
// mergeChangesFromContextDidSaveNotification, on its own thread.
//
// Merge policies decide conflicts: a property changed in this context whose
// stored value was changed meanwhile by another context.
//   - Error: the save fails with StoreError::kMergeConflict;
//   - StoreTrumpByProperty: the stored value wins, property by property;
//   - ObjectTrumpByProperty: this context's value wins, property by property.
// Properties changed on one side only never conflict.
//
// Memory: the context holds records with unsaved changes; saved records stay
// only while somebody else holds them, so batches of inserts and saves run in
// bounded memory.
//
// Thread-safety: none. A context and its records are used by one thread at a
// time (the main context on the main thread; a worker step its own context).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/ManagedObject.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/Predicate.h"
#include "platform/Error.h"
#include "platform/PlistValue.h"

struct sqlite3_stmt;

namespace qs {

struct Notification;

namespace model_internal {
class SqliteDatabase;
}

inline constexpr const char* kManagedObjectContextDidSaveNotification = "QSManagedObjectContextDidSaveNotification";
// Posted by a context after it merged another context's save (same userInfo),
// so views showing its records can refresh.
inline constexpr const char* kManagedObjectContextObjectsDidChangeNotification =
    "QSManagedObjectContextObjectsDidChangeNotification";
inline constexpr const char* kInsertedObjectsKey = "inserted";
inline constexpr const char* kUpdatedObjectsKey = "updated";
inline constexpr const char* kDeletedObjectsKey = "deleted";

enum class MergePolicy { Error, StoreTrumpByProperty, ObjectTrumpByProperty };

struct FetchRequest {
  std::string entityName;
  Predicate predicate;                          // default: TRUEPREDICATE
  std::vector<SortDescriptor> sortDescriptors;  // default: unordered
  size_t fetchLimit = 0;                        // 0: no limit
  size_t fetchOffset = 0;
  bool includesPendingChanges = true;  // record fetches and counts
  // Dictionary fetches: the attributes to return (default: all attributes of
  // the entity) and whether equal dictionaries are returned once.
  std::vector<std::string> propertiesToFetch;
  bool returnsDistinctResults = false;
};

class ManagedObjectContext {
 public:
  using ObjectArray = std::vector<ManagedObject::Ptr>;

  explicit ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                MergePolicy mergePolicy = MergePolicy::Error);
  ~ManagedObjectContext();
  ManagedObjectContext(const ManagedObjectContext&) = delete;
  ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

  PersistentStoreCoordinator& persistentStoreCoordinator() const { return *m_coordinator; }
  const ManagedObjectModel& model() const { return m_coordinator->model(); }
  MergePolicy mergePolicy() const { return m_mergePolicy; }
  void setMergePolicy(MergePolicy policy) { m_mergePolicy = policy; }

  // A new record of a concrete entity with the attribute defaults, inserted
  // into this context (stored at the next save). Throws std::logic_error for
  // an unknown or abstract entity.
  ManagedObject::Ptr insertNewObject(std::string_view entityName);
  template <typename T>
  std::shared_ptr<T> insertNewObject(std::string_view entityName) {
    return std::dynamic_pointer_cast<T>(insertNewObject(entityName));
  }
  // Marks the record for deletion at the next save; the delete rules of its
  // relationships apply (dependants of a cascade are deleted with it, the
  // references of a nullify are cleared).
  void deleteObject(ManagedObject& object);

  // Unsaved inserts, deletes or changed values.
  bool hasChanges() const;

  // Writes every change in one transaction. On failure nothing is written,
  // the context keeps its changes and `error` says why (a validation error,
  // StoreError::kMergeConflict, or an SQLite error).
  [[nodiscard]] bool save(Error* error);
  // Forgets every record and unsaved change; records held elsewhere are detached.
  void reset();
  // Reloads the record from the store. With `mergeChanges` its unsaved
  // changes are kept on top of the stored values, otherwise dropped.
  void refreshObject(ManagedObject& object, bool mergeChanges);
  // Applies another context's did-save notification: deleted records are
  // detached, updated ones reloaded under this context's merge policy.
  // A notification of this context itself is ignored.
  void mergeChangesFromContextDidSaveNotification(const Notification& notification);

  // Fetches; nullopt with an error when the store fails. An unknown entity
  // or key is a programming error (std::logic_error).
  std::optional<ObjectArray> executeFetchRequest(const FetchRequest& request, Error* error);
  std::optional<size_t> countForFetchRequest(const FetchRequest& request, Error* error);
  std::optional<std::vector<PlistValue::Dictionary>> executeDictionaryFetchRequest(const FetchRequest& request,
                                                                                   Error* error);
  // A dictionary fetch without the dictionaries: `handler` gets the values
  // of request.propertiesToFetch (which must name attributes; a missing
  // value is null) of each saved record in turn, until it returns false.
  // Sort, limit, offset and distinct apply as in the dictionary fetch. The
  // handler must not use this context. False with `error` when the store fails.
  using RowHandler = std::function<bool(const std::vector<PlistValue>& values)>;
  bool enumerateDictionaryFetchRequest(const FetchRequest& request, const RowHandler& handler, Error* error);
  // Sets the attributes of `values` (key -> value) on every saved record of
  // `entityName` that matches `predicate` and holds another value, with one
  // UPDATE in one transaction and without loading the records. It counts as
  // a save of this context: the did-save notification is posted with the
  // changed records under "updated" (in parts of kBatchUpdateNotificationSize
  // records), so that other contexts merge them as after any save, and the
  // records registered here take the new values as in such a merge (an
  // unsaved change of the same property is kept). Unsaved inserts of this
  // context are not stored yet and are not touched. Returns the number of
  // records changed; nullopt with `error` when the store or a validator
  // refuses (nothing is changed then). An unknown entity or key, a
  // relationship key or a value of the wrong type is a programming error
  // (std::logic_error).
  static constexpr size_t kBatchUpdateNotificationSize = 10000;
  std::optional<size_t> executeBatchUpdate(std::string_view entityName, const Predicate& predicate,
                                           const PlistValue::Dictionary& values, Error* error);

  // Count and total of the integer attribute `sumKey` over the saved records
  // of `preferredEntity` and `otherEntity` (two entities of one table) that
  // match `predicate`, taking one record per value of the attribute
  // `groupKey` (records without a value form one group): the last saved
  // record of the preferred entity when the group has one, else the first
  // saved record of the other. One statement; no record is loaded, so the
  // memory used does not grow with the number of records. Unsaved changes
  // are not seen. nullopt with `error` when the store fails.
  struct GroupTotals {
    uint64_t count = 0;
    int64_t sum = 0;
  };
  std::optional<GroupTotals> preferredRecordTotals(std::string_view preferredEntity, std::string_view otherEntity,
                                                   const Predicate& predicate, const std::string& groupKey,
                                                   const std::string& sumKey, Error* error);

  // The record with this identifier (the registered one, else read from the
  // store); null when it does not exist or is deleted.
  ManagedObject::Ptr existingObjectWithID(const ManagedObjectID& objectID, Error* error);

  // The fetch operations every part of the application uses. A store error
  // raises StoreException whose reason is the error's description. A
  // fetch limit of 0 means no limit; sort descriptors apply when given.
  size_t SK_countForEntity(const EntityDescription& entity, const Predicate& predicate);
  size_t SK_countForEntityForName(std::string_view entityName, const Predicate& predicate);
  ObjectArray SK_fetchObjectArrayForEntity(const EntityDescription& entity, const Predicate& predicate);
  ObjectArray SK_fetchObjectArrayForEntity(const EntityDescription& entity, const Predicate& predicate,
                                           const std::vector<SortDescriptor>* sortDescriptors);
  ObjectArray SK_fetchObjectArrayForEntityName(std::string_view entityName, const Predicate& predicate);
  ObjectArray SK_fetchObjectArrayForEntityName(std::string_view entityName, const Predicate& predicate,
                                               size_t fetchLimit, size_t fromOffset,
                                               const std::vector<SortDescriptor>* sortedBy);

  // Typed conveniences over the SK_ fetches.
  template <typename T>
  std::vector<std::shared_ptr<T>> fetch(std::string_view entityName, const Predicate& predicate,
                                        const std::vector<SortDescriptor>& sortedBy = {}, size_t fetchLimit = 0,
                                        size_t fromOffset = 0) {
    std::vector<std::shared_ptr<T>> out;
    for (auto& o : SK_fetchObjectArrayForEntityName(entityName, predicate, fetchLimit, fromOffset,
                                                    sortedBy.empty() ? nullptr : &sortedBy)) {
      if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
    }
    return out;
  }

  // Records currently known to the context (alive or with pending changes).
  size_t registeredObjectCount() const;

 private:
  friend class ManagedObject;
  struct Key {
    const EntityDescription* root;
    int64_t pk;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<int64_t>()(k.pk) ^ std::hash<const void*>()(k.root); }
  };
  struct SaveState;

  model_internal::SqliteDatabase* database(Error* error);
  const EntityDescription& requireEntity(std::string_view name) const;
  ManagedObject::Ptr registeredObject(const ManagedObjectID& id) const;
  void registerObject(const ManagedObject::Ptr& object);
  void unregisterObject(const ManagedObject& object);
  void detach(ManagedObject& object);
  void noteChanged(ManagedObject& object);
  void sweepRegistry();
  std::string selectColumns(const EntityDescription& root) const;
  std::string entityFilter(const EntityDescription& entity, std::vector<PlistValue>& binds) const;
  // Turns the current row of `stmt` (laid out by selectColumns) into a record.
  ManagedObject::Ptr materialize(sqlite3_stmt* stmt, const EntityDescription& root);
  std::optional<std::vector<PlistValue>> readRow(const ManagedObject& object, bool& exists, Error* error);
  void applyStoredRow(ManagedObject& object, const std::vector<PlistValue>& row, MergePolicy policy);
  std::vector<ManagedObject*> pendingObjectsOfEntity(const EntityDescription& entity) const;
  void propagateDelete(ManagedObject& object);
  [[nodiscard]] bool writeChanges(SaveState& state, Error* error);
  [[nodiscard]] bool deleteFromStore(const EntityDescription& entity, int64_t pk, SaveState& state, Error* error);
  ObjectArray fetchOrThrow(const FetchRequest& request);
  std::vector<PlistValue> sortKeyOfRow(sqlite3_stmt* stmt, const EntityDescription& root,
                                       const std::vector<SortDescriptor>& sort) const;

  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  MergePolicy m_mergePolicy;
  std::unique_ptr<model_internal::SqliteDatabase> m_db;
  std::unordered_map<Key, std::weak_ptr<ManagedObject>, KeyHash> m_registry;
  size_t m_registrySweepAt = 1024;
  std::unordered_map<const EntityDescription*, std::string> m_insertStatements;
  ObjectArray m_inserted;
  ObjectArray m_deleted;
  ObjectArray m_tracked;  // fetched records that were written to since the last save
  // Where the last full page of a limited fetch ended, so that asking for
  // the page after it continues from there (see executeFetchRequest).
  struct PageCursor;
  std::unique_ptr<PageCursor> m_pageCursor;
};

}  // namespace qs
