#include "restore/DeleteTicket.h"

#include <thread>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/Predicate.h"
#include "util/General.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

constexpr size_t kMarkBatch = 1000;
constexpr std::chrono::milliseconds kPollTick{125};

}  // namespace

DeleteTicket::DeleteTicket(RestoreItem item, std::shared_ptr<BackupService> service,
                           std::shared_ptr<PersistentStoreCoordinator> coordinator, std::string username)
    : BaseTicket(std::move(item), std::move(service)),
      m_coordinator(std::move(coordinator)),
      m_username(std::move(username)) {}

void DeleteTicket::setPollTiming(std::chrono::milliseconds first, std::chrono::milliseconds step,
                                 std::chrono::milliseconds most) {
  m_firstPoll = first;
  m_pollStep = step;
  m_mostPoll = most;
}

void DeleteTicket::deleteFACsForItem() {
  if (!m_coordinator) return;
  if (item().systemName != General::localHostName()) return;  // another computer's records are not here
  // "\\Root\home\a" -> drive "Root", local path "/home/a" ("/home/a/" for a
  // folder, so that a prefix never matches a sibling such as "/home/ab").
  std::string path = item().servicePath();
  for (size_t at; (at = path.find("\\\\")) != std::string::npos;) path.erase(at, 2);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (!item().isFile && !path.empty() && path.back() != '/') path += '/';
  const size_t slash = path.find('/');
  const std::string drive = path.substr(0, slash);
  std::string local = slash == std::string::npos ? std::string() : path.substr(slash);
  if (!local.empty() && local.front() != '/') local.insert(0, "/");

  ManagedObjectContext context(m_coordinator, MergePolicy::StoreTrumpByProperty);
  std::shared_ptr<Account> account = Account::accountWithUsername(m_username, context);
  if (!account) return;
  std::vector<Predicate> parts{Predicate::equalsObject("forAccount", account.get())};
  if (item().isSystem()) {
    // every record of the account
  } else if (slash == std::string::npos || local == "/") {
    // A drive: the records kept under that volume.
    parts.push_back(Predicate::equals("volume", drive));
  } else if (item().isFile) {
    parts.push_back(Predicate::equals("path", local));
  } else {
    parts.push_back(Predicate::beginsWith("path", local));
  }
  const Predicate predicate = Predicate::andPredicate(parts);
  // In batches, saved as they go, so that an account of any size is marked
  // in bounded memory; the marking does not change which records match.
  for (size_t offset = 0;; offset += kMarkBatch) {
    std::vector<std::shared_ptr<Baseline>> batch =
        context.fetch<Baseline>("Baseline", predicate, {}, kMarkBatch, offset);
    // Aged by a second, so that the next scan finds the file changed and
    // sends it again. The upload flag stays YES: a NO would spread to the
    // file's next update and hold it back, and what the user deleted from
    // the service but still has here is to be backed up again.
    for (const auto& record : batch) record->markForceReupload();
    m_marked += static_cast<int64_t>(batch.size());
    Error error;
    if (context.hasChanges() && !context.save(&error))
      QSLogError("Unable to save the re-upload marks: %s", error.description.c_str());
    if (batch.size() < kMarkBatch) break;
  }
}

void DeleteTicket::removeItem() {
  if (!m_coordinator) return;
  // The node's names from the system down: "\\Root\home\a" is the drive
  // "\\Root", then "home", then "a" (as the refreshes name them).
  std::vector<std::string> names{item().systemName};
  const std::string path = item().servicePath();
  const bool network = path.rfind("\\\\", 0) == 0;
  for (size_t start = network ? 2 : 0; start <= path.size();) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (network && names.size() > 1) names[1].insert(0, "\\\\");

  std::lock_guard<std::recursive_mutex> tree(BaseRecoveryItem::treeLock());
  ManagedObjectContext context(m_coordinator, MergePolicy::StoreTrumpByProperty);
  std::shared_ptr<Account> account = Account::accountWithUsername(m_username, context);
  if (!account) return;
  // Only nodes the mirror already holds are looked at; none is created.
  std::vector<std::shared_ptr<BaseRecoveryItem>> level;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    std::vector<Predicate> parts{Predicate::equalsObject("forAccount", account.get()),
                                 Predicate::equals("name", names[i])};
    if (i == 0) {
      parts.push_back(Predicate::isNil("parent"));
    } else {
      parts.push_back(Predicate::equalsObject("parent", level.back().get()));
      parts.push_back(Predicate::equals("isFile", last && item().isFile));
    }
    level = context.fetch<BaseRecoveryItem>("BaseRecoveryItem", Predicate::andPredicate(parts));
    if (level.empty()) return;  // never shown here: nothing to remove
  }
  // Every node of that name goes (a second one would show the item again);
  // their subtrees and versions go with them.
  for (const auto& node : level) context.deleteObject(*node);
  Error error;
  if (!context.save(&error))
    QSLogError("Unable to remove the deleted item from the restore tree: %s", error.description.c_str());
}

void DeleteTicket::processFileItem() {
  deleteFACsForItem();
  Error error;
  std::optional<PlistValue::Array> list = service().versions(item().fileID, &error);
  if (!list) return fail("the file's versions could not be listed: " + error.description);
  for (const PlistValue& entry : *list) {
    if (!m_isOK) return;
    std::optional<RestoreVersion> v = RestoreVersion::fromServiceEntry(entry);
    if (!v) continue;
    if (!service().deleteVersions("FDLIST" + std::to_string(v->fileListID)))
      return fail("the service did not delete version " + std::to_string(v->fileListID));
  }
  if (m_isOK) removeItem();
}

void DeleteTicket::processFolderItem() {
  deleteFACsForItem();
  std::optional<std::string> process = service().beginDeleteFolder(item().systemName, item().servicePath());
  if (!process) return fail("the service did not start the deletion");
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  auto interval = m_firstPoll;
  while (m_isOK) {
    std::this_thread::sleep_for(kPollTick);
    const auto now = std::chrono::steady_clock::now();
    if (now - last < interval) continue;
    last = now;
    if (interval < m_mostPoll) interval = std::min(interval + m_pollStep, m_mostPoll);
    if (service().checkDeleteFolder(*process)) break;
  }
  if (m_isOK)
    removeItem();
  else
    service().cancelDeleteFolder(*process);
}

}  // namespace qs
