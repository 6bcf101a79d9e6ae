#pragma once

// SqliteDatabase: one SQLite connection of the store with its cache of
// prepared statements. Each context owns one (so a context's statements are
// prepared once and reused), the coordinator one more for opening and
// migrating. Confined to one thread at a time.
//
// Connections run in WAL mode with synchronous=NORMAL: a committed save
// survives a crash of the process, and readers never block the writer.
// Writes take the write lock up front (BEGIN IMMEDIATE) and wait up to the
// busy timeout for another writer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "platform/PlistValue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qs::model_internal {

class SqliteDatabase {
 public:
  // Opens the file (creating it when `create`). Null with an error on failure.
  static std::unique_ptr<SqliteDatabase> open(const std::filesystem::path& path, bool create, Error* error);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  sqlite3* handle() const { return m_db; }

  // A cached statement for `sql`, reset and with its bindings cleared; the
  // statement belongs to the cache. Null with an error when it does not compile.
  sqlite3_stmt* prepare(const std::string& sql, Error* error);
  // prepare + bind `binds` (stored forms) in order.
  sqlite3_stmt* prepare(const std::string& sql, const std::vector<PlistValue>& binds, Error* error);
  // Runs a statement that returns no rows (or whose rows are ignored).
  [[nodiscard]] bool execute(const std::string& sql, const std::vector<PlistValue>& binds, Error* error);
  // Runs a script of statements without parameters (not cached).
  [[nodiscard]] bool executeScript(const std::string& sql, Error* error);
  // Steps a statement; returns SQLITE_ROW, SQLITE_DONE or an error code.
  int step(sqlite3_stmt* stmt);

  [[nodiscard]] bool begin(Error* error);  // BEGIN IMMEDIATE
  [[nodiscard]] bool commit(Error* error);
  void rollback();  // best effort
  bool inTransaction() const;

  Error lastError(int resultCode, const std::string& context) const;

  // Changes when anything is committed to the file, by this connection or
  // another one; equal stamps mean the store has not changed in between.
  struct ChangeStamp {
    int64_t dataVersion = -1;  // commits of other connections
    int64_t ownChanges = -1;   // rows written by this connection
    bool operator==(const ChangeStamp&) const = default;
  };
  // nullopt when the store cannot tell (then nothing may rely on it).
  std::optional<ChangeStamp> changeStamp();

 private:
  explicit SqliteDatabase(sqlite3* db) : m_db(db) {}
  sqlite3* m_db;
  std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

}  // namespace qs::model_internal
