#pragma once

// ScanOperation: walks the folders an account backs up, plus its
// individually selected files, and records every file that qualifies as an
// Update (found, awaiting backup), except a file found with the
// dateModified of its Baseline: that one is unchanged since its backup and
// its update would only be deleted again by the clean-up before the protect
// run (Account::removeDuplicateUpdates). The baselines of a folder are read
// in one query when the walk reaches its first qualifying file. A path that
// still has an update of an earlier run is always recorded, so that the
// clean-up picks the update that stays. Unchanged files are found, logged,
// announced and counted like the others. It also counts files and bytes per
// extension for the per-type statistics (FileTypeRegister). It never talks to
// the service and never changes a file.
//
// What qualifies: a regular file (links, folders and devices never) that
//   - is individually selected or lies in an individually selected folder
//     (then nothing else is asked), or
//   - is at least minFileSize and, when maxFileSize is not 0, at most
//     maxFileSize bytes; lies under no excluded folder; and has an extension
//     some filter names (":noext:" for none).
// Hidden items (name beginning with ".") are skipped unless hidden files
// count or the folder is individual; the insides of packages likewise with
// scanPackages. Symbolic links are never followed (a linked folder given as
// a folder to scan is walked), so link loops cannot trap the walk; a folder
// met again below itself (a bind mount) is not entered twice.
//
// Records are inserted with okToProtect NO and saved every batchSize
// recorded files; only a scan that ends without cancellation releases them
// (okToProtect YES, one set-based update in the store; contexts holding
// them merge the new value from the did-save notifications) and updates the
// type registers. A cancelled scan deletes
// the unreleased records again. Unreadable folders, items that vanish while
// the scan runs and names that are not valid UTF-8 are logged and skipped.
//
// Notifications, posted on the scan's thread with a null object:
//   "ScanOperation_FileFound": {"url", "name", "fileSize", "scanSize"} per
//     recorded file;
//   "ScanOperation_DidEnd": {"scanSize"} after a scan that was not cancelled.
//
// Ownership and threads: the operation makes its own context on the shared
// coordinator and uses it only on the thread that runs it. cancel() may be
// called from any thread; it is read between entries and between folders.
// The counters below are for reading after the operation has finished.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Env.h"
#include "platform/Operation.h"
#include "platform/PlistValue.h"

namespace qs {

class Account;
class ManagedObjectContext;
class PersistentStoreCoordinator;

inline constexpr const char* kScanOperationFileFoundNotification = "ScanOperation_FileFound";
inline constexpr const char* kScanOperationDidEndNotification = "ScanOperation_DidEnd";

class ScanOperation : public Operation {
 public:
  // Saves after this many recorded files when the information dictionary's
  // "SK_ADM_NbrFilesToScanBeforeSave" is missing or below 1.
  static constexpr int64_t kMinimumBatchSize = 100;
  // Records changed per save when the scan deletes its records after a
  // cancellation, or releases records one by one (those the set-based
  // release of the store could not reach: unsaved after a failed batch
  // save, or all of them when that release failed).
  static constexpr size_t kReleaseBatchSize = 10000;

  // `foldersInfo`: the folders to walk, in order, each {"path": folder,
  // "mustRescanSubDirs": YES for the whole tree, NO for direct entries only}.
  // `individualFolderPaths`, `individualFilePaths`: the individually selected
  // folders and files. `skippingPaths`: the excluded folders (an empty or
  // relative path is logged and left out). All lists are copied.
  // `usingCoordinator`: the shared store; `forUser`: the account's user name.
  static std::shared_ptr<ScanOperation> initWithFoldersInfo(
      const PlistValue::Array& foldersInfo, const std::vector<std::string>& individualFolderPaths,
      const std::vector<std::string>& individualFilePaths, const std::vector<std::string>& skippingPaths,
      std::shared_ptr<PersistentStoreCoordinator> usingCoordinator, const std::string& forUser);
  ~ScanOperation() override;

  // The file system the scan reads (default Env::Default()). Set before the
  // operation starts; `env` must outlive it.
  void setEnv(Env* env) { m_env = env; }
  int64_t batchSize() const { return m_batchSize; }
  // REQUIRES: value >= 1, set before the operation starts.
  void setBatchSize(int64_t value) { m_batchSize = value; }

  const PlistValue::Array& foldersToScanInfo() const { return m_foldersToScanInfo; }
  // Each with a trailing "/".
  const std::set<std::string>& individualFolderPaths() const { return m_individualFolderPaths; }
  const std::vector<std::string>& individualFilePaths() const { return m_individualFilePaths; }
  // The excluded folders as absolute paths without a trailing "/" ("/" stays).
  const std::vector<std::string>& excludedPaths() const { return m_excludedPaths; }

  // After the scan: extension -> content type (":indfile:" included), files
  // and bytes recorded per extension, and the scan size (see main()).
  const std::map<std::string, std::string>& fileTypeByExt() const { return m_fileTypeByExt; }
  const std::map<std::string, int64_t>& fileExtCounters() const { return m_fileExtCounters; }
  const std::map<std::string, uint64_t>& fileExtSizeTotals() const { return m_fileExtSizeTotals; }
  uint64_t scanSize() const { return m_scanSize; }
  bool isNewBaseline() const { return m_isNewBaseline; }
  // Files found with the dateModified of their baseline, for which no
  // Update was recorded.
  uint64_t unchangedFileCount() const { return m_unchangedFiles; }

  // What a scan could not look at: folders it could not read (their files
  // are not in the backup set this time) and items whose names are not
  // valid UTF-8 (the service's paths cannot carry them), with a few example
  // paths (bytes that are not UTF-8 written as "\xNN").
  struct SkippedItems {
    uint64_t unreadableFolders = 0;
    uint64_t invalidNames = 0;
    std::vector<std::string> examples;
    bool empty() const { return unreadableFolders == 0 && invalidNames == 0; }
  };
  static constexpr size_t kSkippedExamples = 5;
  // User-defaults key of the last finished scan's skipped items, by account:
  // {user name: {"unreadableFolders", "invalidNames", "examples"}}.
  static constexpr const char* kLastScanSkippedItemsKey = "LastScanSkippedItems";
  const SkippedItems& skippedItems() const { return m_skipped; }
  // What the last finished scan of `username` skipped (nothing when none
  // was recorded).
  static SkippedItems lastSkippedItems(const std::string& username);

  // The extension as the file name has it: the text after the last "." of
  // the name; empty when there is none, when the name begins with its only
  // "." or ends with ".".
  static std::string pathExtension(std::string_view name);

 protected:
  // Runs the scan inside a user-initiated activity "Protecting user files".
  void main() override;

 private:
  ScanOperation() = default;

  struct FolderRecords;
  struct WalkState;
  void doScan();
  void buildExtensionTables(const Account& account);
  void walkFolder(const std::string& folder, bool mustRescanSubDirs, bool isIndividual, const Account& account);
  // Handles the file when it qualifies (counted, logged, announced) and
  // records it as an Update unless it is unchanged since its baseline;
  // true when it qualified. `folder`: the walk's state of the folder it lies
  // in (null for individually selected files, which are always recorded).
  bool processFile(const std::string& path, std::string_view name, const FileInfo& info, bool isIndividual,
                   const std::string* volume, const Account& account, WalkState* folder = nullptr);
  void insertUpdate(const std::string& path, std::string_view name, const FileInfo& info, const std::string* volume,
                    const std::string& fileType, const std::string& ext, const Account& account);
  void loadFolderRecords(WalkState& state, const Account& account);
  bool unchangedSinceBaseline(std::string_view name, const FileInfo& info, WalkState* state, const Account& account);
  bool checkFileSizeFilters(uint64_t bytes, bool isIndividual) const;
  bool matchesDirExclusionFilters(const std::string& path, bool isIndividual) const;
  // The counter key of the file (":indfile:", the lower-cased extension or
  // ":noext:"); empty when no filter names it.
  std::string handleFileExt(const std::string& ext, uint64_t sizeBytes, bool isIndividual);
  void releaseScannedUpdates(const Account& account);
  void updateFileTypeRegisters(const Account& account);
  void deleteUnreleasedUpdates(const Account& account);

  PlistValue::Array m_foldersToScanInfo;
  std::set<std::string> m_individualFolderPaths;
  std::vector<std::string> m_individualFilePaths;
  std::vector<std::string> m_excludedPaths;
  uint64_t m_minSizeBytes = 0;
  uint64_t m_maxSizeBytes = 0;
  bool m_scanHiddenFiles = false;
  bool m_scanPackages = false;
  std::map<std::string, std::string> m_fileTypeByExt;
  std::map<std::string, int64_t> m_fileExtCounters;
  std::map<std::string, uint64_t> m_fileExtSizeTotals;
  std::shared_ptr<PersistentStoreCoordinator> m_sharedCoordinator;
  std::unique_ptr<ManagedObjectContext> m_scanContext;
  std::string m_forUsername;
  int64_t m_batchSize = kMinimumBatchSize;
  Env* m_env = Env::Default();
  bool m_isNewBaseline = false;
  bool m_compareWithBaselines = false;
  uint64_t m_unchangedFiles = 0;
  uint64_t m_scanSize = 0;
  SkippedItems m_skipped;
  void noteSkipped(uint64_t SkippedItems::*counter, const std::string& path);
  void saveSkippedItems() const;
};

}  // namespace qs
