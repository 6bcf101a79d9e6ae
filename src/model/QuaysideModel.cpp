/*
 * Describes the application's data model in code and hands out one shared, immutable copy of it.
 * buildModel() adds each entity with a factory for its C++ class, typed attributes (some with
 * defaults), relationships with inverses and delete rules, and indexes, then calls finalize().
 * quaysideModel() builds the model on first use and returns that same instance on every later
 * call.
 */
#include "model/QuaysideModel.h"

#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/BaseRecoveryItem.h"
#include "model/Baseline.h"
#include "model/Device.h"
#include "model/FileTypeRegister.h"
#include "model/FileVersionInfo.h"
#include "model/History.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Session.h"
#include "model/SessionType.h"
#include "model/Update.h"

namespace qs {

namespace {

// Each call of the returned lambda makes a fresh object of T. The lambda captures nothing, so one
// factory serves every context.
template <typename T>
EntityDescription::Factory factory() {
  return [] { return std::make_shared<T>(); };
}

// The model is built through a mutable pointer and returned as a const one. Relationships name
// their destination and inverse by text, and Account names Session, History and other entities
// before they are added. The order of the addEntity() calls therefore does not follow the
// relationship graph.
std::shared_ptr<const ManagedObjectModel> buildModel() {
  using T = AttributeType;
  auto model = std::make_shared<ManagedObjectModel>(kQuaysideModelVersion);

  // Every relationship here cascades, so deleting an account also deletes its sessions, histories,
  // baselines, updates, type counters, settings, schedule, devices and recovery tree. The username
  // index serves lookups of an account by name.
  model->addEntity("Account")
      .setFactory(factory<Account>())
      .addAttribute("username", T::String)
      .addAttribute("accountStatus", T::String)
      .addAttribute("isActive", T::Boolean)
      .addAttribute("backupServerName", T::String)
      .addAttribute("currentSessionId", T::Integer)
      .addAttribute("isCurrentSignedInAccount", T::Boolean)
      .addAttribute("isUltraSafe", T::Boolean)
      .addAttribute("isProfileAvailable", T::Boolean)
      .addAttribute("accountType", T::String)
      .addAttribute("signupDate", T::Date)
      .addAttribute("accountSizeBytes", T::Decimal)
      .addAttribute("accountSizeDesc", T::String)
      .addAttribute("planStartDate", T::Date)
      .addAttribute("planEndDate", T::Date)
      .addAttribute("workingDirPath", T::String)
      .addAttribute("sendsEmailReports", T::Boolean)
      .addAttribute("reportsEmail", T::String)
      .addToMany("sessions", "Session", "forAccount", DeleteRule::Cascade)
      .addToMany("histories", "History", "forAccount", DeleteRule::Cascade)
      .addToMany("baselines", "Baseline", "forAccount", DeleteRule::Cascade)
      .addToMany("updates", "Update", "forAccount", DeleteRule::Cascade)
      .addToMany("typeCounts", "FileTypeRegister", "account", DeleteRule::Cascade)
      .addToOne("scanSettings", "ScanSettings", "forAccount", DeleteRule::Cascade, false)
      .addToOne("schedule", "AccountSchedule", "forAccount", DeleteRule::Cascade, false)
      .addToMany("devices", "Device", "account", DeleteRule::Cascade)
      .addToMany("recoveryItems", "BaseRecoveryItem", "forAccount", DeleteRule::Cascade)
      .addIndex({"username"});

  // With Nullify, deleting a type clears sessionType on its sessions instead of deleting them.
  model->addEntity("SessionType")
      .setFactory(factory<SessionType>())
      .addAttribute("sessionType", T::String)
      .addToMany("withSessions", "Session", "sessionType", DeleteRule::Nullify);

  // The sessionId index lets a session be fetched by that number without scanning the table.
  model->addEntity("Session")
      .setFactory(factory<Session>())
      .addAttribute("sessionId", T::Integer)
      .addAttribute("sessionState", T::Integer)
      .addAttribute("sessionDesc", T::String)
      .addAttribute("processType", T::Integer)
      .addAttribute("historyId", T::Integer)
      .addAttribute("done", T::Boolean)
      .addAttribute("dateStarted", T::Date)
      .addAttribute("dateEnded", T::Date)
      .addToOne("forAccount", "Account", "sessions")
      .addToOne("sessionType", "SessionType", "withSessions")
      .addIndex({"sessionId"});

  // The two-column index fits fetches filtered by account and ranged or sorted by dateStarted.
  model->addEntity("History")
      .setFactory(factory<History>())
      .addAttribute("historyId", T::Integer)
      .addAttribute("processType", T::Integer)
      .addAttribute("processDesc", T::String)
      .addAttribute("dateStarted", T::Date)
      .addAttribute("dateEnded", T::Date)
      .addAttribute("summary", T::String)
      .addToOne("forAccount", "Account", "histories")
      .addIndex({"historyId"})
      .addIndex({"forAccount", "dateStarted"});

  // File records: baselines and updates share one table, looked up by
  // account and path, by extension and by type.
  model->addEntity("FileAttributesContainer", "", true)
      .addAttribute("path", T::String)
      .addAttribute("filename", T::String)
      .addAttribute("fileExt", T::String)
      .addAttribute("fileType", T::String)
      .addAttribute("sizeBytes", T::Integer)
      .addAttribute("dateCreated", T::Date)
      .addAttribute("dateModified", T::Date)
      .addAttribute("dateLastBackedUp", T::Date)
      .addAttribute("volume", T::String)
      .addAttribute("shouldUpload", T::Boolean, PlistValue(true))
      .addAttribute("isArchived", T::Boolean, PlistValue(false))
      .addIndex({"path"})
      .addIndex({"forAccount", "path"})
      .addIndex({"forAccount", "fileExt"})
      .addIndex({"fileType"});
  // Baseline declares forAccount itself, with inverse baselines, while Update declares its own
  // with inverse updates. An account's baselines and updates are therefore separate relationships,
  // although both use the key forAccount.
  model->addEntity("Baseline", "FileAttributesContainer")
      .setFactory(factory<Baseline>())
      .addToOne("forAccount", "Account", "baselines");
  // The false defaults mean a new update is not eligible for protection until it is marked. The
  // coordinator also writes these defaults into existing rows when it adds the columns while
  // migrating an older store.
  model->addEntity("Update", "FileAttributesContainer")
      .setFactory(factory<Update>())
      .addAttribute("okToProtect", T::Boolean, PlistValue(false))
      .addAttribute("processed", T::Boolean, PlistValue(false))
      .addAttribute("uploadFilename", T::String)
      .addAttribute("statusDesc", T::String)
      .addToOne("forAccount", "Account", "updates")
      // The protect run's batches, in size then path order (paged).
      .addIndex({"forAccount", "okToProtect", "processed", "shouldUpload", "sizeBytes", "path"});

  // The attribute names are capitalized, and predicate keys must match them exactly, for example
  // "FileExt". The index fits finding one account's counter for a given extension.
  model->addEntity("FileTypeRegister")
      .setFactory(factory<FileTypeRegister>())
      .addAttribute("FileExt", T::String)
      .addAttribute("FileType", T::String)
      .addAttribute("Count", T::Integer)
      .addAttribute("SizeInBytes", T::Integer)
      .addToOne("account", "Account", "typeCounts")
      .addIndex({"account", "FileExt"});

  // One validator function checks both size bounds.
  model->addEntity("ScanSettings")
      .setFactory(factory<ScanSettings>())
      .addAttribute("minFileSize", T::Integer)
      .addAttribute("maxFileSize", T::Integer)
      .addAttribute("includePaths", T::String)
      .addAttribute("excludePaths", T::String)
      .addAttribute("scanHiddenFiles", T::Boolean)
      .addAttribute("scanPackages", T::Boolean)
      .setValidator("minFileSize", &ScanSettings::validateFileSize)
      .setValidator("maxFileSize", &ScanSettings::validateFileSize)
      .addToMany("scanFilters", "ScanFilter", "scanSettings", DeleteRule::Cascade)
      .addToOne("forAccount", "Account", "scanSettings");

  // The rule on scanFilters deletes these filters with their settings.
  model->addEntity("ScanFilter")
      .setFactory(factory<ScanFilter>())
      .addAttribute("contentType", T::String)
      .addAttribute("extensions", T::String)
      .addAttribute("guid", T::String)
      .addToOne("scanSettings", "ScanSettings", "scanFilters");

  // Change tracking: per volume, the journal identifier and the position
  // taken before the last scan.
  model->addEntity("Device")
      .setFactory(factory<Device>())
      .addAttribute("UUID", T::String)
      .addAttribute("fsEventIdBeforePreviousScan", T::Integer)
      .addAttribute("mountPath", T::String)
      .addToOne("account", "Account", "devices")
      .addIndex({"account", "UUID"});

  // When the account's next backup run is due; times of day are "hh:mm".
  model->addEntity("AccountSchedule")
      .setFactory(factory<AccountSchedule>())
      .addAttribute("frequency", T::Integer, PlistValue(AccountSchedule::kDaily))
      .addAttribute("dayOfWeek", T::Integer, PlistValue(0))
      .addAttribute("numberOfHours", T::Integer, PlistValue(1))
      .addAttribute("dailyTimeOfDay", T::String)
      .addAttribute("weeklyTimeOfDay", T::String)
      .addAttribute("daylyUseEndTime", T::Boolean, PlistValue(false))
      .addAttribute("daylyEndTime", T::String)
      .addAttribute("weeklyUseEndTime", T::Boolean, PlistValue(false))
      .addAttribute("weeklyEndTime", T::String)
      .addToOne("forAccount", "Account", "schedule");

  // The restore tree: systems, drives, folders and files found by name under
  // their parent, and the versions of each file.
  model->addEntity("BaseRecoveryItem")
      .setFactory(factory<BaseRecoveryItem>())
      .addAttribute("name", T::String)
      .addAttribute("isFile", T::Boolean)
      .addAttribute("fileSizeKb", T::Integer)
      .addAttribute("backupDate", T::Date)
      .addAttribute("fileID", T::Integer)
      .addAttribute("deltaDetailsID", T::Integer)
      .addToOne("parent", "BaseRecoveryItem", "children")
      .addToMany("children", "BaseRecoveryItem", "parent", DeleteRule::Cascade)
      .addToOne("forAccount", "Account", "recoveryItems")
      .addToMany("fileVersions", "FileVersionInfo", "recoveryItem", DeleteRule::Cascade)
      .addIndex({"parent", "name"});

  // The rule on fileVersions deletes these records with their recovery item, and cascades from the
  // account reach them as well.
  model->addEntity("FileVersionInfo")
      .setFactory(factory<FileVersionInfo>())
      .addAttribute("fileVersionID", T::Integer)
      .addAttribute("fileListID", T::Integer)
      .addAttribute("fileDetailsID", T::Integer)
      .addAttribute("deltaDetailsID", T::Integer)
      .addAttribute("sizeKb", T::Integer)
      .addAttribute("backupDate", T::Date)
      .addAttribute("versionDate", T::Date)
      .addToOne("recoveryItem", "BaseRecoveryItem", "fileVersions");

  // Called only after every entity has been added; after this the model is reachable only through
  // a const pointer.
  model->finalize();
  return model;
}

}  // namespace

// The function-local static is initialized once, and that initialization is thread-safe in C++.
// Every caller, and so every coordinator, gets the same model object.
std::shared_ptr<const ManagedObjectModel> quaysideModel() {
  static const std::shared_ptr<const ManagedObjectModel> model = buildModel();
  return model;
}

}  // namespace qs
