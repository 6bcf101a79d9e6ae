#pragma once

// WebServicesSettings: the deployment's service description, read from the
// property list named by "SK_WebServicesSettingsFilename" in the bundle's
// information dictionary (bundle/Resources/WebServicesSettings.plist).
//
// The root dictionary holds "WebServices" (SOAP methods by name),
// "WebRequests" (plain HTTP requests by name), "Templates" (posted text
// bodies by name) and "URLS" (the reachability host and named links).
// service/PROTOCOL.md describes every entry the shipped file holds.
//
// The file is read once per process, on first use, and kept. A missing or
// malformed file leaves no dictionary and every lookup gives nullopt, which
// callers treat as "not configured".
//
// Thread-safety: every operation may be called from any thread; the first
// call loads the file under a lock.

#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace qs {

class WebServicesSettings {
 public:
  // The root dictionary, or null when the file is missing or unreadable.
  static std::shared_ptr<const PlistValue> settingsDictionary();

  // Method info of "WebServices", request info of "WebRequests", template
  // info of "Templates": the dictionary for `name`, or nullopt.
  static std::optional<PlistValue> webMethodInfo(const std::string& name);
  static std::optional<PlistValue> webRequestInfo(const std::string& name);
  static std::optional<PlistValue> templateInfo(const std::string& name);

  // "URLS" -> "ReachabilityHost".
  static std::optional<std::string> reachabilityHost();
  // "URLS" -> key; nullopt for a missing key (without reading the file) or
  // a missing entry.
  static std::optional<std::string> linkForKey(const std::optional<std::string>& key);

  // Tests: use `settings` (may be null) as the loaded dictionary, or forget
  // the loaded file so that the next call reads it again.
  static void TEST_setSettingsDictionary(std::shared_ptr<const PlistValue> settings);
  static void TEST_reset();
  // Tests: whether the file has been read (or set) in this process.
  static bool TEST_isLoaded();
};

}  // namespace qs
