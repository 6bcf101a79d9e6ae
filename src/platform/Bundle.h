#pragma once

// Bundle: the application's read-only resources. The main bundle is the
// folder "bundle" next to the running executable (found from /proc/self/exe),
// or the folder named by the environment variable QS_BUNDLE_DIR. It holds
// Info.plist (the information dictionary of configuration keys) and
// Resources/ (the web-services settings, "Localizable.strings", templates,
// images).
//
// A missing or malformed Info.plist is logged once on stderr and leaves an
// empty information dictionary; lookups then give null and callers use their
// fallbacks.
//
// String tables are read on first use. Files of the classic strings syntax:
//
//   /* comment */  // comment
//   "English text" = "Translated text";
//
// with the escapes \" \\ \n \t \r and \Uxxxx / \uxxxx, in UTF-8 or in UTF-16
// with a byte-order mark. A table that does not parse is logged on stderr and
// treated as empty, so texts show untranslated.
//
// Thread-safety: the main bundle is built once (thread-safe); its information
// dictionary is immutable and string tables are loaded under a lock.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace qs {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path root);

  static const Bundle& mainBundle();
  // Where the main bundle is looked for: $QS_BUNDLE_DIR when set and not
  // empty, else "bundle" next to the running executable.
  static std::filesystem::path defaultBundlePath();
  // Replaces the main bundle (tests only). Not thread-safe.
  static void TEST_setMainBundle(std::filesystem::path root);

  const std::filesystem::path& bundlePath() const { return m_root; }
  std::filesystem::path resourcePath() const { return m_root / "Resources"; }
  bool hasInfoDictionary() const { return m_infoLoaded; }

  // Path of Resources/<name>.<type> (or <name> when type is empty) when the
  // file exists.
  std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type) const;

  const PlistValue::Dictionary& infoDictionary() const { return m_info; }
  const PlistValue* objectForInfoDictionaryKey(const std::string& key) const;

  // The string table Resources/<table>.strings maps English texts to
  // translations; a key without an entry is returned unchanged.
  std::string localizedString(const std::string& key, const std::string& table = "Localizable") const;

  using StringTable = std::map<std::string, std::string>;
  // Parses the bytes of a strings file (UTF-8, or UTF-16 with a byte-order
  // mark). Returns nullopt and an error naming the line on a syntax error.
  static std::optional<StringTable> parseStringsFile(const std::string& bytes, Error* error = nullptr);

 private:
  std::filesystem::path m_root;
  bool m_infoLoaded = false;
  PlistValue::Dictionary m_info;
  mutable std::mutex m_tablesMutex;
  mutable std::map<std::string, StringTable> m_tables;  // by table name, filled on first use
};

// Shorthand for Bundle::mainBundle().localizedString(key).
std::string QSLocalizedString(const std::string& key);

}  // namespace qs
