/*
 * Keeps a key-value store backed by a property-list file that several processes share. Every
 * public call takes m_mutex. Reads go through refreshLocked, which re-reads the file when its stat
 * stamp changed and lays m_unsaved over it; lookups fall back to the registered values. A change
 * takes a file lock, re-reads the file, applies the change, records it in m_unsaved and writes the
 * whole dictionary. m_unsaved is cleared only after a successful write.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/XdgPaths.h"

namespace qs {

namespace {

// An exclusive advisory lock on "<defaults file>.lock", held while a change is
// read, merged and written, so that stores in different processes (or two
// stores on one file) never write over each other's changes. Best effort:
// without a lock file the change is still written.
class ChangeLock {
 public:
  // Opens or creates the lock file and blocks until the exclusive lock is held, retrying when a
  // signal interrupts. On any other failure m_fd stays -1 and the caller goes on without the lock.
  explicit ChangeLock(const std::filesystem::path& file) {
    auto lockPath = file;
    lockPath += ".lock";
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~ChangeLock() {
    if (m_fd >= 0) ::close(m_fd);  // releases the lock
  }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : m_file(std::move(file)) {}

UserDefaults& UserDefaults::standardUserDefaults() {
  static UserDefaults defaults(standardPath());
  return defaults;
}

std::filesystem::path UserDefaults::standardPath() { return XdgPaths::configHome() / "Quayside" / "defaults.plist"; }

UserDefaults::FileStamp UserDefaults::currentStamp() const {
  struct stat st {};
  // A stat failure, a missing file included, gives the all-default stamp, so two missing states
  // compare equal and cause no re-read. Size and inode also catch a file replaced by rename with
  // an equal mtime.
  if (::stat(m_file.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{true, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

void UserDefaults::refreshLocked(bool always) {
  const FileStamp stamp = currentStamp();
  if (m_loaded && stamp == m_stamp && !always) return;
  m_loaded = true;
  m_stamp = stamp;
  m_fileCorrupt = false;
  // Each reload starts empty, so keys that another process deleted on disk vanish here too.
  m_persistent.clear();
  if (stamp.exists) {
    Error error;
    auto value = PlistValue::readFile(m_file, &error);
    if (value && value->isDictionary()) {
      m_persistent = std::move(*value->asDictionary());
    } else if (!value && error.isNotFound()) {
      // Removed between stat and open: no values.
    } else {
      m_fileCorrupt = true;
      std::fprintf(stderr, "UserDefaults: ignoring unreadable defaults file %s: %s\n", m_file.c_str(),
                   value ? "the top level is no dictionary" : error.description.c_str());
    }
  }
  // Reapplies changes a failed write left in memory. Example: unsaved {a: 1, b: removal} over a
  // file {b: 2, c: 3} gives {a: 1, c: 3}.
  for (const auto& [key, change] : m_unsaved) {
    if (change) {
      m_persistent.insert_or_assign(key, *change);
    } else {
      m_persistent.erase(key);
    }
  }
}

bool UserDefaults::writeLocked(Error* error) {
  std::error_code ec;
  std::filesystem::create_directories(m_file.parent_path(), ec);
  if (ec) {
    setError(error, Error::fromErrno(ec.value(), m_file.parent_path().string()));
    return false;
  }
  if (m_fileCorrupt) {
    // Keep the unreadable file for inspection rather than silently losing it.
    auto aside = m_file;
    aside += ".corrupt";
    std::filesystem::rename(m_file, aside, ec);
    // Cleared so that only the first write after a corrupt read moves the file aside.
    m_fileCorrupt = false;
  }
  if (!PlistValue(m_persistent).writeFile(m_file, PlistValue::Format::Xml, error)) return false;
  // The stamp is taken from the new file, so the next read does not reload what was just written.
  m_unsaved.clear();
  m_stamp = currentStamp();
  return true;
}

bool UserDefaults::changeLocked(const std::string& key, std::optional<PlistValue> value) {
  // A null value counts as a removal, both in memory and in m_unsaved.
  if (value && value->isNull()) value.reset();
  std::error_code ec;
  std::filesystem::create_directories(m_file.parent_path(), ec);  // a failure shows when writing
  // Held until the function returns, covering both the re-read and the write.
  const ChangeLock changeLock(m_file);
  // Read the file afresh under the lock: the change goes on top of exactly
  // what is on disk now.
  refreshLocked(true);
  if (value) {
    m_persistent.insert_or_assign(key, *value);
  } else {
    m_persistent.erase(key);
  }
  // Recorded before writing, so that if the write fails, later re-reads still reapply this change.
  m_unsaved.insert_or_assign(key, std::move(value));
  Error error;
  if (writeLocked(&error)) return true;
  std::fprintf(stderr, "UserDefaults: cannot write %s: %s\n", m_file.c_str(), error.description.c_str());
  return false;
}

std::optional<PlistValue> UserDefaults::lookupLocked(const std::string& key) {
  refreshLocked();
  // Persistent values win; a key removed from the file falls back to its registered value.
  if (auto it = m_persistent.find(key); it != m_persistent.end()) return it->second;
  if (auto it = m_registered.find(key); it != m_registered.end()) return it->second;
  return std::nullopt;
}

void UserDefaults::registerDefaults(const PlistValue::Dictionary& defaults) {
  std::lock_guard lock(m_mutex);
  for (const auto& [key, value] : defaults) m_registered.insert_or_assign(key, value);
}

std::optional<PlistValue> UserDefaults::objectForKey(const std::string& key) {
  std::lock_guard lock(m_mutex);
  return lookupLocked(key);
}

bool UserDefaults::setObject(const PlistValue& object, const std::string& key) {
  std::lock_guard lock(m_mutex);
  return changeLocked(key, object);
}

bool UserDefaults::removeObject(const std::string& key) {
  std::lock_guard lock(m_mutex);
  return changeLocked(key, std::nullopt);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
  const auto value = objectForKey(key);
  // Only scalars convert to text; any other type, such as an array, dictionary or date, gives
  // nullopt.
  if (!value || !(value->isString() || value->isInteger() || value->isReal() || value->isBoolean())) {
    return std::nullopt;
  }
  return value->stringValue();
}

int64_t UserDefaults::integerForKey(const std::string& key) {
  const auto value = objectForKey(key);
  return value ? value->integerValue(0) : 0;
}

bool UserDefaults::boolForKey(const std::string& key) {
  const auto value = objectForKey(key);
  return value ? value->boolValue(false) : false;
}

double UserDefaults::doubleForKey(const std::string& key) {
  const auto value = objectForKey(key);
  return value ? value->realValue(0.0) : 0.0;
}

std::optional<PlistValue::Date> UserDefaults::dateForKey(const std::string& key) {
  const auto value = objectForKey(key);
  if (!value || !value->isDate()) return std::nullopt;
  return *value->asDate();
}

std::optional<PlistValue::Array> UserDefaults::arrayForKey(const std::string& key) {
  auto value = objectForKey(key);
  if (!value || !value->isArray()) return std::nullopt;
  return std::move(*value->asArray());
}

std::optional<PlistValue::Dictionary> UserDefaults::dictionaryForKey(const std::string& key) {
  auto value = objectForKey(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value->asDictionary());
}

bool UserDefaults::synchronize(Error* error) {
  std::lock_guard lock(m_mutex);
  refreshLocked();
  // The cheap refresh picks up another process's change by its stamp. Only with unsaved changes
  // does it lock and re-read in full, so the write merges them over the current file.
  if (m_unsaved.empty()) return true;
  const ChangeLock changeLock(m_file);
  refreshLocked(true);
  return writeLocked(error);
}

PlistValue::Dictionary UserDefaults::dictionaryRepresentation() {
  std::lock_guard lock(m_mutex);
  refreshLocked();
  // Starts from the registered values and overlays the persistent ones, matching lookup
  // precedence.
  PlistValue::Dictionary merged = m_registered;
  for (const auto& [key, value] : m_persistent) merged.insert_or_assign(key, value);
  return merged;
}

PlistValue::Dictionary UserDefaults::volatileDomain() {
  std::lock_guard lock(m_mutex);
  return m_registered;
}

}  // namespace qs
