#pragma once

// BaseTicket: one restore or delete of an item the service holds, run in the
// background by RecoveryController one operation at a time. A folder's
// ticket makes sub-tickets for the folder's children, put on the same queue;
// it is done when its own work and every sub-ticket are done, and OK only
// when its own work and every sub-ticket are.
//
// Status texts: "Waiting" before the ticket's operation starts; once done,
// "Cancelled", "Done" or "Server Error"; "Processings" in between.
//
// Notifications on the default centre, the ticket as object:
// kTicketWillStartProcessingNotification when its operation starts,
// kTicketDidFinishProcessingNotification once when it and all its
// sub-tickets are done.
//
// Thread-safety: the flags may be read from any thread and cancel() called
// from any thread; the work runs on the queue's thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "restore/RestoreItem.h"

namespace qs {

class BackupService;
class OperationQueue;

inline constexpr const char* kTicketWillStartProcessingNotification = "kTicketWillStartProcessingNotification";
inline constexpr const char* kTicketDidFinishProcessingNotification = "kTicketDidFinishProcessingNotification";

class BaseTicket : public std::enable_shared_from_this<BaseTicket> {
 public:
  BaseTicket(RestoreItem item, std::shared_ptr<BackupService> service);
  virtual ~BaseTicket() = default;
  BaseTicket(const BaseTicket&) = delete;
  BaseTicket& operator=(const BaseTicket&) = delete;

  const RestoreItem& item() const { return m_item; }
  // The item's name, or the system's name for a system.
  std::string itemName() const { return m_item.isSystem() ? m_item.systemName : m_item.name; }

  // Combined over the sub-tickets (see above).
  bool isOK() const;
  bool isDone() const;
  bool isWaiting() const { return m_isWaiting; }
  bool isCancelled() const { return m_isCancelled; }
  bool isItemFile() const { return m_isItemFile; }
  virtual bool isDownloading() const { return false; }
  virtual std::string saveFolderPath() const { return std::string(); }
  std::string status() const;
  // Why the ticket's own work failed, for the log and the command line;
  // empty when it did not fail or was cancelled.
  std::string failureReason() const;

  std::vector<std::shared_ptr<BaseTicket>> subtickets() const;

  // Puts the ticket's operation on `queue`.
  void processUsingQueue(OperationQueue& queue);
  // Stops the ticket and its sub-tickets; nothing when already done.
  virtual void cancel();

  // Called once (on the thread that finished it) when the ticket and all
  // its sub-tickets are done, after the notification; set before the
  // ticket is queued.
  void setFinishHandler(std::function<void(BaseTicket&)> handler) { m_finishHandler = std::move(handler); }

 protected:
  virtual void processFileItem() {}
  virtual void processFolderItem() {}

  // Ends the ticket's own work as failed, keeping the first reason.
  void fail(const std::string& reason);
  // Adds sub-tickets and puts them on the queue running this ticket.
  void addSubtickets(const std::vector<std::shared_ptr<BaseTicket>>& tickets);

  BackupService& service() const { return *m_service; }
  const std::shared_ptr<BackupService>& servicePtr() const { return m_service; }

  std::atomic<bool> m_isOK{true};
  std::atomic<bool> m_isDone{false};
  std::atomic<bool> m_isWaiting{true};
  std::atomic<bool> m_isItemFile{true};
  std::atomic<bool> m_isCancelled{false};

 private:
  void doProcessTicket();
  void ticketIsProcessed();
  void finishIfDone();

  const RestoreItem m_item;
  const std::shared_ptr<BackupService> m_service;
  OperationQueue* m_queue = nullptr;
  std::weak_ptr<BaseTicket> m_parent;
  mutable std::mutex m_lock;  // guards m_subtickets and m_failureReason
  std::vector<std::shared_ptr<BaseTicket>> m_subtickets;
  std::string m_failureReason;
  std::atomic<bool> m_finishPosted{false};
  std::function<void(BaseTicket&)> m_finishHandler;
};

}  // namespace qs
