/*
 * Supplies the application's SessionEngine by passing each interface call on to ScanOperation,
 * ProtectOperation, FSEUtilities, ChangeJournal or General. makeDefaultSessionEngine wraps the
 * optional configureProtect callback in a DefaultSessionEngine, which applies it to every protect
 * operation it builds. The protect time limit is read once from the account's schedule when the
 * step is made, then fixed inside the operation's scheduledTimeUp check. Journal file writes never
 * fail the caller: a failure is only logged, or ignored.
 */
#include "session/SessionEngine.h"

#include "engine/ChangeJournal.h"
#include "engine/FSEUtilities.h"
#include "engine/ProtectOperation.h"
#include "engine/ScanOperation.h"
#include "logging/Log.h"
#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/ManagedObjectContext.h"
#include "session/ScheduleTimer.h"
#include "util/General.h"

namespace qs {

namespace {

// The engine of the application: ScanOperation, ProtectOperation (stopped
// once a scheduled start has used up its time), the change journal of
// FSEUtilities over the journals of quayside-journal (without a running
// recorder no device has a journal identifier, and every included folder is
// rescanned whole) and the account's schedule.
class DefaultSessionEngine : public SessionEngine {
 public:
  explicit DefaultSessionEngine(std::function<void(ProtectOperation&)> configureProtect)
      : m_configureProtect(std::move(configureProtect)) {}

  std::shared_ptr<Operation> makeScanOperation(const ScanRequest& request) override {
    return ScanOperation::initWithFoldersInfo(request.foldersInfo, request.individualFolderPaths,
                                              request.individualFilePaths, request.skippingPaths, request.coordinator,
                                              request.username);
  }

  std::shared_ptr<Operation> makeProtectOperation(const std::string& username,
                                                  std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                                  bool willCreateBaseline) override {
    // A scheduled start protects for as long as the schedule allows when the
    // step is made.
    double maxDuration = AccountSchedule::kUnlimitedDuration;
    {
      // The context lives only inside this block and is destroyed before the operation is built. A
      // missing account or schedule leaves the duration unlimited.
      ManagedObjectContext context(coordinator);
      if (std::shared_ptr<Account> account = Account::accountWithUsername(username, context)) {
        if (std::shared_ptr<AccountSchedule> schedule = account->schedule()) {
          maxDuration = schedule->maxScheduledDuration();
        }
      }
    }
    ProtectOperation::Options options = ProtectOperation::Options::fromConfiguration();
    // maxDuration is captured by value, so a schedule edited after this point does not change the
    // limit of this protect step.
    options.scheduledTimeUp = [maxDuration] { return ScheduleTimer::isScheduledTimeUp(maxDuration); };
    auto operation =
        std::make_shared<ProtectOperation>(username, std::move(coordinator), willCreateBaseline, std::move(options));
    // Runs after the options are set and before the operation is returned, so the callback sees a
    // complete operation that has not been queued yet.
    if (m_configureProtect) m_configureProtect(*operation);
    return operation;
  }

  uint64_t currentEventId() override { return FSEUtilities::getCurrentEventId(); }

  std::optional<uint64_t> deviceForPath(const std::string& path) override {
    dev_t device = 0;
    // A failed lookup becomes nullopt rather than device 0. The dev_t is widened to uint64_t here
    // and narrowed back in deviceUUID and changedFoldersSince.
    if (!FSEUtilities::getDevice(path, &device)) return std::nullopt;
    return static_cast<uint64_t>(device);
  }

  std::optional<std::string> deviceUUID(uint64_t device) override {
    return FSEUtilities::getDeviceUUID(static_cast<dev_t>(device));
  }

  std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t> lastEventId,
                                                            const std::vector<std::string>& foldersToWatch,
                                                            uint64_t device) override {
    return FSEUtilities::getChangedFoldersInfoSinceLastEventId(lastEventId, foldersToWatch, static_cast<dev_t>(device));
  }

  std::optional<std::string> volumePathFromItemPath(const std::string& path) override {
    return General::volumePathFromItemPath(path);
  }

  void watchFolders(const std::vector<std::string>& includes, const std::vector<std::string>& excludes) override {
    // The config is rebuilt from the given lists, so folders missing from them stop being watched.
    // Only maxWatches is carried over from the existing file; when none can be read, WatchConfig's
    // default applies.
    ChangeJournal::WatchConfig config;
    config.includes = includes;
    config.excludes = excludes;
    // The limit of watch.conf is the user's to set; keep it.
    if (std::optional<ChangeJournal::WatchConfig> current = ChangeJournal::readWatchConfig(ChangeJournal::directory()))
      config.maxWatches = current->maxWatches;
    // Only a successful write is logged; a failed one is silently dropped.
    if (ChangeJournal::writeWatchConfig(ChangeJournal::directory(), config))
      QSLogInfo("\nSessionEngine.watchFolders. The change recorder watches %zu folders from now on.", includes.size());
  }

  void noteStoredPosition(const std::string& username, uint64_t position) override {
    // The failure is not returned, so the controller's stored position and the recorder's file can
    // differ.
    if (!ChangeJournal::writeConsumerPosition(ChangeJournal::directory(), username, position))
      QSLogWarn("\nSessionEngine.noteStoredPosition. The journal folder cannot be written.");
  }

  void scheduleNextRun(Account& account) override {
    // Leaves the account untouched, so the caller's later save writes no next run date;
    // value_or("") covers an account without a username.
    QSLogWarn("\nSessionEngine.scheduleNextRun. No schedule available for %s", account.username().value_or("").c_str());
  }

 private:
  std::function<void(ProtectOperation&)> m_configureProtect;
};

}  // namespace

std::shared_ptr<SessionEngine> makeDefaultSessionEngine(std::function<void(ProtectOperation&)> configureProtect) {
  return std::make_shared<DefaultSessionEngine>(std::move(configureProtect));
}

}  // namespace qs
