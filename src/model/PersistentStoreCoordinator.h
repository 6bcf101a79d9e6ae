#pragma once

// PersistentStoreCoordinator: the one open store file of the process, shared
// by every context on every thread.
//
// open() creates a new store (tables and indexes from the model), opens an
// existing one, or migrates a store written by an older model version in
// place: tables and columns the older version lacked are added (existing rows
// get the attribute defaults) and missing indexes are created, in one
// transaction, so a failed migration leaves the store as it was. Renamed or
// removed properties are not inferred: their old columns stay unused.
//
// Each context opens its own SQLite connection through the coordinator.
// Thread-safety: immutable after open(); every member is safe from any thread.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/ManagedObjectID.h"
#include "model/ManagedObjectModel.h"
#include "platform/Error.h"

namespace qs {

namespace model_internal {
class SqliteDatabase;
}

class PersistentStoreCoordinator {
 public:
  // Opens the SQLite store at `storePath` (the file; its folder must exist).
  // Returns null with an error when the file cannot be opened, is no SQLite
  // database (code 26), is corrupt (11), is an SQLite file of another program
  // (StoreError::kForeignDatabase) or was written by a newer model version
  // (StoreError::kNewerSchema).
  static std::shared_ptr<PersistentStoreCoordinator> open(std::shared_ptr<const ManagedObjectModel> model,
                                                          const std::filesystem::path& storePath, Error* error);

  const ManagedObjectModel& model() const { return *m_model; }
  const std::filesystem::path& storePath() const { return m_path; }
  // A random identifier made when the store file was created; part of every URI.
  const std::string& storeIdentifier() const { return m_storeIdentifier; }
  // The schema version the store had before open() migrated it (equal to
  // the model's version when nothing was migrated; 0 for a new store).
  int openedSchemaVersion() const { return m_openedVersion; }

  // "x-quayside://<store identifier>/<Entity>/p<key>" (t<key> for a
  // temporary identifier, which no other context can resolve).
  std::string URIRepresentation(const ManagedObjectID& objectID) const;
  // The identifier of a URI of this store; nullopt for malformed text, a URI
  // of another store, an unknown entity or a temporary identifier.
  std::optional<ManagedObjectID> managedObjectIDForURIRepresentation(std::string_view uri) const;

  // Internal to the model layer.
  int64_t entityCode(const EntityDescription& entity) const;
  const EntityDescription* entityForCode(int64_t code) const;
  int64_t nextTemporaryKey() { return -(m_temporaryKeys.fetch_add(1) + 1); }
  std::unique_ptr<model_internal::SqliteDatabase> openConnection(Error* error) const;

 private:
  PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model, std::filesystem::path path)
      : m_model(std::move(model)), m_path(std::move(path)) {}
  [[nodiscard]] bool setUpSchema(model_internal::SqliteDatabase& db, Error* error);

  std::shared_ptr<const ManagedObjectModel> m_model;
  std::filesystem::path m_path;
  std::string m_storeIdentifier;
  int m_openedVersion = 0;
  std::unordered_map<const EntityDescription*, int64_t> m_codes;
  std::unordered_map<int64_t, const EntityDescription*> m_entitiesByCode;
  std::atomic<int64_t> m_temporaryKeys{0};
};

}  // namespace qs
