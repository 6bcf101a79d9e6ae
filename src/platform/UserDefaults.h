#pragma once

// UserDefaults: the installation's small mutable settings ("prevLaunchedVersions",
// "NextScheduledRun", ...), kept as an XML property list at
// $XDG_CONFIG_HOME/Quayside/defaults.plist.
//
// Two domains are searched, in this order:
//   1. the persistent domain: the file's dictionary, changed by setObject and
//      removeObject;
//   2. the registration domain: values given to registerDefaults at launch,
//      never written to disk, answering where the persistent domain is silent.
//
// The file is read at first use. Every change is written through at once
// (temporary file, fsync, rename), so another process (the command line and
// the application share the file) sees it. A read first re-reads the file
// when it changed on disk since it was last seen. A change is made under an
// advisory lock on "defaults.plist.lock": the file is read afresh, the change
// applied on top and the result written, so writers of different keys, in
// any number of processes, never undo each other. A file that does not parse is logged
// and treated as empty; it is left untouched until something is set, and then
// kept aside as "defaults.plist.corrupt" before the new file replaces it.
//
// Thread-safety: every member may be called from any thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace qs {

class UserDefaults {
 public:
  // A store over `file` (created with its folder at the first change).
  explicit UserDefaults(std::filesystem::path file);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process-wide store at standardPath(), made on first use.
  static UserDefaults& standardUserDefaults();
  // $XDG_CONFIG_HOME/Quayside/defaults.plist, read from the environment now.
  static std::filesystem::path standardPath();

  const std::filesystem::path& path() const { return m_file; }

  // Adds `defaults` to the registration domain (replacing equal keys).
  void registerDefaults(const PlistValue::Dictionary& defaults);

  // The value of the persistent domain, else of the registration domain;
  // nullopt when neither has the key.
  std::optional<PlistValue> objectForKey(const std::string& key);
  // Stores `object` under `key` and writes the file; a null value removes
  // the key. Returns false (and logs) when the file could not be written;
  // the value is kept in memory and written by the next change or
  // synchronize().
  bool setObject(const PlistValue& object, const std::string& key);
  bool removeObject(const std::string& key);

  // Typed getters. Numbers and booleans convert leniently into each other
  // and from strings (PlistValue::integerValue and friends); a missing key
  // or a value of an unrelated type gives 0, false, 0.0 or nullopt.
  std::optional<std::string> stringForKey(const std::string& key);  // strings, and numbers as text
  int64_t integerForKey(const std::string& key);
  bool boolForKey(const std::string& key);
  double doubleForKey(const std::string& key);
  std::optional<PlistValue::Date> dateForKey(const std::string& key);
  std::optional<PlistValue::Array> arrayForKey(const std::string& key);
  std::optional<PlistValue::Dictionary> dictionaryForKey(const std::string& key);

  bool setInteger(int64_t value, const std::string& key) { return setObject(PlistValue(value), key); }
  bool setBool(bool value, const std::string& key) { return setObject(PlistValue(value), key); }
  bool setDouble(double value, const std::string& key) { return setObject(PlistValue(value), key); }

  // Writes unsaved changes (left by a failed write), else picks up changes
  // another process made to the file. Returns false with `error` when the
  // file could not be written.
  [[nodiscard]] bool synchronize(Error* error = nullptr);

  // Both domains merged, the persistent one winning.
  PlistValue::Dictionary dictionaryRepresentation();
  // The registration domain alone.
  PlistValue::Dictionary volatileDomain();

 private:
  struct FileStamp {
    bool exists = false;
    int64_t mtimeNs = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp currentStamp() const;
  // REQUIRES: m_mutex held. Reads the file at first use, when it changed or
  // when `always`, then reapplies the changes not yet written.
  void refreshLocked(bool always = false);
  // REQUIRES: m_mutex held.
  bool writeLocked(Error* error);
  std::optional<PlistValue> lookupLocked(const std::string& key);
  bool changeLocked(const std::string& key, std::optional<PlistValue> value);

  const std::filesystem::path m_file;
  std::mutex m_mutex;
  bool m_loaded = false;
  bool m_fileCorrupt = false;  // the file on disk did not parse
  FileStamp m_stamp;           // of the file as last read or written
  PlistValue::Dictionary m_persistent;
  PlistValue::Dictionary m_registered;
  // Changes not yet on disk (nullopt = removal), reapplied over a re-read.
  std::map<std::string, std::optional<PlistValue>> m_unsaved;
};

}  // namespace qs
