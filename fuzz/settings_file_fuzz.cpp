// Fuzzes the reading of the deployment's settings files, which a packager or
// a user may edit by hand: the information dictionary (Info.plist) through
// the bundle and the typed configuration readers, the web-services settings
// file through its lookups, and the strings tables. The first byte picks the
// file the rest becomes. Any content must give values or the documented
// fallbacks, never a crash, a hang or a leak.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "platform/Bundle.h"
#include "webservice/WebServicesSettings.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A bundle folder of this process whose Info.plist names
// "WebServicesSettings.plist" as the settings file; the main bundle.
const fs::path& bundleRoot() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "settings_fuzz.XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    fs::path dir = pattern;
    fs::create_directories(dir / "main" / "Resources");
    fs::create_directories(dir / "info");
    writeFile(dir / "main" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" +
                  std::string(qs::ConfigKeys::SK_WebServicesSettingsFilename) +
                  "</key><string>WebServicesSettings.plist</string></dict></plist>\n");
    qs::Bundle::TEST_setMainBundle(dir / "main");
    return dir;
  }();
  return root;
}

void readInfoDictionary(const std::string& bytes) {
  const fs::path dir = bundleRoot() / "info";
  writeFile(dir / "Info.plist", bytes);
  qs::Bundle bundle(dir);
  qs::Configuration c(bundle);
  (void)c.secondsAppScheduleCheck();
  (void)c.daysBeforeBaselineRefresh();
  (void)c.nbrHistoryRecsToRetain();
  (void)c.nbrSessionRecsToRetain();
  (void)c.nbrFilesToScanBeforeSave();
  if (c.resTransferPartSizeBytes() < qs::Configuration::kMinimumPartSizeBytes) abort();
  (void)c.disableCentralMonitoring();
  (void)c.emailReportsFromAddress();
  (void)c.webServicesSettingsFilename();
  (void)c.bundleIdentifier();
  for (const auto& [key, value] : bundle.infoDictionary()) {
    (void)c.stringForKey(key);
    (void)c.stringArrayForKey(key);
    (void)c.dictionaryForKey(key);
    (void)c.integerForKey(key);
    (void)c.boolForKey(key);
    (void)c.scannedIntegerForKey(key);
    (void)c.describeKey(key);
  }
}

void readWebServicesSettings(const std::string& bytes) {
  writeFile(bundleRoot() / "main" / "Resources" / "WebServicesSettings.plist", bytes);
  qs::WebServicesSettings::TEST_reset();
  std::shared_ptr<const qs::PlistValue> root = qs::WebServicesSettings::settingsDictionary();
  for (const char* name : {"Authenticate", "GetAccountInfo", "protect2", "UploadFilePart", "GetServerPartInfo"}) {
    (void)qs::WebServicesSettings::webMethodInfo(name);
    (void)qs::WebServicesSettings::webRequestInfo(name);
    (void)qs::WebServicesSettings::templateInfo(name);
  }
  (void)qs::WebServicesSettings::reachabilityHost();
  (void)qs::WebServicesSettings::linkForKey(std::string("SupportURL"));
  if (root && root->isDictionary())
    for (const auto& [section, group] : *root->asDictionary())
      if (group.isDictionary())
        for (const auto& [name, entry] : *group.asDictionary()) {
          (void)qs::WebServicesSettings::webMethodInfo(name);
          (void)qs::WebServicesSettings::webRequestInfo(name);
          (void)qs::WebServicesSettings::templateInfo(name);
          (void)qs::WebServicesSettings::linkForKey(name);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      readInfoDictionary(bytes);
      break;
    case 1:
      readWebServicesSettings(bytes);
      break;
    default:
      (void)qs::Bundle::parseStringsFile(bytes);
      break;
  }
  return 0;
}
