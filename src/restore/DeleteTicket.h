#pragma once

// DeleteTicket: deletes an item from the service for good: every version of
// a file, or a folder, drive or whole system through a deletion the service
// runs (started, polled 1, 3, 5, 7, 9 and 11 s apart and then every 11 s
// until it reports an end, and cancelled on the service when the ticket is
// cancelled while it polls).
//
// Once the service has deleted the item, its node (with everything below it
// and its versions) leaves the account's local mirror of the service's tree,
// when the mirror holds it, so that a view over the mirror stops showing it
// without refreshing its folder; a failed or cancelled deletion leaves it.
//
// Before deleting, the local backup records of what is deleted that this
// computer backed up are marked so that the next backup sends those files
// again (when they still exist): files deleted from the service would
// otherwise be taken as safely stored.

#include <chrono>
#include <memory>
#include <string>

#include "restore/BaseTicket.h"

namespace qs {

class PersistentStoreCoordinator;

class DeleteTicket : public BaseTicket {
 public:
  // `coordinator` and `username` locate the account whose backup records
  // are marked and whose mirror loses the item; with no coordinator neither
  // happens.
  DeleteTicket(RestoreItem item, std::shared_ptr<BackupService> service,
               std::shared_ptr<PersistentStoreCoordinator> coordinator, std::string username);

  // How many backup records the ticket marked for re-upload.
  int64_t markedCount() const { return m_marked; }

  // The first poll interval and its growth (tests shorten them).
  void setPollTiming(std::chrono::milliseconds first, std::chrono::milliseconds step, std::chrono::milliseconds most);

 protected:
  void processFileItem() override;
  void processFolderItem() override;

 private:
  void deleteFACsForItem();
  void removeItem();

  const std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  const std::string m_username;
  std::atomic<int64_t> m_marked{0};
  std::chrono::milliseconds m_firstPoll{1000}, m_pollStep{2000}, m_mostPoll{11000};
};

}  // namespace qs
