#include "session/SessionEngine.h"

#include <sys/stat.h>

#include "logging/Log.h"
#include "model/Account.h"
#include "util/General.h"

namespace qs {

namespace {

// The engine of this platform as far as it is built. Linux keeps no
// per-volume journal of file-system events, so no device has a journal
// identifier and every included folder is rescanned whole.
class DefaultSessionEngine : public SessionEngine {
 public:
  std::shared_ptr<Operation> makeScanOperation(const ScanRequest& request) override {
    QSLogWarn("\nSessionEngine.makeScanOperation. No scan operation available for %s", request.username.c_str());
    return nullptr;
  }

  std::shared_ptr<Operation> makeProtectOperation(const std::string& username,
                                                  std::shared_ptr<PersistentStoreCoordinator>,
                                                  bool willCreateBaseline) override {
    QSLogWarn("\nSessionEngine.makeProtectOperation. No protect operation available for %s (baselines: %d)",
              username.c_str(), willCreateBaseline ? 1 : 0);
    return nullptr;
  }

  uint64_t currentEventId() override { return 0; }

  std::optional<uint64_t> deviceForPath(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
  }

  std::optional<std::string> deviceUUID(uint64_t) override { return std::nullopt; }

  std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t>, const std::vector<std::string>&,
                                                            uint64_t) override {
    return std::nullopt;
  }

  std::optional<std::string> volumePathFromItemPath(const std::string& path) override {
    return General::volumePathFromItemPath(path);
  }

  void scheduleNextRun(Account& account) override {
    QSLogWarn("\nSessionEngine.scheduleNextRun. No schedule available for %s", account.username().value_or("").c_str());
  }
};

}  // namespace

std::shared_ptr<SessionEngine> makeDefaultSessionEngine() { return std::make_shared<DefaultSessionEngine>(); }

}  // namespace qs
