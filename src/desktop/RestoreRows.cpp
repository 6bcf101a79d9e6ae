/*
 * Reads the restore browser's rows from the store. fetch builds a predicate that limits the
 * records to the account and to the query's kind, copies each matching record into a plain Row,
 * then orders folders before files and sorts them by name. fetchChildren is fetch with a Children
 * query.
 */
#include "desktop/RestoreRows.h"

#include <algorithm>

#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"
#include "model/Predicate.h"

namespace qs {

std::optional<std::vector<RestoreRows::Row>> RestoreRows::fetch(
    const std::shared_ptr<PersistentStoreCoordinator>& coordinator, const std::string& username,
    const RestoreBrowserState::RowsQuery& query, Error* error) {
  using Kind = RestoreBrowserState::RowsQuery::Kind;
  std::vector<Row> rows;
  // A Nothing query, a missing coordinator or an unknown account gives an empty list, not an
  // error.
  if (query.kind == Kind::Nothing || !coordinator) return rows;
  try {
    // The context lives only for this call, so no record outlives it; only the copied values are
    // returned.
    ManagedObjectContext context(coordinator, MergePolicy::StoreTrumpByProperty);
    std::shared_ptr<Account> account = Account::accountWithUsername(username, context);
    if (!account) return rows;
    Predicate predicate = Predicate::equalsObject("forAccount", account.get());
    switch (query.kind) {
      case Kind::Systems:
        predicate = predicate && Predicate::isNil("parent");
        break;
      case Kind::Children:
        // A Children query must carry a parent; it is dereferenced here.
        predicate = predicate && Predicate::equalsObjectID("parent", *query.parent);
        break;
      case Kind::Search:
        predicate = predicate && Predicate::contains("name", query.search,
                                                     Predicate::kCaseInsensitive | Predicate::kDiacriticInsensitive);
        break;
      case Kind::Nothing:
        break;
    }
    for (const auto& item : context.fetch<BaseRecoveryItem>("BaseRecoveryItem", predicate)) {
      Row row;
      row.id = item->objectID();
      row.name = item->name().value_or("");
      row.isFile = item->isFile();
      row.sizeKb = item->fileSizeKb();
      row.backupDate = item->backupDate();
      row.path = item->path();
      if (auto root = item->rootItem()) row.systemName = root->name().value_or("");
      // Versions are read only for files, in the order sortedVersions gives, and each keeps only
      // its primary key, date and size.
      if (row.isFile)
        for (const auto& version : item->sortedVersions())
          row.versions.push_back(Version{version->objectID().primaryKey(), version->backupDate(), version->sizeKb()});
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    // Any exception from the store becomes a service-failure error. nullopt tells a failure apart
    // from an empty result.
    if (error) *error = Error::make(Error::kApplicationDomain, Error::kServiceFailure, e.what());
    return std::nullopt;
  }
  // A folder sorts before a file because !a.isFile is true only for a folder. Names compare as
  // std::string, byte by byte, so the order is case-sensitive; equal names keep their fetch order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.isFile != b.isFile) return !a.isFile;
    return a.name < b.name;
  });
  return rows;
}

std::optional<std::vector<RestoreRows::Row>> RestoreRows::fetchChildren(
    const std::shared_ptr<PersistentStoreCoordinator>& coordinator, const std::string& username,
    const ManagedObjectID& parent, Error* error) {
  RestoreBrowserState::RowsQuery query;
  query.kind = RestoreBrowserState::RowsQuery::Kind::Children;
  query.parent = parent;
  return fetch(coordinator, username, query, error);
}

}  // namespace qs
