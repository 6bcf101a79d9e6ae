#pragma once

// RecoveryController: the one queue that runs restore and delete tickets, one
// operation at a time on a background thread, and keeps the display from
// sleeping (through the platform's power assertions) while any top-level
// ticket is pending.
//
// A controller made to run several operations at once (the command line's
// restores) overlaps the files of a folder: each waits for the service and
// its download on a thread of its own while another decrypts and unpacks.
// A folder's sub-tickets still start only once the folder's own operation
// has listed them, and rebuilding a delta version stays one at a time.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "platform/OperationQueue.h"
#include "platform/PowerAssertion.h"
#include "restore/BaseTicket.h"

namespace qs {

class RecoveryController {
 public:
  // `concurrentOperations`: how many ticket operations may run at once (at
  // least 1).
  explicit RecoveryController(int concurrentOperations = 1);
  ~RecoveryController();
  RecoveryController(const RecoveryController&) = delete;
  RecoveryController& operator=(const RecoveryController&) = delete;

  // The process's one controller, made on first use.
  static RecoveryController& sharedController();

  // Queues a top-level ticket.
  void processTicket(const std::shared_ptr<BaseTicket>& ticket);
  // Every pending top-level ticket reports isDone (true with none pending).
  bool isFinished() const;
  bool isDownloading() const;
  bool isPreventingSleep() const;
  // Waits until no top-level ticket is pending.
  void waitUntilFinished();
  // The same for at most `timeout`; whether none is pending.
  bool waitUntilFinished(std::chrono::milliseconds timeout);

 private:
  void ticketDidFinishProcessing(BaseTicket& ticket);

  OperationQueue m_queue;
  mutable std::mutex m_lockObj;  // guards m_tickets and the assertion
  std::condition_variable m_changed;
  std::set<std::shared_ptr<BaseTicket>> m_tickets;
  bool m_preventingSleep = false;
  PowerAssertion::AssertionId m_sleepAssertionID = 0;
};

}  // namespace qs
