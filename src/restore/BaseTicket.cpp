/*
 * Runs one restore item as a task on an OperationQueue and tracks its state together with the
 * subtickets it spawns. processUsingQueue queues doProcessTicket, which does the file or folder
 * work and marks the ticket done. addSubtickets links children back by weak pointer and queues
 * them on the same queue. isOK and isDone combine the ticket's own flags with every subticket's,
 * and finishIfDone posts the finish once the tree below is done, then asks the parent to check
 * itself.
 */
#include "restore/BaseTicket.h"

#include "logging/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"

namespace qs {

BaseTicket::BaseTicket(RestoreItem item, std::shared_ptr<BackupService> service)
    : m_item(std::move(item)), m_service(std::move(service)) {
  m_isItemFile = m_item.isFile;
}

bool BaseTicket::isOK() const {
  if (!m_isOK) return false;
  // Iterates a copy taken under the lock, so children's checks run without holding it.
  for (const auto& sub : subtickets())
    if (!sub->isOK()) return false;
  return true;
}

bool BaseTicket::isDone() const {
  if (!m_isDone) return false;
  for (const auto& sub : subtickets())
    if (!sub->isDone()) return false;
  return true;
}

std::string BaseTicket::status() const {
  // Waiting wins over everything; "Cancelled" is reported only once the whole tree is done.
  if (isWaiting()) return "Waiting";
  if (isDone()) {
    if (isCancelled()) return "Cancelled";
    return isOK() ? "Done" : "Server Error";
  }
  return "Processings";
}

std::string BaseTicket::failureReason() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_failureReason;
}

std::vector<std::shared_ptr<BaseTicket>> BaseTicket::subtickets() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_subtickets;
}

void BaseTicket::processUsingQueue(OperationQueue& queue) {
  m_queue = &queue;
  // shared_from_this keeps the ticket alive until the queued work has run; the ticket must already
  // be owned by a shared_ptr.
  std::shared_ptr<BaseTicket> self = shared_from_this();
  queue.addOperation([self] { self->doProcessTicket(); });
}

void BaseTicket::cancel() {
  if (isDone()) return;
  m_isOK = false;
  m_isDone = true;
  m_isWaiting = false;
  m_isCancelled = true;
  for (const auto& sub : subtickets()) sub->cancel();
}

void BaseTicket::fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the first reason is kept, and a cancelled ticket records and logs none.
    if (m_failureReason.empty() && !m_isCancelled) m_failureReason = reason;
  }
  if (!m_isCancelled) QSLogError("%s: %s", itemName().c_str(), reason.c_str());
  m_isOK = false;
  m_isDone = true;
}

void BaseTicket::addSubtickets(const std::vector<std::shared_ptr<BaseTicket>>& tickets) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& t : tickets) {
      t->m_parent = weak_from_this();
      m_subtickets.push_back(t);
    }
  }
  // Children are queued after the lock is released, on the queue this ticket was given.
  for (const auto& t : tickets) t->processUsingQueue(*m_queue);
}

void BaseTicket::doProcessTicket() {
  m_isWaiting = false;
  NotificationCenter::defaultCenter().post(kTicketWillStartProcessingNotification, this);
  // A ticket already failed or cancelled skips the work but is still marked done and finished.
  if (m_isOK) {
    if (m_item.isFile) {
      processFileItem();
    } else {
      m_isItemFile = false;
      processFolderItem();
    }
  }
  m_isDone = true;
  finishIfDone();
}

void BaseTicket::ticketIsProcessed() { finishIfDone(); }

void BaseTicket::finishIfDone() {
  // The exchange makes the finish happen once, even when the ticket's own completion and a child's
  // finish both reach here.
  if (!isDone() || m_finishPosted.exchange(true)) return;
  NotificationCenter::defaultCenter().post(kTicketDidFinishProcessingNotification, this);
  if (m_finishHandler) m_finishHandler(*this);
  // The parent is told after this ticket's own finish, so completion moves up the tree.
  if (std::shared_ptr<BaseTicket> parent = m_parent.lock()) parent->ticketIsProcessed();
}

}  // namespace qs
