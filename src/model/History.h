#pragma once

// History: the account's log of what happened. A process record spans one
// whole run (process type 1, 2 or 3); a summary record (no process type)
// carries a text written around a protect run; an open record of type 4 with
// the summary "Scan settings changed" requests a full rescan.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/ManagedObject.h"

namespace qs {

class Account;
class ManagedObjectContext;

class History : public ManagedObject {
 public:
  static constexpr int64_t kFullRescanProcessType = 4;

  int64_t historyId() const { return integerForKey("historyId"); }
  void setHistoryId(int64_t value) { setValue("historyId", value); }
  std::optional<int64_t> processType() const;
  int64_t processTypeScalar() const { return integerForKey("processType"); }
  void setProcessTypeScalar(int64_t value) { setValue("processType", value); }
  std::optional<std::string> processDesc() const { return stringForKey("processDesc"); }
  void setProcessDesc(const std::string& value) { setValue("processDesc", value); }
  std::optional<Date> dateStarted() const { return dateForKey("dateStarted"); }
  void setDateStarted(std::optional<Date> value) { setValue("dateStarted", value ? PlistValue(*value) : PlistValue()); }
  std::optional<Date> dateEnded() const { return dateForKey("dateEnded"); }
  void setDateEnded(std::optional<Date> value) { setValue("dateEnded", value ? PlistValue(*value) : PlistValue()); }
  std::optional<std::string> summary() const { return stringForKey("summary"); }
  void setSummary(const std::string& value) { setValue("summary", value); }
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);

  // The last History with this identifier, or null; a fetch error is logged.
  static std::shared_ptr<History> historyWithId(int64_t historyId, ManagedObjectContext& context);
  // As Session::generateSessionId, over historyId.
  static int64_t generateHistoryId(ManagedObjectContext& context);
};

}  // namespace qs
