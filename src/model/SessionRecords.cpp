// Session, SessionType and History: the records of what the session
// controller did for an account.
#include <algorithm>
#include <climits>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/Session.h"
#include "model/SessionType.h"
#include "model/StoreError.h"

namespace qs {

namespace {

// The largest value of `key` plus one (see Session::generateSessionId).
int64_t generateId(ManagedObjectContext& context, const char* entity, const char* key, const char* failureFormat,
                   const char* noneNote) {
  // Both a fetch failure and an empty store give 0, each with its own log lines.
  ManagedObjectContext::ObjectArray found;
  try {
    const std::vector<SortDescriptor> byKeyDescending = {{key, false}};
    // Sorted by the key descending, so the front object holds the largest stored value.
    found = context.SK_fetchObjectArrayForEntityName(entity, Predicate(), 1, 0, &byKeyDescending);
  } catch (const StoreException& e) {
    QSLogError(failureFormat, e.what());
    QSLogError("%s", noneNote);
    return 0;
  }
  if (found.empty()) {
    QSLogInfo("%s", noneNote);
    return 0;
  }
  const int64_t m = found.front()->integerForKey(key);
  // The largest 64-bit value wraps to 0 instead of overflowing; for example, a stored maximum of
  // 41 gives 42.
  return m == INT64_MAX ? 0 : m + 1;
}

template <typename T>
std::shared_ptr<T> lastWithKey(ManagedObjectContext& context, const char* entity, const Predicate& predicate,
                               const char* failureFormat, const std::string& key) {
  try {
    auto found = context.fetch<T>(entity, predicate);
    // The last object in fetch order wins when several share the key; no sort is given, so the
    // order is the store's.
    return found.empty() ? nullptr : found.back();
  } catch (const StoreException& e) {
    // The failure format is filled with the looked-up key, and the store's own message is logged
    // on a second line.
    QSLogError(failureFormat, key.c_str());
    QSLogError("%s", e.what());
    return nullptr;
  }
}

}  // namespace

// Session -------------------------------------------------------------------------

std::shared_ptr<Account> Session::forAccount() const { return objectForKey<Account>("forAccount"); }

void Session::setForAccount(const Account* account) { setObject("forAccount", account); }

std::shared_ptr<SessionType> Session::sessionType() const { return objectForKey<SessionType>("sessionType"); }

std::shared_ptr<Session> Session::sessionWithId(int64_t sessionId, ManagedObjectContext& context) {
  return lastWithKey<Session>(context, "Session", Predicate::equals("sessionId", sessionId),
                              "Error retrieving Session object with ID: %s", std::to_string(sessionId));
}

int64_t Session::generateSessionId(ManagedObjectContext& context) {
  return generateId(context, "Session", "sessionId", "\nSession.generateSessionId. Error fetching max sessionId: %s",
                    "\nno sessionIds found so returning 0 as generated Id");
}

void Session::finishThisSession() {
  setDoneScalar(true);
  // Only marks the object; the context must be saved for the end to persist.
  setDateEnded(std::chrono::system_clock::now());
}

bool Session::isProcessPaused() const {
  static constexpr int32_t kResumableStates[] = {7, 8, 9, 11, 31, 35, 36, 40, 76, 77, 78, 79};
  // Both conditions are required: a listed state whose work is not done does not count as paused,
  // for example state 8 with done false.
  return doneScalar() && std::find(std::begin(kResumableStates), std::end(kResumableStates), sessionStateScalar()) !=
                             std::end(kResumableStates);
}

// History -------------------------------------------------------------------------

std::optional<int64_t> History::processType() const {
  // Gives nullopt when the stored value is not an integer, including when it was never set.
  if (const int64_t* v = valueForKey("processType").asInteger()) return *v;
  return std::nullopt;
}

std::shared_ptr<Account> History::forAccount() const { return objectForKey<Account>("forAccount"); }

void History::setForAccount(const Account* account) { setObject("forAccount", account); }

std::shared_ptr<History> History::historyWithId(int64_t historyId, ManagedObjectContext& context) {
  return lastWithKey<History>(context, "History", Predicate::equals("historyId", historyId),
                              "Error retrieving History object with ID: %s", std::to_string(historyId));
}

int64_t History::generateHistoryId(ManagedObjectContext& context) {
  return generateId(context, "History", "historyId", "\nSession.generateHistoryId. Error fetching max historyId: %s",
                    "\nno historyIds found so returning 0 as generated Id");
}

// SessionType ---------------------------------------------------------------------

std::shared_ptr<SessionType> SessionType::sessionTypeWithName(const std::string& name, ManagedObjectContext& context) {
  return lastWithKey<SessionType>(context, "SessionType", Predicate::equals("sessionType", name),
                                  "Error retrieving SessionType object with name: %s", name);
}

}  // namespace qs
