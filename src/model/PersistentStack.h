#pragma once

// PersistentStack: the store as the application delegate owns it: the store
// folder, the shared coordinator and the main context, each made on first
// request and kept for the life of the object.
//
// The store is "Quayside.storedata" in applicationFilesDirectory
// ($XDG_DATA_HOME/<application name>). A failure to open it is returned (and
// logged) and the next request tries again. A store file that SQLite finds
// damaged (not a database, or corrupt) is never deleted and never blocks the
// client: it is renamed aside ("Quayside.storedata.damaged-<UTC time>", with
// its journal files), the rename is logged and kept for the caller to tell
// the user (setAsideStore()), and a fresh store is made in its place. A
// store that is merely unreadable (permissions, a folder in its place), of a
// newer version or of another program is left alone and reported.
//
// The main context has the store-wins-by-property merge policy. The stack
// observes the did-save notification of every context on the coordinator and
// merges their changes into the main context on the main thread
// (MainQueue::async); the main context's own saves are ignored.
//
// Thread-safety: persistentStoreCoordinator() and newWorkerContext() may be
// called from any thread; the main context is for the main thread only.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "platform/NotificationCenter.h"

namespace qs {

class PersistentStack {
 public:
  static constexpr const char* kStoreFileName = "Quayside.storedata";
  static constexpr int kFolderIsFile = 101;
  static constexpr int kNoStore = 9999;

  // `applicationName` names the store folder (the bundle's executable name);
  // `model` defaults to the Quayside model.
  explicit PersistentStack(std::string applicationName = "Quayside",
                           std::shared_ptr<const ManagedObjectModel> model = nullptr);
  ~PersistentStack();
  PersistentStack(const PersistentStack&) = delete;
  PersistentStack& operator=(const PersistentStack&) = delete;

  std::filesystem::path applicationFilesDirectory() const;
  // The coordinator, opening the store (and creating its folder) on first
  // use. Null with an error when the folder cannot be made, the folder path
  // is a file (domain "YOUR_ERROR_DOMAIN", code 101) or the store does not open.
  std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator(Error* error);
  // Where a damaged store was put aside by this object; empty when none was.
  std::filesystem::path setAsideStore() const;
  // The main context; null without a store (code 9999, "Failed to initialize
  // the store").
  ManagedObjectContext* managedObjectContext(Error* error);
  // A context for a worker step (its saves reach the main context).
  std::unique_ptr<ManagedObjectContext> newWorkerContext(Error* error);

  // Merges another context's save into the main context on the main thread.
  void contextDidSave(const Notification& notification);

 private:
  std::string m_applicationName;
  std::shared_ptr<const ManagedObjectModel> m_model;
  mutable std::mutex m_mutex;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::shared_ptr<ManagedObjectContext> m_mainContext;
  std::filesystem::path m_setAsideStore;
  NotificationCenter::Token m_observer = 0;
};

}  // namespace qs
