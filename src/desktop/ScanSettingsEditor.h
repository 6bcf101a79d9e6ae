#pragma once

// ScanSettingsEditor: the scan-settings tab's data, without any toolkit.
// The tab edits the current account's ScanSettings in a context of its own,
// so nothing reaches the store until processPendingChanges() decides: edits
// that change nothing that matters are saved silently; others are saved
// after a question (with a full-rescan request) or thrown away. With "Save &
// Apply Now" the paused session record is closed, so the next process
// request starts afresh with the new settings instead of resuming.
//
// Main thread only (its editing context belongs to the main thread).

#include <functional>
#include <memory>
#include <optional>

#include "desktop/ScanSettingsChanges.h"
#include "model/ManagedObjectContext.h"
#include "model/ManagedObjectID.h"

namespace qs {

class Account;
class ScanSettings;

class ScanSettingsEditor {
 public:
  using Ask = std::function<ScanSettingsChanges::Answer(const ScanSettingsChanges::Question&)>;

  ScanSettingsEditor(std::shared_ptr<PersistentStoreCoordinator> coordinator, Ask ask);

  // The account whose settings are edited (nullopt: nobody signed in); looked
  // up in the editing context at every reloadData().
  void setAccountID(std::optional<ManagedObjectID> accountID) { m_accountID = std::move(accountID); }
  void reloadData();

  const std::shared_ptr<Account>& editedAccount() const { return m_account; }
  // The edited settings (null without an account or settings).
  std::shared_ptr<ScanSettings> editedSettings() const;

  // 0, 1 or 2 (ScanSettingsChanges) for the pending edits against the store.
  int changeType();
  // Classifies and applies the pending edits, then reloads. Returns the
  // answer given, nullopt when nothing was asked.
  std::optional<ScanSettingsChanges::Answer> processPendingChanges();

  ManagedObjectContext& context() { return m_context; }

 private:
  std::optional<ScanSettingsChanges::Snapshot> savedSnapshot();
  void save();

  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  Ask m_ask;
  ManagedObjectContext m_context;
  std::optional<ManagedObjectID> m_accountID;
  std::shared_ptr<Account> m_account;
};

}  // namespace qs
