/*
 * Brings the local record tree in line with the service. Each refresh fetches from the service
 * outside the tree lock, then applies creations, updates and deletions under
 * BaseRecoveryItem::treeLock and saves. Children and search share
 * performSynchronizationForAccount, which pulls pages through a RefreshBlock, places and saves
 * each page, and hands the records it touched to an optional CompletedAction; the children refresh
 * uses that hook to delete what the service stopped listing. Systems and versions are single
 * requests that prune directly.
 */
#include "restore/RestoreTree.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

std::string text(const PlistValue& entry, const char* key) {
  const PlistValue* v = entry.get(key);
  return v ? v->stringValue() : std::string();
}

std::optional<int64_t> number(const std::string& t) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// A context with nothing to save counts as success; a failed save is logged with the given format
// and returns false.
bool save(ManagedObjectContext& context, const char* format) {
  Error error;
  if (!context.hasChanges() || context.save(&error)) return true;
  QSLogError(format, error.description.c_str());
  return false;
}

}  // namespace

bool RestoreTree::synchronizeAccountSystemsForAccount(Account& account, BackupService& service) {
  Error error;
  std::optional<PlistValue::Array> names = service.systems(&error);
  if (!names) {
    QSLogError("Unable to refresh account systems, error %s", error.description.c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(BaseRecoveryItem::treeLock());
  std::set<int64_t> listed;
  std::vector<std::shared_ptr<BaseRecoveryItem>> keep;
  for (const PlistValue& name : *names) {
    auto system = BaseRecoveryItem::systemWithName(name.stringValue(), account);
    listed.insert(system->objectID().primaryKey());
    keep.push_back(system);
  }
  // Every system whose record was not produced from the listing is deleted, so an empty list from
  // the service removes all of the account's systems.
  for (const auto& system : account.accountSystems())
    if (!listed.count(system->objectID().primaryKey())) account.managedObjectContext()->deleteObject(*system);
  // A failed save is only logged; the method still returns true once the service has answered.
  save(*account.managedObjectContext(), "Unable to save changes to persistent store %s");
  return true;
}

bool RestoreTree::performSynchronizationForAccount(Account& account, const RefreshBlock& refreshBlock,
                                                   BaseRecoveryItem* parent, const CompletedAction& completedAction) {
  ManagedObjectContext& context = *account.managedObjectContext();
  std::vector<std::shared_ptr<BaseRecoveryItem>> touched;
  std::set<int64_t> seen;  // primary keys (saved with each page, so stable)
  bool result = true;
  for (int64_t start = 0;;) {
    // Reset to -1 for each page, so if the block leaves it unset, start can never equal it and
    // paging stops only at an empty page.
    int64_t total = -1;
    Error error;
    std::optional<PlistValue::Array> page = refreshBlock(start, &total, &error);
    if (!page) {
      QSLogError("Unable to perform synchronization, error %s", error.description.c_str());
      result = false;
      break;
    }
    if (page->empty()) break;
    {
      // The lock is held per page, not across the service call, so other refreshes can edit the
      // tree between pages.
      std::lock_guard<std::recursive_mutex> lock(BaseRecoveryItem::treeLock());
      std::vector<std::shared_ptr<BaseRecoveryItem>> pageRecords;
      for (const PlistValue& entry : *page) {
        const bool isFile = text(entry, "Type") == "File";
        std::shared_ptr<BaseRecoveryItem> holder;
        BaseRecoveryItem* place = parent;
        if (!place) {
          holder = BaseRecoveryItem::folderItemByPath(text(entry, "Path"), text(entry, "SystemName"), account);
          place = holder.get();
        }
        const std::string name = text(entry, "Name");
        // Entries without a name, or whose path resolves to no folder, are skipped rather than
        // failing the page.
        if (!place || name.empty()) continue;
        auto record = BaseRecoveryItem::itemWithName(name, isFile, *place);
        record->setFileSizeKb(number(text(entry, "FileSize")).value_or(0));
        record->setBackupDate(BaseRecoveryItem::parseBackupDateString(text(entry, "BackupDate")));
        if (isFile) {
          record->setFileID(number(text(entry, "FileID")).value_or(0));
          record->setDeltaDetailsID(number(text(entry, "DeltaDetailsID")).value_or(0));
          if (record->fileVersions().empty()) FileVersionInfo::createGenericFileVersionForItem(*record);
        }
        pageRecords.push_back(record);
      }
      if (!save(context, "Unable to save insert/update changes to persistent store %s")) {
        result = false;
        break;
      }
      // One record per node, however often the pages name it.
      for (auto& record : pageRecords)
        if (seen.insert(record->objectID().primaryKey()).second) touched.push_back(record);
    }
    // Advances by the number of entries received, so with a total of 120 the pages start at 0, 50
    // and 100, and paging stops when start reaches 120.
    start += static_cast<int64_t>(page->size());
    if (start == total) break;
  }
  // Result is still true here only when every page succeeded, so a failed or interrupted refresh
  // never runs the completion and never prunes.
  if (result && completedAction && !completedAction(touched)) {
    QSLogError("Error %s", "completing the synchronization");
    result = false;
  }
  return result;
}

bool RestoreTree::synchronizeTopLevelChildrenWithServer(BaseRecoveryItem& item, BackupService& service,
                                                        const std::function<bool()>& interrupt) {
  std::shared_ptr<Account> account = item.forAccount();
  std::shared_ptr<BaseRecoveryItem> root = item.rootItem();
  if (!account || !root) return false;
  const std::string systemName = root->name().value_or("");
  const std::string path = item.path();
  return performSynchronizationForAccount(
      *account,
      [&](int64_t start, int64_t* total, Error* error) -> std::optional<PlistValue::Array> {
        // An interruption returns nullopt like a service failure, so the refresh ends false and
        // the children are left unpruned.
        if (interrupt && interrupt()) {
          QSLogInfo("BaseRecoveryItem, interrupting synchronizeTopLevelChildrenWithServer:");
          return std::nullopt;
        }
        return service.listing(systemName, path, "Name", true, start, kPageSize, total, error);
      },
      &item,
      [&](const std::vector<std::shared_ptr<BaseRecoveryItem>>& touched) {
        std::lock_guard<std::recursive_mutex> lock(BaseRecoveryItem::treeLock());
        std::set<int64_t> keep;
        for (const auto& t : touched) keep.insert(t->objectID().primaryKey());
        // Children not among the touched records are deleted, so a child the service no longer
        // lists is removed.
        for (const auto& child : item.children())
          if (!keep.count(child->objectID().primaryKey())) item.managedObjectContext()->deleteObject(*child);
        return save(*item.managedObjectContext(), "Unable to save changes to persistent store %s");
      });
}

bool RestoreTree::synchronizeSearchResultsForAccount(Account& account, BackupService& service,
                                                     const std::optional<std::string>& systemName,
                                                     const std::optional<std::string>& rootPath,
                                                     const std::string& searchRequest) {
  return performSynchronizationForAccount(
      account,
      [&](int64_t start, int64_t* total, Error* error) {
        // Search passes no parent and no completion: hits are placed by their own system and path,
        // and nothing is ever deleted.
        return service.search(systemName, rootPath, searchRequest, start, kPageSize, total, error);
      },
      nullptr, {});
}

bool RestoreTree::synchronizeFileVersions(BaseRecoveryItem& file, BackupService& service) {
  Error error;
  std::optional<PlistValue::Array> list = service.versions(static_cast<int32_t>(file.fileID()), &error);
  if (!list) {
    QSLogError("Error refreshing file versions, %s", error.description.c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(BaseRecoveryItem::treeLock());
  std::set<int64_t> keep;
  for (const PlistValue& entry : *list) {
    PlistValue::Dictionary dic;
    auto put = [&](const char* key, const char* from) {
      // Only fields that parse as whole numbers go into the dictionary; a missing or malformed one
      // is left out rather than stored as 0.
      if (std::optional<int64_t> n = number(text(entry, from))) dic[key] = PlistValue(*n);
    };
    put("fileVersionID", "FileVersionID");
    put("deltaDetailsID", "DeltaDetailsID");
    put("fileDetailsID", "FileDetailsID");
    put("fileListID", "FileListID");
    put("sizeKb", "Size");
    for (auto [key, from] : {std::pair{"backupDate", "BackupDate"}, std::pair{"versionDate", "VersionDate"}})
      if (auto date = BaseRecoveryItem::parseBackupDateString(text(entry, from))) dic[key] = PlistValue(*date);
    keep.insert(file.fileVersionWithDic(dic)->objectID().primaryKey());
  }
  // Versions not returned this time are deleted, so an empty list removes them all; as with
  // systems, a failed save only logs.
  for (const auto& version : file.fileVersions())
    if (!keep.count(version->objectID().primaryKey())) file.managedObjectContext()->deleteObject(*version);
  save(*file.managedObjectContext(), "Error saveing file versions, %s");
  return true;
}

}  // namespace qs
