/*
 * Runs the store's running deletion jobs on one background thread. start() launches run() with
 * m_pending already set, wake() sets it again, and stop() sets m_stopping and joins; both flags
 * are touched only under m_mutex and signalled through m_wakeup. Each pass of run() works through
 * the running jobs, and runJob deletes one job's files one at a time, waiting m_pause and
 * rereading the job's row before each file.
 */
#include "service/DeletionJobs.h"

#include "logging/Log.h"
#include "service/ServiceRestore.h"

namespace qs::service {

DeletionJobs::DeletionJobs(ServiceStore& store, std::chrono::milliseconds pause) : m_store(store), m_pause(pause) {}

DeletionJobs::~DeletionJobs() { stop(); }

void DeletionJobs::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // While the thread exists a second start() does nothing; after stop() has joined it, start() may
  // run it again, which is why m_stopping is reset here.
  if (m_thread.joinable()) return;
  m_stopping = false;
  // Set so that the first pass runs without a wake() and takes up jobs the store still holds as
  // running.
  m_pending = true;
  m_thread = std::thread([this] { run(); });
}

void DeletionJobs::wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pending = true;
  m_wakeup.notify_all();
}

void DeletionJobs::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_wakeup.notify_all();
  }
  // Joined outside the lock: run() and waitPause() need m_mutex to see m_stopping, so holding it
  // here would deadlock.
  if (m_thread.joinable()) m_thread.join();
}

std::vector<StoredFile> DeletionJobs::filesBelow(ServiceStore& store, int64_t accountId, const std::string& systemName,
                                                 const std::string& path) {
  std::vector<std::string> folder = treeComponents(path);
  std::vector<StoredFile> below;
  for (StoredFile& file : store.storedFiles(accountId, systemName)) {
    std::vector<std::string> place = treeComponents(file.path);
    // Needs strictly more components and a matching prefix, so the folder's own entry is left out:
    // for folder [a, b], [a, b, c] is below, while [a, bc] and [a, b] are not.
    if (place.size() > folder.size() && std::equal(folder.begin(), folder.end(), place.begin()))
      below.push_back(std::move(file));
  }
  return below;
}

void DeletionJobs::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wakeup.wait(lock, [this] { return m_stopping || m_pending; });
      if (m_stopping) return;
      m_pending = false;
    }
    // Every running job, oldest first; jobs added meanwhile set m_pending
    // again and are found by the next pass.
    for (const DeletionJob& job : m_store.runningDeletionJobs())
      if (!runJob(job)) return;
  }
}

bool DeletionJobs::waitPause() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // With a zero pause nothing is waited for, but m_stopping is still checked before each file.
  if (m_pause.count() > 0) m_wakeup.wait_for(lock, m_pause, [this] { return m_stopping; });
  return !m_stopping;
}

bool DeletionJobs::runJob(const DeletionJob& job) {
  QSLogInfo("\nDeletionJobs. Deleting \"%s\" of system \"%s\" (process %s)", job.path.c_str(), job.systemName.c_str(),
            job.guid.c_str());
  for (const StoredFile& file : filesBelow(m_store, job.accountId, job.systemName, job.path)) {
    if (!waitPause()) return false;
    std::optional<DeletionJob> now = m_store.deletionJob(job.accountId, job.guid);
    // A missing row or any state other than Running ends the job without completing it; files
    // already deleted stay deleted.
    if (!now || now->state != DeletionState::Running) return true;  // cancelled
    if (!m_store.deleteFile(job.accountId, file.id)) {
      // The store failed (disk full, database busy beyond its timeout): the
      // job stays running and is tried again at the next start or job.
      QSLogError("\nDeletionJobs. Cannot delete file %lld of process %s", static_cast<long long>(file.id),
                 job.guid.c_str());
      // Returning true lets run() go on with the next job instead of ending the thread.
      return true;
    }
  }
  if (m_store.finishDeletionJob(job.guid, DeletionState::Completed))
    QSLogInfo("\nDeletionJobs. Process %s completed", job.guid.c_str());
  return true;
}

}  // namespace qs::service
