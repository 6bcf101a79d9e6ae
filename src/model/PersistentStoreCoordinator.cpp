/*
 * Opens a SQLite store for a model, creates or migrates its tables inside one transaction, and
 * keeps the mapping between entities and the stable integer codes stored in each row's "_ent"
 * column. open() checks the path, opens a first connection and runs setUpSchema on it. That step
 * fills the store identifier, the opened version and the two code maps. entityCode, entityForCode
 * and the URI methods later read these, while openConnection gives further connections to the same
 * file. Object IDs become URIs made of the scheme, the store identifier, the entity name and the
 * key, and only stored-key URIs of this same store parse back.
 */
#include "model/PersistentStoreCoordinator.h"

#include <sqlite3.h>

#include <charconv>
#include <random>
#include <set>

#include "logging/Log.h"
#include "model/SqliteDatabase_p.h"
#include "model/StoreError.h"
#include "model/ValueCoding_p.h"
#include "platform/StringFormat.h"

namespace qs {

using model_internal::quoteIdentifier;
using model_internal::SqliteDatabase;

namespace {

// URIs have the form scheme + store identifier + "/" + entity name + "/" + "p<key>" or "t<n>".
constexpr std::string_view kURIScheme = "x-quayside://";

std::string randomIdentifier() {
  // Each call yields an unsigned int, and only its low 8 bits are kept for each byte.
  std::random_device random;
  uint8_t bytes[16];
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // This sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, as a
  // random (version 4) UUID has them.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give uppercase hex groups of 8-4-4-4-12 digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += "-";
    out += stringWithFormat("%02X", bytes[i]);
  }
  return out;
}

std::string sqlTextLiteral(const std::string& text) {
  std::string out = "'";
  // Single quotes are doubled, so it's becomes 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A SQL literal of a column default, used when a migration adds a column to
// rows that already exist.
std::string defaultLiteral(const ColumnDescription& column) {
  // A key-holding relationship column (no attribute) or an attribute without a default gives
  // "NULL", which the migration takes to mean "leave existing rows alone".
  if (!column.attribute || column.attribute->defaultValue.isNull()) return "NULL";
  // The default goes through storageValue first, and the literal is picked by the kind of value
  // that call returns.
  const PlistValue stored = model_internal::storageValue(column.attribute->defaultValue);
  if (const int64_t* i = stored.asInteger()) return std::to_string(*i);
  // %.17g keeps enough digits for the double to read back exactly: 0.1 is written as
  // 0.10000000000000001.
  if (const double* d = stored.asReal()) return stringWithFormat("%.17g", *d);
  if (const std::string* s = stored.asString()) return sqlTextLiteral(*s);
  if (const PlistValue::Data* data = stored.asData()) {
    std::string out = "X'";
    // Binary is written as a hex blob literal: bytes 0x01, 0xAB give X'01AB'.
    for (uint8_t b : *data) out += stringWithFormat("%02X", b);
    return out + "'";
  }
  // Any other kind of value gives no literal, so no rows are updated.
  return "NULL";
}

// Columns carry no SQL default: a row of one sub-entity must stay without
// values for the columns of its siblings. Inserts always write every column
// of the record's entity.
std::string columnDefinition(const ColumnDescription& column) {
  return quoteIdentifier(column.name) + " " + model_internal::sqlTypeName(column);
}

std::string indexName(const std::string& table, const std::vector<std::string>& columns) {
  // Columns name and age on table Person give qs_idx_Person_name_age. The same list always gives
  // the same name, so CREATE INDEX IF NOT EXISTS recognizes the index on later opens.
  std::string name = "qs_idx_" + table;
  for (auto& c : columns) name += "_" + c;
  return name;
}

}  // namespace

std::shared_ptr<PersistentStoreCoordinator> PersistentStoreCoordinator::open(
    std::shared_ptr<const ManagedObjectModel> model, const std::filesystem::path& storePath, Error* error) {
  std::error_code ec;
  // A folder at the store path is refused before SQLite is involved, with SQLITE_CANTOPEN in the
  // store domain.
  if (std::filesystem::is_directory(storePath, ec)) {
    setError(error, StoreError::make(SQLITE_CANTOPEN,
                                     stringWithFormat("The store %s is a folder, not a file.", storePath.c_str())));
    return nullptr;
  }
  // The coordinator exists before the schema step because setUpSchema fills its code maps and
  // identifier.
  std::shared_ptr<PersistentStoreCoordinator> coordinator(new PersistentStoreCoordinator(std::move(model), storePath));
  // This first connection is a local and goes away when open() returns; later work uses
  // openConnection().
  std::unique_ptr<SqliteDatabase> db = SqliteDatabase::open(storePath, true, error);
  if (!db) return nullptr;
  if (!coordinator->setUpSchema(*db, error)) {
    // error may be null, and then the log shows an empty reason.
    QSLogError("\nPersistentStoreCoordinator.open. Cannot open the store %s:\n%s", storePath.c_str(),
               error ? error->description.c_str() : "");
    return nullptr;
  }
  return coordinator;
}

bool PersistentStoreCoordinator::setUpSchema(SqliteDatabase& db, Error* error) {
  // journal_mode is the first statement that reads the file, so a file that
  // is no database fails here (SQLITE_NOTADB).
  sqlite3_stmt* stmt = db.prepare("PRAGMA journal_mode=WAL", error);
  if (!stmt) return false;
  int rc = db.step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    setError(error, db.lastError(rc, "Cannot read the store " + m_path.string()));
    return false;
  }
  // Every step from here runs in one transaction. A failure anywhere rolls it back, so a
  // half-created or half-migrated schema is never committed.
  if (!db.begin(error)) return false;
  // fail() only rolls back; each caller sets the error first or relies on the failing call having
  // set it.
  auto fail = [&]() {
    db.rollback();
    return false;
  };

  // The table names are read once, and every later create-or-migrate decision uses this snapshot.
  std::set<std::string> tables;
  stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'", error);
  if (!stmt) return fail();
  while ((rc = db.step(stmt)) == SQLITE_ROW) tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  if (rc != SQLITE_DONE) {
    setError(error, db.lastError(rc, "Cannot read the store " + m_path.string()));
    return fail();
  }

  int storedVersion = 0;
  // No metadata table with no tables at all means a new, empty file; any other tables mean the
  // file belongs to another program.
  if (!tables.count("qs_metadata")) {
    if (!tables.empty()) {
      setError(error,
               StoreError::make(StoreError::kForeignDatabase,
                                stringWithFormat("The file %s is a database of another program.", m_path.c_str())));
      return fail();
    }
    // Only a new store gets a new identifier; an existing one keeps the identifier read from
    // qs_metadata.
    m_storeIdentifier = randomIdentifier();
    if (!db.executeScript("CREATE TABLE qs_metadata (key TEXT PRIMARY KEY, value);"
                          "CREATE TABLE qs_entity (code INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
                          "CREATE TABLE qs_sequence (tbl TEXT PRIMARY KEY, maxpk INTEGER NOT NULL);",
                          error) ||
        !db.execute("INSERT INTO qs_metadata (key, value) VALUES ('store_uuid', ?)", {PlistValue(m_storeIdentifier)},
                    error)) {
      return fail();
    }
  } else {
    stmt = db.prepare("SELECT key, value FROM qs_metadata", error);
    if (!stmt) return fail();
    while ((rc = db.step(stmt)) == SQLITE_ROW) {
      const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // Without a schema_version row storedVersion stays 0, as it does for a new store, so every
      // root table is treated as missing or older.
      if (key == "schema_version") storedVersion = sqlite3_column_int(stmt, 1);
      if (key == "store_uuid") m_storeIdentifier = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    if (rc != SQLITE_DONE) {
      setError(error, db.lastError(rc, "Cannot read the store " + m_path.string()));
      return fail();
    }
    // An older schema is migrated below; an equal one is opened as it is.
    if (storedVersion > m_model->version()) {
      setError(error, StoreError::make(StoreError::kNewerSchema,
                                       stringWithFormat("The store %s was written by a newer version (schema %d, this "
                                                        "version reads up to %d).",
                                                        m_path.c_str(), storedVersion, m_model->version())));
      return fail();
    }
  }
  m_openedVersion = storedVersion;

  // Tables and columns (new store, or migration of an older one).
  for (const auto& entity : m_model->entities()) {
    // Only root entities own tables; sub-entities live in their root's table.
    if (entity->superentity()) continue;
    const std::string table = quoteIdentifier(entity->name());
    // A missing root table is created in full, even in an existing store (a newly added root
    // entity).
    if (!tables.count(entity->name())) {
      std::string sql = "CREATE TABLE " + table + " (\"_pk\" INTEGER PRIMARY KEY, \"_ent\" INTEGER NOT NULL";
      for (const ColumnDescription& c : entity->tableColumns()) sql += ", " + columnDefinition(c);
      sql += ")";
      if (!db.executeScript(sql, error)) return fail();
    } else if (storedVersion < m_model->version()) {
      std::set<std::string> existing;
      stmt = db.prepare("SELECT name FROM pragma_table_info(?)", {PlistValue(entity->name())}, error);
      if (!stmt) return fail();
      while ((rc = db.step(stmt)) == SQLITE_ROW)
        existing.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      for (const ColumnDescription& c : entity->tableColumns()) {
        if (existing.count(c.name)) continue;
        QSLogInfo("\nPersistentStoreCoordinator.open. Adding %s.%s to the store", entity->name().c_str(),
                  c.name.c_str());
        if (!db.executeScript("ALTER TABLE " + table + " ADD COLUMN " + columnDefinition(c), error)) return fail();
        // Existing records of the entities that have the new property take its default.
        const std::string literal = defaultLiteral(c);
        if (literal == "NULL") continue;
        std::string codes;
        // Only rows whose concrete entity has this slot get the default. For root A with
        // sub-entities B and C and a new attribute on B, the list holds B's code only, so C's rows
        // stay NULL.
        for (const EntityDescription* e : entity->selfAndDescendants()) {
          if (e->slotIndex(c.name) < 0) continue;
          // The entity may not have a code yet in an older store, so it is added here; the later
          // loop skips it because of OR IGNORE.
          if (!db.execute("INSERT OR IGNORE INTO qs_entity (name) VALUES (?)", {PlistValue(e->name())}, error)) {
            return fail();
          }
          // Codes are matched through subselects on the name, because SQLite assigns the INTEGER
          // PRIMARY KEY values.
          codes += (codes.empty() ? "" : ", ") + std::string("(SELECT code FROM qs_entity WHERE name = ") +
                   sqlTextLiteral(e->name()) + ")";
        }
        if (!db.executeScript("UPDATE " + table + " SET " + quoteIdentifier(c.name) + " = " + literal +
                                  " WHERE \"_ent\" IN (" + codes + ")",
                              error)) {
          return fail();
        }
      }
    }
    // Indexes are ensured on every open, so indexes added to the model appear in old stores;
    // indexes that no longer exist in the model are not dropped.
    for (const auto& index : entity->tableIndexes()) {
      std::string sql =
          "CREATE INDEX IF NOT EXISTS " + quoteIdentifier(indexName(entity->name(), index)) + " ON " + table + " (";
      for (size_t i = 0; i < index.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(index[i]);
      if (!db.executeScript(sql + ")", error)) return fail();
    }
  }
  // The version is written only when it differs; a new store (storedVersion 0) always gets it.
  if (storedVersion != m_model->version() &&
      !db.execute("INSERT OR REPLACE INTO qs_metadata (key, value) VALUES ('schema_version', ?)",
                  {PlistValue(static_cast<int64_t>(m_model->version()))}, error)) {
    return fail();
  }

  // Entity codes: stable numbers for the "_ent" column, added as entities appear.
  for (const auto& entity : m_model->entities()) {
    // A code is assigned once, when its name first appears, and never changes afterwards, because
    // the name is UNIQUE and the insert ignores duplicates.
    if (!db.execute("INSERT OR IGNORE INTO qs_entity (name) VALUES (?)", {PlistValue(entity->name())}, error)) {
      return fail();
    }
  }
  stmt = db.prepare("SELECT code, name FROM qs_entity", error);
  if (!stmt) return fail();
  while ((rc = db.step(stmt)) == SQLITE_ROW) {
    // Names the model no longer has are skipped, so entityForCode gives null for rows with those
    // codes.
    const EntityDescription* entity = m_model->entity(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    if (!entity) continue;
    m_codes[entity] = sqlite3_column_int64(stmt, 0);
    m_entitiesByCode[sqlite3_column_int64(stmt, 0)] = entity;
  }
  if (rc != SQLITE_DONE) {
    setError(error, db.lastError(rc, "Cannot read the store " + m_path.string()));
    return fail();
  }
  if (!db.commit(error)) return false;
  // Only a real migration is logged; a new store has storedVersion 0.
  if (storedVersion && storedVersion < m_model->version()) {
    QSLogInfo("\nPersistentStoreCoordinator.open. Migrated the store from schema %d to %d", storedVersion,
              m_model->version());
  }
  return true;
}

std::unique_ptr<SqliteDatabase> PersistentStoreCoordinator::openConnection(Error* error) const {
  // Each call opens a separate connection, which the caller owns.
  return SqliteDatabase::open(m_path, false, error);
}

int64_t PersistentStoreCoordinator::entityCode(const EntityDescription& entity) const {
  auto it = m_codes.find(&entity);
  // An entity with no code in this store gives -1.
  return it == m_codes.end() ? -1 : it->second;
}

const EntityDescription* PersistentStoreCoordinator::entityForCode(int64_t code) const {
  auto it = m_entitiesByCode.find(code);
  return it == m_entitiesByCode.end() ? nullptr : it->second;
}

std::string PersistentStoreCoordinator::URIRepresentation(const ManagedObjectID& objectID) const {
  if (objectID.isNull()) return std::string();
  const int64_t key = objectID.primaryKey();
  // A negative key is temporary and a positive one stored: -7 becomes "t7" and 12 becomes "p12".
  return std::string(kURIScheme) + m_storeIdentifier + "/" + objectID.entity()->name() + "/" +
         (key < 0 ? "t" + std::to_string(-key) : "p" + std::to_string(key));
}

std::optional<ManagedObjectID> PersistentStoreCoordinator::managedObjectIDForURIRepresentation(
    std::string_view uri) const {
  if (!uri.starts_with(kURIScheme)) return std::nullopt;
  uri.remove_prefix(kURIScheme.size());
  const size_t slash1 = uri.find('/');
  // A URI made by another store, with a different identifier, is refused.
  if (slash1 == std::string_view::npos || uri.substr(0, slash1) != m_storeIdentifier) return std::nullopt;
  uri.remove_prefix(slash1 + 1);
  const size_t slash2 = uri.find('/');
  if (slash2 == std::string_view::npos) return std::nullopt;
  const EntityDescription* entity = m_model->entity(uri.substr(0, slash2));
  std::string_view key = uri.substr(slash2 + 1);
  // Only stored "p" keys parse back, so URIs of temporary IDs give nullopt. The size check refuses
  // a bare "p".
  if (!entity || key.size() < 2 || key[0] != 'p') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), value);
  // from_chars must use every character after the prefix, so "p12x", "p0" and values beyond
  // int64_t are refused.
  if (ec != std::errc() || end != key.data() + key.size() || value <= 0) return std::nullopt;
  return ManagedObjectID(entity, value);
}

}  // namespace qs
