/*
 * Opens and keeps the application's store stack: it makes the data folder, opens the coordinator
 * (putting a damaged store file aside and trying once more), makes the main context lazily, and
 * passes other contexts' saves to it on the main queue. The coordinator, the main context and the
 * set-aside path are shared state guarded by m_mutex. A context can only be made once the
 * coordinator is open. The constructor registers the save observer and the destructor removes it,
 * so the observer's captured `this` never outlives the object.
 */
#include "model/PersistentStack.h"

#include <sqlite3.h>

#include <ctime>

#include "logging/Log.h"
#include "model/QuaysideModel.h"
#include "model/StoreError.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"
#include "platform/XdgPaths.h"

namespace qs {

namespace {

// What SQLite says of a file that is not a readable database (as opposed to
// one that cannot be opened, or belongs to a newer version or another
// program).
bool isDamagedStore(const Error& error) {
  // Only store-domain errors with these two SQLite codes count as damage; the SQLITE_CANTOPEN that
  // open() reports for a folder at the store path does not, so that path is left in place.
  return error.domain == StoreError::kDomain && (error.code == SQLITE_NOTADB || error.code == SQLITE_CORRUPT);
}

// "<store>.damaged-<UTC time>", with a number added when that name is taken.
std::filesystem::path setAsidePath(const std::filesystem::path& store) {
  // The stamp has the form digits, 'T', digits, 'Z' (16 characters, well inside the 32-byte
  // buffer), so file names sort by time.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // gmtime_r fills the caller's own tm instead of a shared static one, so concurrent callers
  // cannot overwrite each other's result.
  gmtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  std::filesystem::path candidate = store.string() + ".damaged-" + stamp;
  // When the plain name exists, "-2", "-3" and so on are tried in turn, so two set-asides within
  // the same second get different names.
  for (int n = 2; std::filesystem::exists(candidate); ++n)
    candidate = store.string() + ".damaged-" + stamp + "-" + std::to_string(n);
  return candidate;
}

}  // namespace

// A null model falls back to quaysideModel(). The observer is registered with no sender filter and
// captures `this`.
PersistentStack::PersistentStack(std::string applicationName, std::shared_ptr<const ManagedObjectModel> model)
    : m_applicationName(std::move(applicationName)), m_model(model ? std::move(model) : quaysideModel()) {
  m_observer = NotificationCenter::defaultCenter().addObserver(kManagedObjectContextDidSaveNotification, nullptr,
                                                               [this](const Notification& n) { contextDidSave(n); });
}

// Removing the observer here stops the captured `this` from being called after destruction.
PersistentStack::~PersistentStack() { NotificationCenter::defaultCenter().removeObserver(m_observer); }

std::filesystem::path PersistentStack::applicationFilesDirectory() const {
  return XdgPaths::dataHome() / m_applicationName;
}

std::shared_ptr<PersistentStoreCoordinator> PersistentStack::persistentStoreCoordinator(Error* error) {
  // The lock is held through the whole open, so threads racing here all get the same coordinator.
  // A failed open leaves m_coordinator null, so the next call tries again.
  std::lock_guard lock(m_mutex);
  if (m_coordinator) return m_coordinator;
  const std::filesystem::path folder = applicationFilesDirectory();
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    // create_directories also returns false when nothing needed creating, for example when another
    // process made the folder first; only a set error code counts as failure.
    if (!std::filesystem::create_directories(folder, ec) && ec) {
      setError(error, Error::fromErrno(ec.value(), folder.string()));
      QSLogError("\nQuaysideAppDelegate.persistentStoreCoordinator. %s", ec.message().c_str());
      return nullptr;
    }
  } else if (ec) {
    setError(error, Error::fromErrno(ec.value(), folder.string()));
    return nullptr;
  } else if (status.type() != std::filesystem::file_type::directory) {
    // The text carries the folder path in place of its placeholder.
    std::string text = QSLocalizedString("Expected a folder to store application data, found a file (%@).");
    // Only the first "%@" is replaced; a translation without the placeholder is used unchanged.
    const size_t at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, folder.string());
    setError(error, Error::make(Error::kStoreSetupDomain, kFolderIsFile, text));
    QSLogError("\nQuaysideAppDelegate.persistentStoreCoordinator. %s", text.c_str());
    return nullptr;
  }
  const std::filesystem::path store = folder / kStoreFileName;
  Error openError;
  // The error goes into a local first, so it can be tested for damage before anything is reported
  // to the caller.
  m_coordinator = PersistentStoreCoordinator::open(m_model, store, &openError);
  if (!m_coordinator && isDamagedStore(openError)) {
    // Keep the damaged file (it may still hold what a person can recover),
    // and start again with an empty store rather than refuse every start.
    const std::filesystem::path aside = setAsidePath(store);
    std::error_code renameError;
    // Nothing else is moved unless the main file was renamed; if this rename fails, the damaged
    // file stays where it is and the open error is returned.
    std::filesystem::rename(store, aside, renameError);
    if (!renameError) {
      // The journal files are moved under the same suffixes so they stay with the renamed file.
      // Their rename errors are ignored because the main file is already aside.
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        if (std::filesystem::exists(store.string() + suffix, ignored))
          std::filesystem::rename(store.string() + suffix, aside.string() + suffix, ignored);
      }
      QSLogError(
          "\nPersistentStack.persistentStoreCoordinator. The store %s is damaged (%s); kept as %s, a new store "
          "is made",
          store.c_str(), openError.description.c_str(), aside.c_str());
      // The second open overwrites openError; if it also fails, that error is returned and a later
      // call tries again, while m_setAsideStore keeps the path.
      m_setAsideStore = aside;
      m_coordinator = PersistentStoreCoordinator::open(m_model, store, &openError);
    } else {
      QSLogError("\nPersistentStack.persistentStoreCoordinator. The store %s is damaged and cannot be put aside: %s",
                 store.c_str(), renameError.message().c_str());
    }
  }
  if (!m_coordinator) setError(error, openError);
  return m_coordinator;
}

std::filesystem::path PersistentStack::setAsideStore() const {
  std::lock_guard lock(m_mutex);
  return m_setAsideStore;
}

ManagedObjectContext* PersistentStack::managedObjectContext(Error* error) {
  // The mutex is taken only after persistentStoreCoordinator() returns, because that method locks
  // the same non-recursive std::mutex.
  if (m_mainContext) return m_mainContext.get();
  std::shared_ptr<PersistentStoreCoordinator> coordinator = persistentStoreCoordinator(error);
  if (!coordinator) {
    // setError is called again with kNoStore after the coordinator's own error.
    setError(error,
             Error::make(Error::kStoreSetupDomain, kNoStore, QSLocalizedString("Failed to initialize the store")));
    QSLogError("\nQuaysideAppDelegate.managedObjectContext. %s %s", "Failed to initialize the store.",
               QSLocalizedString("There was an error building up the data file.").c_str());
    return nullptr;
  }
  std::lock_guard lock(m_mutex);
  // Only the main context is given a merge policy; worker contexts are built with the coordinator
  // alone.
  m_mainContext = std::make_shared<ManagedObjectContext>(coordinator, MergePolicy::StoreTrumpByProperty);
  return m_mainContext.get();
}

std::unique_ptr<ManagedObjectContext> PersistentStack::newWorkerContext(Error* error) {
  std::shared_ptr<PersistentStoreCoordinator> coordinator = persistentStoreCoordinator(error);
  if (!coordinator) return nullptr;
  // The caller owns the worker context and the stack keeps no reference to it; its saves reach the
  // main context only through the did-save observer.
  return std::make_unique<ManagedObjectContext>(coordinator);
}

void PersistentStack::contextDidSave(const Notification& notification) {
  // The main context is copied under the lock and the lock is released before any work; the
  // weak_ptr keeps the queued block from keeping the context alive.
  std::weak_ptr<ManagedObjectContext> main;
  {
    std::lock_guard lock(m_mutex);
    main = m_mainContext;
  }
  auto context = main.lock();
  // The main context's own saves are ignored, and nothing is merged before the main context
  // exists.
  if (!context || notification.object == context.get()) return;
  // Only saves to this store concern the main context.
  MainQueue::async([main, notification] {
    // The weak pointer is locked again when the block runs; if the main context is gone by then,
    // the merge is dropped.
    if (auto target = main.lock()) target->mergeChangesFromContextDidSaveNotification(notification);
  });
}

}  // namespace qs
