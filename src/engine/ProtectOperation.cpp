/*
 * Runs one protect pass for an account. protectMain resolves the account, password, service,
 * working folder and encryption key, sets the run totals, then calls doProtect and records history
 * and monitoring events. Updates are fetched from the store in batches (findNextUpdateToUpload),
 * then zipped and AES-encrypted into the working folder on a helper thread while the previous file
 * or package uploads. Small files are grouped into packages, tracked on disk by PackageController,
 * until the next file exceeds kMaxPackagedFileSize; every remaining file is then sent singly. Each
 * encrypted file goes up in resumable parts checked by size and CRC. It is then confirmed through
 * a ConfirmationWindow whose outcomes are applied in send order, which turns the Update into a
 * Baseline. Run totals are shared through a mutex-guarded global; the store context, work list and
 * counters are used only on the run's thread.
 */
#include "engine/ProtectOperation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>

#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "engine/ConfirmationWindow.h"
#include "engine/PackageController.h"
#include "format/AESCrypt.h"
#include "format/ZipUtilities.h"
#include "logging/Log.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/FileTypeRegister.h"
#include "model/History.h"
#include "model/Keychain.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/PowerAssertion.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "util/Base64.h"
#include "util/General.h"
#include "util/StringMethods.h"
#include "webservice/BackupService.h"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Guards g_runTotals, which is shared by every ProtectOperation and read through runTotals from
// any thread. Every write in this file takes the lock.
std::mutex g_totalsMutex;
ProtectOperation::RunTotals g_runTotals;

PlistValue number(uint64_t n) { return PlistValue(static_cast<int64_t>(n)); }

// Unsigned subtraction that stops at zero: 5 minus 7 gives 0 instead of wrapping to a huge count.
uint64_t minusClamped(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool fileExists(const std::string& path) {
  std::error_code ec;
  // Uses symlink_status, so a symlink counts as existing even when its target is gone. An error
  // reports the path as absent.
  return fs::exists(fs::symlink_status(path, ec));
}

uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing or unreadable file reports size 0 instead of throwing.
  return ec ? 0 : static_cast<uint64_t>(size);
}

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A name stored in the record or the bookkeeping is joined to the working
// folder and the file is later removed: only a plain name may be used.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string displayNameOf(const Update& update) {
  // Prefers the record's filename, then the last component of its path. When both are missing the
  // name is empty.
  if (auto name = update.filename(); name && !name->empty()) return *name;
  return fs::path(update.path().value_or(std::string())).filename().string();
}

// True when `path` is the folder itself or lies inside it (compared by
// components of the normalised absolute paths).
bool isInsideFolder(const std::string& path, const std::string& folder) {
  // Example: folder "/data/w/" and path "/data/w/f". The folder's empty last component is skipped
  // and the rest match, giving true. "/data/wx/f" fails at "wx", and a path shorter than the
  // folder fails when it runs out.
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path f = fs::path(folder).lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace

// Returns a copy taken under the lock, so all the counts come from one moment.
ProtectOperation::RunTotals ProtectOperation::runTotals() {
  std::lock_guard<std::mutex> lock(g_totalsMutex);
  return g_runTotals;
}

ProtectOperation::Options ProtectOperation::Options::fromConfiguration() {
  Options options;
  options.partSizeBytes = Configuration().resTransferPartSizeBytes();
  if (std::optional<PlistValue> stored =
          UserDefaults::standardUserDefaults().objectForKey(DefaultsKeys::ProtectConfirmationsInFlight)) {
    const int64_t inFlight = stored->integerValue();
    // Only values from 1 to kMaxConfirmationsInFlight are taken. Zero, negative or larger stored
    // values leave the Options default in place and are logged.
    if (inFlight >= 1 && inFlight <= static_cast<int64_t>(kMaxConfirmationsInFlight))
      options.confirmationsInFlight = static_cast<size_t>(inFlight);
    else
      QSLogWarn("\nProtectOperation. %s is %s; using %zu.", DefaultsKeys::ProtectConfirmationsInFlight,
                stored->description().c_str(), kDefaultConfirmationsInFlight);
  }
  return options;
}

ProtectOperation::ProtectOperation(std::string username, std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                   bool willCreateBaseline, Options options)
    : m_username(std::move(username)),
      m_coordinator(std::move(coordinator)),
      m_willCreateBaseline(willCreateBaseline),
      m_options(std::move(options)) {
  // A part of no bytes would never finish an upload.
  if (m_options.partSizeBytes == 0) m_options.partSizeBytes = Options::fromConfiguration().partSizeBytes;
  setName("ProtectOperation");
}

ProtectOperation::~ProtectOperation() = default;

// ---------------------------------------------------------------------------
// Notifications, progress, schedule window and monitoring

void ProtectOperation::sendProgress(double value, uint64_t size, const std::string& taskName,
                                    const std::string& fileName) {
  NotificationCenter::defaultCenter().post(kProgressHandlerNotification, this,
                                           {{"filename", PlistValue(fileName)},
                                            {"value", PlistValue(value)},
                                            {"taskName", PlistValue(taskName)},
                                            {"size", number(size)}});
}

ProgressHandler ProtectOperation::progressHandler(const std::string& taskName, const std::string& fileName) {
  // Captures this, so the handler must not outlive the operation. It sets *stop only when given a
  // pointer, which lets a cancel interrupt the work it reports on.
  return [this, taskName, fileName](double fraction, uint64_t total, bool* stop) {
    sendProgress(fraction, total, taskName, fileName);
    if (isCancelled() && stop) *stop = true;
  };
}

void ProtectOperation::postFilePreprocessing(const std::string& name, uint64_t sizeBytes) {
  NotificationCenter::defaultCenter().post(kFilePreprocessingNotification, nullptr,
                                           {{"name", PlistValue(name)}, {"sizeBytes", number(sizeBytes)}});
}

void ProtectOperation::postFileProcessed(const std::string& name, bool success) {
  // Uses the live counter. The pipelined paths pass the counter saved when a file started, because
  // by the time its confirmation is applied the counter has moved on.
  postFileProcessed(name, success, m_fileCounter);
}

void ProtectOperation::postFileProcessed(const std::string& name, bool success, uint64_t counter) {
  NotificationCenter::defaultCenter().post(kFileProcessedNotification, nullptr,
                                           {{"name", PlistValue(name)},
                                            {"success", PlistValue(success)},
                                            {"protected", number(counter)},
                                            {"totalFiles", number(m_nbrFilesToProtect)},
                                            {"protectSize", number(m_protectSize)}});
}

void ProtectOperation::checkScheduledTimeUp() {
  // The callback is optional and is asked only while not cancelled. A true answer cancels the
  // whole run, which the upload loop and both phases check.
  if (m_options.scheduledTimeUp && !isCancelled() && m_options.scheduledTimeUp()) {
    QSLogInfo("\nProtectOperation.checkScheduledTimeUp. The scheduled time window is over; cancelling.");
    cancel();
  }
}

void ProtectOperation::postMonitoringEvent(int state, bool includeFailed, bool includeTotals) {
  // Without a sink nothing is computed, so neither the failed-file scan nor the store counts run
  // when monitoring is off.
  if (!m_monitoringSink) return;
  const RunTotals totals = runTotals();
  MonitoringEvent event;
  event.state = state;
  if (includeFailed) {
    const HistorySummary::FailedFiles failed = getFailedFilesPaths(0);
    event.errFilesCount = failed.count;
    event.errFilesSize = failed.size;
  }
  if (includeTotals) {
    event.totalFilesCount = m_totalFilesAfterRun;
    event.totalFilesSize = m_totalSizeAfterRun;
  }
  event.unchangedFilesCount = totals.unchangedFiles;
  event.unchangedFilesSize = totals.unchangedBytes;
  // Uploaded figures are planned work minus updates still present: 120 files to protect with 20
  // updates left gives 100. The event posted before doProtect uses state 0 and skips this.
  if (state != 0) {
    const HistorySummary::CountAndSize present = HistorySummary::updatesCountAndSize(*m_account);
    event.uploadedFilesCount = minusClamped(totals.filesToProtect, present.count);
    event.uploadedFilesSize = minusClamped(totals.bytesToProtect, present.size);
  }
  // Stamped before the sink is called, so the interval check in postMonitoringProgressIfDue counts
  // from this event.
  m_lastMonitoringEvent = std::chrono::steady_clock::now();
  m_monitoringSink(event);
}

void ProtectOperation::postMonitoringProgressIfDue(bool includeFailed) {
  if (!m_monitoringSink) return;
  // An injected gate replaces the time check entirely. Without a gate, an event goes out when none
  // was sent yet or when m_pingInterval has passed since the last one.
  if (m_progressEventGate) {
    if (!m_progressEventGate()) return;
  } else if (m_lastMonitoringEvent && std::chrono::steady_clock::now() - *m_lastMonitoringEvent < m_pingInterval) {
    return;
  }
  postMonitoringEvent(2, includeFailed, false);
}

void ProtectOperation::sendAfterProtectReport(const History& summary, const RunTotals& totals,
                                              const HistorySummary::FailedFiles& failed) {
  // The same figures as the summary record: the updates still present were
  // not protected.
  const HistorySummary::CountAndSize remaining = HistorySummary::updatesCountAndSize(*m_account);
  AfterProtectReport report;
  report.username = m_account->username().value_or(m_username);
  report.sendsEmailReports = m_account->sendsEmailReports();
  report.reportsEmail = m_account->reportsEmail().value_or("");
  report.date = summary.dateStarted().value_or(std::chrono::system_clock::now());
  report.numNotChanged = totals.unchangedFiles;
  report.numBackedUp = minusClamped(totals.filesToProtect, remaining.count);
  report.numFailed = failed.count;
  // Processed is failures plus uploads: 3 failed and 97 backed up give 100. Unchanged files are
  // reported separately.
  report.numProcessed = failed.count + report.numBackedUp;
  report.bytesTransferred = minusClamped(totals.bytesToProtect, remaining.size);
  report.failedPaths = failed.paths;
  try {
    m_reportSink(report, *m_service);
  } catch (const std::exception& e) {
    // A report that cannot be made never fails the run.
    QSLogError("\nProtectOperation.sendAfterProtectReport. %s", e.what());
  }
}

void ProtectOperation::saveContext(const char* what) {
  Error error;
  // A failed save is only logged; the run goes on.
  if (!m_protectContext->save(&error)) QSLogError("%s%s", what, error.description.c_str());
}

// ---------------------------------------------------------------------------
// The run

void ProtectOperation::main() {
  // Held for the whole of protectMain. Every exception is caught here, so none leaves main.
  PowerAssertion::Activity activity(PowerAssertion::kActivityUserInitiated, "Protecting user files");
  try {
    protectMain();
  } catch (const std::exception& e) {
    QSLogError("%s", e.what());
  } catch (...) {
    QSLogError("\nProtectOperation.main. Unknown exception");
  }
}

void ProtectOperation::protectMain() {
  sendProgress(-1.0, 0, QSLocalizedString("Protecting"), "");
  QSLogInfo("\nProtectOperation.main");

  Account::DuplicateCleanupResult cleanup;
  {
    // The duplicate cleanup runs in its own temporary context, which is dropped at the end of the
    // block before the run's context is made. Its counts feed the run totals below.
    ManagedObjectContext temporary(m_coordinator);
    if (auto account = Account::accountWithUsername(m_username, temporary)) {
      double lastReported = -1.0;
      const std::string preparing = QSLocalizedString("Preparing");
      cleanup = account->removeDuplicateUpdates([&](double fraction, bool* stop) {
        // Posts only on steps of at least 1% or on first reaching 100%. For example, 0.004 after
        // 0.0 is skipped, and 0.012 is posted.
        if (fraction - lastReported >= 0.01 || (fraction >= 1.0 && lastReported < 1.0)) {
          lastReported = fraction;
          sendProgress(fraction, 0, preparing, "");
        }
        if (isCancelled()) *stop = true;
      });
    }
  }

  // Records win over the store only for changed properties. m_account and every record fetched
  // later belong to this context and are used only on this thread.
  m_protectContext = std::make_unique<ManagedObjectContext>(m_coordinator, MergePolicy::StoreTrumpByProperty);
  m_account = Account::accountWithUsername(m_username, *m_protectContext);
  if (!m_account) {
    QSLogError(
        "\nProtectOperation.main. ProtectOperation was called with username \"%s\" but username was not found in the "
        "database. Protect operation will not be able to continue.",
        m_username.c_str());
    return;
  }
  std::optional<std::string> password;
  // An injected provider replaces the keychain lookup. An empty password stops the run just like a
  // missing one.
  if (m_passwordProvider) {
    password = m_passwordProvider(m_username);
  } else {
    std::string stored;
    Error keychainError;
    if (Keychain::getPasswordForUsername(m_username, &stored, &keychainError)) password = stored;
  }
  if (!password || password->empty()) {
    QSLogError("\nProtectOperation.main. No Keychain password found to use during protection process: %s",
               m_username.c_str());
    return;
  }
  m_password = *password;
  m_account->password = m_password;
  // A service set beforehand is kept. Otherwise one is built from the account's credentials and
  // server name.
  if (!m_service)
    m_service = makeAccountService({m_username, m_password}, m_account->backupServerName().value_or(std::string()));
  const std::optional<std::string> workingDir = m_account->workingDirPath();
  if (!workingDir || workingDir->empty()) {
    QSLogError(
        "\nProtectOperation.main. No working directory found in record for account \"%s\". Cannot continue. Need "
        "subdirectory in Application Support, and the subdir name stored in Account.",
        m_username.c_str());
    return;
  }
  m_workingDirectory = *workingDir;
  std::error_code ec;
  // Errors from creating the folder are ignored here.
  fs::create_directories(m_workingDirectory, ec);

  const std::optional<std::string> guidComponent =
      UserDefaults::standardUserDefaults().stringForKey(DefaultsKeys::ResTransferPhysicalPathGuidComponent);
  // An upload path given in Options wins. Otherwise the service derives one from the stored GUID
  // component; with none stored the path stays empty, which stops the run below when there are
  // updates.
  if (m_options.uploadServerPath.empty() && guidComponent)
    m_options.uploadServerPath = m_service->uploadFolder(*guidComponent).value_or("");

  {
    std::lock_guard<std::mutex> lock(g_totalsMutex);
    // Planned work is the new files plus the updated files. The unchanged counts are set only when
    // the run actually goes on to upload.
    g_runTotals.filesToProtect = cleanup.newFilesCount + cleanup.updatedFilesCount;
    g_runTotals.bytesToProtect = cleanup.newFilesSize + cleanup.updatedFilesNewSize;
  }

  if (!isCancelled()) {
    m_account->synchronizeFileTypeRegisters();
    const size_t updateCount =
        m_protectContext->SK_countForEntityForName("Update", Predicate::equalsObject("forAccount", m_account.get()));
    // The key is fetched only when there is something to send. An account with no updates skips to
    // the end with no history records or monitoring events.
    if (updateCount > 0) {
      m_enckey = m_service->encryptionKey().value_or("");
      if (m_enckey.empty()) QSLogError("\nProtectOperation.main. No encryption key from the service; stopping.");
    }
    if (updateCount > 0 && !m_enckey.empty() && m_options.uploadServerPath.empty())
      QSLogError("\nProtectOperation.main. No upload folder from the service; stopping.");
    if (updateCount > 0 && !m_enckey.empty() && !m_options.uploadServerPath.empty()) {
      const HistorySummary::CountAndSize baselines = HistorySummary::countAndSize(
          *m_protectContext, "Baseline", Predicate::equalsObject("forAccount", m_account.get()));
      {
        std::lock_guard<std::mutex> lock(g_totalsMutex);
        // Unchanged is baselines minus the files being updated: 500 baselines with 30 updated
        // gives 470. Bytes subtract the updated files' old sizes.
        g_runTotals.unchangedFiles = minusClamped(baselines.count, cleanup.updatedFilesCount);
        g_runTotals.unchangedBytes = minusClamped(baselines.size, cleanup.updatedFilesOldSize);
      }
      m_totalFilesAfterRun = cleanup.newFilesCount + baselines.count;
      // Example: 1000 baseline bytes, minus 100 old bytes of updated files, plus their 120 new
      // bytes, plus 50 new bytes, gives 1070.
      m_totalSizeAfterRun = minusClamped(baselines.size, cleanup.updatedFilesOldSize) + cleanup.updatedFilesNewSize +
                            cleanup.newFilesSize;

      // Run before and after doProtect. A package file left over, or half-finished by this run, is
      // then matched to the store before work starts and again before failures are counted.
      ensureValidPackageInfo();
      HistorySummary::addBeforeProtectHistory(*m_account);
      m_isPreparing = false;
      postMonitoringEvent(0, false, true);

      doProtect();

      ensureValidPackageInfo();
      const RunTotals totals = runTotals();
      // Only the first ten failed paths are kept; the count and size still cover every failure.
      const HistorySummary::FailedFiles failed = getFailedFilesPaths(10);
      std::shared_ptr<History> summary = HistorySummary::addAfterProtectHistory(
          *m_account, totals.filesToProtect, totals.unchangedFiles, totals.bytesToProtect, failed);
      if (summary && m_reportSink) sendAfterProtectReport(*summary, totals, failed);
      postMonitoringEvent(isCancelled() ? 3 : 1, true, true);
    }
  }
  m_confirmations.reset();  // its threads, and their connections, end with the run
  sendProgress(-1.0, 0, "", "");
}

// ---------------------------------------------------------------------------
// Work list

void ProtectOperation::resetWorkList() {
  // Each pass clears the flag on up to 10000 records and saves. The query has no offset and relies
  // on those records no longer matching, so the loop ends when none are left processed.
  m_workList.clear();
  // Every update of the account starts the run unhandled; in batches, so
  // that a large account is never held in memory at once.
  for (;;) {
    auto batch = m_protectContext->fetch<Update>(
        "Update", Predicate::equalsObject("forAccount", m_account.get()) && Predicate::equals("processed", true), {},
        10000);
    if (batch.empty()) break;
    for (auto& update : batch) update->setProcessed(false);
    saveContext("\nProtectOperation.doProtect. Error saving the reset work list: ");
  }
}

void ProtectOperation::doProtect() {
  resetWorkList();
  // Resolved once here and again before each work-list batch, so a change to the settings takes
  // effect from the next batch.
  refreshScanSettings();
  {
    // Files waiting in a package left by an earlier run are sent with it.
    PackageController package(m_workingDirectory);
    // Updates already listed in a leftover package become processed, so the work list sends them
    // neither singly nor in a new package.
    markPackageEntriesProcessed(package);
  }
  // The total for progress counts updates allowed and flagged for upload. m_protectSize starts at
  // the registered size and grows as confirmations are applied.
  m_nbrFilesToProtect = m_protectContext->SK_countForEntityForName(
      "Update",
      Predicate::andPredicate({Predicate::equalsObject("forAccount", m_account.get()),
                               Predicate::equals("okToProtect", true), Predicate::equals("shouldUpload", true)}));
  m_fileCounter = 0;
  m_protectSize = m_account->totalRegisteredSize();
  postFileProcessed("", true);

  // Packages go first, then everything still waiting is sent singly. Both phases draw from the
  // same work list.
  protectSmallFiles();
  protectSingleFiles();
  if (isCancelled()) saveContext("\nProtectOperation.doProtect. Error saving after cancel: ");
}

void ProtectOperation::refreshScanSettings() {
  const std::shared_ptr<ScanSettings> settings = m_account->scanSettings();
  m_scanSettings = settings ? std::optional<ScanSettings::Resolved>(settings->resolved()) : std::nullopt;
}

// Returns the first baseline for this account and path, or null when the file has never been
// protected.
std::shared_ptr<Baseline> ProtectOperation::baselineForPath(const std::string& path) {
  auto found = m_protectContext->fetch<Baseline>(
      "Baseline", Predicate::equalsObject("forAccount", m_account.get()) && Predicate::equals("path", path), {}, 1);
  return found.empty() ? nullptr : found.front();
}

bool ProtectOperation::canUploadUpdate(const Update& update) {
  const auto path = update.path();
  // A record with no path, or not flagged for upload, cannot be sent.
  return path && !path->empty() && update.shouldUpload();
}

bool ProtectOperation::updateIsOk(Update& update, std::shared_ptr<Baseline>* correspondingBaseline) {
  const std::string path = update.path().value_or(std::string());
  std::shared_ptr<Baseline> baseline = path.empty() ? nullptr : baselineForPath(path);
  // The update takes on its baseline's shouldUpload, so canUploadUpdate afterwards follows the
  // baseline.
  if (baseline) update.setShouldUpload(baseline->shouldUpload());
  if (correspondingBaseline) *correspondingBaseline = baseline;
  // Rejects files outside the scan settings, without a path, missing on disk, or carrying the same
  // modification date as their baseline. A file with no baseline always passes the date test.
  if (m_scanSettings && !update.passesScanSettings(*m_scanSettings)) return false;
  if (path.empty() || !fileExists(path)) return false;
  return !baseline || baseline->dateModified() != update.dateModified();
}

void ProtectOperation::deleteUpdate(Update& update, bool keepInContext) {
  // The record leaves m_workList by identity. With keepInContext false it is also deleted from the
  // context.
  update.setProcessed(true);
  const auto it = std::find_if(m_workList.begin(), m_workList.end(),
                               [&](const std::shared_ptr<Update>& u) { return u.get() == &update; });
  if (it != m_workList.end()) m_workList.erase(it);
  if (!keepInContext) m_protectContext->deleteObject(update);
  // Not saved here: `processed` only matters within this run (every run
  // starts by clearing it), and a deletion lost to a crash only makes the
  // next run look at the update again. The next save of the run (at the
  // latest before the next batch is fetched) stores both.
}

std::optional<ProtectOperation::NextUpdate> ProtectOperation::findNextUpdateToUpload(
    const InvalidUpdateHandler& invalidUpdateDeleted) {
  // A cancel ends the search at once, leaving the work list as it is.
  while (!isCancelled()) {
    if (m_workList.empty()) {
      // Handled updates are processed or deleted, so the next batch starts
      // where this one ended (once the store knows it).
      saveContext("\nProtectOperation.findNextUpdateToUpload. Error saving: ");
      refreshScanSettings();
      auto batch = m_account->updatesAwaitingBackup(true, false, kWorkListBatch, 0);
      if (!batch || batch->empty()) return std::nullopt;
      m_workList.assign(batch->begin(), batch->end());
    }
    std::shared_ptr<Update> update = m_workList.front();
    // Records already handled, deleted, or detached from a context since their batch was fetched
    // are dropped without being touched.
    if (update->isDeleted() || update->processed() || !update->managedObjectContext()) {
      m_workList.pop_front();
      continue;
    }
    std::shared_ptr<Baseline> baseline;
    // Invalid updates are deleted from the store and reported through the handler. Valid updates
    // that cannot be uploaded stay in the store and are only marked handled.
    if (!updateIsOk(*update, &baseline)) {
      const std::string path = update->path().value_or(std::string());
      deleteUpdate(*update, false);
      if (invalidUpdateDeleted) invalidUpdateDeleted(path);
      continue;
    }
    if (!canUploadUpdate(*update)) {
      deleteUpdate(*update, true);
      continue;
    }
    return NextUpdate{update, baseline};
  }
  return std::nullopt;
}

HistorySummary::FailedFiles ProtectOperation::getFailedFilesPaths(size_t maxPaths) {
  HistorySummary::FailedFiles failed;
  // Returns zeros when the run never got its account or context.
  if (!m_account || !m_protectContext) return failed;
  PackageController package(m_workingDirectory);
  constexpr size_t kBatch = 10000;
  for (size_t offset = 0;; offset += kBatch) {
    auto batch = m_protectContext->fetch<Update>(
        "Update",
        Predicate::andPredicate({Predicate::equalsObject("forAccount", m_account.get()),
                                 Predicate::equals("processed", true), Predicate::equals("shouldUpload", true)}),
        {{"path", true}}, kBatch, offset);
    for (auto& update : batch) {
      if (!canUploadUpdate(*update)) continue;
      // An entry still waiting in the package is not a failure, because it goes out with the
      // package. The package is loaded once, before the loop.
      if (package.count() > 0 && package.hasUpdateURI(m_coordinator->URIRepresentation(update->objectID()))) continue;
      ++failed.count;
      failed.size += update->sizeBytes();
      // A failure is a processed, uploadable update still in the store. With maxPaths 0 the files
      // are counted without listing any path.
      if (failed.paths.size() < maxPaths) failed.paths.push_back(*update->path());
    }
    // A short batch is the last page. The offset can advance because nothing in this loop changes
    // the records.
    if (batch.size() < kBatch) break;
  }
  return failed;
}

// ---------------------------------------------------------------------------
// Preparing a file: zip, then encrypt

ProgressHandler ProtectOperation::RecordedProgress::handler(const ProtectOperation& run, const std::string& taskName,
                                                            const std::string& fileName) {
  // Stores events instead of posting them, so the helper thread never posts; the run's thread
  // replays them later in order. Of the run it only reads the cancel flag.
  return [this, &run, taskName, fileName](double fraction, uint64_t total, bool* stop) {
    events.push_back({fraction, total, taskName, fileName});
    if (run.isCancelled() && stop) *stop = true;
  };
}

void ProtectOperation::replay(const RecordedProgress& recorded) {
  for (const RecordedProgress::Event& e : recorded.events) sendProgress(e.value, e.size, e.taskName, e.fileName);
}

bool ProtectOperation::zipFileFrom(const std::string& source, const std::string& zipPath,
                                   const std::string& displayName, const HandlerFactory& handlers) {
  // The entry is named after the zip's stem, so "__ABC.zip" holds the entry "__ABC" and the
  // source's own name is not in the archive.
  const std::string entryName = fs::path(zipPath).stem().string();
  const std::string zipping = QSLocalizedString("Zipping");
  bool ok = false;
  // Created readable and writable by the owner only, and truncated, so a leftover file of the same
  // name is overwritten.
  const int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ok = ZipUtilities::zipFile(source, entryName, m_workingDirectory, fd, handlers(zipping, displayName));
    // A failed close also fails the zip.
    if (::close(fd) != 0) ok = false;
  }
  if (!ok && !isCancelled()) {
    // Streaming failed (a file that cannot be read through a pipe, a tool
    // that refuses the pipe): copy the file under the entry name and zip
    // the copy.
    removeFile(zipPath);
    const std::string copyPath = (fs::path(m_workingDirectory) / entryName).string();
    removeFile(copyPath);
    if (General::copyFileAt(source, copyPath, handlers(QSLocalizedString("Copying"), displayName)))
      ok = ZipUtilities::zipFile(copyPath, zipPath, handlers(zipping, displayName));
    removeFile(copyPath);
  }
  // A cancel during either attempt also removes the partial zip and reports failure.
  if (!ok || isCancelled()) {
    QSLogError("\nZip task failed for file %s", source.c_str());
    removeFile(zipPath);
    return false;
  }
  return true;
}

bool ProtectOperation::encryptZippedFile(const std::string& zipPath, const std::string& toFile,
                                         const std::string& displayName, const HandlerFactory& handlers) {
  // Without a key nothing is encrypted. protectMain reaches the phases only with a non-empty key.
  if (m_enckey.empty()) return false;
  Error error;
  if (!AESCrypt::AESProcessFile(zipPath, toFile, AESCrypt::kOperationEncrypt, kProtectCipherMode, m_enckey,
                                handlers(QSLocalizedString("Encrypting"), displayName), &error)) {
    QSLogError("Encryption failed");
    removeFile(toFile);
    return false;
  }
  return true;
}

// Built on the run's thread because it reads the record; the helper thread gets only this plain
// job. A source inside the working folder is refused, so the run's own working files are never
// backed up.
ProtectOperation::PrepareJob ProtectOperation::prepareJobForUpdate(const Update& update) const {
  PrepareJob job;
  job.sourcePath = update.path().value_or(std::string());
  job.displayName = displayNameOf(update);
  if (job.sourcePath.empty() || isInsideFolder(job.sourcePath, m_workingDirectory)) {
    job.refused = true;
  } else if (auto existing = update.uploadFilename(); existing && isPlainFileName(*existing)) {
    // Left by an earlier attempt: used again.
    if (fileExists((fs::path(m_workingDirectory) / *existing).string())) job.existingName = *existing;
  }
  return job;
}

std::optional<std::string> ProtectOperation::makeEncryptedFile(const PrepareJob& job, const HandlerFactory& handlers) {
  if (job.refused) return std::nullopt;
  if (!job.existingName.empty()) return job.existingName;
  // Makes "__<UUID>.zip", encrypts it into "__<UUID>.zip.aes256", and removes the zip on either
  // outcome. Only the encrypted name is returned.
  const std::string name = stringWithFormat("__%s.zip", PackageController::newGloballyUniqueString().c_str());
  const std::string zipPath = (fs::path(m_workingDirectory) / name).string();
  if (!zipFileFrom(job.sourcePath, zipPath, job.displayName, handlers)) return std::nullopt;
  const std::string encryptedName = name + ".aes256";
  const bool encrypted =
      encryptZippedFile(zipPath, (fs::path(m_workingDirectory) / encryptedName).string(), job.displayName, handlers);
  removeFile(zipPath);
  if (!encrypted) return std::nullopt;
  return encryptedName;
}

// ---------------------------------------------------------------------------
// Resumable upload

std::optional<UploadFileInfo> ProtectOperation::uploadFileFromPath(const std::string& path,
                                                                   uint64_t postProcessSizeBytes, Account& account,
                                                                   Update* update, Error* error) {
  QSLogInfo("\nProtectOperation.uploadFile. Path = \"%s\"", path.c_str());
  // When called before protectMain set a service, one is built from the given account.
  if (!m_service)
    m_service = makeAccountService({account.username().value_or(std::string()), account.password.value_or("")},
                                   account.backupServerName().value_or(std::string()));
  BackupService& service = *m_service;
  const std::string displayName = update ? displayNameOf(*update) : fs::path(path).filename().string();
  UploadFileInfo client;
  client.setFilepath(path);
  client.guid = PackageController::newGloballyUniqueString();
  client.username = account.username().value_or(std::string());
  client.serverDirPath = m_options.uploadServerPath;

  Error crcError;
  // The checksum covers the whole encrypted file. A cancel during it ends the upload without
  // setting an error.
  const uint32_t crc =
      Base64::crc32OfFileAtPath(path, progressHandler(QSLocalizedString("Checksum"), displayName), &crcError);
  if (isCancelled()) return std::nullopt;
  if (!crcError.description.empty()) {
    // A checksum of part of the file would make the server's copy look
    // wrong (or right) for the wrong reason.
    QSLogError("\nProtectOperation.uploadFile. Cannot read \"%s\": %s", path.c_str(), crcError.description.c_str());
    setError(error, crcError);
    return std::nullopt;
  }
  client.checkSum = UploadFileInfo::checkSumString(crc);
  QSLogInfo("crc = %u, clientFileInfo.checkSum = %s", crc, client.checkSum.c_str());
  client.size = postProcessSizeBytes;

  const std::string uploading = QSLocalizedString("Uploading");
  sendProgress(0.0, client.size, uploading, displayName);
  Error serverError;
  std::optional<UploadFileInfo> server = client.getServerFileInfoOnBackupServer(service, &serverError);
  if (!server) {
    QSLogError("\nProtectOperation.uploadFile. Initializing restransfer error, checking server info: %s",
               serverError.description.c_str());
    setError(error, serverError);
    return std::nullopt;
  }
  // If the server already has a copy: same size and CRC means it is complete and no part is sent.
  // Same size with another CRC fails, and so does a larger server copy. A smaller copy is resumed
  // from its size.
  if (server->existsOnServer) {
    if (server->size == client.size) {
      if (server->checkSum == client.checkSum) {
        QSLogInfo(
            "\nProtectOperation.uploadFileFromPath. File already on server: sizes and CRCs match. Will attempt to call "
            "server protect.");
        return server;
      }
      QSLogError("\nProtectOperation.uploadFileFromPath. File sizes match but CRCs do not match.");
      setError(error, UploadFileInfo::formatUploadErrorFromResponseDictionary(nullptr, *server, "CRC mismatch"));
      return std::nullopt;
    }
    if (server->size > client.size) {
      QSLogError(
          "\nProtectOperation.uploadFileFromPath. File already exists on server, but server file's size (%llu) "
          "greater than client file's size (%llu)",
          static_cast<unsigned long long>(server->size), static_cast<unsigned long long>(client.size));
      setError(error, UploadFileInfo::formatUploadErrorFromResponseDictionary(nullptr, *server, "Server copy larger"));
      return std::nullopt;
    }
  }

  const uint64_t partSize = m_options.partSizeBytes;
  if (client.size > 0)
    sendProgress(static_cast<double>(server->size) / static_cast<double>(client.size), client.size, uploading,
                 displayName);
  uint64_t sizeUploaded = server->size;
  const std::shared_ptr<ScanSettings> settings = account.scanSettings();
  while (server->size < client.size) {
    checkScheduledTimeUp();
    if (isCancelled()) break;
    QSLogInfo("\nProtectOperation.uploadFile. client size = %llu, server size = %llu",
              static_cast<unsigned long long>(client.size), static_cast<unsigned long long>(server->size));
    // Parts are at most partSizeBytes. A 10 MB file in 4 MB parts with 8 MB on the server sends a
    // last part of 2 MB.
    const uint64_t partLength = std::min(partSize, client.size - server->size);
    // Re-checked against the current settings before every part, so a file that leaves the backup
    // set mid-upload stops.
    if (update && settings && !update->passesScanSettings(*settings)) {
      QSLogInfo("\nProtectOperation.uploadFile. \"%s\" left the scan settings; stopping its upload.",
                update->path().value_or("").c_str());
      setError(error,
               UploadFileInfo::formatUploadErrorFromResponseDictionary(nullptr, client, "File left the backup set"));
      return std::nullopt;
    }
    // The service retries a part that failed transiently (see
    // RetryingBackupService); a part that still failed ends this upload, and
    // the next run resumes it from the server's offset.
    Error partError;
    if (!client.uploadPartUsingServerFileInfo(*server, path, partLength, service, &partError)) {
      QSLogError("ProtectOperation.uploadFileFromPath. Upload of a file part failed: %s",
                 partError.description.c_str());
      setError(error, partError);
      return std::nullopt;
    }
    // sizeUploaded only feeds the log line below.
    sizeUploaded += partLength;
    QSLogInfo("\nsizeUploaded = %llu", static_cast<unsigned long long>(sizeUploaded));
    sendProgress(static_cast<double>(server->size) / static_cast<double>(client.size), client.size, uploading,
                 displayName);
  }

  // Reached after a completed loop and also after a cancel. The server is asked again and must
  // report the file with the client's size and CRC before the upload counts.
  Error finalError;
  std::optional<UploadFileInfo> final = client.getServerFileInfoOnBackupServer(service, &finalError);
  QSLogInfo("\nProtectOperation.uploadFile. Finalizing restransfer.\nClient: %s\nServer: %s",
            client.description().c_str(), final ? final->description().c_str() : "(null)");
  if (!final) {
    QSLogError("\nProtectOperation.uploadFile. Finalizing restransfer error, checking server info: %s",
               finalError.description.c_str());
    setError(error, finalError);
    return std::nullopt;
  }
  if (!final->existsOnServer) {
    QSLogError("\nProtectOperation.uploadFile. Finalizing restransfer but server reports no file on server");
    setError(error, UploadFileInfo::formatUploadErrorFromResponseDictionary(nullptr, *final, "No file on server"));
    return std::nullopt;
  }
  if (final->size != client.size) {
    QSLogError(
        "\nProtectOperation.uploadFile. Finalizing restransfer size error: client size = %llu, server size = %llu",
        static_cast<unsigned long long>(client.size), static_cast<unsigned long long>(final->size));
    setError(error, UploadFileInfo::formatUploadErrorFromResponseDictionary(nullptr, *final, "Size mismatch"));
    return std::nullopt;
  }
  if (final->checkSum != client.checkSum) {
    QSLogError("\nProtectOperation.uploadFile. Finalizing restransfer CRC error: client CRC = %s, server CRC = %s",
               client.checkSum.c_str(), final->checkSum.c_str());
    setError(error, UploadFileInfo::formatUploadErrorFromResponseDictionary(nullptr, *final, "CRC mismatch"));
    return std::nullopt;
  }
  return final;
}

// ---------------------------------------------------------------------------
// Confirming a file and turning it into a baseline

std::string ProtectOperation::actualPathForProtect(const std::string& volume, const std::string& path) {
  // Every component in the service's path form (":" and "\\" kept apart
  // from the separator, see StringMethods::SK_servicePathComponent).
  std::string out = "\\\\" + StringMethods::SK_servicePathComponent(volume);
  // Example: the path "/Users/a/b.txt" adds the components "Users" then "a", each passed through
  // SK_servicePathComponent. The file name is dropped, and empty components from leading or
  // doubled slashes are skipped.
  const size_t lastSlash = path.find_last_of('/');
  const std::string folder = lastSlash == std::string::npos ? std::string() : path.substr(0, lastSlash);
  size_t start = 0;
  while (start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    if (end > start) out += "\\" + StringMethods::SK_servicePathComponent(folder.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

ProtectedFileInfo ProtectOperation::confirmationInfoForUpdate(const Update& update) const {
  const std::string uploadFilename = update.uploadFilename().value_or(std::string());
  // Read from the encrypted file in the working folder. It is sent in whole KiB (1536 bytes gives
  // 1) and in bytes.
  const uint64_t encryptedSize = fileSize((fs::path(m_workingDirectory) / uploadFilename).string());
  const std::string actualName = StringMethods::SK_servicePathComponent(displayNameOf(update));
  const std::string actualPath =
      actualPathForProtect(update.volume().value_or(std::string()), update.path().value_or(std::string()));
  const uint64_t sizeKiB = update.sizeBytes() / 1024;
  ProtectedFileInfo file;
  file.actualName = actualName;
  file.actualPath = actualPath;
  file.actualSize = sizeKiB;
  file.encryptedName = uploadFilename;
  file.encryptedSize = encryptedSize / 1024;
  file.encryptedPath = m_options.uploadServerPath;
  // Each confirmation carries a fresh uniqueKey and the current time, including one for a file
  // that was confirmed before.
  file.clientDate = std::chrono::system_clock::now();
  file.isDelta = false;
  file.systemName = General::localHostName();
  file.cacheFileSize = sizeKiB;
  file.uniqueKey = PackageController::newGloballyUniqueString();
  file.isCompressed = true;
  file.fileSizeInBytesFromClient = encryptedSize;
  file.baselinePkForThisDelta = -1;
  return file;
}

ConfirmationWindow& ProtectOperation::confirmations() {
  // Created on first use with the configured window size.
  if (!m_confirmations) m_confirmations = std::make_unique<ConfirmationWindow>(m_options.confirmationsInFlight);
  return *m_confirmations;
}

void ProtectOperation::saveThenRemove(std::vector<std::string>& filesToRemove, const char* what) {
  // Saved first, so a file is removed only after the store changes that release it have been
  // saved.
  saveContext(what);
  for (const std::string& name : filesToRemove) cleanUpWorkingDirFile(name);
  filesToRemove.clear();
}

void ProtectOperation::modifyFileRegistersAndProtectSize(const Update& update, const Baseline* oldBaseline) {
  const std::string ext = lowercased(update.fileExt().value_or(std::string()));
  std::shared_ptr<FileTypeRegister> reg;
  for (auto& candidate : m_account->typeCounts()) {
    // The lower-cased extension is compared with each register's stored extension. With no match,
    // neither the register nor m_protectSize changes.
    if (candidate->FileExt() == ext) {
      reg = candidate;
      break;
    }
  }
  if (!reg) return;
  // Only growth counts. A new file adds its size, and a file grown from 300 to 450 bytes adds 150.
  // A shrunk file adds nothing.
  uint64_t growth = 0;
  if (!oldBaseline) {
    growth = update.sizeBytes();
  } else if (update.sizeBytes() > oldBaseline->sizeBytes()) {
    growth = update.sizeBytes() - oldBaseline->sizeBytes();
  }
  reg->setSizeInBytes(reg->SizeInBytes() + growth);
  m_protectSize += growth;
}

void ProtectOperation::modifyBaseline(Baseline* baseline, Update& update) {
  // An existing baseline is updated in place. A new one is inserted with shouldUpload set and the
  // current time as last backup. Either way the update is deleted, so a confirmed file does not
  // come back.
  if (baseline) {
    QSLogInfo("\n\tfound matching baseline, updating with new backup details");
    baseline->setDateCreated(update.dateCreated());
    baseline->setDateModified(update.dateModified());
    baseline->setDateLastBackedUp(update.dateLastBackedUp());
    baseline->setSizeBytes(update.sizeBytes());
    baseline->setVolume(update.volume().value_or(std::string()));
  } else {
    QSLogInfo("\n\tadding new record to Baseline");
    auto created = m_protectContext->insertNewObject<Baseline>("Baseline");
    created->setDateCreated(update.dateCreated());
    created->setDateModified(update.dateModified());
    created->setPath(update.path().value_or(std::string()));
    created->setSizeBytes(update.sizeBytes());
    if (auto v = update.fileType()) created->setFileType(*v);
    if (auto v = update.fileExt()) created->setFileExt(*v);
    if (auto v = update.filename()) created->setFilename(*v);
    if (auto v = update.volume()) created->setVolume(*v);
    created->setShouldUpload(true);
    created->setDateLastBackedUp(std::chrono::system_clock::now());
    created->setForAccount(m_account.get());
  }
  QSLogInfo("\n\tdeleting the update record");
  m_protectContext->deleteObject(update);
}

void ProtectOperation::cleanUpWorkingDirFile(const std::string& fileName) {
  // Only plain names are removed, so a stored name cannot reach outside the working folder, and an
  // empty name does nothing.
  if (!isPlainFileName(fileName)) return;
  const std::string path = (fs::path(m_workingDirectory) / fileName).string();
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    QSLogError("\nProtectOperation.cleanUpFile. Error occurred removing \"%s\".\n\tError: %s", path.c_str(),
               ec.message().c_str());
}

bool ProtectOperation::finishConfirmation(Update& update, Baseline* baseline, bool confirmed, const Error& error,
                                          std::vector<std::string>* filesToRemove) {
  // A failed confirmation leaves the update and its encrypted file in place, with a status for the
  // user, for the next run.
  if (!confirmed) {
    QSLogError("\nProtectOperation.doProtect. Error returned from confirmServerFile method: %s",
               error.description.c_str());
    update.setStatusDesc(QSLocalizedString("Could not confirm upload. Will retry next run."));
    checkScheduledTimeUp();
    return false;
  }
  update.setDateLastBackedUp(std::chrono::system_clock::now());
  // Register sizes change only when this run is not the one creating the baseline.
  if (!m_willCreateBaseline) modifyFileRegistersAndProtectSize(update, baseline);
  // Read before modifyBaseline deletes the update.
  filesToRemove->push_back(update.uploadFilename().value_or(std::string()));
  modifyBaseline(baseline, update);
  checkScheduledTimeUp();
  return true;
}

// ---------------------------------------------------------------------------
// Single-file phase

std::optional<ProtectOperation::SingleFile> ProtectOperation::takeNextSingleFile(const InvalidUpdateHandler& invalid) {
  if (isCancelled()) return std::nullopt;
  std::optional<NextUpdate> next = findNextUpdateToUpload(invalid);
  if (!next) return std::nullopt;
  // Taken off the work list, but kept in the store, on this thread before the helper starts,
  // because the helper must not touch records.
  deleteUpdate(*next->update, true);
  SingleFile file;
  file.next = std::move(*next);
  // The job is copied in. The prepared result and its recorded progress live inside the future
  // until get().
  file.prepared = std::async(std::launch::async, [this, job = prepareJobForUpdate(*file.next.update)] {
    PreparedFile prepared;
    prepared.encryptedName =
        makeEncryptedFile(job, [this, &prepared](const std::string& task, const std::string& fileName) {
          return prepared.progress.handler(*this, task, fileName);
        });
    return prepared;
  });
  return file;
}

void ProtectOperation::protectSingleFiles() {
  const InvalidUpdateHandler invalid = [this](const std::string& path) {
    ++m_fileCounter;
    postFileProcessed(path, false);
  };
  const std::string protecting = QSLocalizedString("Protecting");
  const char* saveError = "\nProtectOperation.doProtect. Error saving baseline and update changes: ";
  ConfirmationWindow& window = confirmations();
  struct Pending {
    std::shared_ptr<Update> update;
    std::shared_ptr<Baseline> baseline;
    std::string name;
    uint64_t sizeBytes = 0;
    uint64_t counter = 0;  // the file counter when this file was started
  };
  std::deque<Pending> inFlight;
  std::vector<std::string> filesToRemove;
  // Applies the finished confirmations at the head, in the order the files
  // were sent (waiting for the head when `waitForOne`), in one save.
  const auto retireFinished = [&](bool waitForOne) {
    size_t retired = 0;
    // Stops at the first unfinished confirmation, so outcomes are applied in send order even when
    // later ones finish first.
    while (!inFlight.empty() && (window.oldestIsDone() || (waitForOne && retired == 0))) {
      Pending pending = std::move(inFlight.front());
      inFlight.pop_front();
      const ConfirmationWindow::Outcome outcome = window.takeOldest();
      const bool confirmed =
          finishConfirmation(*pending.update, pending.baseline.get(), outcome.ok, outcome.error, &filesToRemove);
      sendProgress(1.0, pending.sizeBytes, protecting, pending.name);
      postFileProcessed(pending.name, confirmed, pending.counter);
      ++retired;
    }
    // One save for every file retired in this call, then their encrypted files are removed.
    if (retired > 0) saveThenRemove(filesToRemove, saveError);
  };

  // The next file is zipped and encrypted on a helper thread while the
  // current one uploads.
  std::optional<SingleFile> ahead = takeNextSingleFile(invalid);
  for (;;) {
    retireFinished(false);
    checkScheduledTimeUp();
    if (isCancelled()) break;
    postMonitoringProgressIfDue(true);
    if (!ahead) break;
    SingleFile current = std::move(*ahead);
    ahead.reset();
    std::shared_ptr<Update> update = current.next.update;
    ++m_fileCounter;
    const uint64_t counter = m_fileCounter;
    QSLogInfo("\n\nProtectOperation.doProtect Protecting file #: %llu, %s",
              static_cast<unsigned long long>(m_fileCounter), update->path().value_or("").c_str());

    const std::string name = displayNameOf(*update);
    postFilePreprocessing(name, update->sizeBytes());
    // Blocks until the helper finishes. Its progress reaches the listeners only now, in one burst.
    const PreparedFile prepared = current.prepared.get();
    replay(prepared.progress);
    // A failed preparation is saved with its status, and the loop moves on to the next file.
    if (!prepared.encryptedName) {
      postFileProcessed(name, false);
      update->setStatusDesc(QSLocalizedString("Failed to zip. Will retry next run."));
      saveContext(saveError);
      ahead = takeNextSingleFile(invalid);
      continue;
    }
    if (update->uploadFilename() != prepared.encryptedName) {
      // Stored before the upload starts, so that a later run resumes it.
      update->setUploadFilename(*prepared.encryptedName);
      saveContext("\nProtectOperation.prepareUpdateForUpload. Error saving: ");
    }
    if (isCancelled()) break;
    // Started after this file's upload name is stored and before its upload, so the next file is
    // prepared while this one uploads.
    ahead = takeNextSingleFile(invalid);
    const std::string encryptedName = *prepared.encryptedName;
    const std::string encryptedPath = (fs::path(m_workingDirectory) / encryptedName).string();
    const uint64_t encryptedSize = fileSize(encryptedPath);
    Error error;
    const bool uploaded =
        uploadFileFromPath(encryptedPath, encryptedSize, *m_account, update.get(), &error).has_value();
    if (isCancelled()) break;
    if (uploaded) {
      sendProgress(0.0, update->sizeBytes(), protecting, name);
      // With the window full, the oldest confirmation is waited for first, so no more than the
      // window's size are ever in flight.
      if (window.full()) retireFinished(true);
      // The task holds its own reference to the service and a finished info value, so it reads no
      // record from the window's thread.
      window.submit([service = m_service, info = confirmationInfoForUpdate(*update)](Error* callError) {
        return service->protectFile(info, callError);
      });
      // Keeps the counter from when this file started, so the later processed notice reports that
      // number.
      inFlight.push_back({update, current.next.baseline, name, update->sizeBytes(), counter});
      continue;
    }
    update->setStatusDesc(QSLocalizedString("Did not upload. Will retry next run."));
    // The next run zips the file afresh under a new name: what the server
    // holds under this one may be wrong.
    update->setUploadFilename(std::nullopt);
    cleanUpWorkingDirFile(encryptedName);
    const std::shared_ptr<ScanSettings> settings = m_account->scanSettings();
    // A file that left the scan settings is deleted from the store instead of being retried.
    if (settings && !update->passesScanSettings(*settings)) {
      QSLogInfo("Scan filter passing failed, deleting update at %s", update->path().value_or("").c_str());
      m_protectContext->deleteObject(*update);
      saveContext(saveError);
      continue;
    }
    postFileProcessed(name, false, counter);
    saveContext(saveError);
  }
  // What is in flight was sent: its outcome is applied even after a cancel.
  while (!inFlight.empty()) retireFinished(true);
  if (ahead) {
    // Not started: the file goes back to waiting, with the encrypted file
    // made for it kept for the next run.
    const PreparedFile prepared = ahead->prepared.get();
    ahead->next.update->setProcessed(false);
    if (prepared.encryptedName) ahead->next.update->setUploadFilename(*prepared.encryptedName);
  }
  // Stores the last processed flags and any restored upload name.
  saveContext(saveError);
}

// ---------------------------------------------------------------------------
// Packages

void ProtectOperation::markPackageEntriesProcessed(PackageController& package) {
  // URIs that no longer resolve are skipped here. ensureValidPackageInfo drops their entries
  // later.
  for (const std::string& uri : package.updateURIs()) {
    const auto id = m_coordinator->managedObjectIDForURIRepresentation(uri);
    if (!id) continue;
    Error error;
    if (auto update = std::dynamic_pointer_cast<Update>(m_protectContext->existingObjectWithID(*id, &error)))
      update->setProcessed(true);
  }
  saveContext("\nProtectOperation.ensureValidPackageInfo. Error saving: ");
}

void ProtectOperation::ensureValidPackageInfo() {
  PackageController package(m_workingDirectory);
  // With no entries and no zip there is nothing to reconcile, and no file is written.
  if (package.count() == 0 && !fileExists(package.pkgZipPath())) return;
  if (!fileExists(package.pkgZipPath())) {
    // Entries without their zip can never be sent: drop them, so that their
    // files go back on the work list.
    package.reset();
  } else {
    // Entries whose update still exists are marked processed. Entries whose URI no longer
    // resolves, or whose update is gone or deleted, are dropped.
    for (const std::string& uri : package.updateURIs()) {
      const auto id = m_coordinator->managedObjectIDForURIRepresentation(uri);
      Error error;
      auto update =
          id ? std::dynamic_pointer_cast<Update>(m_protectContext->existingObjectWithID(*id, &error)) : nullptr;
      if (update && !update->isDeleted())
        update->setProcessed(true);
      else
        package.removeUpdateURI(uri);
    }
  }
  Error error;
  // Written whenever the zip exists, even if no entry changed.
  if (!package.savePkgInfoFile(&error))
    QSLogError("\nProtectOperation.ensureValidPackageInfo. Error saving the package file: %s",
               error.description.c_str());
  saveContext("\nProtectOperation.ensureValidPackageInfo. Error saving: ");
}

// Entries without an update or without a plain upload name are left out. Any old zip is removed
// first, and with no files at all this fails without making a zip.
bool ProtectOperation::zipPackage(PackageController& package) {
  std::vector<std::string> files;
  for (const std::string& uri : package.updateURIs()) {
    const auto id = m_coordinator->managedObjectIDForURIRepresentation(uri);
    Error error;
    auto update = id ? std::dynamic_pointer_cast<Update>(m_protectContext->existingObjectWithID(*id, &error)) : nullptr;
    if (!update) continue;
    const auto name = update->uploadFilename();
    if (name && isPlainFileName(*name)) files.push_back((fs::path(m_workingDirectory) / *name).string());
  }
  const std::string zipPath = package.pkgZipPath();
  removeFile(zipPath);
  return !files.empty() &&
         ZipUtilities::zipFiles(files, zipPath, progressHandler(QSLocalizedString("Zipping"), package.generalName()));
}

bool ProtectOperation::prepareUploadedPackage(PackageController& package) {
  std::string serverPath = m_options.uploadServerPath;
  // Adds a backslash unless the path already ends in one, then the zip name: "up\in" becomes
  // "up\in\__X.zip", and an empty path gives "\__X.zip".
  if (serverPath.empty() || serverPath.back() != '\\') serverPath += '\\';
  serverPath += package.zipFileName();
  const uint64_t size = fileSize(package.pkgZipPath());
  const std::string preparing = QSLocalizedString("Preparing");
  sendProgress(2.0, size, preparing, package.generalName());
  Error error;
  const bool ok = m_service->preparePackage(serverPath, size, &error);
  sendProgress(1.0, size, preparing, package.generalName());
  if (!ok) {
    QSLogError("\nProtectOperation.prepareUploadedPackage. The service refused the package %s: %s",
               package.zipFileName().c_str(), error.description.c_str());
    return false;
  }
  package.setIsPreparedOnServer();
  Error saveError;
  if (!package.savePkgInfoFile(&saveError))
    QSLogError("\nProtectOperation.prepareUploadedPackage. Error saving the package file: %s",
               saveError.description.c_str());
  return true;
}

void ProtectOperation::uploadPackage(PackageController& package) {
  if (isCancelled()) return;
  const std::string zipPath = package.pkgZipPath();
  // Either no entries are left or the zip is gone from disk.
  if (package.count() == 0 || !fileExists(zipPath)) {
    // Nothing left to send (a run stopped after its last confirmation): a
    // new package must not reuse this one's name, which the server may
    // still hold.
    if (package.count() > 0 || fileExists(zipPath) || fileExists(package.pkgInfoFilePath())) {
      removeFile(zipPath);
      package.reset();
      Error saveError;
      if (!package.savePkgInfoFile(&saveError))
        QSLogError("\nProtectOperation.uploadPackage. Error saving the package file: %s",
                   saveError.description.c_str());
    }
    return;
  }
  const std::string generalName = package.generalName();
  const uint64_t size = fileSize(zipPath);
  postFilePreprocessing(generalName, size);
  Error error;
  // An upload that ends in a cancel counts as not done. The package is then neither announced nor
  // confirmed, and since the reset below is skipped too, its zip and bookkeeping stay for the next
  // run.
  bool ok = uploadFileFromPath(zipPath, size, *m_account, nullptr, &error).has_value() && !isCancelled();
  // The announcement is skipped when an earlier run already made it.
  if (ok && !package.isPreparedOnServer()) ok = prepareUploadedPackage(package);
  if (ok) {
    const std::string protecting = QSLocalizedString("Protecting");
    sendProgress(0.0, 0, protecting, generalName);
    confirmPackageEntries(package);
  }
  if (!isCancelled()) {
    // Done, or failed: a failed upload or announcement discards the
    // package; its files are counted as failed and sent again next run.
    removeFile(zipPath);
    package.reset();
  }
  // The bookkeeping is written once per package: the entries confirmed by
  // now are gone from it (and their updates from the store); a run killed
  // before this line finds them in it, and drops the ones whose update is
  // gone (ensureValidPackageInfo) or confirms the others once more, which
  // the service records once.
  Error saveError;
  if (!package.savePkgInfoFile(&saveError))
    QSLogError("\nProtectOperation.uploadPackage. Error saving the package file: %s", saveError.description.c_str());
}

void ProtectOperation::confirmPackageEntries(PackageController& package) {
  const std::string protecting = QSLocalizedString("Protecting");
  // From the last entry to the first, as many confirmations in flight at
  // once as the window allows; their outcomes are applied in that same
  // order, on this thread, each only after its own confirmation answered.
  std::vector<std::string> uris = package.updateURIs();
  std::reverse(uris.begin(), uris.end());
  // Counts every entry, including those with nothing to confirm, so progress reaches 1.0 at the
  // last one.
  const size_t total = uris.size();
  refreshScanSettings();
  ConfirmationWindow& window = confirmations();

  struct Entry {
    std::string uri;
    std::shared_ptr<Update> update;  // null: nothing to confirm
    std::shared_ptr<Baseline> baseline;
    std::string name;
    uint64_t sizeBytes = 0;
  };
  std::deque<Entry> inFlight;
  std::vector<std::string> filesToRemove;
  size_t done = 0;
  const char* saveError = "\nProtectOperation.uploadPackage. Error saving baseline and update changes: ";

  // Applies the outcome of the oldest entry.
  const auto retireOldest = [&] {
    Entry entry = std::move(inFlight.front());
    inFlight.pop_front();
    // No outcome is taken for an entry without an update, because nothing was submitted for it.
    if (entry.update) {
      const ConfirmationWindow::Outcome outcome = window.takeOldest();
      ++m_fileCounter;
      const bool confirmed =
          finishConfirmation(*entry.update, entry.baseline.get(), outcome.ok, outcome.error, &filesToRemove);
      postFileProcessed(entry.name, confirmed);
    }
    package.removeUpdateURI(entry.uri);
    ++done;
    sendProgress(static_cast<double>(done) / static_cast<double>(total), entry.sizeBytes, protecting, entry.name);
  };
  // Applies every finished outcome at the head (waiting for the head when
  // `waitForOne`), then stores them in one save.
  const auto retireFinished = [&](bool waitForOne) {
    size_t retired = 0;
    // Entries without an update at the head are retired at once, as are finished ones. With
    // waitForOne the first entry is waited for.
    while (!inFlight.empty() && (!inFlight.front().update || window.oldestIsDone() || (waitForOne && retired == 0))) {
      retireOldest();
      ++retired;
    }
    if (retired > 0) saveThenRemove(filesToRemove, saveError);
  };

  for (const std::string& uri : uris) {
    checkScheduledTimeUp();
    if (isCancelled()) break;
    const auto id = m_coordinator->managedObjectIDForURIRepresentation(uri);
    Error fetchError;
    auto update =
        id ? std::dynamic_pointer_cast<Update>(m_protectContext->existingObjectWithID(*id, &fetchError)) : nullptr;
    Entry entry;
    entry.uri = uri;
    // An update that is gone, cannot be uploaded, or fails the settings gets an empty entry, so
    // its URI is still dropped in order.
    if (update && !update->isDeleted() && canUploadUpdate(*update) &&
        (!m_scanSettings || update->passesScanSettings(*m_scanSettings))) {
      entry.update = update;
      entry.name = displayNameOf(*update);
      entry.sizeBytes = update->sizeBytes();
      // The path is non-empty here because canUploadUpdate checked it.
      entry.baseline = baselineForPath(*update->path());
      window.submit([service = m_service, info = confirmationInfoForUpdate(*update)](Error* error) {
        return service->protectFile(info, error);
      });
    }
    inFlight.push_back(std::move(entry));
    // Waits for the oldest only when the window is full, so at most the window's size stays in
    // flight.
    retireFinished(window.full());
  }
  // What is in flight was sent: its outcome is applied even after a cancel.
  while (!inFlight.empty()) retireFinished(true);
  // Stores anything not yet saved, for example when the loop ended with nothing left to retire.
  saveContext(saveError);
}

std::optional<ProtectOperation::PackageBatch> ProtectOperation::collectPackageBatch(
    const InvalidUpdateHandler& invalid) {
  PackageBatch batch;
  uint64_t collectedSize = 0;
  // A batch closes at kMaxFilesPerPackage entries, or at a file over kMaxPackagedFileSize, or once
  // the size passes kPackageClosingSize. With a closing size of 10, sizes 4, 4 and 3 all go in,
  // since the stop comes after the third.
  while (batch.entries.size() < kMaxFilesPerPackage) {
    std::optional<NextUpdate> next = findNextUpdateToUpload(invalid);
    // The oversized file stays at the head of the work list, so the next batch comes back empty
    // and protectSingleFiles sends it.
    if (!next || next->update->sizeBytes() > kMaxPackagedFileSize) break;
    deleteUpdate(*next->update, true);
    collectedSize += next->update->sizeBytes();
    batch.entries.push_back(std::move(*next));
    if (collectedSize > kPackageClosingSize) break;
  }
  if (batch.entries.empty()) return std::nullopt;
  std::vector<PrepareJob> jobs;
  jobs.reserve(batch.entries.size());
  // Built here because building a job reads records.
  for (const NextUpdate& entry : batch.entries) jobs.push_back(prepareJobForUpdate(*entry.update));
  // The helper touches no record: it reads the files and writes the working
  // folder, and keeps the progress for this thread to post.
  batch.prepared = std::async(std::launch::async, [this, jobs = std::move(jobs)] {
    std::vector<PreparedFile> out;
    out.reserve(jobs.size());
    for (const PrepareJob& job : jobs) {
      // A cancel leaves the result shorter than the job list. Callers treat missing results as not
      // made.
      if (isCancelled()) break;
      PreparedFile prepared;
      prepared.encryptedName =
          makeEncryptedFile(job, [this, &prepared](const std::string& task, const std::string& file) {
            return prepared.progress.handler(*this, task, file);
          });
      out.push_back(std::move(prepared));
    }
    return out;
  });
  return batch;
}

void ProtectOperation::abandonPackageBatch(PackageBatch& batch) {
  // The run was cancelled before this package was handled: its files go
  // back to waiting (not failed), and the encrypted files made for them are
  // kept for the next run.
  std::vector<PreparedFile> prepared = batch.prepared.get();
  for (size_t i = 0; i < batch.entries.size(); ++i) {
    Update& update = *batch.entries[i].update;
    update.setProcessed(false);
    if (i < prepared.size() && prepared[i].encryptedName) update.setUploadFilename(*prepared[i].encryptedName);
  }
  saveContext("\nProtectOperation.protectSmallFiles. Error saving: ");
}

void ProtectOperation::protectSmallFiles() {
  PackageController package(m_workingDirectory);
  // A package left by an earlier run is finished before any new batch is collected.
  uploadPackage(package);
  if (isCancelled()) return;
  const InvalidUpdateHandler invalid = [this](const std::string& path) {
    ++m_fileCounter;
    postFileProcessed(path, false);
  };
  // While one package is uploaded and confirmed here, the files of the next
  // are zipped and encrypted on a helper thread.
  std::optional<PackageBatch> next = collectPackageBatch(invalid);
  while (next && !isCancelled()) {
    PackageBatch current = std::move(*next);
    next.reset();
    const std::vector<PreparedFile> prepared = current.prepared.get();
    bool stopped = false;
    for (size_t i = 0; i < current.entries.size(); ++i) {
      Update& update = *current.entries[i].update;
      const bool made = i < prepared.size() && prepared[i].encryptedName;
      // Set for every made file even after a cancel, so the next run reuses the encrypted files.
      if (made) update.setUploadFilename(*prepared[i].encryptedName);  // kept even when stopped now
      // Once stopped, the remaining entries get no notices and no package entry. Their records
      // stay handled for this run, and the next run's resetWorkList brings them back.
      stopped = stopped || isCancelled() || i >= prepared.size();
      if (stopped) continue;
      postFilePreprocessing(displayNameOf(update), update.sizeBytes());
      replay(prepared[i].progress);
      // Only made files join the package. A failed one keeps its status and, as a processed update
      // still in the store, is counted by getFailedFilesPaths.
      if (made)
        package.addUpdateURI(m_coordinator->URIRepresentation(update.objectID()));
      else
        update.setStatusDesc(QSLocalizedString("Failed to zip. Will retry next run."));
    }
    // One save for the package: the entries' upload names are stored before
    // the package's bookkeeping names them.
    saveContext("\nProtectOperation.protectSmallFiles. Error saving: ");
    if (isCancelled()) break;
    bool send = false;
    if (package.count() > 0) {
      if (!zipPackage(package)) {
        QSLogError("\nFailed to zip package");
        removeFile(package.pkgZipPath());
        // Its files stay handled for this run and are retried next run.
        package.reset();
      } else {
        Error error;
        // Written after the records' upload names are saved and before the upload, so a run that
        // stops mid-upload finds entries whose names are stored.
        if (!package.savePkgInfoFile(&error))
          QSLogError("\nProtectOperation.protectSmallFiles. Error saving the package file: %s",
                     error.description.c_str());
        send = true;
      }
    }
    // The next batch and its helper start before this package uploads, so preparation overlaps the
    // upload.
    next = collectPackageBatch(invalid);
    if (send) uploadPackage(package);
    postMonitoringProgressIfDue(false);
  }
  // A batch collected before the cancel was never sent. abandonPackageBatch puts its files back to
  // waiting.
  if (next) abandonPackageBatch(*next);
}

}  // namespace qs
