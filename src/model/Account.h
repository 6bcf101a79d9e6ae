#pragma once

// Account: the record of one backup-service account, the root of every other
// record of it (sessions, histories, file records, type registers, scan
// settings). Deleting an account deletes all of them.
//
// The password, entityName, authToken and encpassword are transient: held by
// this object only, never stored, empty after every fetch.
//
// Queries below run in the record's own context and raise StoreException on a
// store error, like the fetch operations they use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/ManagedObject.h"
#include "model/Predicate.h"

namespace qs {

class AccountSchedule;
class MyDefaults;
class BaseRecoveryItem;
class Baseline;
class Device;
class FileAttributesContainer;
class FileTypeRegister;
class History;
class ManagedObjectContext;
class ScanSettings;
class Session;
class Update;

inline constexpr const char* kAccountDidSyncronizeFileTypeRegistersNotification =
    "kAccountDidSyncronizeFileTypeRegistersNotification";

class Account : public ManagedObject {
 public:
  static constexpr int kInvalidUsernameFormat = 100;
  static constexpr int kInvalidPasswordFormat = 110;
  static constexpr int kWrongCredentials = 40;

  // Stored attributes.
  std::optional<std::string> username() const { return stringForKey("username"); }
  void setUsername(const std::string& value) { setValue("username", value); }
  std::optional<std::string> accountStatus() const { return stringForKey("accountStatus"); }
  // Also sets isActive: YES exactly when the status is "Active".
  void setAccountStatus(const std::string& value);
  bool isActiveScalar() const { return boolForKey("isActive"); }
  void setIsActiveScalar(bool value) { setValue("isActive", value); }
  std::optional<std::string> backupServerName() const { return stringForKey("backupServerName"); }
  void setBackupServerName(const std::string& value) { setValue("backupServerName", value); }
  int64_t currentSessionId() const { return integerForKey("currentSessionId"); }
  void setCurrentSessionId(int64_t value) { setValue("currentSessionId", value); }
  bool isCurrentSignedInAccountScalar() const { return boolForKey("isCurrentSignedInAccount"); }
  // Also keeps the web-service credential register in step
  // (AccountCredentials.cpp): signed out, the account's credential is
  // forgotten; signed in with a password, it is registered.
  void setIsCurrentSignedInAccountScalar(bool value);
  bool isUltraSafeScalar() const { return boolForKey("isUltraSafe"); }
  void setIsUltraSafeScalar(bool value) { setValue("isUltraSafe", value); }
  bool isProfileAvailableScalar() const { return boolForKey("isProfileAvailable"); }
  void setIsProfileAvailableScalar(bool value) { setValue("isProfileAvailable", value); }
  std::optional<std::string> accountType() const { return stringForKey("accountType"); }
  void setAccountType(const std::string& value) { setValue("accountType", value); }
  std::optional<Date> signupDate() const { return dateForKey("signupDate"); }
  void setSignupDate(std::optional<Date> value) { setValue("signupDate", value ? PlistValue(*value) : PlistValue()); }
  double accountSizeBytes() const { return doubleForKey("accountSizeBytes"); }
  void setAccountSizeBytes(double value) { setValue("accountSizeBytes", value); }
  std::optional<std::string> accountSizeDesc() const { return stringForKey("accountSizeDesc"); }
  void setAccountSizeDesc(const std::string& value) { setValue("accountSizeDesc", value); }
  std::optional<Date> planStartDate() const { return dateForKey("planStartDate"); }
  void setPlanStartDate(std::optional<Date> v) { setValue("planStartDate", v ? PlistValue(*v) : PlistValue()); }
  std::optional<Date> planEndDate() const { return dateForKey("planEndDate"); }
  void setPlanEndDate(std::optional<Date> v) { setValue("planEndDate", v ? PlistValue(*v) : PlistValue()); }
  std::optional<std::string> workingDirPath() const { return stringForKey("workingDirPath"); }
  void setWorkingDirPath(const std::string& value) { setValue("workingDirPath", value); }
  bool sendsEmailReports() const { return boolForKey("sendsEmailReports"); }
  void setSendsEmailReports(bool value) { setValue("sendsEmailReports", value); }
  std::optional<std::string> reportsEmail() const { return stringForKey("reportsEmail"); }
  void setReportsEmail(const std::string& value) { setValue("reportsEmail", value); }

  // Transient fields.
  std::optional<std::string> password;
  std::optional<std::string> entityName;
  std::optional<std::string> authToken;
  std::optional<std::string> encpassword;
  // The branded error domain of every error this class makes, taken once.
  static const std::string& rebrandedErrorDomain();

  // Service operations (AccountWebService.cpp). The record makes no network
  // call itself: the caller hands in the call of the account's service
  // (user name, password -> the web method's result dictionary; see
  // app/AccountSignIn.h). Both write nothing unless the service answers
  // "Success", and neither saves.
  using ServiceCall = std::function<std::optional<PlistValue::Dictionary>(const std::string& username,
                                                                          const std::string& password, Error* error)>;
  // "Authenticate" with username and password: fills accountStatus, isActive
  // and backupServerName. NO at once, without an error (and without calling
  // the service), when either is missing or empty; on a refusal with an
  // HTTP 2xx status, error 40 "The username and password combination
  // entered is not correct. Please try again."; other failures keep the web
  // method's error.
  bool authenticate(const ServiceCall& authenticateCall, Error* error);
  // "GetAccountInfo": copies the account facts (flags, type, status, dates,
  // size, entityName, authToken).
  bool getAccountInfo2(const ServiceCall& accountInfoCall);

  // Credentials (AccountCredentials.cpp).
  // Reads the password of `username` from the keychain into `password`. On failure logs "-[Account loadCredentials]
  // <error>", passes the keychain error (code 300) out and returns NO.
  bool loadCredentials(Error* error);
  // Stores username and password in the keychain (adding or replacing the
  // item), then saves the record's context and returns the save's result.
  // NO with code 110 "Attempt to save blank password to Keychain" for a
  // missing or empty password, NO without an error when the record has no
  // context, NO with the keychain's error when the keychain refuses.
  bool saveAllPersistentData(Error* error);

  // Fills what a newly signed-in account lacks from the factory values
  // (AccountDefaults.cpp), never overwriting what exists: a missing schedule
  // (saved at once), missing scan settings with one filter per configured
  // content type, and empty include and exclude folder lists; then saves
  // the record's context (failures are logged). Without an argument the
  // main bundle's values are used.
  void writePerAccountDefaults();
  void writePerAccountDefaults(const MyDefaults& factory);

  // The account's schedule (AccountSchedule.cpp), or null.
  std::shared_ptr<AccountSchedule> schedule() const;
  void setSchedule(const AccountSchedule* schedule);

  // Relationships.
  std::vector<std::shared_ptr<Session>> sessions() const;
  std::vector<std::shared_ptr<History>> histories() const;
  std::vector<std::shared_ptr<Baseline>> baselines() const;
  std::vector<std::shared_ptr<Update>> updates() const;
  std::vector<std::shared_ptr<FileTypeRegister>> typeCounts() const;
  std::shared_ptr<ScanSettings> scanSettings() const;
  // The volumes this account has met, for change tracking.
  std::vector<std::shared_ptr<Device>> devices() const;
  void setScanSettings(const ScanSettings* settings);
  // The restore tree's records (BaseRecoveryItem.cpp), and its top level: the
  // systems (records without a parent).
  std::vector<std::shared_ptr<BaseRecoveryItem>> recoveryItems() const;
  std::vector<std::shared_ptr<BaseRecoveryItem>> accountSystems() const;
  void addSessionsObject(ManagedObject& session) { addObject("sessions", session); }
  void removeSessionsObject(ManagedObject& session) { removeObject("sessions", session); }
  void addFileTypeRegisterObject(ManagedObject& reg) { addObject("typeCounts", reg); }
  void removeFileTypeRegisterObject(ManagedObject& reg) { removeObject("typeCounts", reg); }

  // Class operations.
  // The last Account with this user name in `context`, or null.
  static std::shared_ptr<Account> accountWithUsername(const std::string& username, ManagedObjectContext& context);
  // 3 to 50 characters, each a letter, a digit or one of "@-_."; otherwise
  // NO with code 100.
  static bool isValidUsernameFormat(const std::string& username, Error* error);
  // 6 to 20 characters, each a letter, a digit or one of "!@#$%^&*()";
  // otherwise NO with code 110.
  static bool isValidPasswordFormat(const std::string& password, Error* error);
  // Empties the application-support folder (all accounts' working folders)
  // or, given a user name, that user's folder in it; the folders stay.
  // Removal errors are ignored.
  static void cleanupWorkingDirForUser(const std::optional<std::string>& username);

  // Derived queries.
  std::vector<std::shared_ptr<Update>> updatesAwaitingBackup(bool ok) const;
  std::vector<std::shared_ptr<Update>> updatesAwaitingBackup(bool ok, size_t fetchLimit, size_t fromOffset) const;
  // The protect run's batch: released updates of this account in the given
  // processed state that should upload, smallest first; nullopt for a limit of 0.
  std::optional<std::vector<std::shared_ptr<Update>>> updatesAwaitingBackup(bool ok, bool processed, size_t fetchLimit,
                                                                            size_t fromOffset) const;
  // Updates released but not handled by the last run, over every account.
  uint64_t numberOfUpdatesWhichFailedToProtect() const;
  std::shared_ptr<Session> currentSession() const;
  std::optional<Date> lastHistoryWithProcessType(int64_t processType, bool wasEnded) const;
  std::optional<Date> lastBackupDate() const;
  // Inserts the open full-rescan History (type 4, "Scan settings changed");
  // does not save.
  std::shared_ptr<History> requireFullRescan();
  std::vector<std::string> registeredFileTypes() const;
  std::vector<std::shared_ptr<FileTypeRegister>> fileTypeRegistersWithType(const std::string& type) const;
  int64_t countFileTypeRegistersWithType(const std::string& type) const;
  uint64_t totalRegisteredSize() const;
  // {"contentType": type, "size": bytes} per type, largest first.
  std::vector<PlistValue::Dictionary> sizesForTypes() const;
  // Distinct lower-cased extensions of every file record (":noext:" for none).
  std::set<std::string> allFoundFileExts() const;
  // Records inside the individually selected items (FALSEPREDICATE when none).
  Predicate pathInIndividuallySelectedPathsPredicate() const;
  // Baselines and updates of one extension (":indfile:" and ":noext:"
  // placeholders included), sorted by path; with removePathDuplicates one
  // record per path, a baseline preferred.
  std::vector<std::shared_ptr<FileAttributesContainer>> fileAttributesContainersWithExt(
      const std::string& extension, bool removePathDuplicates) const;
  // The same as dictionaries of all attributes (a duplicate path keeps the first).
  std::vector<PlistValue::Dictionary> fileAttributesContainerDictionariesWithExt(const std::string& extension,
                                                                                 bool removePathDuplicates) const;
  std::string recoveryDownloadFolderPath() const;
  // Recounts every register from the de-duplicated records of its extension,
  // deleting registers without records; saves and posts
  // kAccountDidSyncronizeFileTypeRegistersNotification.
  void synchronizeFileTypeRegisters();
  // Renames registers after the first filter naming their extension; saves
  // and posts the same notification.
  void takeTypeNamesFromScanSettings();
  // Gives every record the shouldUpload of the first record of its path
  // (sorted by path, then shouldUpload NO first). Does not save.
  void synchronizeShouldUploadFlags();

  struct DuplicateCleanupResult {
    uint64_t newFilesCount = 0;
    uint64_t newFilesSize = 0;
    uint64_t updatedFilesCount = 0;
    uint64_t updatedFilesOldSize = 0;
    uint64_t updatedFilesNewSize = 0;
  };
  using CleanupProgressHandler = std::function<void(double fraction, bool* stop)>;
  // The update clean-up before a protect run: keeps one update per path
  // (shouldUpload YES first, then one with an uploadFilename), deletes
  // updates that fail the scan settings, whose file is gone or which equal
  // their baseline, and counts the new and updated files. Saves every 10000
  // records and at the end.
  DuplicateCleanupResult removeDuplicateUpdates(const CleanupProgressHandler& progressHandler = nullptr);

 private:
  Predicate forThisAccount(const char* key = "forAccount") const { return Predicate::equalsObject(key, this); }
};

}  // namespace qs
