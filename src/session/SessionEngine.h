#pragma once

// SessionEngine: what the session controller asks of the backup engine, the
// change journal and the schedule. The controller decides which step runs
// when and writes its states; the work of the scan and protect steps, the
// journal queries and the next-run computation come through this interface,
// so the state machine can be driven by fake operations in tests and by the
// real engine in the application.
//
// Calls arrive on the main thread (the helpers run while a process's step
// list is built) and on the controller's queue threads (journal position,
// schedule); implementations must allow both.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Operation.h"
#include "platform/PlistValue.h"

namespace qs {

class Account;
class PersistentStoreCoordinator;

// Keys of one scan-folder entry (a dictionary).
inline constexpr const char* kScanFolderPathKey = "path";
inline constexpr const char* kScanFolderMustRescanSubDirsKey = "mustRescanSubDirs";

// Everything the scan step is made with, taken when the step list is built.
struct ScanRequest {
  PlistValue::Array foldersInfo;  // scan-folder entries, in scan order
  std::vector<std::string> individualFolderPaths;
  std::vector<std::string> individualFilePaths;
  std::vector<std::string> skippingPaths;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::string username;
};

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;

  // The scan step; null when none can be made (the step is then skipped).
  virtual std::shared_ptr<Operation> makeScanOperation(const ScanRequest& request) = 0;
  // The protect step; `willCreateBaseline` for a first-time process.
  virtual std::shared_ptr<Operation> makeProtectOperation(const std::string& username,
                                                          std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                                          bool willCreateBaseline) = 0;

  // The change journal's current position.
  virtual uint64_t currentEventId() = 0;
  // The device number of the item at `path`; nullopt when it cannot be examined.
  virtual std::optional<uint64_t> deviceForPath(const std::string& path) = 0;
  // The journal's identifier of a device; nullopt when the device has no
  // journal (its folders are then rescanned whole).
  virtual std::optional<std::string> deviceUUID(uint64_t device) = 0;
  // {"folderInfosArray": entries, "lastEventId": n} for the folders of
  // `foldersToWatch` that changed since `lastEventId`; nullopt when the
  // device has no journal.
  virtual std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t> lastEventId,
                                                                    const std::vector<std::string>& foldersToWatch,
                                                                    uint64_t device) = 0;
  // The mount point of the volume that holds `path`; nullopt when unknown.
  virtual std::optional<std::string> volumePathFromItemPath(const std::string& path) = 0;
  // Tells the change recorder which folders to watch (the included and
  // individually selected folders) and which to leave out; a change makes it
  // start its journals again. Without a recorder it does nothing.
  virtual void watchFolders(const std::vector<std::string>& /*includes*/,
                            const std::vector<std::string>& /*excludes*/) {}
  // Tells the change recorder the lowest position the account may still
  // ask about, so that it can drop older events.
  virtual void noteStoredPosition(const std::string& /*username*/, uint64_t /*position*/) {}

  // Has the account's schedule store its next run date (the scheduling
  // state of a process). `account` lives in a worker context that the
  // caller saves afterwards.
  virtual void scheduleNextRun(Account& account) = 0;
};

class ProtectOperation;

// The engine of the running application: the real scan and protect
// operations, the change source of this platform and the account schedule,
// each as far as it is built. `configureProtect`, when given, is called with
// every protect operation made, before it runs (the application hands it
// the report and monitoring sinks there).
std::shared_ptr<SessionEngine> makeDefaultSessionEngine(std::function<void(ProtectOperation&)> configureProtect = {});

}  // namespace qs
