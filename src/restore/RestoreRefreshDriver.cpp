/*
 * Starts server refreshes of the restore tree on background threads, each keyed by user, system,
 * path and operation, so a duplicate request is refused while the first is running.
 * performServerRefresh records the key and the thread under one mutex. The thread fetches the
 * account in a fresh context, retries the block through performBlockUntilSuccess, then removes the
 * key and wakes waitUntilIdle. The four refresh methods only supply the key parts and the block
 * that calls RestoreTree.
 */
#include "restore/RestoreRefreshDriver.h"

#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/ManagedObjectContext.h"
#include "restore/RestoreTree.h"

namespace qs {

RestoreRefreshDriver::RestoreRefreshDriver(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                           std::string username, std::shared_ptr<BackupService> service)
    : m_coordinator(std::move(coordinator)), m_username(std::move(username)), m_service(std::move(service)) {}

RestoreRefreshDriver::~RestoreRefreshDriver() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Threads are swapped out under the lock but joined outside it, since each finishing thread
    // must take m_mutex to clear its key.
    threads.swap(m_threads);
  }
  for (auto& t : threads) t.join();
}

bool RestoreRefreshDriver::performBlockUntilSuccess(const std::function<bool()>& block, int retries,
                                                    std::chrono::milliseconds sleepDuration) {
  // With retries 10 and 2 s between tries, a block that always fails runs 10 times with 9 sleeps,
  // about 18 s; with retries of 0 or less the block is never called.
  for (int n = 1; n <= retries; ++n) {
    if (block()) return true;
    if (n < retries) std::this_thread::sleep_for(sleepDuration);
  }
  return false;
}

bool RestoreRefreshDriver::performServerRefresh(const std::string& path, const std::string& operation,
                                                const std::string& sysName,
                                                std::function<bool(Account&, ManagedObjectContext&)> block,
                                                int attempts, std::chrono::milliseconds wait) {
  // Without a user or a coordinator no account can be fetched, so nothing is started.
  if (m_username.empty() || !m_coordinator) return false;
  const std::string identity = m_username + "\n" + sysName + "\n" + path + "\n" + operation;
  std::lock_guard<std::mutex> lock(m_mutex);
  // insert fails when the same key is already running, which is how a duplicate request is
  // refused.
  if (!m_running.insert(identity).second) return false;
  m_threads.emplace_back([this, identity, block = std::move(block), attempts, wait] {
    {
      // The object's in-memory values win over the store's on a conflict.
      ManagedObjectContext context(m_coordinator, MergePolicy::ObjectTrumpByProperty);
      if (std::shared_ptr<Account> account = Account::accountWithUsername(m_username, context))
        performBlockUntilSuccess([&] { return block(*account, context); }, attempts, wait);
    }
    // Taken after the context's scope ends, so waitUntilIdle returns only once every refresh
    // context is gone; this lock also waits until the starting call has stored the thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running.erase(identity);
    m_idle.notify_all();
  });
  return true;
}

bool RestoreRefreshDriver::refreshSystems() {
  return performServerRefresh(
      "", "SYSTEMS_REFRESH", "",
      [this](Account& account, ManagedObjectContext&) {
        return RestoreTree::synchronizeAccountSystemsForAccount(account, *m_service);
      },
      10, retryWait);
}

bool RestoreRefreshDriver::refreshChildren(const ManagedObjectID& item, const std::string& sysName,
                                           const std::string& path) {
  return performServerRefresh(
      path, "CHILDREN_REFRESH", sysName,
      [this, item](Account&, ManagedObjectContext& context) {
        Error error;
        auto record = std::dynamic_pointer_cast<BaseRecoveryItem>(context.existingObjectWithID(item, &error));
        return record && RestoreTree::synchronizeTopLevelChildrenWithServer(*record, *m_service, {});
      },
      10, retryWait);
}

bool RestoreRefreshDriver::search(const std::string& text) {
  if (text.empty()) return false;
  // The search text also serves as the key's system part, so different searches can run together
  // while the same text is refused; it is sent wrapped in asterisks, "*cat*" for cat.
  return performServerRefresh("", "SEARCH", text, [this, text](Account& account, ManagedObjectContext&) {
    return RestoreTree::synchronizeSearchResultsForAccount(account, *m_service, std::nullopt, std::nullopt,
                                                           "*" + text + "*");
  });
}

bool RestoreRefreshDriver::refreshVersions(const ManagedObjectID& file, const std::string& sysName,
                                           const std::string& path) {
  return performServerRefresh(path, "VERSIONS_REFRESH", sysName,
                              [this, file](Account&, ManagedObjectContext& context) {
                                Error error;
                                auto record = std::dynamic_pointer_cast<BaseRecoveryItem>(
                                    context.existingObjectWithID(file, &error));
                                return record && RestoreTree::synchronizeFileVersions(*record, *m_service);
                              });
}

bool RestoreRefreshDriver::isRefreshing() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_running.empty();
}

void RestoreRefreshDriver::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idle.wait(lock, [this] { return m_running.empty(); });
}

}  // namespace qs
