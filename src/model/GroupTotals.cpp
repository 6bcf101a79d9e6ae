// ManagedObjectContext::preferredRecordTotals: the count and size of a set of
// records taken one per group, worked out by the store in one statement.

#include <sqlite3.h>

#include <stdexcept>

#include "model/ManagedObjectContext.h"
#include "model/SqliteDatabase_p.h"
#include "model/ValueCoding_p.h"

namespace qs {

using model_internal::quoteIdentifier;
using model_internal::SqliteDatabase;

std::optional<ManagedObjectContext::GroupTotals> ManagedObjectContext::preferredRecordTotals(
    std::string_view preferredEntity, std::string_view otherEntity, const Predicate& predicate,
    const std::string& groupKey, const std::string& sumKey, Error* error) {
  const EntityDescription& preferred = requireEntity(preferredEntity);
  const EntityDescription& other = requireEntity(otherEntity);
  const EntityDescription& root = preferred.rootEntity();
  if (&other.rootEntity() != &root) throw std::logic_error("Group totals need two entities of one table");
  for (const std::string* key : {&groupKey, &sumKey}) {
    bool found = false;
    for (const ColumnDescription& c : root.tableColumns()) found |= c.name == *key && c.attribute;
    if (!found) throw std::logic_error("Group totals need attributes of " + root.name() + ", not " + *key);
  }
  GroupTotals totals;
  if (predicate.isFalse()) return totals;

  // Each row is ranked within its group: rows of the preferred entity first,
  // the last saved of them first; else the first saved row of the other
  // entity. Keys grow with every insert, so they give the order of saving.
  std::string preferredCodes;
  std::vector<PlistValue> codeBinds;
  for (const EntityDescription* e : preferred.selfAndDescendants()) {
    preferredCodes += preferredCodes.empty() ? "?" : ", ?";
    codeBinds.push_back(PlistValue(m_coordinator->entityCode(*e)));
  }
  const std::string isPreferred = "\"_ent\" IN (" + preferredCodes + ")";
  // Binds in the order of the text: the ranking's codes (twice), then the
  // WHERE clause's (preferred, other, predicate).
  std::vector<PlistValue> binds;
  for (int i = 0; i < 3; ++i) binds.insert(binds.end(), codeBinds.begin(), codeBinds.end());
  std::string where = "(" + isPreferred + " OR " + entityFilter(other, binds) + ")";
  if (!predicate.isTrue()) {
    where += " AND ";
    predicate.appendSql(preferred, where, binds);
  }
  const std::string group = quoteIdentifier(groupKey);
  const std::string sum = quoteIdentifier(sumKey);
  const std::string sql = "SELECT count(*), coalesce(sum(" + sum + "), 0) FROM (SELECT " + sum +
                          ", row_number() OVER (PARTITION BY " + group + " ORDER BY CASE WHEN " + isPreferred +
                          " THEN 0 ELSE 1 END, CASE WHEN " + isPreferred +
                          " THEN -\"_pk\" ELSE \"_pk\" END) AS qs_rank FROM " + quoteIdentifier(root.name()) +
                          " WHERE " + where + ") WHERE qs_rank = 1";
  SqliteDatabase* db = database(error);
  if (!db) return std::nullopt;
  sqlite3_stmt* stmt = db->prepare(sql, binds, error);
  if (!stmt) return std::nullopt;
  const int rc = db->step(stmt);
  if (rc == SQLITE_ROW) {
    totals.count = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    totals.sum = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_ROW) {
    setError(error, db->lastError(rc, "Totals of " + root.name() + " failed"));
    return std::nullopt;
  }
  return totals;
}

}  // namespace qs
