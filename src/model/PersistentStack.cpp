#include "model/PersistentStack.h"

#include "logging/Log.h"
#include "model/QuaysideModel.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/StringFormat.h"
#include "platform/XdgPaths.h"

namespace qs {

PersistentStack::PersistentStack(std::string applicationName, std::shared_ptr<const ManagedObjectModel> model)
    : m_applicationName(std::move(applicationName)), m_model(model ? std::move(model) : quaysideModel()) {
  m_observer = NotificationCenter::defaultCenter().addObserver(kManagedObjectContextDidSaveNotification, nullptr,
                                                               [this](const Notification& n) { contextDidSave(n); });
}

PersistentStack::~PersistentStack() { NotificationCenter::defaultCenter().removeObserver(m_observer); }

std::filesystem::path PersistentStack::applicationFilesDirectory() const {
  return XdgPaths::dataHome() / m_applicationName;
}

std::shared_ptr<PersistentStoreCoordinator> PersistentStack::persistentStoreCoordinator(Error* error) {
  std::lock_guard lock(m_mutex);
  if (m_coordinator) return m_coordinator;
  const std::filesystem::path folder = applicationFilesDirectory();
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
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
    const size_t at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, folder.string());
    setError(error, Error::make(Error::kStoreSetupDomain, kFolderIsFile, text));
    QSLogError("\nQuaysideAppDelegate.persistentStoreCoordinator. %s", text.c_str());
    return nullptr;
  }
  m_coordinator = PersistentStoreCoordinator::open(m_model, folder / kStoreFileName, error);
  return m_coordinator;
}

ManagedObjectContext* PersistentStack::managedObjectContext(Error* error) {
  if (m_mainContext) return m_mainContext.get();
  std::shared_ptr<PersistentStoreCoordinator> coordinator = persistentStoreCoordinator(error);
  if (!coordinator) {
    setError(error,
             Error::make(Error::kStoreSetupDomain, kNoStore, QSLocalizedString("Failed to initialize the store")));
    QSLogError("\nQuaysideAppDelegate.managedObjectContext. %s %s", "Failed to initialize the store.",
               QSLocalizedString("There was an error building up the data file.").c_str());
    return nullptr;
  }
  std::lock_guard lock(m_mutex);
  m_mainContext = std::make_shared<ManagedObjectContext>(coordinator, MergePolicy::StoreTrumpByProperty);
  return m_mainContext.get();
}

std::unique_ptr<ManagedObjectContext> PersistentStack::newWorkerContext(Error* error) {
  std::shared_ptr<PersistentStoreCoordinator> coordinator = persistentStoreCoordinator(error);
  if (!coordinator) return nullptr;
  return std::make_unique<ManagedObjectContext>(coordinator);
}

void PersistentStack::contextDidSave(const Notification& notification) {
  std::weak_ptr<ManagedObjectContext> main;
  {
    std::lock_guard lock(m_mutex);
    main = m_mainContext;
  }
  auto context = main.lock();
  if (!context || notification.object == context.get()) return;
  // Only saves to this store concern the main context.
  MainQueue::async([main, notification] {
    if (auto target = main.lock()) target->mergeChangesFromContextDidSaveNotification(notification);
  });
}

}  // namespace qs
