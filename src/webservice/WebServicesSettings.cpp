/*
 * Loads a property list once per process and serves lookups from it. The file's name comes from a
 * key in the main bundle's information dictionary. The parsed dictionary is cached in a single
 * mutex-guarded state, and a failed load is cached as null. `settingsDictionary` is the only
 * loading path, and every lookup goes through it. The TEST_ functions replace or clear the cache
 * under the same lock, so the next call reloads the file or sees the set value.
 */
#include "webservice/WebServicesSettings.h"

#include <mutex>

#include "logging/Log.h"
#include "platform/Bundle.h"

namespace qs {

namespace {

const char* const kSettingsFilenameKey = "SK_WebServicesSettingsFilename";

// `loaded` is kept apart from `root` so that a failed load, which leaves `root` null, is
// remembered and not retried on every lookup.
struct SettingsState {
  std::mutex mutex;
  bool loaded = false;
  std::shared_ptr<const PlistValue> root;
};

// A function-local static is built on its first call, and C++ makes that initialization
// thread-safe, so no caller sees a half-built mutex.
SettingsState& state() {
  static SettingsState s;
  return s;
}

// Called only from `settingsDictionary` while it holds the lock. Each of the three failure checks
// logs the problem and returns null, and that null is then cached.
std::shared_ptr<const PlistValue> loadSettings() {
  const Bundle& bundle = Bundle::mainBundle();
  const PlistValue* name = bundle.objectForInfoDictionaryKey(kSettingsFilenameKey);
  if (!name || !name->isString() || name->asString()->empty()) {
    QSLogError("\nWebServicesSettings.settingsDictionary. No %s in the information dictionary", kSettingsFilenameKey);
    return nullptr;
  }
  std::optional<std::filesystem::path> path = bundle.pathForResource(*name->asString(), "");
  if (!path) {
    QSLogError("\nWebServicesSettings.settingsDictionary. Settings file %s not found in %s", name->asString()->c_str(),
               bundle.resourcePath().c_str());
    return nullptr;
  }
  Error error;
  std::optional<PlistValue> root = PlistValue::readFile(*path, &error);
  if (!root || !root->isDictionary()) {
    QSLogError("\nWebServicesSettings.settingsDictionary. Unable to read %s: %s", path->c_str(),
               root ? "root is not a dictionary" : error.description.c_str());
    return nullptr;
  }
  // Callers get shared ownership of an immutable dictionary, so a later `TEST_reset` or
  // `TEST_setSettingsDictionary` cannot free a dictionary a caller still holds.
  return std::make_shared<const PlistValue>(std::move(*root));
}

// Returns a copy of the entry, so it outlives the shared root. It gives nullopt when there is no
// dictionary, no section, no such name, or the entry is not a dictionary.
std::optional<PlistValue> sectionEntry(const char* section, const std::string& name) {
  std::shared_ptr<const PlistValue> root = WebServicesSettings::settingsDictionary();
  if (!root) return std::nullopt;
  const PlistValue* group = root->get(section);
  const PlistValue* entry = group ? group->get(name) : nullptr;
  if (!entry || !entry->isDictionary()) return std::nullopt;
  return *entry;
}

}  // namespace

std::shared_ptr<const PlistValue> WebServicesSettings::settingsDictionary() {
  SettingsState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the first call in the process, or the first after `TEST_reset`, reads the file. Later
  // calls return the cached root even when that root is null.
  if (!s.loaded) {
    s.root = loadSettings();
    s.loaded = true;
  }
  return s.root;
}

std::optional<PlistValue> WebServicesSettings::webMethodInfo(const std::string& name) {
  return sectionEntry("WebServices", name);
}

std::optional<PlistValue> WebServicesSettings::webRequestInfo(const std::string& name) {
  return sectionEntry("WebRequests", name);
}

std::optional<PlistValue> WebServicesSettings::templateInfo(const std::string& name) {
  return sectionEntry("Templates", name);
}

std::optional<std::string> WebServicesSettings::reachabilityHost() {
  return linkForKey(std::string("ReachabilityHost"));
}

std::optional<std::string> WebServicesSettings::linkForKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::shared_ptr<const PlistValue> root = settingsDictionary();
  if (!root) return std::nullopt;
  // For example, key "ReachabilityHost" yields root["URLS"]["ReachabilityHost"], but only when
  // that value is a string.
  const PlistValue* urls = root->get("URLS");
  const PlistValue* link = urls ? urls->get(*key) : nullptr;
  if (!link || !link->isString()) return std::nullopt;
  return *link->asString();
}

void WebServicesSettings::TEST_setSettingsDictionary(std::shared_ptr<const PlistValue> settings) {
  SettingsState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.root = std::move(settings);
  // Setting `loaded` keeps a later lookup from reading the file, even when `settings` is null.
  s.loaded = true;
}

void WebServicesSettings::TEST_reset() {
  SettingsState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.root.reset();
  s.loaded = false;
}

bool WebServicesSettings::TEST_isLoaded() {
  SettingsState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.loaded;
}

}  // namespace qs
