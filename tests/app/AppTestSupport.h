#pragma once

// The application as a test runs it: a copy of the shipped bundle whose
// settings file points at a real quayside-service on a free loopback port,
// a store in the test's own data folder, and an interface that records what
// the delegate asks of the window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ApplicationInterface.h"
#include "app/SignInWindowController.h"
#include "common/TempDir.h"
#include "platform/Bundle.h"
#include "service/ServiceTestSupport.h"
#include "session/SessionEngine.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServicesSettings.h"

namespace qs::test {

// The shipped bundle, copied, with its service address moved to `address`.
class AppBundleCopy {
 public:
  explicit AppBundleCopy(const std::string& address) {
    std::filesystem::copy(QS_SOURCE_DIR "/bundle", m_dir.path(), std::filesystem::copy_options::recursive);
    const std::filesystem::path settings = m_dir.path() / "Resources" / "WebServicesSettings.plist";
    std::string text = readFile(settings);
    const std::string shipped = "127.0.0.1:8470";
    for (size_t at; (at = text.find(shipped)) != std::string::npos;) text.replace(at, shipped.size(), address);
    writeFile(settings, text);
    setenv("QS_BUNDLE_DIR", m_dir.path().c_str(), 1);
    Bundle::TEST_setMainBundle(m_dir.path());
    WebServicesSettings::TEST_reset();
  }
  ~AppBundleCopy() {
    WebServiceBroker::closeCachedConnections();
    WebServicesSettings::TEST_reset();
    unsetenv("QS_BUNDLE_DIR");
  }
  const std::filesystem::path& path() const { return m_dir.path(); }

 private:
  TempDir m_dir;
};

// Records the delegate's requests; alerts answer with `alertAnswer`.
class RecordingInterface : public ApplicationInterface {
 public:
  void refreshWindow() override { ++refreshes; }
  void showMainWindow() override { ++shows; }
  void hideApplication() override { ++hides; }
  bool runAlert(const Alert& alert) override {
    alerts.push_back(alert);
    return alertAnswer;
  }
  void beginSignInSheet(std::shared_ptr<SignInWindowController> s, std::optional<int32_t> target) override {
    sheet = std::move(s);
    sheetTarget = target;
    ++sheets;
  }
  void setMenuItemEnabled(MenuItem item, bool enabled) override { menu[static_cast<int>(item)] = enabled; }
  void terminate(int status) override { terminated = status; }

  int refreshes = 0, shows = 0, hides = 0, sheets = 0;
  std::vector<Alert> alerts;
  bool alertAnswer = true;
  std::shared_ptr<SignInWindowController> sheet;
  std::optional<int32_t> sheetTarget;
  bool menu[3] = {true, true, true};
  std::optional<int> terminated;
};

// An engine without scan or protect work: a process runs through its
// states and completes, which is all the delegate's tests need of it.
class IdleEngine : public SessionEngine {
 public:
  std::shared_ptr<Operation> makeScanOperation(const ScanRequest&) override { return nullptr; }
  std::shared_ptr<Operation> makeProtectOperation(const std::string&, std::shared_ptr<PersistentStoreCoordinator>,
                                                  bool) override {
    return nullptr;
  }
  uint64_t currentEventId() override { return 1; }
  std::optional<uint64_t> deviceForPath(const std::string&) override { return std::nullopt; }
  std::optional<std::string> deviceUUID(uint64_t) override { return std::nullopt; }
  std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t>, const std::vector<std::string>&,
                                                            uint64_t) override {
    return std::nullopt;
  }
  std::optional<std::string> volumePathFromItemPath(const std::string&) override { return std::nullopt; }
  void scheduleNextRun(Account&) override {}
};

}  // namespace qs::test
