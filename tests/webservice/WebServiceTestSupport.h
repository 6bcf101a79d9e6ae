#pragma once

// A throw-away application bundle for web-service tests: Info.plist naming
// the settings file and a version, and Resources/ holding the settings.

#include <filesystem>
#include <string>

#include "common/TempDir.h"
#include "platform/Bundle.h"
#include "platform/PlistValue.h"
#include "webservice/SoapRelayClient.h"
#include "webservice/WebServicesSettings.h"

namespace qs::test {

class TestBundle {
 public:
  static constexpr const char* kVersion = "9.8.7";

  // Makes the bundle the main bundle of this process and of every child
  // started from now on (through QS_BUNDLE_DIR). A null `settings` leaves
  // the settings file out.
  explicit TestBundle(const PlistValue* settings) {
    PlistValue::Dictionary info;
    info["SK_WebServicesSettingsFilename"] = PlistValue("WebServicesSettings.plist");
    info["CFBundleShortVersionString"] = PlistValue(kVersion);
    std::filesystem::create_directories(m_dir.path() / "Resources");
    Error error;
    if (!PlistValue(info).writeFile(m_dir.path() / "Info.plist", PlistValue::Format::Xml, &error)) throw error;
    if (settings &&
        !settings->writeFile(m_dir.path() / "Resources" / "WebServicesSettings.plist", PlistValue::Format::Xml, &error))
      throw error;
    setenv("QS_BUNDLE_DIR", m_dir.path().c_str(), 1);
    Bundle::TEST_setMainBundle(m_dir.path());
    WebServicesSettings::TEST_reset();
  }
  ~TestBundle() {
    // Serving helpers were started with this bundle's environment: the next
    // test starts its own.
    SoapRelayClient::endServingHelpers();
    WebServicesSettings::TEST_reset();
    unsetenv("QS_BUNDLE_DIR");
  }

  const std::filesystem::path& path() const { return m_dir.path(); }

 private:
  TempDir m_dir;
};

}  // namespace qs::test
