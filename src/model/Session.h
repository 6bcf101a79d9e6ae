#pragma once

// Session: the record of one state the session controller entered for an
// account, so that an interrupted run resumes from its last state. Inserted
// once per state and changed afterwards only by finishThisSession().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/ManagedObject.h"

namespace qs {

class Account;
class ManagedObjectContext;
class SessionType;

class Session : public ManagedObject {
 public:
  int64_t sessionId() const { return integerForKey("sessionId"); }
  void setSessionId(int64_t value) { setValue("sessionId", value); }
  int32_t sessionStateScalar() const { return static_cast<int32_t>(integerForKey("sessionState")); }
  void setSessionStateScalar(int32_t value) { setValue("sessionState", int64_t(value)); }
  std::optional<std::string> sessionDesc() const { return stringForKey("sessionDesc"); }
  void setSessionDesc(const std::string& value) { setValue("sessionDesc", value); }
  int32_t processTypeScalar() const { return static_cast<int32_t>(integerForKey("processType")); }
  void setProcessTypeScalar(int32_t value) { setValue("processType", int64_t(value)); }
  int64_t historyId() const { return integerForKey("historyId"); }
  void setHistoryId(int64_t value) { setValue("historyId", value); }
  bool doneScalar() const { return boolForKey("done"); }
  void setDoneScalar(bool value) { setValue("done", value); }
  std::optional<Date> dateStarted() const { return dateForKey("dateStarted"); }
  void setDateStarted(std::optional<Date> value) { setValue("dateStarted", value ? PlistValue(*value) : PlistValue()); }
  std::optional<Date> dateEnded() const { return dateForKey("dateEnded"); }
  void setDateEnded(std::optional<Date> value) { setValue("dateEnded", value ? PlistValue(*value) : PlistValue()); }
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);
  std::shared_ptr<SessionType> sessionType() const;

  // The last Session with this identifier, or null; a fetch error is logged.
  static std::shared_ptr<Session> sessionWithId(int64_t sessionId, ManagedObjectContext& context);
  // One more than the largest stored identifier; 0 for the first record, when
  // the fetch fails, or after the largest 64-bit value.
  static int64_t generateSessionId(ManagedObjectContext& context);

  // done = YES, dateEnded = now (not saved).
  void finishThisSession();
  // YES when the state's work is done and it is one a protect run resumes
  // from (7, 8, 9, 11, 31, 35, 36, 40, 76, 77, 78, 79).
  bool isProcessPaused() const;
};

}  // namespace qs
