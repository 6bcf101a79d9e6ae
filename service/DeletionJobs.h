#pragma once

// DeletionJobs: the folder deletions that BeginDeleteFolders starts, run one
// after the other on a thread of their own.
//
// A job is a row of the store (see ServiceStore::addDeletionJob) before it
// is started, so a job that a stop or a crash interrupts is taken up again
// when the service starts over the same data folder. A job deletes the
// files below its folder one at a time, each with all its versions in one
// transaction; between two files it looks at the job's row, so a
// cancellation (BeginCancelDeleteFolders) takes effect before the next file
// and what is deleted stays deleted. The job is completed when no file
// below the folder is left to delete.
//
// Thread-safety: wake() and stop() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/ServiceStore.h"

namespace qs::service {

class DeletionJobs {
 public:
  // `pause`: time taken between two files (0 in service; tests slow a job
  // down to watch it run).
  DeletionJobs(ServiceStore& store, std::chrono::milliseconds pause);
  ~DeletionJobs();
  DeletionJobs(const DeletionJobs&) = delete;
  DeletionJobs& operator=(const DeletionJobs&) = delete;

  // Starts the thread, which takes up the jobs the store holds as running.
  void start();
  // A new job was added: run it.
  void wake();
  // Stops at the next file (the job stays running in the store) and joins.
  void stop();

  // The files of the account that lie below `path` on system `systemName`
  // (all of the system's files for the empty path).
  static std::vector<StoredFile> filesBelow(ServiceStore& store, int64_t accountId, const std::string& systemName,
                                            const std::string& path);

 private:
  void run();
  // False when stopped before the job ended.
  bool runJob(const DeletionJob& job);
  bool waitPause();

  ServiceStore& m_store;
  std::chrono::milliseconds m_pause;
  std::mutex m_mutex;
  std::condition_variable m_wakeup;
  bool m_stopping = false;
  bool m_pending = false;
  std::thread m_thread;
};

}  // namespace qs::service
