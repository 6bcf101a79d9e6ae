// The file store of Keychain: one property list readable only by its owner,
//
//   { Version = 1; Items = ( { service = ...; account = ...; data = <bytes>; }, ... ); }
//
// Reads take the file as it stands (writers replace it atomically). Changes
// run under an advisory lock on "<file>.lock": the file is read afresh,
// changed and written to a sibling temporary file (mode 0600, flushed to
// disk) that is renamed over it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "logging/Log.h"
#include "model/Keychain_p.h"
#include "platform/FileLock.h"
#include "platform/PlistValue.h"

namespace qs::keychain_internal {

namespace {

constexpr int64_t kFormatVersion = 1;
// No keychain of passwords comes near this; a bigger file is not ours.
constexpr off_t kMaxFileSize = 16 << 20;

using Items = PlistValue::Array;

const PlistValue* member(const PlistValue& dictionary, const char* key) {
  const auto* dict = dictionary.asDictionary();
  if (!dict) return nullptr;
  const auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

bool isValidItem(const PlistValue& item) {
  const PlistValue* service = member(item, "service");
  const PlistValue* account = member(item, "account");
  const PlistValue* data = member(item, "data");
  return service && service->isString() && account && account->isString() && data && data->isData();
}

bool matches(const PlistValue& item, const std::string& service, const std::string& account) {
  return *member(item, "service")->asString() == service && *member(item, "account")->asString() == account;
}

PlistValue makeItem(const std::string& service, const std::string& account, const std::string& password) {
  return PlistValue(PlistValue::Dictionary{
      {"service", service}, {"account", account}, {"data", PlistValue::Data(password.begin(), password.end())}});
}

bool readAll(int fd, std::string* bytes) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes->append(buffer, static_cast<size_t>(got));
    if (bytes->size() > static_cast<size_t>(kMaxFileSize)) return false;
  }
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Reads the items. A missing file is an empty keychain. A file that is not a
// regular file, cannot be read, or does not hold the format above gives
// kDecodeFailed. A file others may read is narrowed to 0600 first.
KeychainStatus load(const std::filesystem::path& file, Items* items) {
  items->clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Keychain::kSuccess;
    QSLogError("\nKeychain. Cannot open %s: %s", file.c_str(), Error::fromErrno(err, "").description.c_str());
    return err == ELOOP ? Keychain::kDecodeFailed : Keychain::kNotAvailable;
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize;
  if (ok && (st.st_mode & 077) != 0) {
    QSLogWarn("\nKeychain. %s was readable by others; narrowing it to its owner.", file.c_str());
    if (::fchmod(fd, 0600) != 0) ok = false;
  }
  ok = ok && readAll(fd, &bytes);
  ::close(fd);
  if (!ok) {
    QSLogError("\nKeychain. %s is not a readable keychain file.", file.c_str());
    return Keychain::kDecodeFailed;
  }
  Error error;
  const std::optional<PlistValue> root = PlistValue::fromBytes(bytes, &error);
  const PlistValue* version = root ? member(*root, "Version") : nullptr;
  const PlistValue* list = root ? member(*root, "Items") : nullptr;
  if (!root || !version || version->integerValue() != kFormatVersion || !list || !list->isArray()) {
    QSLogError("\nKeychain. %s is damaged: %s", file.c_str(), root ? "unexpected contents" : error.description.c_str());
    return Keychain::kDecodeFailed;
  }
  for (const PlistValue& item : *list->asArray()) {
    if (!isValidItem(item)) {
      QSLogError("\nKeychain. %s is damaged: an item lacks its service, account or data.", file.c_str());
      return Keychain::kDecodeFailed;
    }
  }
  *items = *list->asArray();
  return Keychain::kSuccess;
}

bool syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

KeychainStatus save(const std::filesystem::path& file, const Items& items) {
  static std::atomic<uint64_t> counter{0};
  const std::string bytes = PlistValue(PlistValue::Dictionary{{"Version", kFormatVersion}, {"Items", items}}).toXml();
  const std::filesystem::path temporary =
      file.parent_path() /
      (file.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  int savedErrno = ok ? 0 : errno;
  if (ok) {
    // The mode given to open() is narrowed by the umask only; make it exact.
    ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) savedErrno = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      savedErrno = errno;
    }
  }
  if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    QSLogError("\nKeychain. Cannot write %s: %s", file.c_str(), Error::fromErrno(savedErrno, "").description.c_str());
    return Keychain::kWriteFailed;
  }
  syncFolder(file.parent_path());
  return Keychain::kSuccess;
}

class FileKeychainStore final : public KeychainStore {
 public:
  KeychainStatus find(const std::string& service, const std::string& account, std::string* password) override {
    std::lock_guard guard(m_mutex);
    Items items;
    if (const KeychainStatus status = load(Keychain::fileStorePath(), &items); status != Keychain::kSuccess) {
      return status;
    }
    for (const PlistValue& item : items) {
      if (!matches(item, service, account)) continue;
      if (password) {
        const PlistValue::Data& data = *member(item, "data")->asData();
        password->assign(data.begin(), data.end());
      }
      return Keychain::kSuccess;
    }
    return Keychain::kItemNotFound;
  }

  KeychainStatus add(const std::string& service, const std::string& account, const std::string& password) override {
    return mutate([&](Items& items, bool damaged) {
      (void)damaged;  // a damaged file has been kept aside: start afresh
      for (const PlistValue& item : items) {
        if (matches(item, service, account)) return Keychain::kDuplicateItem;
      }
      items.push_back(makeItem(service, account, password));
      return Keychain::kSuccess;
    });
  }

  KeychainStatus change(const std::string& service, const std::string& account, const std::string& password) override {
    return mutate([&](Items& items, bool damaged) {
      if (damaged) return Keychain::kDecodeFailed;
      for (PlistValue& item : items) {
        if (matches(item, service, account)) {
          item = makeItem(service, account, password);
          return Keychain::kSuccess;
        }
      }
      return Keychain::kItemNotFound;
    });
  }

  KeychainStatus remove(const std::string& service, const std::string& account) override {
    return mutate([&](Items& items, bool damaged) {
      if (damaged) return Keychain::kDecodeFailed;
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (matches(*it, service, account)) {
          items.erase(it);
          return Keychain::kSuccess;
        }
      }
      return Keychain::kItemNotFound;
    });
  }

 private:
  // Runs `change` on the items under the lock and writes them when it
  // succeeds. `change` learns whether the file was damaged (its items are
  // then empty); when it succeeds on a damaged file, the damaged file is
  // kept aside as "<file>.corrupt" before the new one replaces it.
  template <typename Change>
  KeychainStatus mutate(Change change) {
    std::lock_guard guard(m_mutex);
    const std::filesystem::path file = Keychain::fileStorePath();
    std::error_code ec;
    if (!std::filesystem::is_directory(file.parent_path(), ec)) {
      std::filesystem::create_directories(file.parent_path(), ec);
      if (ec) {
        QSLogError("\nKeychain. Cannot create %s: %s", file.parent_path().c_str(), ec.message().c_str());
        return Keychain::kWriteFailed;
      }
      std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    FileLock lock(file.string() + ".lock");
    Error lockError;
    if (!lock.lock(&lockError)) {
      QSLogError("\nKeychain. Cannot lock %s: %s", file.c_str(), lockError.description.c_str());
      return Keychain::kWriteFailed;
    }
    Items items;
    const KeychainStatus loaded = load(file, &items);
    const bool damaged = loaded == Keychain::kDecodeFailed;
    if (loaded != Keychain::kSuccess && !damaged) return loaded;
    const KeychainStatus status = change(items, damaged);
    if (status != Keychain::kSuccess) return status;
    if (damaged) {
      const std::string aside = file.string() + ".corrupt";
      if (::rename(file.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        QSLogError("\nKeychain. Cannot keep the damaged %s aside: %s", file.c_str(),
                   Error::fromErrno(err, "").description.c_str());
        return Keychain::kWriteFailed;
      }
      QSLogError("\nKeychain. The damaged keychain file was kept as %s; a new one is started.", aside.c_str());
    }
    return save(file, items);
  }

  std::mutex m_mutex;
};

}  // namespace

KeychainStore& fileStore() {
  static FileKeychainStore store;
  return store;
}

}  // namespace qs::keychain_internal
