/*
 * Holds the scan-settings tab's edits in its own context and settles them against the store. Call
 * setAccountID() and then reloadData() first: until m_account is set, processPendingChanges() does
 * nothing. changeType() compares a snapshot of the edited settings with one read through a fresh
 * context that holds no edits. processPendingChanges() asks through the m_ask callback, then
 * saves, closes the paused session and saves, or resets the context. It reloads the account
 * afterwards in every case that asks a question.
 */
#include "desktop/ScanSettingsEditor.h"

#include "logging/Log.h"
#include "model/Account.h"
#include "model/ScanSettings.h"
#include "model/Session.h"

namespace qs {

// The editing context is built once and lives as long as the editor, so edits build up in it
// between reloads.
ScanSettingsEditor::ScanSettingsEditor(std::shared_ptr<PersistentStoreCoordinator> coordinator, Ask ask)
    : m_coordinator(coordinator), m_ask(std::move(ask)), m_context(coordinator, MergePolicy::ObjectTrumpByProperty) {}

void ScanSettingsEditor::reloadData() {
  // Cleared first, so a missing ID or a failed lookup leaves no stale account behind.
  m_account.reset();
  if (!m_accountID) return;
  Error error;
  m_account = std::dynamic_pointer_cast<Account>(m_context.existingObjectWithID(*m_accountID, &error));
  if (!m_account)
    QSLogError("\nScanSettingsEditor.reloadData. The account cannot be read: %s", error.description.c_str());
}

std::shared_ptr<ScanSettings> ScanSettingsEditor::editedSettings() const {
  return m_account ? m_account->scanSettings() : nullptr;
}

std::optional<ScanSettingsChanges::Snapshot> ScanSettingsEditor::savedSnapshot() {
  if (!m_accountID) return std::nullopt;
  // The stored values, read in a context that holds no edits.
  ManagedObjectContext stored(m_coordinator, MergePolicy::StoreTrumpByProperty);
  // The error is discarded: a failed lookup is treated the same as an account without settings.
  auto account = std::dynamic_pointer_cast<Account>(stored.existingObjectWithID(*m_accountID, nullptr));
  std::shared_ptr<ScanSettings> settings = account ? account->scanSettings() : nullptr;
  if (!settings) return std::nullopt;
  return ScanSettingsChanges::snapshot(*settings);
}

int ScanSettingsEditor::changeType() {
  std::shared_ptr<ScanSettings> edited = editedSettings();
  if (!edited) return ScanSettingsChanges::kNoChange;
  std::optional<ScanSettingsChanges::Snapshot> saved = savedSnapshot();
  // Settings the store does not hold yet can only grow the set.
  if (!saved) return ScanSettingsChanges::kGrows;
  return ScanSettingsChanges::changeType(*saved, ScanSettingsChanges::snapshot(*edited));
}

// A failed save is only logged. The caller still reloads and returns the answer as if the save had
// succeeded.
void ScanSettingsEditor::save() {
  Error error;
  if (!m_context.save(&error)) QSLogError("Save scan settings error %s", error.description.c_str());
}

std::optional<ScanSettingsChanges::Answer> ScanSettingsEditor::processPendingChanges() {
  if (!m_account) return std::nullopt;
  const int type = changeType();
  // Edits to values that no Snapshot holds still count as context changes. They are saved without
  // a question.
  if (type == ScanSettingsChanges::kNoChange) {
    if (m_context.hasChanges()) (void)m_context.save(nullptr);
    reloadData();
    return std::nullopt;
  }
  std::shared_ptr<Session> session = m_account->currentSession();
  // The restart is offered only for a change that grows the set while the session is paused. Every
  // other case gets the Save/Revert question.
  const bool restartable = type == ScanSettingsChanges::kGrows && session && session->isProcessPaused();
  const ScanSettingsChanges::Answer answer = m_ask(ScanSettingsChanges::questionFor(restartable));
  switch (answer) {
    case ScanSettingsChanges::Answer::Save:
    case ScanSettingsChanges::Answer::SaveAndContinue:
      // The rescan request is made on the context's account before save(), so the same save stores
      // it with the settings.
      m_account->requireFullRescan();
      save();
      break;
    case ScanSettingsChanges::Answer::SaveAndApplyNow:
      m_account->requireFullRescan();
      if (session) {
        // Closed, so the next process request starts afresh (and, with the
        // open rescan request, as a baseline refresh) instead of resuming.
        session->setSessionStateScalar(90);
        session->finishThisSession();
      }
      save();
      break;
    case ScanSettingsChanges::Answer::Revert:
      // Throws away every pending edit. reloadData() then fetches the account again, which gives
      // back the stored settings.
      m_context.reset();
      break;
  }
  reloadData();
  return answer;
}

}  // namespace qs
