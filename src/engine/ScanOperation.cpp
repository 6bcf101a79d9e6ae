/*
 * Records one account's files for the next protect run. initWithFoldersInfo takes the folders, the
 * individually selected files and folders and the excluded paths, and reads the save batch size.
 * main runs doScan, which reads the scan settings and builds the extension tables. doScan sends
 * each individual file, then each file of the walk of each folder entry, through processFile:
 * type, size, exclusion and extension checks, then an unchanged test against the folder's
 * baselines, and otherwise a new Update saved in batches. A finished scan releases the unreleased
 * updates (okToProtect YES), refreshes the file type registers and stores the skipped items; a
 * cancelled one deletes its unreleased updates.
 */
#include "engine/ScanOperation.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/FileTypeRegister.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
// The model's lower-casing, so that the extensions the scan records agree
// with the backup-set test of the model (ScanFilter::extensionsArray and
// Update::passesScanSettings fold case the same way).
#include "model/ValueCoding_p.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/PowerAssertion.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"
#include "util/General.h"

namespace qs {

namespace {

// Info-dictionary key for how many recorded files go into one save; a missing value, or one below
// 1, falls back to kMinimumBatchSize in initWithFoldersInfo.
constexpr const char* kBatchSizeKey = "SK_ADM_NbrFilesToScanBeforeSave";

// Keys of the extension tables go through this model folding, so "JPG" found on disk meets the
// "jpg" the filters list.
std::string lowercased(std::string_view text) { return model_internal::foldText(text, true, false); }

// "file://" and the path, percent-encoding every byte that is not allowed
// as it is in a URL path.
std::string fileURLForPath(const std::string& path) {
  // Each byte that is not kept becomes "%" and two upper-case hex digits: a space (0x20) gives
  // "%20", and the UTF-8 bytes 0xC3 0xA9 give "%C3%A9".
  static const char* kHex = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + path.size());
  for (const char ch : path) {
    // Unsigned, so bytes from 0x80 up shift to an index from 8 to 15 and are not sign-extended.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

// The path with duplicate "/" collapsed and no trailing "/" ("/" stays).
std::string standardizedPath(const std::string& path) {
  // Example: "//a///b/" gives "/a/b". Each "/" right after another is dropped, then the trailing
  // "/" is popped, but never the only character, so "/" stays "/". An empty path stays empty.
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Pieces of a filter's extension list as the scan keys them: the list's
// lower-cased pieces, each also trimmed of "." (".JPG" counts as jpg).
std::string trimmedExtension(const std::string& piece) {
  // Only dots and ASCII white space are trimmed, from both ends, so " .jpg " gives "jpg". Case is
  // left as the filter's list gives it. A piece of only dots gives "", which buildExtensionTables
  // skips.
  auto trimmed = [](char c) {
    return c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t begin = 0;
  size_t end = piece.size();
  while (begin < end && trimmed(piece[begin])) ++begin;
  while (end > begin && trimmed(piece[end - 1])) --end;
  return piece.substr(begin, end - begin);
}

// Text of an info-dictionary value for the log, "(null)" when the key is missing.
std::string describe(const PlistValue* value) { return value ? value->description() : std::string("(null)"); }

}  // namespace

// The account's saved file records directly in one folder, by file name:
// the dateModified of each baseline, and the names that already have an
// update. Read with two queries when the folder's first qualifying file is
// met, so that the comparison with the baselines costs no query per file.
struct ScanOperation::FolderRecords {
  // Set before the two queries run, so a folder whose query fails is not queried again for each of
  // its files.
  bool loaded = false;
  // Keyed by the file name alone (the path minus the folder prefix). Empty when the baseline holds
  // no dateModified.
  std::unordered_map<std::string, std::optional<PlistValue::Date>> baselineModified;
  std::unordered_set<std::string> withUpdate;
};

// The directory being listed at one level of the walk.
struct ScanOperation::WalkState {
  // The trailing "/" lets folder + name form a child's path with no further joining.
  std::string folder;  // with a trailing "/"
  // The folder's entries, sorted once; `next` is the index of the entry to look at next.
  std::vector<std::string> names;
  size_t next = 0;
  // Device and inode of this folder; the walk compares a subfolder's pair with every folder on the
  // stack to refuse a loop.
  dev_t device = 0;
  ino_t inode = 0;
  // The volume name is looked up at most once per folder, on its first regular file on the
  // folder's own device. It may stay empty when the lookup finds none.
  bool volumeKnown = false;
  std::optional<std::string> volume;
  FolderRecords records;
};

std::shared_ptr<ScanOperation> ScanOperation::initWithFoldersInfo(
    const PlistValue::Array& foldersInfo, const std::vector<std::string>& individualFolderPaths,
    const std::vector<std::string>& individualFilePaths, const std::vector<std::string>& skippingPaths,
    std::shared_ptr<PersistentStoreCoordinator> usingCoordinator, const std::string& forUser) {
  std::shared_ptr<ScanOperation> op(new ScanOperation());
  op->m_foldersToScanInfo = foldersInfo;
  for (const std::string& folder : individualFolderPaths) {
    if (folder.empty()) continue;
    // Stored with a trailing "/", the same form doScan gives each folder entry before it asks
    // whether the folder is individual.
    op->m_individualFolderPaths.insert(folder.back() == '/' ? folder : folder + "/");
  }
  op->m_individualFilePaths = individualFilePaths;
  for (const std::string& path : skippingPaths) {
    // An empty or relative path cannot be excluded; it is logged and dropped.
    if (path.empty() || path.front() != '/') {
      QSLogError("URL creation failed for path '%s'", path.c_str());
      continue;
    }
    // Stored without a trailing "/", the form matchesDirExclusionFilters needs for its
    // prefix-at-a-component test.
    op->m_excludedPaths.push_back(standardizedPath(path));
  }
  op->m_sharedCoordinator = std::move(usingCoordinator);
  op->m_forUsername = forUser;

  const PlistValue* configured = Bundle::mainBundle().objectForInfoDictionaryKey(kBatchSizeKey);
  // Any value that is not at least 1, a missing key included (treated as 0), takes the minimum
  // below.
  const int64_t batchSize = configured ? configured->integerValue(0) : 0;
  if (batchSize < 1) {
    QSLogWarn(
        "\nScanOperation.initWithScanPaths. SK_ADM_NbrFilesToScanBeforeSave set to %s.Now resetting to minimum "
        "of 100.",
        describe(configured).c_str());
    op->m_batchSize = kMinimumBatchSize;
  } else {
    op->m_batchSize = batchSize;
  }
  op->setName("ScanOperation");
  return op;
}

ScanOperation::~ScanOperation() = default;

std::string ScanOperation::pathExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // No dot, a leading dot (".profile") or a trailing dot ("a.") gives no extension.
  // "archive.tar.gz" gives "gz", with its case kept.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string();
  return std::string(name.substr(dot + 1));
}

void ScanOperation::main() {
  // The activity is held for the whole scan and ends when this object goes out of scope.
  PowerAssertion::Activity activity(PowerAssertion::kActivityUserInitiated, "Protecting user files");
  try {
    doScan();
  } catch (const std::exception& e) {
    // A store that fails under the scan: what was saved stays unreleased
    // (okToProtect NO) and is released by the next finished scan.
    QSLogError("\nScanOperation.main. The scan stopped on a store error: %s", e.what());
  }
  // The context is dropped even after an exception, so its records are not kept past the run.
  m_scanContext.reset();
}

void ScanOperation::doScan() {
  if (isCancelled()) return;
  // The scan writes through a context of its own on the shared coordinator.
  m_scanContext = std::make_unique<ManagedObjectContext>(m_sharedCoordinator);
  std::shared_ptr<Account> account = Account::accountWithUsername(m_forUsername, *m_scanContext);
  if (!account) {
    QSLogError(
        "\nScanOperation.main. ScanOperation was called with username \"%s\" but username was not found in the "
        "database. Scan operation will not be able to continue.",
        m_forUsername.c_str());
    return;
  }

  buildExtensionTables(*account);
  if (std::shared_ptr<ScanSettings> settings = account->scanSettings()) {
    // Negative sizes in the settings count as 0. A maximum of 0 means no upper limit (see
    // checkFileSizeFilters).
    m_minSizeBytes = static_cast<uint64_t>(std::max<int64_t>(settings->minFileSize(), 0));
    m_maxSizeBytes = static_cast<uint64_t>(std::max<int64_t>(settings->maxFileSize(), 0));
    m_scanHiddenFiles = settings->scanHiddenFiles();
    m_scanPackages = settings->scanPackages();
  }

  const Predicate mine = Predicate::equalsObject("forAccount", account.get());
  // A fetch limited to one record, enough to tell whether any baseline exists.
  const bool hasBaselines = !m_scanContext->fetch<Baseline>("Baseline", mine, {}, 1).empty();
  // A first-time baseline: no baseline and no released update. Only then does the scan size start
  // at 0 and add each found file; otherwise it starts at the account's registered total.
  m_isNewBaseline =
      !hasBaselines &&
      m_scanContext->fetch<Update>("Update", mine && Predicate::equals("okToProtect", true), {}, 1).empty();
  // Without baselines the per-folder comparison is skipped, and every accepted file gets an
  // update.
  m_compareWithBaselines = hasBaselines;
  m_scanSize = m_isNewBaseline ? 0 : account->totalRegisteredSize();

  // Individual files come first and pass with isIndividual true, so the size filters, exclusions
  // and extension table do not apply. With no folder state they always get an update.
  for (const std::string& path : m_individualFilePaths) {
    FileInfo info;
    Error error;
    if (!m_env->stat(path, &info, &error)) {
      QSLogWarn("\nScanOperation.main. Individually selected file skipped: %s", error.description.c_str());
      continue;
    }
    const size_t slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // The whole path is checked here. In the walk only each name is checked, because its folder
    // was checked at its own level.
    if (!isStrictUtf8(path)) {
      QSLogWarn("\nScanOperation.main. Skipped an item whose name is not valid UTF-8: %s", path.c_str());
      noteSkipped(&SkippedItems::invalidNames, path);
      continue;
    }
    processFile(path, name, info, true, nullptr, *account);
  }

  for (const PlistValue& folderInfo : m_foldersToScanInfo) {
    QSLogInfo("\nScanOperation.main. Scanning folderInfo = %s", folderInfo.description().c_str());
    const PlistValue* pathValue = folderInfo.get("path");
    const PlistValue* subDirsValue = folderInfo.get("mustRescanSubDirs");
    if (!pathValue || !pathValue->isString() || pathValue->asString()->empty()) {
      QSLogError("\nScanOperation.main. Folder entry without a path skipped: %s", folderInfo.description().c_str());
      continue;
    }
    // Example: "/Users/ann/Docs/" becomes "/Users/ann/Docs", then gets its "/" back. "/" already
    // ends in "/" and stays "/".
    std::string folder = standardizedPath(*pathValue->asString());
    if (folder.back() != '/') folder.push_back('/');
    const bool isIndividual = m_individualFolderPaths.count(folder) > 0;
    walkFolder(folder, subDirsValue && subDirsValue->boolValue(), isIndividual, *account);
    // A cancel leaves the remaining folder entries unwalked.
    if (isCancelled()) break;
  }

  // Aligning the upload flags reads every record of the account; it can
  // only change something when some record has shouldUpload NO.
  if (m_scanContext->SK_countForEntityForName("FileAttributesContainer",
                                              mine && Predicate::equals("shouldUpload", false)) > 0)
    account->synchronizeShouldUploadFlags();

  Error error;
  // For a first-time baseline the account's old type registers are deleted.
  // updateFileTypeRegisters then rebuilds them from this scan's counts. This runs even after a
  // cancel.
  if (m_isNewBaseline) {
    for (auto& reg : account->typeCounts()) m_scanContext->deleteObject(*reg);
    if (m_scanContext->save(&error))
      QSLogInfo("\nScanOperation.main. Deleted file registers");
    else
      QSLogError("\nScanOperation.main. Failed to delete file registers: %s", error.description.c_str());
  }

  // The skipped items are stored, the updates released and the registers refreshed only for a scan
  // that was not cancelled. scanSize goes out with the end notification.
  if (!isCancelled()) {
    saveSkippedItems();
    releaseScannedUpdates(*account);
    updateFileTypeRegisters(*account);
    if (!m_scanContext->save(&error)) {
      QSLogError("\nScanOperation.main. Error while saving file type \"registers\" to core data: %s",
                 error.description.c_str());
    }
    NotificationCenter::defaultCenter().post(kScanOperationDidEndNotification, nullptr,
                                             {{"scanSize", PlistValue(m_scanSize)}});
  } else {
    // A cancelled scan removes what it inserted and left unreleased.
    deleteUnreleasedUpdates(*account);
  }
}

// The counter is a pointer to a member, so one method serves both kinds of skipped item. Every
// call counts, but only the first kSkippedExamples paths are kept as examples.
void ScanOperation::noteSkipped(uint64_t SkippedItems::*counter, const std::string& path) {
  ++(m_skipped.*counter);
  if (m_skipped.examples.size() >= kSkippedExamples) return;
  // Property-list strings are UTF-8: whole characters are kept, other
  // bytes are written as \xNN.
  std::string shown;
  // At each position the shortest run of 1 to 4 bytes that is valid UTF-8 is kept. A byte that
  // starts none is written as \xNN. Example: "a", 0xFF, "b" gives "a\xFFb": no length from 1 to 4
  // makes 0xFF valid, so it alone is escaped.
  for (size_t i = 0; i < path.size();) {
    size_t length = 1;
    while (length <= 4 && i + length <= path.size() && !isStrictUtf8(std::string_view(path).substr(i, length)))
      ++length;
    if (length <= 4 && i + length <= path.size()) {
      shown.append(path, i, length);
      i += length;
    } else {
      shown += stringWithFormat("\\x%02X", static_cast<unsigned char>(path[i]));
      ++i;
    }
  }
  m_skipped.examples.push_back(shown);
}

void ScanOperation::saveSkippedItems() const {
  UserDefaults& defaults = UserDefaults::standardUserDefaults();
  // One dictionary holds every user's last result under kLastScanSkippedItemsKey. The others are
  // kept, and only this user's entry is replaced.
  PlistValue::Dictionary all;
  if (std::optional<PlistValue> stored = defaults.objectForKey(kLastScanSkippedItemsKey);
      stored && stored->isDictionary())
    all = *stored->asDictionary();
  PlistValue::Array examples;
  for (const std::string& example : m_skipped.examples) examples.push_back(PlistValue(example));
  all[m_forUsername] = PlistValue(
      PlistValue::Dictionary{{"unreadableFolders", PlistValue(static_cast<int64_t>(m_skipped.unreadableFolders))},
                             {"invalidNames", PlistValue(static_cast<int64_t>(m_skipped.invalidNames))},
                             {"examples", PlistValue(std::move(examples))}});
  defaults.setObject(PlistValue(std::move(all)), kLastScanSkippedItemsKey);
}

ScanOperation::SkippedItems ScanOperation::lastSkippedItems(const std::string& username) {
  // A user without a stored entry gets zero counts and no examples. Negative counts read as 0, and
  // examples that are not strings are skipped.
  SkippedItems items;
  std::optional<PlistValue> stored = UserDefaults::standardUserDefaults().objectForKey(kLastScanSkippedItemsKey);
  const PlistValue* mine = stored ? stored->get(username) : nullptr;
  if (!mine) return items;
  if (const PlistValue* v = mine->get("unreadableFolders"))
    items.unreadableFolders = static_cast<uint64_t>(std::max<int64_t>(0, v->integerValue()));
  if (const PlistValue* v = mine->get("invalidNames"))
    items.invalidNames = static_cast<uint64_t>(std::max<int64_t>(0, v->integerValue()));
  if (const PlistValue* v = mine->get("examples"); v && v->isArray())
    for (const PlistValue& example : *v->asArray())
      if (example.isString()) items.examples.push_back(*example.asString());
  return items;
}

void ScanOperation::buildExtensionTables(const Account& account) {
  const std::string indfile = FileTypeRegister::individuallySelectedFileExtPlaceHolder();
  // The individually-selected placeholder is always a key. An extension that no filter lists has
  // no key, so handleFileExt refuses its files.
  m_fileTypeByExt = {{indfile, FileTypeRegister::individuallySelectedFileType()}};
  m_fileExtCounters = {{indfile, 0}};
  if (std::shared_ptr<ScanSettings> settings = account.scanSettings()) {
    std::vector<std::shared_ptr<ScanFilter>> filters = settings->scanFilters();
    // A later filter replaces an earlier one for the same extension. Going
    // from the last guid to the first makes the first filter by guid win, as
    // it does when the settings name the type of an extension.
    std::sort(filters.begin(), filters.end(), [](const auto& a, const auto& b) {
      return a->guid().value_or(std::string()) > b->guid().value_or(std::string());
    });
    for (const auto& filter : filters) {
      const std::string type = filter->contentType().value_or(std::string());
      for (const std::string& piece : filter->extensionsArray()) {
        const std::string ext = trimmedExtension(piece);
        if (ext.empty()) continue;
        m_fileTypeByExt[ext] = type;
        m_fileExtCounters[ext] = 0;
      }
    }
  }
  // Every counted key starts with a size total of 0, so updateFileTypeRegisters can read both
  // tables by the same key.
  m_fileExtSizeTotals.clear();
  for (const auto& [ext, count] : m_fileExtCounters) m_fileExtSizeTotals[ext] = 0;
}

void ScanOperation::walkFolder(const std::string& folder, bool mustRescanSubDirs, bool isIndividual,
                               const Account& account) {
  auto enumerationError = [](const std::string& text) {
    QSLogWarn("\nErrorhandler block of directory enumerator: %s", text.c_str());
  };
  // Individual folders show hidden entries and enter packages whatever the settings say.
  const bool showHidden = isIndividual || m_scanHiddenFiles;
  const bool enterPackages = isIndividual || m_scanPackages;
  // Files accepted in this folder entry. It times the batch saves, and it is not a count of the
  // updates inserted.
  int64_t recorded = 0;

  std::vector<WalkState> stack;
  // A folder is pushed only when it can be listed. Its names are sorted so the walk goes in name
  // order at each level.
  auto enter = [&](const std::string& path, const FileInfo& info) {
    WalkState state;
    state.folder = path;
    state.device = info.device;
    state.inode = info.inode;
    Error error;
    if (!m_env->getChildren(path, &state.names, &error)) {
      enumerationError(error.description);
      // A folder that vanished since it was listed is no loss; one that
      // cannot be read leaves its files out of the backup set.
      if (!error.isNotFound()) noteSkipped(&SkippedItems::unreadableFolders, path);
      return;
    }
    std::sort(state.names.begin(), state.names.end());
    stack.push_back(std::move(state));
  };

  {
    FileInfo rootInfo;
    Error error;
    if (!m_env->stat(folder, &rootInfo, &error)) {
      enumerationError(error.description);
    } else if (rootInfo.type != FileInfo::Type::Directory) {
      enumerationError(folder + ": not a folder");
    } else if (!isIndividual && matchesDirExclusionFilters(folder, false)) {
      // Every file below an excluded folder would be refused one by one.
    } else {
      enter(folder, rootInfo);
    }
  }

  while (!stack.empty()) {
    if (isCancelled()) break;
    WalkState& current = stack.back();
    // A level with no names left is popped, and the walk resumes its parent at the parent's saved
    // index.
    if (current.next == current.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = current.names[current.next++];
    if (!showHidden && name.front() == '.') continue;
    std::string path = current.folder + name;
    if (!isStrictUtf8(name)) {
      QSLogWarn("\nScanOperation.main. Skipped an item whose name is not valid UTF-8: %s", path.c_str());
      noteSkipped(&SkippedItems::invalidNames, path);
      continue;
    }
    FileInfo info;
    Error error;
    if (!m_env->stat(path, &info, &error)) {
      // Vanished since the folder was listed, or not readable.
      enumerationError(error.description);
      continue;
    }
    if (info.type == FileInfo::Type::Directory) {
      // Without mustRescanSubDirs only the files directly in the root are recorded.
      if (!mustRescanSubDirs) continue;
      if (!isIndividual && matchesDirExclusionFilters(path, false)) continue;
      if (!enterPackages && General::isPathPackage(path)) continue;
      // Only folders still on the stack are compared, so only a folder that is its own ancestor is
      // refused.
      const bool revisited = std::any_of(stack.begin(), stack.end(), [&](const WalkState& s) {
        return s.device == info.device && s.inode == info.inode;
      });
      if (revisited) {
        enumerationError(path + ": folder already being walked (a loop), skipped");
        continue;
      }
      enter(path + "/", info);  // invalidates `current`
      continue;
    }
    // Anything stat reports as neither folder nor regular file is passed over.
    if (info.type != FileInfo::Type::Regular) continue;

    // Files of one folder lie on its volume unless mounted on their own.
    const std::string* volume = nullptr;
    // A file on another device than its folder gets no cached volume, and insertUpdate looks up
    // the volume from its own path.
    if (info.device == current.device) {
      if (!current.volumeKnown) {
        current.volume = General::volumeNameFromPath(current.folder);
        current.volumeKnown = true;
      }
      if (current.volume) volume = &*current.volume;
    }
    // A refused file is neither counted nor saved.
    if (!processFile(path, name, info, isIndividual, volume, account, &current)) continue;

    ++recorded;
    // Example: with a batch size of 100 the context is saved after the 100th, 200th, … accepted
    // file.
    if (recorded % m_batchSize == 0) {
      if (m_scanContext->save(&error))
        QSLogInfo("\n\nScanOperation.main. Batch saved successfully!\n");
      else
        QSLogError("\nScanOperation.main. Error saving batch: %s", error.description.c_str());
    }
  }

  if (isCancelled()) return;
  // A walk that accepted a multiple of the batch size (0 included) was saved already, so only a
  // remainder is saved here. A cancelled walk returned above without this save.
  if (recorded % m_batchSize != 0) {
    Error error;
    if (m_scanContext->save(&error))
      QSLogInfo("\n\nScanOperation.main. Partial batch saved successfully!\n");
    else
      QSLogError("\nScanOperation.main.  Error saving partial batch: %s", error.description.c_str());
  }
}

bool ScanOperation::checkFileSizeFilters(uint64_t bytes, bool isIndividual) const {
  // Example with minimum 1024 and maximum 0: a 500-byte file is refused and a 5 GB file accepted.
  // Both limits are inclusive.
  if (isIndividual) return true;
  if (bytes < m_minSizeBytes) return false;
  return m_maxSizeBytes == 0 || bytes <= m_maxSizeBytes;
}

bool ScanOperation::matchesDirExclusionFilters(const std::string& path, bool isIndividual) const {
  if (isIndividual) return false;
  for (const std::string& excluded : m_excludedPaths) {
    if (excluded == "/") return true;
    // The match must end at a "/" or the path's end: "/a/b" excludes "/a/b" and "/a/b/c/" but not
    // "/a/bc". An excluded "/" excludes every path.
    if (path.size() >= excluded.size() && path.compare(0, excluded.size(), excluded) == 0 &&
        (path.size() == excluded.size() || path[excluded.size()] == '/'))
      return true;
  }
  return false;
}

std::string ScanOperation::handleFileExt(const std::string& ext, uint64_t sizeBytes, bool isIndividual) {
  // The key is the placeholder for individual files, the extensionless placeholder for no
  // extension, or the lower-cased extension. "Photo.JPG" counts under "jpg" when a filter lists
  // it. An empty return refuses the file, and nothing is counted for it.
  std::string key = isIndividual  ? FileTypeRegister::individuallySelectedFileExtPlaceHolder()
                    : ext.empty() ? FileTypeRegister::extensionlessExtPlaceholder()
                                  : lowercased(ext);
  auto counter = m_fileExtCounters.find(key);
  if (counter == m_fileExtCounters.end()) return std::string();
  counter->second += 1;
  m_fileExtSizeTotals[key] += sizeBytes;
  return key;
}

void ScanOperation::loadFolderRecords(WalkState& state, const Account& account) {
  FolderRecords& records = state.records;
  records.loaded = true;
  // Two dictionary fetches per folder, of only the fields needed. The Update fetch runs only when
  // the Baseline fetch succeeded.
  const Predicate inFolder =
      Predicate::equalsObject("forAccount", &account) && Predicate::inFolder("path", state.folder);
  const size_t nameStart = state.folder.size();
  FetchRequest request;
  request.entityName = "Baseline";
  request.predicate = inFolder;
  request.propertiesToFetch = {"path", "dateModified"};
  Error error;
  bool ok = m_scanContext->enumerateDictionaryFetchRequest(
      request,
      [&](const std::vector<PlistValue>& values) {
        const PlistValue::Date* modified = values[1].asDate();
        records.baselineModified.emplace(values[0].asString()->substr(nameStart),
                                         modified ? std::optional<PlistValue::Date>(*modified) : std::nullopt);
        return true;
      },
      &error);
  request.entityName = "Update";
  request.propertiesToFetch = {"path"};
  ok = ok && m_scanContext->enumerateDictionaryFetchRequest(
                 request,
                 [&](const std::vector<PlistValue>& values) {
                   records.withUpdate.insert(values[0].asString()->substr(nameStart));
                   return true;
                 },
                 &error);
  if (!ok) {
    // Without the comparison every file of the folder is recorded, and the
    // clean-up before the protect run drops the unchanged ones as always.
    QSLogError("\nScanOperation.main. Error reading the baselines of %s: %s", state.folder.c_str(),
               error.description.c_str());
    // With no baseline dates every file of this folder is recorded; withUpdate may hold partial
    // results, but it is not consulted then.
    records.baselineModified.clear();
  }
}

bool ScanOperation::unchangedSinceBaseline(std::string_view name, const FileInfo& info, WalkState* state,
                                           const Account& account) {
  // Individual files (no folder state) and accounts without baselines are never counted unchanged.
  if (!m_compareWithBaselines || !state) return false;
  if (!state->records.loaded) loadFolderRecords(*state, account);
  const FolderRecords& records = state->records;
  if (records.baselineModified.empty()) return false;
  const std::string key(name);
  auto baseline = records.baselineModified.find(key);
  // The test compares the baseline's dateModified with the file's changed time, the same value
  // insertUpdate stores as dateModified.
  if (baseline == records.baselineModified.end() || baseline->second != info.changed) return false;
  // An update left by an earlier run competes with the new one in the
  // clean-up; the file is then recorded as always and the clean-up decides.
  return records.withUpdate.count(key) == 0;
}

bool ScanOperation::processFile(const std::string& path, std::string_view name, const FileInfo& info, bool isIndividual,
                                const std::string* volume, const Account& account, WalkState* folder) {
  // The filters run in this order, and handleFileExt counts the file, so the type counters hold
  // only files that passed the size and exclusion checks.
  if (info.type != FileInfo::Type::Regular) return false;
  const uint64_t size = info.size;
  const std::string ext = pathExtension(name);
  if (!checkFileSizeFilters(size, isIndividual)) return false;
  if (matchesDirExclusionFilters(path, isIndividual)) return false;
  const std::string key = handleFileExt(ext, size, isIndividual);
  if (key.empty()) return false;
  // Every key handleFileExt returns was put in both tables by buildExtensionTables, so this lookup
  // does not add an entry.
  const std::string& fileType = m_fileTypeByExt[key];
  // The size is added only for a first-time baseline; otherwise the scan size stays at the
  // account's registered total.
  if (m_isNewBaseline) m_scanSize += size;

  QSLogInfo("\nScanOperation.main. File = %s. Size = %llu. Path = %s", std::string(name).c_str(),
            static_cast<unsigned long long>(size), path.c_str());

  // A file whose baseline has its dateModified is unchanged: the clean-up
  // before the protect run would delete its update again, so none is made.
  // It is found, logged, announced and counted like any other.
  if (unchangedSinceBaseline(name, info, folder, account)) {
    ++m_unchangedFiles;
  } else {
    insertUpdate(path, name, info, volume, fileType, ext, account);
  }
  // Posted for every accepted file, unchanged ones included.
  NotificationCenter::defaultCenter().post(kScanOperationFileFoundNotification, nullptr,
                                           {{"url", PlistValue(fileURLForPath(path))},
                                            {"name", PlistValue(std::string(name))},
                                            {"fileSize", PlistValue(size)},
                                            {"scanSize", PlistValue(m_scanSize)}});
  return true;
}

void ScanOperation::insertUpdate(const std::string& path, std::string_view name, const FileInfo& info,
                                 const std::string* volume, const std::string& fileType, const std::string& ext,
                                 const Account& account) {
  // Inserted into the scan context and saved with the next batch save of walkFolder or, for
  // individual files, with a later save. okToProtect is set to YES only on release.
  auto update = m_scanContext->insertNewObject<Update>("Update");
  // Without a recorded birth time the earliest time the file system keeps
  // stands in for it.
  update->setDateCreated(info.created ? *info.created : std::min(info.modified, info.changed));
  // The changed time is stored, and it is the value unchangedSinceBaseline compares on the next
  // scan.
  update->setDateModified(info.changed);
  update->setPath(path);
  update->setSizeBytes(info.size);
  // The folder's cached volume, else the file's own lookup; when neither finds one the update has
  // no volume.
  if (volume) {
    update->setVolume(*volume);
  } else if (std::optional<std::string> own = General::volumeNameFromPath(path)) {
    update->setVolume(*own);
  }
  update->setFileType(fileType);
  // The extension keeps its case as found; only the table key is lower-cased.
  update->setFileExt(ext);
  update->setFilename(std::string(name));
  update->setForAccount(&account);
}

void ScanOperation::releaseScannedUpdates(const Account& account) {
  QSLogInfo("\nScanOperation.main. Setting okToProtect to YES for scanned files.");
  const Predicate unreleased =
      Predicate::equalsObject("forAccount", &account) && Predicate::equals("okToProtect", false);
  Error error;
  // The saved records in one statement of the store, without loading them;
  // contexts holding some of them take the new value through the did-save
  // notification as after any save.
  if (!m_scanContext->executeBatchUpdate("Update", unreleased, {{"okToProtect", PlistValue(true)}}, &error)) {
    QSLogError("\nScanOperation.main. Error setting batch to okToProtect = YES: %s", error.description.c_str());
  }
  // What is left: records whose batch save failed (still unsaved here), or
  // all of them when the statement failed. They are released one by one and
  // saved every kReleaseBatchSize records.
  while (true) {
    // Up to kReleaseBatchSize unreleased records per pass.
    std::vector<std::shared_ptr<Update>> batch =
        m_scanContext->fetch<Update>("Update", unreleased, {}, kReleaseBatchSize);
    if (batch.empty()) break;
    for (auto& update : batch) update->setOkToProtect(true);
    // A short batch is the last one, and it is saved by the save after the loop.
    if (batch.size() < kReleaseBatchSize) break;
    if (!m_scanContext->save(&error)) {
      QSLogError("\nScanOperation.main. Error setting batch to okToProtect = YES: %s", error.description.c_str());
      // The changes stay in the context; the save below tries them again.
      break;
    }
  }
  if (!m_scanContext->save(&error)) {
    QSLogError("\nScanOperation.main. Error setting partial batch to okToProtect = YES: %s", error.description.c_str());
  }
}

void ScanOperation::updateFileTypeRegisters(const Account& account) {
  std::set<std::string> registered;
  // Registers already in the account get only their type refreshed, the default type when no
  // filter lists their extension. Their counts are not changed here.
  for (auto& reg : account.typeCounts()) {
    const std::string ext = reg->FileExt().value_or(std::string());
    registered.insert(ext);
    auto type = m_fileTypeByExt.find(ext);
    reg->setFileType(type != m_fileTypeByExt.end() ? type->second : FileTypeRegister::defaultFileType());
  }
  for (const auto& [ext, type] : m_fileTypeByExt) {
    const int64_t count = m_fileExtCounters[ext];
    // New registers are made only for keys that counted at least one file this scan and have none
    // yet.
    if (registered.count(ext) || count <= 0) continue;
    auto reg = m_scanContext->insertNewObject<FileTypeRegister>("FileTypeRegister");
    reg->setFileType(type);
    reg->setFileExt(ext);
    reg->setCount(count);
    reg->setSizeInBytes(m_fileExtSizeTotals[ext]);
    reg->setAccount(&account);
  }
}

void ScanOperation::deleteUnreleasedUpdates(const Account& account) {
  QSLogInfo("\nScanOperation.main. User cancelled. Now deleting Updates for this account.");
  // The context's own values win conflicts while it deletes records that other contexts may have
  // saved meanwhile.
  m_scanContext->setMergePolicy(MergePolicy::ObjectTrumpByProperty);
  const Predicate unreleased =
      Predicate::equalsObject("forAccount", &account) && Predicate::equals("okToProtect", false);
  Error error;
  bool saved = true;
  // Deletes up to kReleaseBatchSize records a pass and saves each pass. It stops when none are
  // left or at the first failed save, which is logged below.
  while (saved) {
    std::vector<std::shared_ptr<Update>> batch =
        m_scanContext->fetch<Update>("Update", unreleased, {}, kReleaseBatchSize);
    if (batch.empty()) break;
    for (auto& update : batch) m_scanContext->deleteObject(*update);
    saved = m_scanContext->save(&error);
  }
  if (saved) {
    QSLogInfo("\nScanOperation.main. Update deleted.");
  } else {
    // The store keeps no list of conflicting records beyond the description.
    QSLogError("\nScanOperation.main. Error deleting scan's Updates.\n\tError: %s\n\tuserInfo: %s",
               error.description.c_str(), "(null)");
  }
}

}  // namespace qs
