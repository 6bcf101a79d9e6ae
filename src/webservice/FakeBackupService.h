#pragma once

// FakeBackupService: an in-memory backup service for unit tests of the
// engine, the session and restore, so that they run without a live service
// or the SoapRelay helper.
//
// It keeps what a real service keeps for one account, in memory: the
// uploaded files by upload address (their bytes, so sizes and CRC-32s are
// real), the confirmed files and packages, deletions, e-mails and monitoring
// events. Answers have the shapes of the real wrappers' answers. Tests can
// make the next calls of a kind fail (transiently or not) and read back
// which calls were made.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "webservice/BackupService.h"

namespace qs {

class FakeBackupService : public BackupService {
 public:
  // The kinds of call, for failure injection and the call log.
  enum class Call {
    Authenticate,
    AccountInfo,
    EncryptString,
    EncryptionKey,
    UploadFolder,
    PartInfo,
    UploadPart,
    ProtectFile,
    PreparePackage,
    Systems,
    Listing,
    Versions,
    Search,
    RecoveryDetails,
    Download,
    DeleteVersions,
    BeginDeleteFolder,
    CheckDeleteFolder,
    CancelDeleteFolder,
    SendEmail,
    MonitoringSettings,
    LogEvent,
  };

  FakeBackupService(ServiceCredential credential, std::string acceptedPassword, std::string backupServer = "fake");

  // The next `count` calls of `call` fail with `error` (an Error with code 0
  // makes them fail without an error object, as a crashed helper does).
  void failNextCalls(Call call, int count, Error error);
  // How many calls of `call` were made (failed ones included).
  int callCount(Call call) const;
  // The bytes held under an upload folder for a file name (its last
  // component counts, as on the service).
  std::optional<std::string> heldFile(const std::string& serverUploadPath, const std::string& clientFilename) const;
  std::vector<ProtectedFileInfo> protectedFiles() const;
  std::vector<std::string> preparedPackages() const;
  std::vector<MonitoringEventInfo> loggedEvents() const;
  // The account's state as sign-in reports it ("Active", "Cancelled", ...).
  void setAccountStatus(const std::string& status);
  void setEncryptionKey(const std::string& key);

  // What the service holds for restore. A stored file lives in a folder of
  // a system ("\\Root\home\alice": drive and folders joined by
  // backslashes); its versions hold the bytes a download gives (the stored
  // piece: an encrypted zip, as the real service keeps it). A version made
  // with `deltaOf` is kept as a delta against that whole version: its
  // recovery details name two pieces, the whole version's then its own.
  // Returns the file's FileID.
  int64_t addStoredFile(const std::string& systemName, const std::string& folderPath, const std::string& name);
  // Adds the newest version of a stored file; returns its FileListID.
  int64_t addStoredVersion(int64_t fileID, const std::string& serverFileName, const std::string& storedBytes,
                           const std::string& backupDate = "2024-01-02 03:04:05", int64_t deltaOf = 0);
  // Downloads then send their bytes in pieces of `chunkBytes`, waiting
  // `wait` before each piece (so that a test can stop one midway), and
  // deliver only the first `deliverAtMost` bytes of each (a truncated
  // transfer, which fails as a real one does); negative delivers all.
  void setDownloadPacing(size_t chunkBytes, std::chrono::milliseconds wait, int64_t deliverAtMost = -1);
  // The FileListIDs deleted so far (deleteVersions), in order; a deleted
  // version is no longer stored (nor a file left without versions).
  std::vector<std::string> deletedLists() const;
  // A folder deletion reports its end at its `checks`-th check (default 1),
  // and then removes the stored files below its path; a cancelled one
  // removes nothing.
  void setFolderDeletionChecks(int checks);
  // The paths of the folder deletions cancelled so far.
  std::vector<std::string> cancelledFolderDeletions() const;

  const ServiceCredential& credential() const override { return m_credential; }
  std::string backupServer() const override;
  void setBackupServer(const std::string& server) override;

  std::optional<PlistValue::Dictionary> authenticate(Error* error) override;
  std::optional<PlistValue::Dictionary> accountInfo() override;
  std::optional<std::string> encryptString(const std::string& text) override;
  std::optional<std::string> encryptionKey() override;
  std::optional<std::string> uploadFolder(const std::string& uploadPathIdentifier) override;
  std::optional<PlistValue::Dictionary> partInfo(const UploadAddress& address, Error* error) override;
  std::optional<PlistValue::Dictionary> uploadPart(const UploadAddress& address, std::string_view data,
                                                   uint64_t partSizeBytes, Error* error) override;
  bool protectFile(const ProtectedFileInfo& file, Error* error) override;
  bool preparePackage(const std::string& packagePath, uint64_t packageSize, Error* error) override;
  std::optional<PlistValue::Array> systems(Error* error) override;
  std::optional<PlistValue::Array> listing(const std::string& systemName, const std::string& path,
                                           const std::string& sortField, bool ascending, int64_t startIndex,
                                           int64_t pageSize, int64_t* totalCount, Error* error) override;
  std::optional<PlistValue::Array> versions(int64_t fileID, Error* error) override;
  std::optional<PlistValue::Array> search(const std::optional<std::string>& systemName,
                                          const std::optional<std::string>& rootPath, const std::string& searchString,
                                          int64_t startIndex, int64_t count, int64_t* totalCount,
                                          Error* error) override;
  std::optional<PlistValue::Dictionary> recoveryDetails(const std::string& fileVersions,
                                                        const std::string& errorMessage, Error* error) override;
  bool download(const std::string& url, const std::string& toPath, const DownloadProgress& progress,
                Error* error) override;
  bool deleteVersions(const std::string& fileListID) override;
  std::optional<std::string> beginDeleteFolder(const std::string& systemName, const std::string& path) override;
  bool checkDeleteFolder(const std::string& processGuid) override;
  void cancelDeleteFolder(const std::string& processGuid) override;
  bool sendEmail(const std::optional<std::string>& to, const std::optional<std::string>& from,
                 const std::optional<std::string>& subject, const std::optional<std::string>& body,
                 bool isHTML) override;
  std::optional<PlistValue::Dictionary> monitoringSettings(const std::string& authToken,
                                                           const std::string& systemName) override;
  bool logEvent(const MonitoringEventInfo& event) override;

 private:
  // Counts the call; true (with `error` set) when it must fail. REQUIRES:
  // m_mutex held.
  bool injectedFailure(Call call, Error* error);
  bool signedIn() const;  // REQUIRES: m_mutex held
  PlistValue::Dictionary partReply(const std::string& key) const;

  const ServiceCredential m_credential;
  const std::string m_acceptedPassword;
  mutable std::mutex m_mutex;
  std::string m_backupServer;
  std::string m_accountStatus = "Active";
  std::string m_encryptionKey = "fake-account-key";
  std::map<Call, int> m_calls;
  std::map<Call, std::pair<int, Error>> m_failures;
  std::map<std::string, std::string> m_files;       // upload address -> bytes
  std::map<std::string, uint64_t> m_packagedSizes;  // members of prepared packages -> size
  std::vector<ProtectedFileInfo> m_protected;
  std::vector<std::string> m_packages;
  std::vector<std::string> m_deletedLists;
  std::vector<MonitoringEventInfo> m_events;

  struct StoredVersion {
    int64_t listID = 0;
    int64_t deltaOf = 0;  // the whole version a delta applies to; 0 for a whole version
    std::string serverFileName, bytes, backupDate;
  };
  struct StoredFile {
    std::string systemName, folderPath, name;
    std::vector<StoredVersion> versions;  // oldest first
  };
  std::map<int64_t, StoredFile> m_stored;  // by FileID
  int64_t m_nextStoredID = 1;
  struct FolderDeletion {
    std::string systemName, path;
    int checksLeft = 1;
  };
  std::map<std::string, FolderDeletion> m_folderDeletions;  // by process identifier
  int m_folderDeletionChecks = 1;
  std::vector<std::string> m_cancelledDeletions;
  size_t m_chunkBytes = 1 << 16;
  std::chrono::milliseconds m_chunkWait{0};
  int64_t m_deliverAtMost = -1;
};

}  // namespace qs
