#pragma once

// ProtectOperation: one protect run. It backs up the files the last scan
// recorded as Update records of one account: for each file it decides
// whether it still needs to go (gone, outside the scan settings or
// unchanged since its baseline: dropped), zips it, encrypts the zip with the
// account's key (AES-256, cipher mode 1), uploads it in resumable parts
// checked by size and CRC-32, asks the service to confirm it ("protect2")
// and turns the Update into a Baseline. Files up to 1 MiB travel first in
// packages of at most 400 files (closed once above 10 MiB), one upload and
// one "PreparePackagedFilesForProtection" per package, each file still
// confirmed on its own.
//
// Everything a later run needs survives a quit, a crash or a cancel: the
// encrypted file's name stays in the update (`uploadFilename`) until the
// file is confirmed, so an upload resumes from the server's offset and a
// failed confirmation is resent without zipping again; a package's
// bookkeeping ("PackageInfo.plist", written once per package) lets the next
// run finish it first. Failures of single files never stop the run: the
// update keeps a status text ("... Will retry next run.") and the next run
// retries it.
//
// Saves are batched into short transactions: one per package before it is
// zipped, one per group of finished confirmations, one per single file
// before its upload. A record is turned into a baseline only after its own
// confirmation answered, and an encrypted file is removed only after the
// store holds its baseline, so a run killed at any moment repeats work
// (zips again, confirms again the files whose confirmation was in flight,
// which the service records once) and never loses it.
//
// Overlap: up to `confirmationsInFlight` confirmations travel at once, each
// on a worker thread with its own connection (ConfirmationWindow); their
// outcomes are applied on the run's thread in the order the files were
// sent. The next package's files (or the next single file) are zipped and
// encrypted on a helper thread while the current one is uploaded and
// confirmed; their progress is posted on the run's thread when the run
// takes them up, as if they had been prepared then.
//
// Work list: the account's released updates that are not yet handled in
// this run, smallest first, fetched in batches; handling an update marks it
// `processed` (kept) or deletes it, so each batch starts where the last one
// ended and memory stays bounded whatever the number of updates.
//
// Progress goes out as notifications on the run's thread:
//   "kProtectOperationProgressHandlerNotification" (object: the operation;
//     "filename", "value" 0.0-1.0 / 2.0 busy / -1.0 nothing, "taskName",
//     "size"),
//   "ProtectOperation_FilePreprocessing" ("name", "sizeBytes"),
//   "ProtectOperation_FileProcessed" ("name", "success", "protected",
//     "totalFiles", "protectSize").
//
// Seams the application wires (each has a default):
//   - the account password: the keychain's unless a provider is given;
//     without one the run stops;
//   - the service: by default the account's real service (with the upload
//     of a part retried as RetryingBackupService does), made from the user
//     name, the password and the account's backup server; tests hand in a
//     FakeBackupService;
//   - the options (ProtectOptions): part size, upload folder and the
//     schedule window (the session's "scheduled time is up"), checked
//     before every file, every part and after every confirmation; when up,
//     the run cancels itself. Read once, when the operation is made;
//   - the monitoring events of the run (state 0 start, 2 progress, 1 done,
//     3 cancelled): a sink that receives them, none by default.
//
// Thread-safety: runs on its queue's thread; cancel() and isPreparing() may
// be called from any thread. Setters must be called before the run starts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/UploadFileInfo.h"
#include "model/HistorySummary.h"
#include "model/ScanSettings.h"
#include "platform/Error.h"
#include "platform/Operation.h"
#include "util/ProgressHandler.h"
#include "webservice/BackupService.h"

namespace qs {

class Account;
class BackupService;
class Baseline;
class ConfirmationWindow;
class History;
class ManagedObjectContext;
class PackageController;
class PersistentStoreCoordinator;
class Update;

class ProtectOperation : public Operation {
 public:
  static constexpr const char* kProgressHandlerNotification = "kProtectOperationProgressHandlerNotification";
  static constexpr const char* kFilePreprocessingNotification = "ProtectOperation_FilePreprocessing";
  static constexpr const char* kFileProcessedNotification = "ProtectOperation_FileProcessed";

  static constexpr size_t kMaxFilesPerPackage = 400;
  static constexpr uint64_t kMaxPackagedFileSize = 1048576;  // larger files go alone
  static constexpr uint64_t kPackageClosingSize = 10485760;  // a package closes once above this
  static constexpr int kProtectCipherMode = 1;               // AES-256
  static constexpr size_t kWorkListBatch = 1000;
  static constexpr size_t kDefaultConfirmationsInFlight = 8;
  static constexpr size_t kMaxConfirmationsInFlight = 64;

  // Run totals kept for the whole process (read by monitoring and reports),
  // set at the start of every run.
  struct RunTotals {
    uint64_t filesToProtect = 0;
    uint64_t bytesToProtect = 0;
    uint64_t unchangedFiles = 0;
    uint64_t unchangedBytes = 0;
  };
  static RunTotals runTotals();

  struct MonitoringEvent {
    int state = 0;  // 0 run starts, 2 in progress, 1 finished, 3 cancelled
    uint64_t errFilesCount = 0, errFilesSize = 0;
    uint64_t totalFilesCount = 0, totalFilesSize = 0;
    uint64_t unchangedFilesCount = 0, unchangedFilesSize = 0;
    uint64_t uploadedFilesCount = 0, uploadedFilesSize = 0;
  };
  // What the e-mailed report of a finished run tells, handed to the report
  // sink once the after-upload summary record has been written (a run that
  // processed no file writes none and reports nothing).
  struct AfterProtectReport {
    std::string username;
    bool sendsEmailReports = false;
    std::string reportsEmail;
    std::chrono::system_clock::time_point date{};
    uint64_t numNotChanged = 0;  // backed-up files that did not change
    uint64_t numBackedUp = 0;    // files protected in the run
    uint64_t numFailed = 0;
    uint64_t numProcessed = 0;  // failed + protected
    uint64_t bytesTransferred = 0;
    std::vector<std::string> failedPaths;  // up to ten of the failed files
  };
  using ReportSink = std::function<void(const AfterProtectReport& report, BackupService& service)>;
  using PasswordProvider = std::function<std::optional<std::string>(const std::string& username)>;
  using ScheduledTimeUpCheck = std::function<bool()>;
  using MonitoringSink = std::function<void(const MonitoringEvent&)>;

  // What the run is told instead of reading global configuration.
  struct Options {
    // Bytes per upload part (the configuration's part size).
    uint64_t partSizeBytes = 0;
    // The account's upload folder on the backup server; empty: asked of the
    // service when the run starts.
    std::string uploadServerPath;
    // The schedule window; none: the run is never cut short by it.
    ScheduledTimeUpCheck scheduledTimeUp;
    // How many uploaded files may wait for their confirmation at once, each
    // confirmed on a connection of its own (at least 1).
    size_t confirmationsInFlight = kDefaultConfirmationsInFlight;
    // The options of the installation's configuration: its part size, no
    // upload folder, no schedule window, and the confirmations in flight of
    // the user default DefaultsKeys::ProtectConfirmationsInFlight (1 to 64;
    // otherwise the default).
    static Options fromConfiguration();
  };

  // initForUser:usingCoordinator:willCreateBaseline:. `willCreateBaseline`:
  // the first-time process, which recounts the type statistics itself, so
  // they are not adjusted file by file.
  ProtectOperation(std::string username, std::shared_ptr<PersistentStoreCoordinator> coordinator,
                   bool willCreateBaseline, Options options = Options::fromConfiguration());
  ~ProtectOperation() override;

  void setPasswordProvider(PasswordProvider provider) { m_passwordProvider = std::move(provider); }
  void setScheduledTimeUpCheck(ScheduledTimeUpCheck check) { m_options.scheduledTimeUp = std::move(check); }
  // The service the run talks to (see above). Set before the run starts.
  void setBackupService(std::shared_ptr<BackupService> service) { m_service = std::move(service); }
  // Progress events (state 2) go out when `pingInterval` has passed since
  // the last event.
  void setMonitoringSink(MonitoringSink sink, std::chrono::seconds pingInterval = std::chrono::seconds(90)) {
    m_monitoringSink = std::move(sink);
    m_pingInterval = pingInterval;
  }

  // Called on the run's thread with the service of the run, after the
  // after-upload record. None by default.
  void setReportSink(ReportSink sink) { m_reportSink = std::move(sink); }
  // Decides whether a progress event (state 2) may go out now, instead of
  // the run's own spacing by `pingInterval`.
  void setProgressEventGate(std::function<bool()> gate) { m_progressEventGate = std::move(gate); }

  // YES from creation until the upload phase begins.
  bool isPreparing() const { return m_isPreparing.load(); }
  uint64_t nbrFilesToProtect() const { return m_nbrFilesToProtect; }

  // The resumable upload of one file (encrypted single file or package zip)
  // to `uploadServerPath` on the account's backup server. `update` is the
  // file's Update (null for a package): the transfer stops when it leaves
  // the scan settings. Returns the server's final description when the
  // server holds exactly the local size and CRC-32; nullopt on failure
  // (server unreachable, a part failing twice, a same-size copy with another
  // checksum, a larger server copy, a final mismatch, cancellation), with
  // `error` where one is known.
  // REQUIRES: a service (setBackupService, or the run's own once it has
  // started).
  std::optional<UploadFileInfo> uploadFileFromPath(const std::string& path, uint64_t postProcessSizeBytes,
                                                   Account& account, Update* update, Error* error);
  // Used by uploadFileFromPath; set by the run, settable for direct use.
  void setUploadServerPath(std::string path) { m_options.uploadServerPath = std::move(path); }

  // The server's form of a file's folder for "protect2": two backslashes,
  // then the volume and the components of the folder of `path`, each in the
  // service's path form (StringMethods::SK_servicePathComponent: ":" and "\"
  // as private-use characters), joined by "\" ("Root" and "/home/ann/a.txt"
  // give \\Root\home\ann). The service files the file under that folder
  // and its name (in the same form).
  static std::string actualPathForProtect(const std::string& volume, const std::string& path);

  // Failed files of the run: processed updates that may be uploaded and are
  // not waiting in the pending package. Up to `maxPaths` of their paths.
  HistorySummary::FailedFiles getFailedFilesPaths(size_t maxPaths);

 protected:
  void main() override;

 private:
  struct NextUpdate {
    std::shared_ptr<Update> update;
    std::shared_ptr<Baseline> baseline;
  };
  using InvalidUpdateHandler = std::function<void(const std::string& path)>;

  void protectMain();
  void doProtect();
  void resetWorkList();
  void protectSmallFiles();
  void protectSingleFiles();
  std::optional<NextUpdate> findNextUpdateToUpload(const InvalidUpdateHandler& invalidUpdateDeleted);
  bool updateIsOk(Update& update, std::shared_ptr<Baseline>* correspondingBaseline);
  static bool canUploadUpdate(const Update& update);
  void deleteUpdate(Update& update, bool keepInContext);
  std::shared_ptr<Baseline> baselineForPath(const std::string& path);
  // Decodes the account's scan settings for the checks of the next files:
  // with every batch of the work list and every package, so a change made
  // during a long run is seen soon, without decoding them for every file.
  void refreshScanSettings();

  // Makes the progress handler of one step (task and file name).
  using HandlerFactory = std::function<ProgressHandler(const std::string& taskName, const std::string& fileName)>;
  // Progress of steps run off the run's thread, posted later on it in the
  // same order (replay).
  struct RecordedProgress {
    struct Event {
      double value;
      uint64_t size;
      std::string taskName, fileName;
    };
    std::vector<Event> events;
    ProgressHandler handler(const ProtectOperation& run, const std::string& taskName, const std::string& fileName);
  };
  void replay(const RecordedProgress& recorded);
  // What preparing one file needs, read from its update on the run's thread,
  // so that the work itself can run on another thread.
  struct PrepareJob {
    std::string sourcePath, displayName;
    std::string existingName;  // an encrypted file left by an earlier attempt
    bool refused = false;      // never sent (no path, or inside the working folder)
  };
  PrepareJob prepareJobForUpdate(const Update& update) const;
  // Zips and encrypts the job's file into the working folder: the encrypted
  // file's name, or nullopt. Touches no record: safe on any thread.
  std::optional<std::string> makeEncryptedFile(const PrepareJob& job, const HandlerFactory& handlers);
  bool zipFileFrom(const std::string& source, const std::string& zipPath, const std::string& displayName,
                   const HandlerFactory& handlers);
  bool encryptZippedFile(const std::string& zipPath, const std::string& toFile, const std::string& displayName,
                         const HandlerFactory& handlers);
  // One package's updates, taken off the work list, and the zipping and
  // encryption of their files running on a helper thread.
  struct PreparedFile {
    std::optional<std::string> encryptedName;
    RecordedProgress progress;
  };
  struct PackageBatch {
    std::vector<NextUpdate> entries;
    // In the entries' order; shorter when the run was cancelled meanwhile.
    std::future<std::vector<PreparedFile>> prepared;
  };
  std::optional<PackageBatch> collectPackageBatch(const InvalidUpdateHandler& invalid);
  void abandonPackageBatch(PackageBatch& batch);
  // The next single file, taken off the work list, and its zipping and
  // encryption running on a helper thread.
  struct SingleFile {
    NextUpdate next;
    std::future<PreparedFile> prepared;
  };
  std::optional<SingleFile> takeNextSingleFile(const InvalidUpdateHandler& invalid);
  bool zipPackage(PackageController& package);
  void uploadPackage(PackageController& package);
  void confirmPackageEntries(PackageController& package);
  bool prepareUploadedPackage(PackageController& package);
  void ensureValidPackageInfo();
  void markPackageEntriesProcessed(PackageController& package);

  // After a file's confirmation answered (confirmationInfoForUpdate says
  // what it sent): the update becomes a baseline (unsaved) and its
  // encrypted file's name goes to `filesToRemove`, to be removed once the
  // store holds the baseline; or, when the confirmation failed, the update
  // keeps its file and a status text.
  bool finishConfirmation(Update& update, Baseline* baseline, bool confirmed, const Error& error,
                          std::vector<std::string>* filesToRemove);
  ProtectedFileInfo confirmationInfoForUpdate(const Update& update) const;
  ConfirmationWindow& confirmations();
  // Saves the context, then removes the named files from the working folder.
  void saveThenRemove(std::vector<std::string>& filesToRemove, const char* what);
  void modifyFileRegistersAndProtectSize(const Update& update, const Baseline* oldBaseline);
  void modifyBaseline(Baseline* baseline, Update& update);
  void cleanUpWorkingDirFile(const std::string& fileName);
  void saveContext(const char* what);

  void checkScheduledTimeUp();
  void sendProgress(double value, uint64_t size, const std::string& taskName, const std::string& fileName);
  ProgressHandler progressHandler(const std::string& taskName, const std::string& fileName);
  void postFilePreprocessing(const std::string& name, uint64_t sizeBytes);
  void postFileProcessed(const std::string& name, bool success);
  // With the file counter of when the file was started.
  void postFileProcessed(const std::string& name, bool success, uint64_t counter);
  void postMonitoringEvent(int state, bool includeFailed, bool includeTotals);
  void postMonitoringProgressIfDue(bool includeFailed);
  void sendAfterProtectReport(const History& summary, const RunTotals& totals,
                              const HistorySummary::FailedFiles& failed);

  std::string m_username;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  bool m_willCreateBaseline;
  Options m_options;
  std::atomic<bool> m_isPreparing{true};
  PasswordProvider m_passwordProvider;
  std::shared_ptr<BackupService> m_service;
  MonitoringSink m_monitoringSink;
  ReportSink m_reportSink;
  std::function<bool()> m_progressEventGate;
  std::chrono::seconds m_pingInterval{90};
  std::optional<std::chrono::steady_clock::time_point> m_lastMonitoringEvent;

  std::unique_ptr<ConfirmationWindow> m_confirmations;
  std::optional<ScanSettings::Resolved> m_scanSettings;
  std::unique_ptr<ManagedObjectContext> m_protectContext;
  std::shared_ptr<Account> m_account;
  std::string m_password;
  std::string m_workingDirectory;
  std::string m_enckey;
  uint64_t m_nbrFilesToProtect = 0;
  std::deque<std::shared_ptr<Update>> m_workList;
  uint64_t m_fileCounter = 0;
  uint64_t m_protectSize = 0;
  uint64_t m_totalFilesAfterRun = 0;
  uint64_t m_totalSizeAfterRun = 0;
};

}  // namespace qs
