/*
 * Keeps the service's persistent state in one SQLite database in the data folder, beside a blobs
 * folder of uploaded bytes and a secret key file. open() prepares the folder, the database and the
 * secret in that order and hands back the store; the methods that query then take m_mutex, run
 * their statements through the Statement and Transaction helpers, and map rows to records. An
 * upload is a row in uploads plus the file blobs/<account>/u<id>. protectUpload turns it into a
 * version whose blob_id keeps that id, so the bytes stay where they were written. Multi-step
 * changes run in one BEGIN IMMEDIATE transaction, and blob files are removed only after the rows
 * naming them are committed away.
 */
#include "service/ServiceStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "logging/Log.h"
#include "platform/StringFormat.h"

namespace qs::service {

namespace {

constexpr int kSchemaVersion = 1;

// Every statement is IF NOT EXISTS, so running the whole script on each open leaves an existing
// store alone and creates the tables in a new one. The UNIQUE constraints carry the upserts and
// INSERT OR IGNORE statements below: (account_id, name) for systems, (account_id, path) for upload
// folders, (folder_id, file_name) for uploads and (system_id, path) for files.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_name TEXT NOT NULL UNIQUE,
  password_salt BLOB NOT NULL,
  password_hash BLOB NOT NULL,
  password_iterations INTEGER NOT NULL,
  status TEXT NOT NULL,
  entity_name TEXT NOT NULL,
  server_name TEXT NOT NULL,
  encryption_key TEXT NOT NULL,
  created INTEGER NOT NULL,
  size_mb INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  token TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  received INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  system_name TEXT NOT NULL,
  duration INTEGER NOT NULL,
  client_version TEXT NOT NULL,
  client_date TEXT NOT NULL,
  is_scheduled INTEGER NOT NULL,
  err_count INTEGER NOT NULL, err_size INTEGER NOT NULL,
  total_count INTEGER NOT NULL, total_size INTEGER NOT NULL,
  unchanged_count INTEGER NOT NULL, unchanged_size INTEGER NOT NULL,
  uploaded_count INTEGER NOT NULL, uploaded_size INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_account ON events (account_id, id);
CREATE TABLE IF NOT EXISTS systems (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  installation_id TEXT NOT NULL DEFAULT '',
  os_version TEXT NOT NULL DEFAULT '',
  product_name TEXT NOT NULL DEFAULT '',
  product_version TEXT NOT NULL DEFAULT '',
  last_seen INTEGER NOT NULL,
  UNIQUE (account_id, name)
);
CREATE TABLE IF NOT EXISTS upload_folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  path TEXT NOT NULL,
  UNIQUE (account_id, path)
);
CREATE TABLE IF NOT EXISTS uploads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  folder_id INTEGER NOT NULL REFERENCES upload_folders(id),
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  crc INTEGER NOT NULL,
  UNIQUE (folder_id, file_name)
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  system_id INTEGER NOT NULL REFERENCES systems(id),
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  unique_key TEXT NOT NULL DEFAULT '',
  UNIQUE (system_id, path)
);
CREATE TABLE IF NOT EXISTS versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_id INTEGER NOT NULL REFERENCES files(id),
  encrypted_name TEXT NOT NULL,
  blob_id INTEGER NOT NULL,
  byte_count INTEGER NOT NULL,
  size_kib INTEGER NOT NULL,
  actual_size INTEGER NOT NULL,
  is_delta INTEGER NOT NULL,
  is_compressed INTEGER NOT NULL,
  baseline_id INTEGER NOT NULL,
  client_date TEXT NOT NULL,
  backup_date INTEGER NOT NULL,
  UNIQUE (file_id, encrypted_name)
);
CREATE TABLE IF NOT EXISTS deletion_jobs (
  guid TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  system_name TEXT NOT NULL,
  path TEXT NOT NULL,
  state INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sign_ins (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  last INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS version_listings (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  file_id INTEGER NOT NULL,
  listed INTEGER NOT NULL,
  PRIMARY KEY (account_id, file_id)
);
CREATE TABLE IF NOT EXISTS download_tickets (
  ticket TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  version_ids TEXT NOT NULL,
  expires INTEGER NOT NULL
);
)sql";

// Unix time in whole seconds from the system clock, which can step backwards; noteSignIn allows
// for that.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One prepared statement, finalised on scope exit. Binding starts at 1.
class Statement {
 public:
  // A failed prepare is logged and leaves m_stmt null. Every bind then does nothing and step()
  // answers SQLITE_ERROR, so callers see the failure through step() or run() without checking
  // ok().
  Statement(sqlite3* db, const char* sql) : m_db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      QSLogError("\nServiceStore. Cannot prepare \"%s\": %s", sql, sqlite3_errmsg(db));
      m_stmt = nullptr;
    }
  }
  // sqlite3_finalize accepts a null statement, so a statement that failed to prepare needs no
  // check here.
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }
  Statement& bind(int i, int64_t v) {
    if (m_stmt) sqlite3_bind_int64(m_stmt, i, v);
    return *this;
  }
  Statement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string may go out of scope before
    // step().
    if (m_stmt) sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindBlob(int i, const std::vector<uint8_t>& v) {
    if (m_stmt) sqlite3_bind_blob(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (logged).
  int step() {
    if (!m_stmt) return SQLITE_ERROR;
    int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      QSLogError("\nServiceStore. Statement failed on %s: %s", sqlite3_db_filename(m_db, "main"), sqlite3_errmsg(m_db));
    return rc;
  }
  // True only for SQLITE_DONE: a statement that yields a row counts as not run, which is why
  // RETURNING statements are stepped by hand in protectUpload.
  bool run() { return step() == SQLITE_DONE; }
  int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
  std::string text(int col) const {
    // A NULL column reads as the empty string; the length comes from sqlite3_column_bytes, so text
    // holding zero bytes is kept whole.
    const unsigned char* t = sqlite3_column_text(m_stmt, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)))
             : std::string();
  }
  std::vector<uint8_t> blob(int col) const {
    // A NULL or zero-length blob reads as an empty vector.
    const uint8_t* b = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, col));
    return b ? std::vector<uint8_t>(b, b + sqlite3_column_bytes(m_stmt, col)) : std::vector<uint8_t>();
  }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
};

// Runs one or more semicolon-separated statements (kSchema is run this way). On failure it logs
// the database file and SQLite's message and sets `error` when one is given; the message from
// sqlite3_exec is released with sqlite3_free.
bool exec(sqlite3* db, const char* sql, Error* error = nullptr) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  QSLogError("\nServiceStore. SQL failed on %s: %s", sqlite3_db_filename(db, "main"), text.c_str());
  setError(error, Error::make(Error::kApplicationDomain, Error::kServiceFailure, "Service store: " + text));
  return false;
}

// Rolls back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so a second writer waits out the busy timeout
  // here instead of failing part-way through. If BEGIN fails, began() is false and the destructor
  // rolls nothing back.
  explicit Transaction(sqlite3* db) : m_db(db) { m_open = exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (m_open) exec(m_db, "ROLLBACK");
  }
  bool began() const { return m_open; }
  // m_open is cleared before COMMIT so the destructor does not roll back a committed transaction;
  // a failed COMMIT is rolled back here instead and reported as false.
  bool commit() {
    if (!m_open) return false;
    m_open = false;
    if (exec(m_db, "COMMIT")) return true;
    exec(m_db, "ROLLBACK");
    return false;
  }

 private:
  sqlite3* m_db;
  bool m_open = false;
};

// The order must match the indexes accountFromRow reads and the NULL id plus ten placeholders of
// addAccount.
constexpr const char* kAccountColumns =
    "id, user_name, password_salt, password_hash, password_iterations, status, entity_name, server_name, "
    "encryption_key, created, size_mb";

// Iterations are stored as a 64-bit integer and narrowed to int here.
AccountRecord accountFromRow(const Statement& s) {
  AccountRecord a;
  a.id = s.integer(0);
  a.userName = s.text(1);
  a.password.salt = s.blob(2);
  a.password.hash = s.blob(3);
  a.password.iterations = static_cast<int>(s.integer(4));
  a.status = s.text(5);
  a.entityName = s.text(6);
  a.serverName = s.text(7);
  a.encryptionKey = s.text(8);
  a.createdUnixSeconds = s.integer(9);
  a.sizeInMB = s.integer(10);
  return a;
}

Error storeError(const std::string& text) {
  return Error::make(Error::kApplicationDomain, Error::kServiceFailure, text);
}

// Reads the service's secret, or makes it: written to a temporary file,
// flushed, then linked into place so that two processes opening a new data
// folder at once end up with the same secret.
std::optional<std::vector<uint8_t>> loadOrMakeSecret(const std::filesystem::path& path, Error* error) {
  // 32 random bytes; a secret file of any other length is refused as damaged rather than replaced.
  constexpr size_t kSecretBytes = 32;
  // Two passes: the first reads the secret or tries to create it; if another process linked its
  // own secret first (link fails with EEXIST), the second pass reads that one, so both processes
  // end with the same bytes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<uint8_t> secret(kSecretBytes);
      ssize_t n = read(fd, secret.data(), secret.size());
      ::close(fd);
      if (n != static_cast<ssize_t>(kSecretBytes)) {
        setError(error, storeError("Damaged secret file " + path.string()));
        return std::nullopt;
      }
      return secret;
    }
    // Any error other than a missing file ends the loop and is reported from errno.
    if (errno != ENOENT) break;
    std::vector<uint8_t> secret = randomBytes(kSecretBytes);
    // A random name beside the target, opened with O_EXCL and mode 0600, so two processes never
    // write the same temporary file and the secret is never readable by others.
    std::filesystem::path temporary = path.string() + "." + randomToken(6);
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) break;
    bool written = write(out, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) && fsync(out) == 0;
    ::close(out);
    // link() fails when the target exists, so the first process to link wins and an existing
    // secret is never overwritten; the temporary name is unlinked whether or not the link
    // succeeded.
    bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
    unlink(temporary.c_str());
    if (linked) return secret;
    // Only losing the race (EEXIST after a complete write) goes round again; a failed write or any
    // other link error is reported.
    if (!written || errno != EEXIST) break;
  }
  setError(error, Error::fromErrno(errno, path.string()));
  return std::nullopt;
}

// Makes the data folder and everything in it the owner's only: folders
// 0700, files 0600. The folder holds every account's key and password hash
// and the backed-up files; a folder made by an older version (or with a
// looser umask) is tightened here. Symbolic links are left as they are and
// not followed. False with `error` set when the folder itself cannot be
// tightened; a file inside that cannot be is logged.
bool tightenPermissions(const std::filesystem::path& dataDirectory, Error* error) {
  namespace fs = std::filesystem;
  // Example: a regular file at 0644 becomes 0600 and a folder at 0755 becomes 0700; an entry
  // already at the wanted bits is left without a system call. A failure is logged and returned as
  // false.
  auto tighten = [](const fs::path& path, fs::file_status status) {
    const fs::perms wanted =
        fs::is_directory(status) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    if ((status.permissions() & fs::perms::mask) == wanted) return true;
    std::error_code ec;
    fs::permissions(path, wanted, fs::perm_options::replace | fs::perm_options::nofollow, ec);
    if (ec) QSLogError("\nServiceStore. Cannot make %s private: %s", path.c_str(), ec.message().c_str());
    return !ec;
  };
  std::error_code ec;
  // Only a failure on the data folder itself makes open() fail; entries inside that cannot be
  // changed are logged and passed over.
  if (!tighten(dataDirectory, fs::symlink_status(dataDirectory, ec))) {
    setError(error, storeError("Cannot make the data folder " + dataDirectory.string() + " private"));
    return false;
  }
  // The walk stops at the first iteration error, which is logged after the loop; entries whose
  // status cannot be read, symbolic links, and anything neither a folder nor a regular file are
  // skipped.
  for (fs::recursive_directory_iterator it(dataDirectory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    fs::file_status status = it->symlink_status(statusError);
    if (statusError || fs::is_symlink(status)) continue;
    if (fs::is_directory(status) || fs::is_regular_file(status)) tighten(it->path(), status);
  }
  if (ec) QSLogError("\nServiceStore. Cannot go through %s: %s", dataDirectory.c_str(), ec.message().c_str());
  return true;
}

}  // namespace

// The blobs folder is made first, then the folder is tightened, the database file created at 0600,
// opened and configured, its schema version checked and the schema applied, and last the secret
// loaded or made. Any failure closes what was opened and returns null with `error` set.
std::unique_ptr<ServiceStore> ServiceStore::open(const std::filesystem::path& dataDirectory, Error* error) {
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory / "blobs", ec);
  if (ec) {
    setError(error, Error::fromErrno(ec.value(), (dataDirectory / "blobs").string()));
    return nullptr;
  }
  if (!tightenPermissions(dataDirectory, error)) return nullptr;
  std::filesystem::path dbPath = dataDirectory / "service.sqlite";
  // Made owner-only before SQLite opens it: SQLite gives its WAL and
  // shared-memory files the database's permissions.
  int dbFd = ::open(dbPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (dbFd < 0) {
    setError(error, Error::fromErrno(errno, dbPath.string()));
    return nullptr;
  }
  ::close(dbFd);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_FULLMUTEX lets the one connection be used from several threads; the store also
  // serialises its own calls with m_mutex.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    setError(error, storeError("Cannot open " + dbPath.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory")));
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 10 seconds for a lock held by another connection before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  // foreign_keys is a per-connection setting, so it is turned on here for the REFERENCES clauses
  // of the schema to be enforced.
  if (!exec(db, "PRAGMA journal_mode=WAL", error) || !exec(db, "PRAGMA synchronous=NORMAL", error) ||
      !exec(db, "PRAGMA foreign_keys=ON", error)) {
    sqlite3_close(db);
    return nullptr;
  }
  {
    Statement version(db, "PRAGMA user_version");
    // A new database reads 0, which passes and then gets the schema; -1 stands for a failed read
    // and is refused like a higher number.
    int64_t found = version.step() == SQLITE_ROW ? version.integer(0) : -1;
    if (found > kSchemaVersion || found < 0) {
      setError(error, storeError(stringWithFormat("The service store %s was made by a newer version (schema %lld)",
                                                  dbPath.c_str(), static_cast<long long>(found))));
      sqlite3_close(db);
      return nullptr;
    }
  }
  // Runs on every open: the IF NOT EXISTS statements leave an existing store's tables and rows
  // untouched, then user_version is set to kSchemaVersion.
  if (!exec(db, kSchema, error) ||
      !exec(db, stringWithFormat("PRAGMA user_version=%d", kSchemaVersion).c_str(), error)) {
    sqlite3_close(db);
    return nullptr;
  }
  std::optional<std::vector<uint8_t>> secret = loadOrMakeSecret(dataDirectory / "service.key", error);
  if (!secret) {
    sqlite3_close(db);
    return nullptr;
  }
  // From here the store owns db; its destructor closes it.
  return std::unique_ptr<ServiceStore>(new ServiceStore(dataDirectory, db, std::move(*secret)));
}

ServiceStore::ServiceStore(std::filesystem::path dataDirectory, sqlite3* db, std::vector<uint8_t> secret)
    : m_dataDirectory(std::move(dataDirectory)), m_db(db), m_secret(std::move(secret)) {}

ServiceStore::~ServiceStore() { sqlite3_close(m_db); }

// A name is 1 to 128 bytes, not "." or "..", with no control byte, DEL, backslash or slash. Bytes
// at or above 0x80 pass, so UTF-8 names are accepted: "ann/b" is refused, "Zoë" accepted.
bool ServiceStore::isValidUserName(const std::string& userName) {
  if (userName.empty() || userName.size() > 128 || userName == "." || userName == "..") return false;
  for (unsigned char c : userName)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  return true;
}

// Example: account 5, upload 42 gives <data>/blobs/5/u42. Versions keep the upload id as blob_id,
// so a version's bytes stay at the path of the upload that brought them.
std::filesystem::path ServiceStore::blobPath(int64_t accountId, int64_t uploadId) const {
  return m_dataDirectory / "blobs" / std::to_string(accountId) / ("u" + std::to_string(uploadId));
}

// The password hash and the key are made before the lock is taken, so hashing does not hold up
// other store calls. The id is left to AUTOINCREMENT through the NULL, the encryption key is made
// here rather than taken from `settings`, and a user name already taken fails on the UNIQUE
// constraint with SQLite's message in `error`.
bool ServiceStore::addAccount(const AccountRecord& settings, const std::string& password, Error* error) {
  if (!isValidUserName(settings.userName)) {
    setError(error, storeError("Invalid user name \"" + settings.userName + "\""));
    return false;
  }
  if (password.empty()) {
    setError(error, storeError("The password must not be empty"));
    return false;
  }
  PasswordHash hash = PasswordHash::make(password);
  std::string key = randomToken(32);
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db,
              stringWithFormat("INSERT INTO accounts (%s) VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kAccountColumns)
                  .c_str());
  s.bind(1, settings.userName).bindBlob(2, hash.salt).bindBlob(3, hash.hash).bind(4, int64_t{hash.iterations});
  s.bind(5, settings.status).bind(6, settings.entityName).bind(7, settings.serverName).bind(8, key);
  s.bind(9, nowSeconds()).bind(10, settings.sizeInMB);
  if (!s.run()) {
    setError(error, storeError("Cannot add account \"" + settings.userName + "\": " + sqlite3_errmsg(m_db)));
    return false;
  }
  return true;
}

// Every change runs in one transaction: an early return (unknown account, empty password) leaves
// the destructor to roll back, and a failing statement stops the later ones through `ok`. Fields
// whose optional is empty are left unchanged.
bool ServiceStore::updateAccount(const std::string& userName, const AccountChanges& changes, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Transaction tx(m_db);
  Statement find(m_db, "SELECT id FROM accounts WHERE user_name = ?");
  find.bind(1, userName);
  if (find.step() != SQLITE_ROW) {
    setError(error, storeError("No account \"" + userName + "\""));
    return false;
  }
  int64_t id = find.integer(0);
  bool ok = true;
  if (changes.password) {
    if (changes.password->empty()) {
      setError(error, storeError("The password must not be empty"));
      return false;
    }
    PasswordHash hash = PasswordHash::make(*changes.password);
    Statement s(m_db, "UPDATE accounts SET password_salt = ?, password_hash = ?, password_iterations = ? WHERE id = ?");
    ok = ok && s.bindBlob(1, hash.salt).bindBlob(2, hash.hash).bind(3, int64_t{hash.iterations}).bind(4, id).run();
  }
  // Skips an unset value, and every value after a failure, so no statement runs after the first
  // that fails.
  auto setText = [&](const char* sql, const std::optional<std::string>& value) {
    if (!value || !ok) return;
    Statement s(m_db, sql);
    ok = s.bind(1, *value).bind(2, id).run();
  };
  setText("UPDATE accounts SET status = ? WHERE id = ?", changes.status);
  setText("UPDATE accounts SET entity_name = ? WHERE id = ?", changes.entityName);
  setText("UPDATE accounts SET server_name = ? WHERE id = ?", changes.serverName);
  if (!ok || !tx.commit()) {
    setError(error, storeError("Cannot change account \"" + userName + "\""));
    return false;
  }
  return true;
}

// Every account in user-name order, password hashes included; empty when the query fails.
std::vector<AccountRecord> ServiceStore::accounts() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<AccountRecord> result;
  Statement s(m_db, stringWithFormat("SELECT %s FROM accounts ORDER BY user_name", kAccountColumns).c_str());
  while (s.step() == SQLITE_ROW) result.push_back(accountFromRow(s));
  return result;
}

std::optional<AccountRecord> ServiceStore::accountNamed(const std::string& userName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, stringWithFormat("SELECT %s FROM accounts WHERE user_name = ?", kAccountColumns).c_str());
  s.bind(1, userName);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return accountFromRow(s);
}

// A fresh UUID per call; isValidToken checks no age, so a token counts until revokeTokens removes
// it. Empty on failure.
std::string ServiceStore::issueToken(int64_t accountId) {
  std::string token = randomUUID();
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "INSERT INTO tokens (token, account_id, created) VALUES (?, ?, ?)");
  if (!s.bind(1, token).bind(2, accountId).bind(3, nowSeconds()).run()) return std::string();
  return token;
}

// An empty token is refused before the database is asked; a token counts only for the account it
// was issued to.
bool ServiceStore::isValidToken(int64_t accountId, const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "SELECT 1 FROM tokens WHERE token = ? AND account_id = ?");
  s.bind(1, token).bind(2, accountId);
  return s.step() == SQLITE_ROW;
}

bool ServiceStore::revokeTokens(int64_t accountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "DELETE FROM tokens WHERE account_id = ?");
  return s.bind(1, accountId).run();
}

bool ServiceStore::recordEvent(int64_t accountId, const MonitoringEventRecord& e) {
  // Counts are unsigned 64-bit on the wire; SQLite keeps them as their
  // 64-bit pattern and they are read back the same way.
  auto u = [](uint64_t v) { return static_cast<int64_t>(v); };
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db,
              "INSERT INTO events (account_id, received, event_type, system_name, duration, client_version, "
              "client_date, is_scheduled, err_count, err_size, total_count, total_size, unchanged_count, "
              "unchanged_size, uploaded_count, uploaded_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, accountId)
      .bind(2, nowSeconds())
      .bind(3, e.eventType)
      .bind(4, e.systemName)
      .bind(5, e.duration)
      .bind(6, e.clientVersion)
      .bind(7, e.clientDate)
      .bind(8, int64_t{e.isScheduled ? 1 : 0})
      .bind(9, u(e.errFilesCount))
      .bind(10, u(e.errFilesSize))
      .bind(11, u(e.totalFilesCount))
      .bind(12, u(e.totalFilesSize))
      .bind(13, u(e.unchangedFilesCount))
      .bind(14, u(e.unchangedFilesSize))
      .bind(15, u(e.uploadedFilesCount))
      .bind(16, u(e.uploadedFilesSize));
  if (!s.run()) return false;
  // Only the newest events of an account are kept, so a client that posts
  // without end cannot grow the store without end.
  Statement prune(m_db,
                  "DELETE FROM events WHERE account_id = ? AND id <= (SELECT id FROM events WHERE account_id = ? "
                  "ORDER BY id DESC LIMIT 1 OFFSET ?)");
  // Example with kMaxEventsPerAccount = 3 and ids 1 to 5: the subquery picks the fourth-newest id,
  // 2, so ids 1 and 2 go and 3, 4 and 5 stay. With three or fewer events the subquery yields NULL
  // and nothing is deleted. A failed prune is only logged; the new event is kept.
  prune.bind(1, accountId).bind(2, accountId).bind(3, kMaxEventsPerAccount);
  if (!prune.run())
    QSLogWarn("\nServiceStore.recordEvent. Cannot prune the events of account %lld", static_cast<long long>(accountId));
  return true;
}

// Oldest first, by id.
std::vector<MonitoringEventRecord> ServiceStore::events(int64_t accountId) {
  std::vector<MonitoringEventRecord> result;
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db,
              "SELECT id, received, event_type, system_name, duration, client_version, client_date, is_scheduled, "
              "err_count, err_size, total_count, total_size, unchanged_count, unchanged_size, uploaded_count, "
              "uploaded_size FROM events WHERE account_id = ? ORDER BY id");
  s.bind(1, accountId);
  while (s.step() == SQLITE_ROW) {
    auto u = [&](int col) { return static_cast<uint64_t>(s.integer(col)); };
    MonitoringEventRecord e;
    e.id = s.integer(0);
    e.receivedUnixSeconds = s.integer(1);
    e.eventType = s.text(2);
    e.systemName = s.text(3);
    e.duration = s.integer(4);
    e.clientVersion = s.text(5);
    e.clientDate = s.text(6);
    e.isScheduled = s.integer(7) != 0;
    e.errFilesCount = u(8);
    e.errFilesSize = u(9);
    e.totalFilesCount = u(10);
    e.totalFilesSize = u(11);
    e.unchangedFilesCount = u(12);
    e.unchangedFilesSize = u(13);
    e.uploadedFilesCount = u(14);
    e.uploadedFilesSize = u(15);
    result.push_back(std::move(e));
  }
  return result;
}

// Upserts on (account_id, name): a known system gets its descriptive fields and last_seen replaced
// but keeps its id, so its files stay attached. An empty system name is refused.
bool ServiceStore::recordSystem(int64_t accountId, const std::string& systemName, const std::string& installationId,
                                const std::string& osVersion, const std::string& productName,
                                const std::string& productVersion) {
  if (systemName.empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db,
              "INSERT INTO systems (account_id, name, installation_id, os_version, product_name, product_version, "
              "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, name) DO UPDATE SET "
              "installation_id = excluded.installation_id, os_version = excluded.os_version, "
              "product_name = excluded.product_name, product_version = excluded.product_version, "
              "last_seen = excluded.last_seen");
  s.bind(1, accountId).bind(2, systemName).bind(3, installationId).bind(4, osVersion).bind(5, productName);
  return s.bind(6, productVersion).bind(7, nowSeconds()).run();
}

// In name order, whether or not the system has files.
std::vector<std::string> ServiceStore::systemNames(int64_t accountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  Statement s(m_db, "SELECT name FROM systems WHERE account_id = ? ORDER BY name");
  s.bind(1, accountId);
  while (s.step() == SQLITE_ROW) names.push_back(s.text(0));
  return names;
}

// Only systems with at least one file row; deleteVersionRows removes a file row once its last
// version goes, so a system whose versions were all deleted drops out.
std::vector<std::string> ServiceStore::backedUpSystemNames(int64_t accountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  Statement s(m_db,
              "SELECT name FROM systems s WHERE account_id = ? AND EXISTS (SELECT 1 FROM files f WHERE f.system_id "
              "= s.id) ORDER BY name");
  s.bind(1, accountId);
  while (s.step() == SQLITE_ROW) names.push_back(s.text(0));
  return names;
}

// INSERT OR IGNORE followed by SELECT makes this idempotent: asking twice for the same path
// returns the same id. Both statements run under one hold of the lock, so no other store call
// comes in between.
std::optional<int64_t> ServiceStore::makeUploadFolder(int64_t accountId, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement insert(m_db, "INSERT OR IGNORE INTO upload_folders (account_id, path) VALUES (?, ?)");
  if (!insert.bind(1, accountId).bind(2, path).run()) return std::nullopt;
  Statement s(m_db, "SELECT id FROM upload_folders WHERE account_id = ? AND path = ?");
  s.bind(1, accountId).bind(2, path);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.integer(0);
}

// Look-up only; unlike makeUploadFolder it never creates the folder.
std::optional<int64_t> ServiceStore::uploadFolder(int64_t accountId, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "SELECT id FROM upload_folders WHERE account_id = ? AND path = ?");
  s.bind(1, accountId).bind(2, path);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.integer(0);
}

// The blob path is built from the row's account_id.
std::optional<UploadState> ServiceStore::upload(int64_t folderId, const std::string& fileName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "SELECT id, account_id, size, crc FROM uploads WHERE folder_id = ? AND file_name = ?");
  s.bind(1, folderId).bind(2, fileName);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  UploadState state;
  state.id = s.integer(0);
  state.folderId = folderId;
  state.fileName = fileName;
  state.size = s.integer(2);
  state.crc = static_cast<uint32_t>(s.integer(3));
  state.blobPath = blobPath(s.integer(1), state.id);
  return state;
}

// An existing upload of the same folder and name is kept with its size and CRC, so a resumed
// upload continues where it stopped. The lock is released before upload() because std::mutex is
// not recursive and upload() takes it again; an upload dropped between the two calls yields
// nullopt.
std::optional<UploadState> ServiceStore::makeUpload(int64_t accountId, int64_t folderId, const std::string& fileName) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement s(m_db,
                "INSERT OR IGNORE INTO uploads (account_id, folder_id, file_name, size, crc) VALUES (?, ?, ?, 0, 0)");
    if (!s.bind(1, accountId).bind(2, folderId).bind(3, fileName).run()) return std::nullopt;
  }
  return upload(folderId, fileName);
}

// True only when exactly one row changed, so an upload removed meanwhile (by protectUpload,
// refileVersion or dropUpload) reports false. The CRC is widened to int64, so values at or above
// 2^31 are stored positive.
bool ServiceStore::setUploadState(int64_t uploadId, int64_t size, uint32_t crc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "UPDATE uploads SET size = ?, crc = ? WHERE id = ?");
  return s.bind(1, size).bind(2, int64_t{crc}).bind(3, uploadId).run() && sqlite3_changes(m_db) == 1;
}

// Every upload of every account, lowest id first.
std::vector<UploadState> ServiceStore::uploads() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<UploadState> result;
  Statement s(m_db, "SELECT id, account_id, folder_id, file_name, size, crc FROM uploads ORDER BY id");
  while (s.step() == SQLITE_ROW) {
    UploadState state;
    state.id = s.integer(0);
    state.folderId = s.integer(2);
    state.fileName = s.text(3);
    state.size = s.integer(4);
    state.crc = static_cast<uint32_t>(s.integer(5));
    state.blobPath = blobPath(s.integer(1), state.id);
    result.push_back(std::move(state));
  }
  return result;
}

// Everything runs in one transaction. A repeated confirmation returns early; otherwise the upload
// must exist for this folder, name and account with exactly byteCount bytes, and a delta needs a
// whole baseline. Then the system and file rows are upserted, the version is inserted with blob_id
// set to the upload id, and the upload row is deleted so its blob now belongs to the version. Any
// failure returns before commit and the destructor rolls back.
ProtectOutcome ServiceStore::protectUpload(const ProtectRequest& r, int64_t* versionId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Transaction tx(m_db);
  if (!tx.began()) return ProtectOutcome::Failed;

  // The same confirmation again: the version is there already.
  std::optional<int64_t> existing;
  {
    // Looked up by account, system name and file path, not by folder. Example: the uploaded name
    // "x7.dat" finds a version stored as "x7.dat" or as "x7.dat.aec".
    Statement s(m_db,
                "SELECT v.id FROM versions v JOIN files f ON f.id = v.file_id JOIN systems s ON s.id = f.system_id "
                "WHERE f.account_id = ? AND s.name = ? AND f.path = ? AND v.encrypted_name IN (?, ? || '.aec')");
    s.bind(1, r.accountId).bind(2, r.systemName).bind(3, r.actualFilePath).bind(4, r.encryptedFileName);
    // A version kept in the AES-128 mode carries ".aec" after the uploaded name.
    s.bind(5, r.encryptedFileName);
    if (s.step() == SQLITE_ROW) existing = s.integer(0);
  }
  if (existing) {
    // The answer to the first confirmation was lost and the client sent the
    // file again before confirming once more: that second copy is dropped.
    std::optional<int64_t> leftover;
    {
      Statement up(m_db, "SELECT id FROM uploads WHERE folder_id = ? AND file_name = ? AND account_id = ?");
      up.bind(1, r.folderId).bind(2, r.encryptedFileName).bind(3, r.accountId);
      if (up.step() == SQLITE_ROW) leftover = up.integer(0);
    }
    // Without a leftover nothing was changed, and the destructor rolls back the empty transaction.
    // A leftover's blob file is removed only after its row is committed away; a removal error is
    // ignored.
    if (leftover) {
      Statement drop(m_db, "DELETE FROM uploads WHERE id = ?");
      if (!drop.bind(1, *leftover).run() || !tx.commit()) return ProtectOutcome::Failed;
      std::error_code ec;
      std::filesystem::remove(blobPath(r.accountId, *leftover), ec);
    }
    if (versionId) *versionId = *existing;
    return ProtectOutcome::AlreadyRecorded;
  }

  int64_t uploadId = 0;
  {
    Statement up(m_db, "SELECT id, size FROM uploads WHERE folder_id = ? AND file_name = ? AND account_id = ?");
    up.bind(1, r.folderId).bind(2, r.encryptedFileName).bind(3, r.accountId);
    // A missing upload is FileNotFound before any size check. Example: the upload holds 1000 bytes
    // and the request says 1024, so SizeMismatch is returned with nothing written.
    if (up.step() != SQLITE_ROW) return ProtectOutcome::FileNotFound;
    uploadId = up.integer(0);
    if (up.integer(1) != r.byteCount) return ProtectOutcome::SizeMismatch;
  }
  if (r.isDelta) {
    // A delta is restored by applying it to its baseline: a whole version
    // of the same account.
    Statement base(m_db,
                   "SELECT v.is_delta FROM versions v JOIN files f ON f.id = v.file_id WHERE v.id = ? AND "
                   "f.account_id = ?");
    base.bind(1, r.baselineId).bind(2, r.accountId);
    int rc = base.step();
    // Refused when the baseline id is unknown, belongs to another account, or is itself a delta,
    // so every delta is one step from a whole version; a database error gives Failed instead.
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && base.integer(0) != 0)) return ProtectOutcome::BaselineNotFound;
    if (rc != SQLITE_ROW) return ProtectOutcome::Failed;
  }
  // Statements with RETURNING are stepped to completion so that the
  // transaction can commit.
  auto insertReturningId = [&](Statement& s) -> std::optional<int64_t> {
    if (s.step() != SQLITE_ROW) return std::nullopt;
    int64_t id = s.integer(0);
    if (s.step() != SQLITE_DONE) return std::nullopt;
    return id;
  };
  std::optional<int64_t> systemId;
  {
    // The upsert returns the id whether the system row is new or existing; an existing row only
    // gets last_seen updated.
    Statement sys(m_db,
                  "INSERT INTO systems (account_id, name, last_seen) VALUES (?, ?, ?) ON CONFLICT (account_id, name) "
                  "DO UPDATE SET last_seen = excluded.last_seen RETURNING id");
    sys.bind(1, r.accountId).bind(2, r.systemName).bind(3, nowSeconds());
    systemId = insertReturningId(sys);
  }
  if (!systemId) return ProtectOutcome::Failed;
  std::optional<int64_t> fileId;
  {
    // The file keyed by (system, path) is created or has its unique_key replaced; its name column
    // keeps the first value given.
    Statement file(m_db,
                   "INSERT INTO files (account_id, system_id, path, name, unique_key) VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (system_id, path) DO UPDATE SET unique_key = excluded.unique_key RETURNING id");
    file.bind(1, r.accountId).bind(2, *systemId).bind(3, r.actualFilePath).bind(4, r.actualFileName);
    file.bind(5, r.uniqueKey);
    fileId = insertReturningId(file);
  }
  if (!fileId) return ProtectOutcome::Failed;

  Statement version(m_db,
                    "INSERT INTO versions (file_id, encrypted_name, blob_id, byte_count, size_kib, actual_size, "
                    "is_delta, is_compressed, baseline_id, client_date, backup_date) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // blob_id takes the upload's id: the file at blobPath(account, uploadId) becomes the version's
  // bytes without being moved.
  version.bind(1, *fileId).bind(2, r.encryptedFileName).bind(3, uploadId).bind(4, r.byteCount).bind(5, r.sizeKiB);
  version.bind(6, r.actualSize).bind(7, int64_t{r.isDelta}).bind(8, int64_t{r.isCompressed});
  version.bind(9, r.baselineId).bind(10, r.clientDate).bind(11, nowSeconds());
  if (!version.run()) return ProtectOutcome::Failed;
  // Read under the lock, so no other insert on this connection can come between the INSERT and
  // this call.
  int64_t newVersion = sqlite3_last_insert_rowid(m_db);

  // Removing the upload row hands its blob to the version; the upload's size and CRC are no longer
  // kept.
  Statement done(m_db, "DELETE FROM uploads WHERE id = ?");
  if (!done.bind(1, uploadId).run()) return ProtectOutcome::Failed;
  if (!tx.commit()) return ProtectOutcome::Failed;
  if (versionId) *versionId = newVersion;
  return ProtectOutcome::Recorded;
}

// Points an existing version at the bytes of another upload in one transaction: the version's
// blob, kind, baseline, byte count and name are replaced, and the upload row is dropped. The old
// blob file is removed only after the commit, outside the lock.
bool ServiceStore::refileVersion(int64_t versionId, int64_t uploadId, bool isDelta, int64_t baselineId,
                                 int64_t byteCount, const std::string& encryptedName) {
  int64_t accountId = 0, oldBlob = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    if (!tx.began()) return false;
    // The join on u.account_id keeps an upload of one account from being attached to another
    // account's version; no row means false with nothing changed.
    Statement find(m_db,
                   "SELECT f.account_id, v.blob_id FROM versions v JOIN files f ON f.id = v.file_id "
                   "JOIN uploads u ON u.id = ? AND u.account_id = f.account_id WHERE v.id = ?");
    find.bind(1, uploadId).bind(2, versionId);
    if (find.step() != SQLITE_ROW) return false;
    accountId = find.integer(0);
    oldBlob = find.integer(1);
    Statement update(m_db,
                     "UPDATE versions SET blob_id = ?, is_delta = ?, baseline_id = ?, byte_count = ?, "
                     "encrypted_name = ? WHERE id = ?");
    update.bind(1, uploadId).bind(2, int64_t{isDelta}).bind(3, baselineId).bind(4, byteCount);
    update.bind(5, encryptedName).bind(6, versionId);
    Statement drop(m_db, "DELETE FROM uploads WHERE id = ?");
    if (!update.run() || !drop.bind(1, uploadId).run() || !tx.commit()) return false;
  }
  std::error_code ec;
  // Example: version 9 had blob 42 and is refiled to upload 57; after the commit it reads u57 and
  // blobs/<account>/u42 is removed. A removal error is ignored.
  std::filesystem::remove(blobPath(accountId, oldBlob), ec);
  return true;
}

// Every version of the account in id order; the blob path is built from accountId because the
// query is restricted to that account.
std::vector<VersionRecord> ServiceStore::versions(int64_t accountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<VersionRecord> result;
  Statement s(m_db,
              "SELECT v.id, v.file_id, s.name, f.path, v.encrypted_name, v.byte_count, v.size_kib, v.is_delta, "
              "v.baseline_id, v.blob_id FROM versions v JOIN files f ON f.id = v.file_id "
              "JOIN systems s ON s.id = f.system_id WHERE f.account_id = ? ORDER BY v.id");
  s.bind(1, accountId);
  while (s.step() == SQLITE_ROW) {
    VersionRecord v;
    v.id = s.integer(0);
    v.fileId = s.integer(1);
    v.systemName = s.text(2);
    v.actualFilePath = s.text(3);
    v.encryptedFileName = s.text(4);
    v.byteCount = s.integer(5);
    v.sizeKiB = s.integer(6);
    v.isDelta = s.integer(7) != 0;
    v.baselineId = s.integer(8);
    v.blobPath = blobPath(accountId, s.integer(9));
    result.push_back(v);
  }
  return result;
}

// ---------------------------------------------------------------- restore and deletion

namespace {

// Fourteen columns read by position in versionFromRow; f.account_id comes last so the caller can
// build the blob path.
constexpr const char* kVersionColumns =
    "v.id, v.file_id, s.name, f.path, v.encrypted_name, v.byte_count, v.size_kib, v.is_delta, v.baseline_id, "
    "v.blob_id, v.actual_size, v.client_date, v.backup_date, f.account_id";

// Each file is joined with its newest version only, by backup_date and then id for versions backed
// up in the same second; a file without versions drops out of the inner join. The trailing space
// lets callers append "AND ..." conditions, with the account as parameter 1.
constexpr const char* kStoredFileQuery =
    "SELECT f.id, s.name, f.path, f.name, v.id, v.size_kib, v.is_delta, v.backup_date FROM files f "
    "JOIN systems s ON s.id = f.system_id JOIN versions v ON v.id = (SELECT id FROM versions WHERE file_id = f.id "
    "ORDER BY backup_date DESC, id DESC LIMIT 1) WHERE f.account_id = ? ";

// A row of kVersionColumns; the blob path is left to the caller.
VersionRecord versionFromRow(const Statement& s, int64_t* blobId, int64_t* accountId) {
  VersionRecord v;
  v.id = s.integer(0);
  v.fileId = s.integer(1);
  v.systemName = s.text(2);
  v.actualFilePath = s.text(3);
  v.encryptedFileName = s.text(4);
  v.byteCount = s.integer(5);
  v.sizeKiB = s.integer(6);
  v.isDelta = s.integer(7) != 0;
  v.baselineId = s.integer(8);
  *blobId = s.integer(9);
  v.actualSize = s.integer(10);
  v.clientDate = s.text(11);
  v.backupUnixSeconds = s.integer(12);
  *accountId = s.integer(13);
  return v;
}

// Column positions follow the SELECT list of kStoredFileQuery.
StoredFile storedFileFromRow(const Statement& s) {
  StoredFile f;
  f.id = s.integer(0);
  f.systemName = s.text(1);
  f.path = s.text(2);
  f.name = s.text(3);
  f.newestVersionId = s.integer(4);
  f.newestSizeKiB = s.integer(5);
  f.newestIsDelta = s.integer(6) != 0;
  f.newestBackupUnixSeconds = s.integer(7);
  return f;
}

}  // namespace

std::vector<StoredFile> ServiceStore::storedFiles(int64_t accountId, const std::string& systemName,
                                                  const std::string& pathHolds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<StoredFile> result;
  Statement s(m_db, (std::string(kStoredFileQuery) +
                     "AND (? = '' OR s.name = ?) AND (? = '' OR instr(f.path, ?) > 0) ORDER BY f.id")
                        .c_str());
  // An empty systemName or pathHolds switches its filter off; each value is bound twice because
  // the empty test and the comparison use separate placeholders. pathHolds matches anywhere in the
  // path and is case-sensitive: "docs" matches both "/home/a/docs/x.txt" and "/mydocs".
  s.bind(1, accountId).bind(2, systemName).bind(3, systemName).bind(4, pathHolds).bind(5, pathHolds);
  while (s.step() == SQLITE_ROW) result.push_back(storedFileFromRow(s));
  return result;
}

// The file with its newest version; nullopt for a file of another account or one that has no
// versions.
std::optional<StoredFile> ServiceStore::storedFile(int64_t accountId, int64_t fileId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, (std::string(kStoredFileQuery) + "AND f.id = ?").c_str());
  s.bind(1, accountId).bind(2, fileId);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return storedFileFromRow(s);
}

// Newest first; empty both for an unknown file and for a file of another account.
std::vector<VersionRecord> ServiceStore::fileVersions(int64_t accountId, int64_t fileId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<VersionRecord> result;
  Statement s(m_db, stringWithFormat("SELECT %s FROM versions v JOIN files f ON f.id = v.file_id JOIN systems s ON "
                                     "s.id = f.system_id WHERE f.account_id = ? AND f.id = ? "
                                     "ORDER BY v.backup_date DESC, v.id DESC",
                                     kVersionColumns)
                        .c_str());
  s.bind(1, accountId).bind(2, fileId);
  while (s.step() == SQLITE_ROW) {
    int64_t blob = 0, account = 0;
    result.push_back(versionFromRow(s, &blob, &account));
    result.back().blobPath = blobPath(account, blob);
  }
  return result;
}

// nullopt also for a version of another account, so a version id alone reaches no other account's
// bytes.
std::optional<VersionRecord> ServiceStore::version(int64_t accountId, int64_t versionId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, stringWithFormat("SELECT %s FROM versions v JOIN files f ON f.id = v.file_id JOIN systems s ON "
                                     "s.id = f.system_id WHERE f.account_id = ? AND v.id = ?",
                                     kVersionColumns)
                        .c_str());
  s.bind(1, accountId).bind(2, versionId);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  int64_t blob = 0, account = 0;
  VersionRecord v = versionFromRow(s, &blob, &account);
  v.blobPath = blobPath(account, blob);
  return v;
}

// Expects the caller to hold m_mutex and an open transaction, as deleteVersion and deleteFile do.
// With a versionId it removes that version and the deltas based on it; protectUpload accepts only
// whole baselines, so one level of deltas covers them. Blob ids are appended to `blobIds` for
// removal after the commit. Once no version of the file remains, its version listing and file row
// go too.
bool ServiceStore::deleteVersionRows(int64_t accountId, int64_t fileId, std::optional<int64_t> versionId,
                                     std::vector<int64_t>* blobIds) {
  // The versions to go: one version and the deltas built on it, or all of
  // the file's versions.
  std::vector<int64_t> ids;
  {
    // Example: version 10 whole, 11 and 12 deltas on 10, 13 whole: deleting 10 removes 10, 11 and
    // 12; deleting 13 removes only 13. The file_id condition keeps versions of other files out.
    Statement s(m_db, versionId ? "SELECT id, blob_id FROM versions WHERE file_id = ? AND (id = ? OR (is_delta = 1 "
                                  "AND baseline_id = ?))"
                                : "SELECT id, blob_id FROM versions WHERE file_id = ?");
    s.bind(1, fileId);
    if (versionId) s.bind(2, *versionId).bind(3, *versionId);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      ids.push_back(s.integer(0));
      blobIds->push_back(s.integer(1));
    }
    // A database error while listing stops before any row is deleted.
    if (rc != SQLITE_DONE) return false;
  }
  for (int64_t id : ids) {
    Statement drop(m_db, "DELETE FROM versions WHERE id = ?");
    if (!drop.bind(1, id).run()) return false;
  }
  Statement left(m_db, "SELECT 1 FROM versions WHERE file_id = ? LIMIT 1");
  left.bind(1, fileId);
  int rc = left.step();
  // Another version remains, so the file row stays.
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return false;
  Statement listing(m_db, "DELETE FROM version_listings WHERE account_id = ? AND file_id = ?");
  Statement file(m_db, "DELETE FROM files WHERE id = ?");
  return listing.bind(1, accountId).bind(2, fileId).run() && file.bind(1, fileId).run();
}

// Runs without m_mutex and ignores errors, so a blob already missing on disk is passed over.
void ServiceStore::removeBlobs(int64_t accountId, const std::vector<int64_t>& blobIds) {
  for (int64_t blob : blobIds) {
    std::error_code ec;
    std::filesystem::remove(blobPath(accountId, blob), ec);
  }
}

// An unknown version, or one of another account, counts as done and returns true. Blob files are
// removed only after the commit, so a rolled-back deletion never leaves rows naming removed bytes.
bool ServiceStore::deleteVersion(int64_t accountId, int64_t versionId) {
  std::vector<int64_t> blobIds;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    if (!tx.began()) return false;
    Statement find(m_db,
                   "SELECT v.file_id FROM versions v JOIN files f ON f.id = v.file_id WHERE v.id = ? AND "
                   "f.account_id = ?");
    find.bind(1, versionId).bind(2, accountId);
    int rc = find.step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    if (!deleteVersionRows(accountId, find.integer(0), versionId, &blobIds) || !tx.commit()) return false;
  }
  removeBlobs(accountId, blobIds);
  return true;
}

// As deleteVersion, for every version of the file; an unknown file or one of another account
// returns true.
bool ServiceStore::deleteFile(int64_t accountId, int64_t fileId) {
  std::vector<int64_t> blobIds;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    if (!tx.began()) return false;
    Statement find(m_db, "SELECT 1 FROM files WHERE id = ? AND account_id = ?");
    find.bind(1, fileId).bind(2, accountId);
    int rc = find.step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    if (!deleteVersionRows(accountId, fileId, std::nullopt, &blobIds) || !tx.commit()) return false;
  }
  removeBlobs(accountId, blobIds);
  return true;
}

// Removes an unfinished upload and its blob; an upload that is already gone returns true. The
// lookup and the delete share one hold of the lock rather than a transaction.
bool ServiceStore::dropUpload(int64_t uploadId) {
  int64_t accountId = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement find(m_db, "SELECT account_id FROM uploads WHERE id = ?");
    find.bind(1, uploadId);
    if (find.step() != SQLITE_ROW) return true;
    accountId = find.integer(0);
    Statement drop(m_db, "DELETE FROM uploads WHERE id = ?");
    if (!drop.bind(1, uploadId).run()) return false;
  }
  removeBlobs(accountId, {uploadId});
  return true;
}

// The guid is the primary key, so adding the same guid twice fails; created records the current
// second and orders runningDeletionJobs.
bool ServiceStore::addDeletionJob(const DeletionJob& job) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(
      m_db,
      "INSERT INTO deletion_jobs (guid, account_id, system_name, path, state, created) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, job.guid).bind(2, job.accountId).bind(3, job.systemName).bind(4, job.path);
  return s.bind(5, static_cast<int64_t>(job.state)).bind(6, nowSeconds()).run();
}

namespace {

// The state is cast straight from the stored integer.
DeletionJob deletionJobFromRow(const Statement& s) {
  DeletionJob job;
  job.guid = s.text(0);
  job.accountId = s.integer(1);
  job.systemName = s.text(2);
  job.path = s.text(3);
  job.state = static_cast<DeletionState>(s.integer(4));
  return job;
}

}  // namespace

// Found only for the account that owns the job.
std::optional<DeletionJob> ServiceStore::deletionJob(int64_t accountId, const std::string& guid) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db,
              "SELECT guid, account_id, system_name, path, state FROM deletion_jobs WHERE guid = ? AND account_id = ?");
  s.bind(1, guid).bind(2, accountId);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return deletionJobFromRow(s);
}

// Ordered by creation second, with rowid breaking ties within one second.
std::vector<DeletionJob> ServiceStore::runningDeletionJobs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<DeletionJob> jobs;
  Statement s(m_db,
              "SELECT guid, account_id, system_name, path, state FROM deletion_jobs WHERE state = ? "
              "ORDER BY created, rowid");
  s.bind(1, static_cast<int64_t>(DeletionState::Running));
  while (s.step() == SQLITE_ROW) jobs.push_back(deletionJobFromRow(s));
  return jobs;
}

// Moves a job out of Running only: the UPDATE matches nothing for a job already finished or
// cancelled, so of two competing calls the first wins and the second gets false.
bool ServiceStore::finishDeletionJob(const std::string& guid, DeletionState state) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "UPDATE deletion_jobs SET state = ? WHERE guid = ? AND state = ?");
  s.bind(1, static_cast<int64_t>(state)).bind(2, guid).bind(3, static_cast<int64_t>(DeletionState::Running));
  return s.run() && sqlite3_changes(m_db) == 1;
}

void ServiceStore::noteSignIn(int64_t accountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked passwords come with every protect2 of a backup: the time is
  // written at most once a minute per account.
  int64_t now = nowSeconds();
  int64_t& noted = m_signInsNoted[accountId];
  // Example: noted at 1000; a sign-in at 1030 is skipped, one at 1061 is written, and one at 900
  // is written too because the clock stepped back. m_signInsNoted starts empty in each process, so
  // an account's first sign-in after start is written.
  if (noted != 0 && now - noted < 60 && now >= noted) return;
  noted = now;
  // A failed write is ignored; the in-memory time is already updated, so the next try comes a
  // minute later.
  Statement s(m_db,
              "INSERT INTO sign_ins (account_id, last) VALUES (?, ?) ON CONFLICT (account_id) DO UPDATE SET "
              "last = excluded.last");
  (void)s.bind(1, accountId).bind(2, now).run();
}

// 0 when no sign-in of the account was written.
int64_t ServiceStore::lastSignIn(int64_t accountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "SELECT last FROM sign_ins WHERE account_id = ?");
  s.bind(1, accountId);
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

// One row per account and file, overwritten with the latest time; deleteVersionRows removes it
// together with the file row.
void ServiceStore::noteVersionsListed(int64_t accountId, int64_t fileId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db,
              "INSERT INTO version_listings (account_id, file_id, listed) VALUES (?, ?, ?) "
              "ON CONFLICT (account_id, file_id) DO UPDATE SET listed = excluded.listed");
  (void)s.bind(1, accountId).bind(2, fileId).bind(3, nowSeconds()).run();
}

// 0 when the file's versions were never listed.
int64_t ServiceStore::versionsListedAt(int64_t accountId, int64_t fileId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement s(m_db, "SELECT listed FROM version_listings WHERE account_id = ? AND file_id = ?");
  s.bind(1, accountId).bind(2, fileId);
  return s.step() == SQLITE_ROW ? s.integer(0) : 0;
}

// Example: versions {3, 7, 12} are stored as "3,7,12". Expired tickets of every account are purged
// first, then the new ticket is stored with expires = now + lifetimeSeconds. Empty string when the
// insert fails.
std::string ServiceStore::issueDownloadTicket(int64_t accountId, const std::vector<int64_t>& versionIds,
                                              int64_t lifetimeSeconds) {
  std::string ids;
  for (int64_t id : versionIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  std::string ticket = randomToken(24);
  int64_t now = nowSeconds();
  std::lock_guard<std::mutex> lock(m_mutex);
  Statement expired(m_db, "DELETE FROM download_tickets WHERE expires < ?");
  (void)expired.bind(1, now).run();
  Statement s(m_db, "INSERT INTO download_tickets (ticket, account_id, version_ids, expires) VALUES (?, ?, ?, ?)");
  if (!s.bind(1, ticket).bind(2, accountId).bind(3, ids).bind(4, now + lifetimeSeconds).run()) return std::string();
  return ticket;
}

std::optional<DownloadTicket> ServiceStore::downloadTicket(const std::string& ticket) {
  if (ticket.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(m_mutex);
  // A ticket counts up to and including its expires second; an empty ticket is refused before the
  // database is asked.
  Statement s(m_db, "SELECT account_id, version_ids, expires FROM download_tickets WHERE ticket = ? AND expires >= ?");
  s.bind(1, ticket).bind(2, nowSeconds());
  if (s.step() != SQLITE_ROW) return std::nullopt;
  DownloadTicket t;
  t.accountId = s.integer(0);
  t.expiresUnixSeconds = s.integer(2);
  std::string ids = s.text(1);
  // Splits the stored list back into ids: "3,7,12" gives 3, 7 and 12; an empty list gives none.
  for (size_t start = 0; start < ids.size();) {
    size_t comma = ids.find(',', start);
    if (comma == std::string::npos) comma = ids.size();
    t.versionIds.push_back(std::stoll(ids.substr(start, comma - start)));
    start = comma + 1;
  }
  return t;
}

}  // namespace qs::service
