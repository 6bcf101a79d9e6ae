#pragma once

// RestoreRefreshDriver: runs the restore tree's refreshes in the background
// for a browsing view, one thread each, each in its own context on the
// store's coordinator. A refresh is known by the user, system, path and
// operation ("SYSTEMS_REFRESH", "CHILDREN_REFRESH", "SEARCH",
// "VERSIONS_REFRESH"); one asked for while the same is running is not
// started again. Systems and children are tried up to 10 times, 2 s apart;
// a search and a version refresh once.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/ManagedObjectID.h"

namespace qs {

class Account;
class BackupService;
class ManagedObjectContext;
class PersistentStoreCoordinator;

class RestoreRefreshDriver {
 public:
  RestoreRefreshDriver(std::shared_ptr<PersistentStoreCoordinator> coordinator, std::string username,
                       std::shared_ptr<BackupService> service);
  ~RestoreRefreshDriver();  // waits for the refreshes still running

  // The block runs on a thread of its own with the account fetched in a new
  // context; it is retried `attempts` times, `wait` apart, until it returns
  // true. False (and nothing started) when the same refresh is running or
  // there is no account.
  bool performServerRefresh(const std::string& path, const std::string& operation, const std::string& sysName,
                            std::function<bool(Account&, ManagedObjectContext&)> block, int attempts = 1,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  bool refreshSystems();
  bool refreshChildren(const ManagedObjectID& item, const std::string& sysName, const std::string& path);
  bool search(const std::string& text);
  bool refreshVersions(const ManagedObjectID& file, const std::string& sysName, const std::string& path);

  // Whether any refresh is running (the view's busy indicator).
  bool isRefreshing() const;
  void waitUntilIdle();
  // Tries `block` up to `retries` times, sleeping `sleepDuration` between
  // tries (not after the last); true at the first success.
  static bool performBlockUntilSuccess(const std::function<bool()>& block, int retries,
                                       std::chrono::milliseconds sleepDuration);

  std::chrono::milliseconds retryWait{2000};

 private:
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  const std::string m_username;
  std::shared_ptr<BackupService> m_service;
  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  std::set<std::string> m_running;
  std::vector<std::thread> m_threads;
};

}  // namespace qs
