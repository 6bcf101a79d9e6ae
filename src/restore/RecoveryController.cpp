/*
 * Keeps the set of pending top-level tickets under m_lockObj. processTicket registers a ticket,
 * takes a display-sleep assertion when none is held, installs a finish handler and queues the
 * ticket. That handler removes the ticket, releases the assertion once the set is empty, and wakes
 * anyone blocked in waitUntilFinished. The set holds shared pointers, so a queued ticket stays
 * alive until its finish handler has run.
 */
#include "restore/RecoveryController.h"

#include <algorithm>

namespace qs {

RecoveryController::RecoveryController(int concurrentOperations) : m_queue("RecoveryController") {
  // Zero or a negative count is raised to 1.
  m_queue.setMaxConcurrentOperationCount(std::max(concurrentOperations, 1));
}

RecoveryController::~RecoveryController() {
  m_queue.cancelAllOperations();
  // Cancelling first and then waiting means no operation still runs, or calls back through the
  // captured this, once the members go away.
  m_queue.waitUntilAllOperationsAreFinished();
  std::lock_guard<std::mutex> lock(m_lockObj);
  if (m_preventingSleep) PowerAssertion::release(m_sleepAssertionID);
}

RecoveryController& RecoveryController::sharedController() {
  static RecoveryController* controller = new RecoveryController();  // lives as long as the process
  return *controller;
}

void RecoveryController::processTicket(const std::shared_ptr<BaseTicket>& ticket) {
  {
    std::lock_guard<std::mutex> lock(m_lockObj);
    m_tickets.insert(ticket);
    if (!m_preventingSleep) {
      m_sleepAssertionID = PowerAssertion::preventDisplaySleep("Restore and/or delete in progress");
      // An ID of 0 counts as no assertion taken, so the next processTicket tries again.
      m_preventingSleep = m_sleepAssertionID != 0;
    }
  }
  // The handler captures a raw this, which the destructor's wait keeps valid.
  ticket->setFinishHandler([this](BaseTicket& t) { ticketDidFinishProcessing(t); });
  ticket->processUsingQueue(m_queue);
}

void RecoveryController::ticketDidFinishProcessing(BaseTicket& ticket) {
  std::lock_guard<std::mutex> lock(m_lockObj);
  // Matched by address because the handler receives a reference; a ticket not in the set leaves it
  // unchanged.
  for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) {
    if (it->get() == &ticket) {
      m_tickets.erase(it);
      break;
    }
  }
  if (m_tickets.empty() && m_preventingSleep) {
    PowerAssertion::release(m_sleepAssertionID);
    m_preventingSleep = false;
  }
  // Wakes both forms of waitUntilFinished, which recheck that the set is empty.
  m_changed.notify_all();
}

bool RecoveryController::isFinished() const {
  std::lock_guard<std::mutex> lock(m_lockObj);
  // A ticket can report done before its handler removes it, so this can be true while the waits
  // still block.
  for (const auto& t : m_tickets)
    if (!t->isDone()) return false;
  return true;
}

bool RecoveryController::isDownloading() const {
  std::lock_guard<std::mutex> lock(m_lockObj);
  for (const auto& t : m_tickets)
    if (t->isDownloading()) return true;
  return false;
}

bool RecoveryController::isPreventingSleep() const {
  std::lock_guard<std::mutex> lock(m_lockObj);
  return m_preventingSleep;
}

void RecoveryController::waitUntilFinished() {
  std::unique_lock<std::mutex> lock(m_lockObj);
  m_changed.wait(lock, [this] { return m_tickets.empty(); });
}

bool RecoveryController::waitUntilFinished(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_lockObj);
  return m_changed.wait_for(lock, timeout, [this] { return m_tickets.empty(); });
}

}  // namespace qs
