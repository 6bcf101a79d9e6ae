/*
 * Implements the Account record's queries and maintenance on top of its ManagedObjectContext,
 * reached through requireContext. Most queries combine forThisAccount with further predicates and
 * fetch from the store. extensionPredicate is shared by the two listing methods and
 * synchronizeFileTypeRegisters, so a register's count matches what the listing returns for its
 * extension. Several methods save the context themselves and post a notification.
 * removeDuplicateUpdates walks updates page by page and deletes as it goes, so its paging depends
 * on the sort order and on deleted records leaving later fetches.
 */
#include "model/Account.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "logging/Log.h"
#include "model/Baseline.h"
#include "model/FileTypeRegister.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Session.h"
#include "model/StoreError.h"
#include "model/Update.h"
#include "model/ValueCoding_p.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/XdgPaths.h"
#include "util/ErrorDomains.h"
#include "util/FileMethods.h"

namespace qs {

namespace {

// Each character must be alphanumeric or appear in `extra`; the `c &&` test matters because strchr
// would find the terminating NUL of `extra` for a zero byte. The unsigned char cast keeps isalnum
// defined for bytes above 127.
bool charactersAllowed(const std::string& text, const char* extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || (c && strchr(extra, c));
  });
}

// Used by allFoundFileExts so extensions that differ only in case collapse into one set entry.
std::string lowered(const std::string& text) { return model_internal::foldText(text, true, false); }

}  // namespace

// The comparison is exact and case-sensitive: "active" stores the status but leaves isActive NO.
void Account::setAccountStatus(const std::string& value) {
  setValue("accountStatus", value);
  setIsActiveScalar(value == "Active");
}

const std::string& Account::rebrandedErrorDomain() {
  // A function-local static is initialized once, and that initialization is thread-safe, so the
  // domain is looked up only on first use.
  static const std::string domain = ErrorDomains::brandedErrorDomain();
  return domain;
}

// Relationships --------------------------------------------------------------------

std::vector<std::shared_ptr<Session>> Account::sessions() const { return objectsForKey<Session>("sessions"); }
std::vector<std::shared_ptr<History>> Account::histories() const { return objectsForKey<History>("histories"); }
std::vector<std::shared_ptr<Baseline>> Account::baselines() const { return objectsForKey<Baseline>("baselines"); }
std::vector<std::shared_ptr<Update>> Account::updates() const { return objectsForKey<Update>("updates"); }
std::vector<std::shared_ptr<FileTypeRegister>> Account::typeCounts() const {
  return objectsForKey<FileTypeRegister>("typeCounts");
}
std::shared_ptr<ScanSettings> Account::scanSettings() const { return objectForKey<ScanSettings>("scanSettings"); }
void Account::setScanSettings(const ScanSettings* settings) { setObject("scanSettings", settings); }

// Class operations -----------------------------------------------------------------

std::shared_ptr<Account> Account::accountWithUsername(const std::string& username, ManagedObjectContext& context) {
  auto found = context.fetch<Account>("Account", Predicate::equals("username", username));
  // With several accounts of the same user name, the last one the fetch returns wins; none gives
  // null.
  return found.empty() ? nullptr : found.back();
}

bool Account::isValidUsernameFormat(const std::string& username, Error* error) {
  // Sizes are byte counts: "ab" fails for length and "a b" fails for the space.
  if (username.size() >= 3 && username.size() <= 50 && charactersAllowed(username, "@-_.")) return true;
  setError(error, Error::make(rebrandedErrorDomain(), kInvalidUsernameFormat,
                              QSLocalizedString("Username must contain 3-50 alphanumeric, \"@\", \"-\", \"_\" or "
                                                "\".\" characters")));
  return false;
}

bool Account::isValidPasswordFormat(const std::string& password, Error* error) {
  if (password.size() >= 6 && password.size() <= 20 && charactersAllowed(password, "!@#$%^&*()")) return true;
  setError(error, Error::make(rebrandedErrorDomain(), kInvalidPasswordFormat,
                              QSLocalizedString("Password must contain 6-20 alphanumeric, \"!\", \"@\", \"#\", \"$\", "
                                                "\"%\", \"^\", \"&\", \"*\", \"(\" or \")\" characters")));
  return false;
}

void Account::cleanupWorkingDirForUser(const std::optional<std::string>& username) {
  std::optional<std::string> support = FileMethods::SK_appSupportDirectory(nullptr);
  // Without an application-support folder there is nothing to clean.
  if (!support) return;
  std::filesystem::path folder = *support;
  if (username) {
    // A user name is one folder name; anything that could lead elsewhere is ignored.
    if (username->empty() || *username == "." || *username == ".." || username->find('/') != std::string::npos) return;
    folder /= *username;
  }
  std::error_code ec;
  // A folder that is missing or cannot be checked ends the call; only its entries are removed,
  // never the folder itself.
  if (!std::filesystem::is_directory(folder, ec)) return;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // When every account's folder is emptied, the single-instance lock file is kept.
    if (!username && entry.path().filename() == FileMethods::kSingleInstanceLockFileName) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// Derived queries ------------------------------------------------------------------

std::vector<std::shared_ptr<Update>> Account::updatesAwaitingBackup(bool ok) const {
  // Every update of this account in the given okToProtect state, in store order.
  return requireContext().fetch<Update>("Update", forThisAccount() && Predicate::equals("okToProtect", ok));
}

std::vector<std::shared_ptr<Update>> Account::updatesAwaitingBackup(bool ok, size_t fetchLimit,
                                                                    size_t fromOffset) const {
  // Ordered by sizeBytes and then path, both ascending, so successive offsets page through the
  // same order.
  return requireContext().fetch<Update>("Update", forThisAccount() && Predicate::equals("okToProtect", ok),
                                        {{"sizeBytes", true}, {"path", true}}, fetchLimit, fromOffset);
}

std::optional<std::vector<std::shared_ptr<Update>>> Account::updatesAwaitingBackup(bool ok, bool processed,
                                                                                   size_t fetchLimit,
                                                                                   size_t fromOffset) const {
  // A limit of 0 gives nullopt, which callers can tell apart from an empty batch.
  if (fetchLimit == 0) return std::nullopt;
  return requireContext().fetch<Update>(
      "Update",
      Predicate::andPredicate({forThisAccount(), Predicate::equals("okToProtect", ok),
                               Predicate::equals("processed", processed), Predicate::equals("shouldUpload", true)}),
      {{"sizeBytes", true}, {"path", true}}, fetchLimit, fromOffset);
}

uint64_t Account::numberOfUpdatesWhichFailedToProtect() const {
  // Not limited to this account: the count covers released updates of every account.
  return requireContext().SK_countForEntityForName(
      "Update", Predicate::equals("okToProtect", true) && Predicate::equals("processed", false));
}

std::shared_ptr<Session> Account::currentSession() const {
  auto found = requireContext().fetch<Session>(
      "Session", forThisAccount() && Predicate::equals("sessionId", currentSessionId()), {}, 1);
  return found.empty() ? nullptr : found.front();
}

std::optional<ManagedObject::Date> Account::lastHistoryWithProcessType(int64_t processType, bool wasEnded) const {
  // Sorted by dateEnded descending with a limit of 1, so an ended history gives the latest end
  // date.
  auto found = requireContext().fetch<History>(
      "History",
      Predicate::andPredicate({forThisAccount(), Predicate::equals("processType", processType),
                               wasEnded ? Predicate::notNil("dateEnded") : Predicate::isNil("dateEnded")}),
      {{"dateEnded", false}}, 1);
  return found.empty() ? std::nullopt : found.front()->dateEnded();
}

std::optional<ManagedObject::Date> Account::lastBackupDate() const {
  auto found = requireContext().fetch<History>("History", forThisAccount() && Predicate::notNil("dateEnded"),
                                               {{"dateEnded", false}}, 1);
  return found.empty() ? std::nullopt : found.front()->dateEnded();
}

std::shared_ptr<History> Account::requireFullRescan() {
  ManagedObjectContext& context = requireContext();
  // The identifier is taken before the insert, which would count as a record of identifier 0.
  const int64_t historyId = History::generateHistoryId(context);
  auto history = context.insertNewObject<History>("History");
  history->setHistoryId(historyId);
  // Links the new history to this account before it is returned; the caller saves.
  history->setForAccount(this);
  history->setProcessTypeScalar(History::kFullRescanProcessType);
  history->setDateStarted(std::chrono::system_clock::now());
  history->setSummary("Scan settings changed");
  return history;
}

std::vector<std::string> Account::registeredFileTypes() const {
  // The set removes duplicate type names and yields them in sorted order.
  std::set<std::string> types;
  for (auto& reg : typeCounts()) {
    if (auto type = reg->FileType()) types.insert(*type);
  }
  return std::vector<std::string>(types.begin(), types.end());
}

std::vector<std::shared_ptr<FileTypeRegister>> Account::fileTypeRegistersWithType(const std::string& type) const {
  // FileTypeRegister links to its account under the key "account", not "forAccount".
  return requireContext().fetch<FileTypeRegister>("FileTypeRegister",
                                                  forThisAccount("account") && Predicate::equals("FileType", type));
}

int64_t Account::countFileTypeRegistersWithType(const std::string& type) const {
  int64_t total = 0;
  // Adds up Count over every register carrying this type name.
  for (auto& reg : fileTypeRegistersWithType(type)) total += reg->Count();
  return total;
}

uint64_t Account::totalRegisteredSize() const {
  uint64_t total = 0;
  for (auto& reg : typeCounts()) total += reg->SizeInBytes();
  return total;
}

std::vector<PlistValue::Dictionary> Account::sizesForTypes() const {
  // Registers of the same type are merged, e.g. doc 3 and doc 2 become doc 5.
  std::map<std::string, uint64_t> sizes;
  for (auto& reg : typeCounts()) {
    if (auto type = reg->FileType()) sizes[*type] += reg->SizeInBytes();
  }
  std::vector<std::pair<std::string, uint64_t>> ordered(sizes.begin(), sizes.end());
  // The sort is stable over the map's alphabetical order, so {doc:5, img:9, pdf:5} comes out as
  // img, doc, pdf.
  std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::vector<PlistValue::Dictionary> out;
  for (auto& [type, size] : ordered) {
    out.push_back(PlistValue::Dictionary{{"contentType", PlistValue(type)}, {"size", PlistValue(size)}});
  }
  return out;
}

std::set<std::string> Account::allFoundFileExts() const {
  FetchRequest request;
  request.entityName = "FileAttributesContainer";
  request.propertiesToFetch = {"fileExt"};
  request.returnsDistinctResults = true;
  Error error;
  // The fetch reads only fileExt and asks the store for distinct values; a store error is rethrown
  // as StoreException.
  auto rows = requireContext().executeDictionaryFetchRequest(request, &error);
  if (!rows) throw StoreException(error);
  std::set<std::string> out;
  for (auto& row : *rows) {
    auto it = row.find("fileExt");
    const std::string* ext = it == row.end() ? nullptr : it->second.asString();
    // A missing or empty extension maps to the no-extension placeholder so those records still
    // show up.
    out.insert(ext && !ext->empty() ? lowered(*ext) : FileTypeRegister::extensionlessExtPlaceholder());
  }
  return out;
}

Predicate Account::pathInIndividuallySelectedPathsPredicate() const {
  std::shared_ptr<ScanSettings> settings = scanSettings();
  std::vector<Predicate> parts;
  if (settings) {
    for (std::string path : settings->individuallySelectedPathsArray()) {
      std::error_code ec;
      // The disk is checked at query time: a folder matches every path under it, while anything
      // else, including a path that no longer exists, matches only exactly.
      if (std::filesystem::is_directory(path, ec)) {
        // The trailing slash keeps "/a/b" from also matching "/a/bc".
        if (!path.ends_with("/")) path += "/";
        parts.push_back(Predicate::beginsWith("path", path));
      } else {
        parts.push_back(Predicate::equals("path", path));
      }
    }
  }
  // With no settings or no selected items the list is empty, which the header describes as
  // FALSEPREDICATE.
  return Predicate::orPredicate(parts);
}

namespace {

// Sorts records into three disjoint groups. The individually-selected placeholder gets records
// inside selected items. An empty or no-extension value gets records whose fileExt is empty or nil
// and that lie outside them. Any other extension matches fileExt without regard to case, also
// outside them. A record in a selected item is counted only under the placeholder.
Predicate extensionPredicate(const Account& account, const std::string& extension, const Predicate& individual) {
  const Predicate mine = Predicate::equalsObject("forAccount", &account);
  if (extension == FileTypeRegister::individuallySelectedFileExtPlaceHolder()) return mine && individual;
  if (extension.empty() || extension == FileTypeRegister::extensionlessExtPlaceholder()) {
    return Predicate::andPredicate(
        {mine, Predicate::equals("fileExt", "") || Predicate::isNil("fileExt"), !individual});
  }
  return Predicate::andPredicate(
      {mine, Predicate::equals("fileExt", extension, Predicate::kCaseInsensitive), !individual});
}

}  // namespace

std::vector<std::shared_ptr<FileAttributesContainer>> Account::fileAttributesContainersWithExt(
    const std::string& extension, bool removePathDuplicates) const {
  const Predicate predicate = extensionPredicate(*this, extension, pathInIndividuallySelectedPathsPredicate());
  ManagedObjectContext& context = requireContext();
  std::vector<std::shared_ptr<FileAttributesContainer>> list;
  // Baselines are fetched before updates, and the stable sort below keeps that order within each
  // path.
  for (const char* entity : {"Baseline", "Update"}) {
    for (auto& o : context.fetch<FileAttributesContainer>(entity, predicate)) list.push_back(std::move(o));
  }
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a->path() < b->path(); });
  if (removePathDuplicates) {
    // The loop counts down from the last index to 1, so an erase never moves an entry still to be
    // visited; an empty or one-element list skips the loop.
    for (size_t i = list.size(); i-- > 1;) {
      if (list[i]->path() != list[i - 1]->path()) continue;
      // Keep the baseline of a path when the later record is one.
      const bool laterIsBaseline = dynamic_cast<Baseline*>(list[i].get()) != nullptr;
      // E.g. [Baseline /x, Update /x]: the later record is an update, so index 1 goes and the
      // baseline stays.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(laterIsBaseline ? i - 1 : i));
    }
  }
  return list;
}

std::vector<PlistValue::Dictionary> Account::fileAttributesContainerDictionariesWithExt(
    const std::string& extension, bool removePathDuplicates) const {
  FetchRequest request;
  // One request is reused for both entities; only entityName changes between the fetches.
  request.predicate = extensionPredicate(*this, extension, pathInIndividuallySelectedPathsPredicate());
  std::vector<PlistValue::Dictionary> list;
  for (const char* entity : {"Baseline", "Update"}) {
    request.entityName = entity;
    Error error;
    auto rows = requireContext().executeDictionaryFetchRequest(request, &error);
    if (!rows) throw StoreException(error);
    for (auto& row : *rows) list.push_back(std::move(row));
  }
  auto pathOf = [](const PlistValue::Dictionary& d) {
    auto it = d.find("path");
    // A row without a path sorts first, and all such rows count as one path when duplicates are
    // removed.
    return it == d.end() ? std::string() : it->second.stringValue();
  };
  std::stable_sort(list.begin(), list.end(), [&](auto& a, auto& b) { return pathOf(a) < pathOf(b); });
  if (removePathDuplicates) {
    for (size_t i = list.size(); i-- > 1;) {
      // The first row of a run is kept, which after the stable sort is the baseline when the path
      // has one.
      if (pathOf(list[i]) == pathOf(list[i - 1])) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return list;
}

std::string Account::recoveryDownloadFolderPath() const {
  // Without a working folder the result is the relative path "RecoveryDownloads".
  return (std::filesystem::path(workingDirPath().value_or(std::string())) / "RecoveryDownloads").string();
}

void Account::synchronizeFileTypeRegisters() {
  ManagedObjectContext& context = requireContext();
  // The store counts the saved records of each extension itself, one per
  // path as fileAttributesContainersWithExt keeps them, without loading
  // them (a register of a large account covers most of its records). A
  // context with unsaved changes counts its records as fetches see them.
  const bool countInStore = !context.hasChanges();
  const Predicate individual = pathInIndividuallySelectedPathsPredicate();
  for (auto& reg : typeCounts()) {
    const std::string ext = reg->FileExt().value_or(std::string());
    uint64_t count = 0;
    uint64_t size = 0;
    std::optional<ManagedObjectContext::GroupTotals> totals;
    Error error;
    if (countInStore &&
        (totals = context.preferredRecordTotals("Baseline", "Update", extensionPredicate(*this, ext, individual),
                                                "path", "sizeBytes", &error))) {
      count = totals->count;
      size = static_cast<uint64_t>(totals->sum);
    } else {
      // This logs only when a store count was attempted and failed; the loaded records are then
      // counted instead.
      if (countInStore) QSLogError("%s %s", "synchronizeFileTypeRegisters", error.description.c_str());
      auto records = fileAttributesContainersWithExt(ext, true);
      count = records.size();
      for (auto& r : records) size += r->sizeBytes();
    }
    // A register whose extension has no records is deleted and not updated further.
    if (count == 0) {
      context.deleteObject(*reg);
      continue;
    }
    reg->setCount(static_cast<int64_t>(count));
    reg->setSizeInBytes(size);
  }
  Error error;
  // A failed save is only logged; the notification is posted either way.
  if (!context.save(&error)) QSLogError("%s %s", "synchronizeFileTypeRegisters", error.description.c_str());
  NotificationCenter::defaultCenter().post(kAccountDidSyncronizeFileTypeRegistersNotification, this);
}

void Account::takeTypeNamesFromScanSettings() {
  ManagedObjectContext& context = requireContext();
  std::shared_ptr<ScanSettings> settings = scanSettings();
  const auto filters = settings ? settings->scanFilters() : std::vector<std::shared_ptr<ScanFilter>>();
  for (auto& reg : typeCounts()) {
    const std::string ext = reg->FileExt().value_or(std::string());
    for (auto& filter : filters) {
      const auto extensions = filter->extensionsArray();
      // The match is exact and case-sensitive. The first filter that lists the extension names the
      // register, and a register with no match keeps its type.
      if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
      // A filter without a content type gives the register an empty type name.
      reg->setFileType(filter->contentType().value_or(std::string()));
      break;
    }
  }
  Error ignored;
  (void)context.save(&ignored);
  NotificationCenter::defaultCenter().post(kAccountDidSyncronizeFileTypeRegistersNotification, this);
}

void Account::synchronizeShouldUploadFlags() {
  std::vector<std::shared_ptr<FileAttributesContainer>> list;
  for (auto& b : baselines()) list.push_back(b);
  for (auto& u : updates()) list.push_back(u);
  // Within one path, records with shouldUpload NO sort before those with YES; the stable sort
  // keeps baselines ahead of updates otherwise.
  std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) {
    if (a->path() != b->path()) return a->path() < b->path();
    return a->shouldUpload() < b->shouldUpload();
  });
  for (size_t i = 1; i < list.size(); ++i) {
    size_t first = i - 1;
    while (i < list.size() && list[i]->path() == list[first]->path()) {
      list[i]->setShouldUpload(list[first]->shouldUpload());
      ++i;
    }
  }
}

Account::DuplicateCleanupResult Account::removeDuplicateUpdates(const CleanupProgressHandler& progressHandler) {
  static const CleanupProgressHandler kNoProgress = [](double, bool*) {};
  // A null handler is replaced by a no-op, so progress can be called without checks.
  const CleanupProgressHandler& progress = progressHandler ? progressHandler : kNoProgress;
  DuplicateCleanupResult result;
  bool stop = false;
  progress(0.0, &stop);
  ManagedObjectContext& context = requireContext();

  // The updates are walked in the order path ascending, shouldUpload YES
  // first, one with an uploadFilename first, a page at a time straight from
  // the store (keyset paging on path, so the deletes of the walk never shift
  // a page), with the baselines of each page's paths. Records of pages
  // already walked are released, so the walk runs in bounded memory whatever
  // the number of records.
  constexpr size_t kPageSize = 10000;
  // At most this many paths go into one IN lookup of baselines.
  constexpr size_t kBaselineLookupSize = 500;
  const std::vector<SortDescriptor> order{{"path", true}, {"shouldUpload", false}, {"uploadFilename", false}};
  const Predicate mine = forThisAccount();
  // Counted before any deletes, so the fraction i/total reaches 1 only if every update is walked;
  // the clamp covers updates counted twice through a run refetch.
  const size_t total = context.SK_countForEntityForName("Update", mine);
  std::shared_ptr<ScanSettings> settings = scanSettings();
  // The path of the first update judged in the current run. Later updates of that path are deleted
  // as duplicates, even when the first one was itself deleted as obsolete.
  std::optional<std::string> lastPath;
  size_t i = 0;
  auto step = [&](Update& update, const std::map<std::string, std::shared_ptr<Baseline>>& baselineByPath) {
    ++i;
    // Saves every 10000 steps so pending deletes do not pile up; save errors are ignored.
    if (i % 10000 == 0) {
      Error ignored;
      (void)context.save(&ignored);
    }
    const std::optional<std::string> path = update.path();
    if (!path || path == lastPath) {
      context.deleteObject(update);
    } else {
      auto it = baselineByPath.find(*path);
      const Baseline* baseline = it == baselineByPath.end() ? nullptr : it->second.get();
      std::error_code ec;
      // Without scan settings (an account not set up yet) nothing is judged
      // against them, rather than deleting every update. The cheap tests go
      // first: the scan-settings test reads the disk for every folder level.
      const bool obsolete = (baseline && baseline->dateModified() == update.dateModified()) ||
                            !std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) ||
                            (settings && !update.passesScanSettings(*settings));
      if (obsolete) {
        context.deleteObject(update);
      } else if (baseline) {
        ++result.updatedFilesCount;
        result.updatedFilesOldSize += baseline->sizeBytes();
        result.updatedFilesNewSize += update.sizeBytes();
      } else {
        ++result.newFilesCount;
        result.newFilesSize += update.sizeBytes();
      }
      lastPath = path;
    }
    // An empty account reports 1.0 straight away.
    progress(total ? std::min(1.0, static_cast<double>(i) / static_cast<double>(total)) : 1.0, &stop);
  };

  // Updates without a path sort first; each is deleted (deleted records
  // leave the next fetch).
  const std::map<std::string, std::shared_ptr<Baseline>> noBaselines;
  while (!stop) {
    // No sort order is needed: each update here is deleted, and the loop refetches until none
    // remain or the handler stops it.
    auto page = context.fetch<Update>("Update", mine && Predicate::isNil("path"), {}, kPageSize);
    if (page.empty()) break;
    for (auto& update : page) {
      if (stop) break;
      step(*update, noBaselines);
    }
  }

  std::optional<std::string> pageEnd;  // the last path of the previous page
  while (!stop) {
    const Predicate after =
        pageEnd ? Predicate::compare("path", Predicate::Operator::Greater, *pageEnd) : Predicate::notNil("path");
    auto page = context.fetch<Update>("Update", mine && after, order, kPageSize);
    if (page.empty()) break;
    // The page ends with the whole run of its last path, which may go on
    // beyond the page's limit.
    const std::string lastOfPage = *page.back()->path();
    // The possibly cut-off run of the last path is dropped and fetched again in full. E.g. 3 of
    // its 5 updates on this page are removed, then all 5 are appended. The run was at the sorted
    // page's end, so the order still holds.
    std::erase_if(page, [&](const auto& u) { return u->path() == lastOfPage; });
    for (auto& u : context.fetch<Update>("Update", mine && Predicate::equals("path", lastOfPage), order)) {
      page.push_back(std::move(u));
    }
    // The baselines of the page's own paths, looked up on the path index a
    // few hundred paths at a time: a page of a few changed files spread over
    // the whole account must not load every baseline between its first and
    // last path.
    std::map<std::string, std::shared_ptr<Baseline>> baselineByPath;
    PlistValue::Array paths;
    // The paths are moved into the IN predicate; clear() puts the moved-from array back into a
    // known empty state for the next batch.
    auto lookUp = [&] {
      for (auto& b : context.fetch<Baseline>("Baseline", forThisAccount() && Predicate::in("path", std::move(paths))))
        baselineByPath[*b->path()] = b;
      paths.clear();
    };
    for (size_t k = 0; k < page.size(); ++k) {
      // Pages are sorted by path, so equal paths are adjacent and each path is looked up once.
      if (k > 0 && page[k]->path() == page[k - 1]->path()) continue;
      paths.push_back(PlistValue(*page[k]->path()));
      if (paths.size() == kBaselineLookupSize) lookUp();
    }
    if (!paths.empty()) lookUp();
    for (auto& update : page) {
      if (stop) break;
      step(*update, baselineByPath);
    }
    pageEnd = lastOfPage;
  }
  // A final save commits the deletes of the last partial batch; progress ends at 1.0 even after a
  // stop.
  Error ignored;
  (void)context.save(&ignored);
  progress(1.0, &stop);
  return result;
}

}  // namespace qs
