/*
 * Wraps one SQLite connection: opening and configuring it, caching prepared statements by their
 * SQL text, running updates and scripts, and managing transactions. prepare returns statements
 * that the cache owns and reuses; the destructor finalizes them before closing the connection.
 * Statements are reset after use so they release their locks. changeStamp pairs SQLite's data
 * version with this connection's own change count, so a caller can tell whether the store changed.
 * qs_fold is registered at open so SQL predicates fold text like in-memory evaluation.
 */
#include <sqlite3.h>

#include "model/SqliteDatabase_p.h"
#include "model/StoreError.h"
#include "model/ValueCoding_p.h"

namespace qs::model_internal {

namespace {

constexpr int kBusyTimeoutMs = 30000;

// qs_fold(text, options): the folding of case- and diacritic-insensitive
// predicates, the same function the in-memory evaluation uses.
void foldFunction(sqlite3_context* context, int, sqlite3_value** args) {
  // A NULL argument gives NULL, so folded comparisons against NULL behave like unfolded ones.
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  // The byte count is read after the text, so it matches the UTF-8 form just fetched.
  const int length = sqlite3_value_bytes(args[0]);
  const int options = sqlite3_value_int(args[1]);
  const std::string folded =
      foldText(std::string_view(text ? text : "", static_cast<size_t>(length)), options & 1, options & 2);
  // SQLITE_TRANSIENT makes SQLite copy the result, because `folded` is destroyed on return.
  sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& path, bool create, Error* error) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, so a database must not be used from two threads
  // at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is built before closing, because sqlite3_open_v2 may return a handle even on
    // failure and its message is read from that handle.
    setError(error, StoreError::fromSqlite(db, rc, "Cannot open the store " + path.string()));
    sqlite3_close(db);
    return nullptr;
  }
  // From here the wrapper owns the handle, so returning null on a failed script still closes it
  // through the destructor.
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(db));
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 30 seconds for another connection's lock before a statement reports busy.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_create_function(db, "qs_fold", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, foldFunction, nullptr,
                          nullptr);
  if (!database->executeScript("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;", error)) return nullptr;
  return database;
}

SqliteDatabase::~SqliteDatabase() {
  // Statements are finalized first, since SQLite will not fully close a connection with statements
  // still open.
  for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
  sqlite3_close(m_db);
}

Error SqliteDatabase::lastError(int resultCode, const std::string& context) const {
  return StoreError::fromSqlite(m_db, resultCode, context);
}

std::optional<SqliteDatabase::ChangeStamp> SqliteDatabase::changeStamp() {
  sqlite3_stmt* stmt = prepare("PRAGMA data_version", nullptr);
  if (!stmt) return std::nullopt;
  ChangeStamp stamp;
  // The data version changes when another connection commits; total_changes64 counts this
  // connection's own changes, which the data version does not reflect.
  if (step(stmt) == SQLITE_ROW) stamp.dataVersion = sqlite3_column_int64(stmt, 0);
  // The reset releases the read the cached statement would otherwise keep open.
  sqlite3_reset(stmt);
  if (stamp.dataVersion < 0) return std::nullopt;
  stamp.ownChanges = sqlite3_total_changes64(m_db);
  return stamp;
}

sqlite3_stmt* SqliteDatabase::prepare(const std::string& sql, Error* error) {
  auto it = m_statements.find(sql);
  if (it != m_statements.end()) {
    // A cached statement is reset and its bindings cleared, so values bound by an earlier caller
    // never reach the next one. Two users of the same SQL share one statement and must not
    // interleave.
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    setError(error, lastError(rc, "Cannot prepare a store query"));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  // The cache owns the statement; callers must not finalize it.
  m_statements.emplace(sql, stmt);
  return stmt;
}

sqlite3_stmt* SqliteDatabase::prepare(const std::string& sql, const std::vector<PlistValue>& binds, Error* error) {
  sqlite3_stmt* stmt = prepare(sql, error);
  if (!stmt) return nullptr;
  for (size_t i = 0; i < binds.size(); ++i) {
    // SQLite parameters are numbered from 1, so binds[0] fills parameter 1.
    const int rc = bindValue(stmt, static_cast<int>(i + 1), binds[i]);
    if (rc != SQLITE_OK) {
      setError(error, lastError(rc, "Cannot bind a store query parameter"));
      // The partly bound statement stays cached, and its bindings are cleared on the next prepare.
      return nullptr;
    }
  }
  return stmt;
}

int SqliteDatabase::step(sqlite3_stmt* stmt) { return sqlite3_step(stmt); }

bool SqliteDatabase::execute(const std::string& sql, const std::vector<PlistValue>& binds, Error* error) {
  sqlite3_stmt* stmt = prepare(sql, binds, error);
  if (!stmt) return false;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  // Reset whether or not stepping succeeded, so the cached statement holds no lock; rc is then
  // SQLITE_DONE or the error that stopped the loop.
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    setError(error, lastError(rc, "Store update failed"));
    return false;
  }
  return true;
}

bool SqliteDatabase::executeScript(const std::string& sql, Error* error) {
  char* message = nullptr;
  // Runs every statement in the text; the error message comes from the connection through
  // lastError, so the returned message string is only freed.
  const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) {
    setError(error, lastError(rc, "Store command failed"));
    return false;
  }
  return true;
}

// IMMEDIATE takes the write lock at the start, so a busy store is reported here rather than midway
// through the writes.
bool SqliteDatabase::begin(Error* error) { return execute("BEGIN IMMEDIATE", {}, error); }

bool SqliteDatabase::commit(Error* error) {
  if (execute("COMMIT", {}, error)) return true;
  // A failed COMMIT can leave the transaction open, so it is rolled back rather than left holding
  // the lock.
  rollback();
  return false;
}

void SqliteDatabase::rollback() {
  // Checked because SQLite may already have rolled back on its own, and a ROLLBACK with no
  // transaction open fails.
  if (inTransaction()) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Autocommit is off only while a transaction is open.
bool SqliteDatabase::inTransaction() const { return !sqlite3_get_autocommit(m_db); }

}  // namespace qs::model_internal
