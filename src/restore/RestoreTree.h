#pragma once

// RestoreTree: the refreshes that make the local mirror of the account's
// stored tree (BaseRecoveryItem and FileVersionInfo records) match what the
// service lists: the account's systems, the children of one node (paged, 50
// at a time, pruning what the service no longer lists), the hits of a search
// (placed in the tree by their paths, never pruning), and the versions of
// one file. Every change to the tree happens under
// BaseRecoveryItem::treeLock(), so refreshes in different contexts never
// interleave their edits. Records and account belong to the caller's
// context and thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/PlistValue.h"

namespace qs {

class Account;
class BackupService;
class BaseRecoveryItem;

class RestoreTree {
 public:
  RestoreTree() = delete;

  static constexpr int64_t kPageSize = 50;

  // One page of entries from the start index; nullopt when the service
  // gave no answer.
  using RefreshBlock =
      std::function<std::optional<PlistValue::Array>(int64_t startIndex, int64_t* totalCount, Error* error)>;
  // Called once after every page succeeded, with every record touched.
  using CompletedAction = std::function<bool(const std::vector<std::shared_ptr<BaseRecoveryItem>>& touched)>;

  static bool synchronizeAccountSystemsForAccount(Account& account, BackupService& service);
  // The paged refresh: pages until one is empty or the reported total is
  // reached. With `parent` every entry lands below it; without, at the
  // place its "SystemName" and "Path" name. Each page is saved as it comes.
  static bool performSynchronizationForAccount(Account& account, const RefreshBlock& refreshBlock,
                                               BaseRecoveryItem* parent, const CompletedAction& completedAction);
  // The children of a system, drive or folder; `interrupt` (may be empty)
  // is asked before each page and stops the refresh when it returns true.
  static bool synchronizeTopLevelChildrenWithServer(BaseRecoveryItem& item, BackupService& service,
                                                    const std::function<bool()>& interrupt);
  static bool synchronizeSearchResultsForAccount(Account& account, BackupService& service,
                                                 const std::optional<std::string>& systemName,
                                                 const std::optional<std::string>& rootPath,
                                                 const std::string& searchRequest);
  static bool synchronizeFileVersions(BaseRecoveryItem& file, BackupService& service);
};

}  // namespace qs
