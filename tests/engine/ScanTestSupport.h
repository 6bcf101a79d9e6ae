/*
 * Builds a real persistent store for scan tests, gives it one account with scan settings, runs a
 * ScanOperation and reads back what it wrote. A ScanStore only holds a shared coordinator. Each
 * helper opens its own ManagedObjectContext, so reads see only saved state. scan passes the same
 * fixed username that createAccount stores. It collects notifications through observers on the
 * default center and removes them once start returns. promoteUpdatesToBaselines gives the store
 * the state a finished protect run leaves, so a later scan can be checked against baselines.
 */
#pragma once

// A real store in a temporary folder with one account and its scan settings,
// and helpers to run a ScanOperation on the test's thread and read back what
// it recorded.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engine/ScanOperation.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/FileTypeRegister.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/NotificationCenter.h"

namespace qs::test {

// What a record held, copied out of its context.
struct RecordFacts {
  // records copies a missing optional string as an empty string, so an empty value here also means
  // the record had none.
  std::string path, filename, fileExt, fileType, volume;
  uint64_t sizeBytes = 0;
  // The dates stay optional, so a missing date can be told apart from any real one.
  std::optional<ManagedObject::Date> dateModified, dateCreated;
  // Filled only for Update records; for baselines it stays false.
  bool okToProtect = false;
  // records always overwrites this from the record, so the default matters only for facts built by
  // hand.
  bool shouldUpload = true;
};

// Plain values that createAccount copies one by one into a single ScanSettings object, unchanged,
// zeros and false flags included.
struct ScanSettingsSpec {
  int64_t minFileSize = 0;
  int64_t maxFileSize = 0;
  bool scanHiddenFiles = false;
  bool scanPackages = false;
  bool filesWithoutExtension = false;
  // Each pair becomes one ScanFilter; the extensions string is stored as given, without splitting.
  std::vector<std::pair<std::string, std::string>> filters;  // content type, extensions
};

// Holds only the coordinator and no context between calls, so every helper works on a fresh
// context.
class ScanStore {
 public:
  // The one username used for the account, for the scan operation and for the account lookup in
  // promoteUpdatesToBaselines.
  static constexpr const char* kUser = "ann";

  // Over a store opened elsewhere.
  explicit ScanStore(std::shared_ptr<PersistentStoreCoordinator> opened) : coordinator(std::move(opened)) {}

  // Opens the store with the quayside model and throws runtime_error with the store's description
  // instead of leaving a ScanStore without a coordinator.
  explicit ScanStore(const std::filesystem::path& storePath) {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), storePath, &error);
    if (!coordinator) throw std::runtime_error(error.description);
  }

  // Inserts the account, its settings and one filter per spec pair in one context, links them, and
  // writes them with a single save that throws on failure.
  void createAccount(const ScanSettingsSpec& spec) {
    ManagedObjectContext ctx(coordinator);
    auto account = ctx.insertNewObject<Account>("Account");
    account->setUsername(kUser);
    auto settings = ctx.insertNewObject<ScanSettings>("ScanSettings");
    settings->setMinFileSize(spec.minFileSize);
    settings->setMaxFileSize(spec.maxFileSize);
    settings->setScanHiddenFiles(spec.scanHiddenFiles);
    settings->setScanPackages(spec.scanPackages);
    for (const auto& [type, extensions] : spec.filters) {
      auto filter = ScanFilter::createScanFilter(ctx);
      filter->setContentType(type);
      filter->setExtensions(extensions);
      settings->addScanFiltersObject(*filter);
    }
    settings->setShouldProtectFilesWithoutExtensions(spec.filesWithoutExtension);
    // The settings must be linked to the account before the save so both are written together.
    account->setScanSettings(settings.get());
    Error error;
    if (!ctx.save(&error)) throw std::runtime_error(error.description);
  }

  struct Run {
    std::shared_ptr<ScanOperation> op;
    std::vector<PlistValue::Dictionary> found;   // ScanOperation_FileFound userInfos
    std::vector<PlistValue::Dictionary> didEnd;  // ScanOperation_DidEnd userInfos
    // The observer passes no sender, so a save by any context during the scan adds an entry.
    std::vector<size_t> insertedPerSave;         // did-save notifications of the scan's context
  };

  // Runs a scan to its end on this thread. `beforeStart` may adjust the
  // operation; `onFound` sees each FileFound (e.g. to cancel).
  Run scan(const PlistValue::Array& folders, const std::vector<std::string>& individualFolders = {},
           const std::vector<std::string>& individualFiles = {}, const std::vector<std::string>& excluded = {},
           const std::function<void(ScanOperation&)>& beforeStart = nullptr,
           const std::function<void(ScanOperation&, size_t)>& onFound = nullptr) {
    Run run;
    run.op =
        ScanOperation::initWithFoldersInfo(folders, individualFolders, individualFiles, excluded, coordinator, kUser);
    // Runs before the observers are added and before start, so whatever it changes applies to the
    // whole run.
    if (beforeStart) beforeStart(*run.op);
    auto& center = NotificationCenter::defaultCenter();
    // The raw pointer lets the FileFound handler hand the operation to onFound; run.op keeps it
    // alive for the whole call.
    ScanOperation* op = run.op.get();
    const auto foundToken =
        center.addObserver(kScanOperationFileFoundNotification, nullptr, [&](const Notification& n) {
          run.found.push_back(n.userInfo);
          // onFound gets the 1-based count of files found so far, e.g. 3 on the third FileFound.
          if (onFound) onFound(*op, run.found.size());
        });
    const auto endToken = center.addObserver(kScanOperationDidEndNotification, nullptr,
                                             [&](const Notification& n) { run.didEnd.push_back(n.userInfo); });
    const auto saveToken =
        center.addObserver(kManagedObjectContextDidSaveNotification, nullptr, [&](const Notification& n) {
          // A save with no inserted key, or with a value that is not an array, records 0, so there
          // is still one entry per save.
          const PlistValue* inserted =
              n.userInfo.count(kInsertedObjectsKey) ? &n.userInfo.at(kInsertedObjectsKey) : nullptr;
          run.insertedPerSave.push_back(inserted && inserted->isArray() ? inserted->asArray()->size() : 0);
        });
    // The observers are removed right after start, so only notifications posted while start runs
    // are collected.
    run.op->start();
    // These removals are required: the handlers capture run, op and onFound by reference, and all
    // of them go out of scope when this returns.
    center.removeObserver(foundToken);
    center.removeObserver(endToken);
    center.removeObserver(saveToken);
    return run;
  }

  // Fetches every object of the entity with an empty predicate and groups the copied facts by
  // path. Two records with the same path end up in one vector of size 2, so tests can spot
  // duplicates. T must offer every accessor used below.
  template <typename T>
  std::map<std::string, std::vector<RecordFacts>> records(const char* entity) {
    ManagedObjectContext ctx(coordinator);
    std::map<std::string, std::vector<RecordFacts>> out;
    for (auto& r : ctx.fetch<T>(entity, Predicate())) {
      RecordFacts f;
      f.path = r->path().value_or("");
      f.filename = r->filename().value_or("");
      f.fileExt = r->fileExt().value_or("");
      f.fileType = r->fileType().value_or("");
      f.volume = r->volume().value_or("");
      f.sizeBytes = r->sizeBytes();
      f.dateModified = r->dateModified();
      f.dateCreated = r->dateCreated();
      f.shouldUpload = r->shouldUpload();
      // Only Update has okToProtect; if constexpr keeps the Baseline instantiation compiling.
      if constexpr (std::is_same_v<T, Update>) f.okToProtect = r->okToProtect();
      out[f.path].push_back(f);
    }
    return out;
  }
  std::map<std::string, std::vector<RecordFacts>> updates() { return records<Update>("Update"); }
  std::map<std::string, std::vector<RecordFacts>> baselines() { return records<Baseline>("Baseline"); }

  // What a protect run leaves after sending everything: each update becomes
  // (or refreshes) the baseline of its path.
  void promoteUpdatesToBaselines() {
    ManagedObjectContext ctx(coordinator);
    auto account = Account::accountWithUsername(kUser, ctx);
    // For each update, reuses the first baseline already stored at its path or inserts a new one,
    // copies the fields over, then deletes the update. Everything is written by the one save at
    // the end.
    for (auto& u : ctx.fetch<Update>("Update", Predicate())) {
      auto existing = ctx.fetch<Baseline>("Baseline", Predicate::equals("path", *u->path()));
      auto b = existing.empty() ? ctx.insertNewObject<Baseline>("Baseline") : existing.front();
      b->setPath(*u->path());
      b->setFilename(u->filename().value_or(""));
      b->setFileExt(u->fileExt().value_or(""));
      b->setFileType(u->fileType().value_or(""));
      b->setSizeBytes(u->sizeBytes());
      b->setDateCreated(u->dateCreated());
      b->setDateModified(u->dateModified());
      // Links the baseline to the account found by the fixed username.
      b->setForAccount(account.get());
      ctx.deleteObject(*u);
    }
    Error error;
    if (!ctx.save(&error)) throw std::runtime_error(error.description);
  }

  // Maps each extension to its count and byte total; a register with no extension is keyed by an
  // empty string, and a later register with the same key overwrites an earlier one.
  std::map<std::string, std::pair<int64_t, uint64_t>> registers() {
    ManagedObjectContext ctx(coordinator);
    std::map<std::string, std::pair<int64_t, uint64_t>> out;
    for (auto& r : ctx.fetch<FileTypeRegister>("FileTypeRegister", Predicate()))
      out[r->FileExt().value_or("")] = {r->Count(), r->SizeInBytes()};
    return out;
  }

  // Public so a test can build another ScanStore over the same coordinator.
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
};

// Builds one entry of the folders array that scan passes to ScanOperation, with keys path and
// mustRescanSubDirs, which defaults to true.
inline PlistValue folderInfo(const std::filesystem::path& path, bool mustRescanSubDirs = true) {
  return PlistValue(PlistValue::Dictionary{{"path", PlistValue(path.string())},
                                           {"mustRescanSubDirs", PlistValue(mustRescanSubDirs)}});
}

}  // namespace qs::test
