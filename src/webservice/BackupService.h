#pragma once

// BackupService: everything the client asks of the backup service, in the
// service's own terms, for one account.
//
// One object per signed-in account holds that account's credential (and,
// once known, its backup server) explicitly; nothing is looked up in a
// process-wide register. Three implementations:
//   - WebBackupService: the real service, through the web-method wrappers of
//     WebServiceBroker (SOAP through SoapRelay, web and template requests
//     over libcurl);
//   - RetryingBackupService: wraps another and retries the calls that may be
//     retried, when their failure is transient (Error::isTransient), with the
//     counts and waits of RetryPolicy;
//   - FakeBackupService: an in-memory service for unit tests of the engine,
//     the session and restore.
//
// Results and failure values are those of the wrappers they stand for (see
// WebServiceBroker.h): nullopt, false or an empty value means the exchange
// failed; where a call takes `error`, it receives the reason.
//
// Thread-safety: an implementation may be called from several threads at
// once (each call blocks its thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/PlistValue.h"
#include "webservice/ServiceCredential.h"

namespace qs {

// One resumable upload's address on the service: the client file's name in
// the form the upload requests carry, the upload's identifier for the
// service's logs, and the account's upload folder on the backup server.
struct UploadAddress {
  std::string clientFilename;
  std::string guid;
  std::string serverUploadPath;
};

// What "protect2" tells the service about one uploaded file.
struct ProtectedFileInfo {
  std::string actualName;
  std::string actualPath;
  uint64_t actualSize = 0;  // KiB
  std::string encryptedName;
  uint64_t encryptedSize = 0;  // KiB
  std::string encryptedPath;
  std::chrono::system_clock::time_point clientDate{};
  bool isDelta = false;
  std::string systemName;
  uint64_t cacheFileSize = 0;
  std::string uniqueKey;
  bool isCompressed = true;
  uint64_t fileSizeInBytesFromClient = 0;
  int64_t baselinePkForThisDelta = -1;
};

// How a download is going: called on the downloading thread once the
// answer's headers arrived and then as bytes arrive (and at least every
// 1/32 s while the transfer waits), with the bytes written so far and the
// length the answer announced (-1 when it announced none). Returning false
// stops the download at once.
using DownloadProgress = std::function<bool(int64_t received, int64_t announcedLength)>;

// One monitoring event ("LogEvent").
struct MonitoringEventInfo {
  std::string eventType;
  std::string authToken;
  std::string systemName;
  int duration = 0;
  uint64_t errFilesCount = 0, errFilesSize = 0;
  uint64_t totalFilesCount = 0, totalFilesSize = 0;
  uint64_t unchangedFilesCount = 0, unchangedFilesSize = 0;
  uint64_t uploadedFilesCount = 0, uploadedFilesSize = 0;
};

class BackupService {
 public:
  virtual ~BackupService() = default;

  virtual const ServiceCredential& credential() const = 0;
  // The account's backup server, which the calls marked "server" address;
  // empty until sign-in told it.
  virtual std::string backupServer() const = 0;
  virtual void setBackupServer(const std::string& server) = 0;

  // Sign-in and the account ("Authenticate", "GetAccountInfo"): the result
  // dictionaries as the wrappers return them.
  virtual std::optional<PlistValue::Dictionary> authenticate(Error* error) = 0;
  virtual std::optional<PlistValue::Dictionary> accountInfo() = 0;
  // "EncryptString".
  virtual std::optional<std::string> encryptString(const std::string& text) = 0;

  // Backup: the file-encryption key ("getenckey"), the upload folder
  // ("GetPhyPath") for the installation's upload identifier.
  virtual std::optional<std::string> encryptionKey() = 0;
  virtual std::optional<std::string> uploadFolder(const std::string& uploadPathIdentifier) = 0;
  // The resumable upload: what the server holds of a file ("GetServerPartInfo")
  // and one more part of it ("UploadFilePart"); the answer's headers.
  virtual std::optional<PlistValue::Dictionary> partInfo(const UploadAddress& address, Error* error) = 0;
  virtual std::optional<PlistValue::Dictionary> uploadPart(const UploadAddress& address, std::string_view data,
                                                           uint64_t partSizeBytes, Error* error) = 0;
  // Confirmations: one file ("protect2"), one package of small files
  // ("PreparePackagedFilesForProtection").
  virtual bool protectFile(const ProtectedFileInfo& file, Error* error) = 0;
  virtual bool preparePackage(const std::string& packagePath, uint64_t packageSize, Error* error) = 0;

  // What the service holds: systems, one page of a folder, a file's versions,
  // a search, and where a version's data lies.
  virtual std::optional<PlistValue::Array> systems(Error* error) = 0;
  virtual std::optional<PlistValue::Array> listing(const std::string& systemName, const std::string& path,
                                                   const std::string& sortField, bool ascending, int64_t startIndex,
                                                   int64_t pageSize, int64_t* totalCount, Error* error) = 0;
  virtual std::optional<PlistValue::Array> versions(int64_t fileID, Error* error) = 0;
  virtual std::optional<PlistValue::Array> search(const std::optional<std::string>& systemName,
                                                  const std::optional<std::string>& rootPath,
                                                  const std::string& searchString, int64_t startIndex, int64_t count,
                                                  int64_t* totalCount, Error* error) = 0;
  virtual std::optional<PlistValue::Dictionary> recoveryDetails(const std::string& fileVersions,
                                                                const std::string& errorMessage, Error* error) = 0;

  // The bytes at a download address of recoveryDetails, streamed into a new
  // file at `toPath` (mode 0600; an existing file is refused). True only
  // when the answer was 200 and every announced byte arrived and was
  // written; otherwise false with `error` set (a stop by `progress` gives
  // kDownloadCancelled) and no file left at `toPath`.
  virtual bool download(const std::string& url, const std::string& toPath, const DownloadProgress& progress,
                        Error* error) = 0;
  static constexpr int kDownloadCancelled = 260;

  // Deletes: versions by list identifier, and folder deletions that run on
  // the service (begin, poll until finished, cancel).
  virtual bool deleteVersions(const std::string& fileListID) = 0;
  virtual std::optional<std::string> beginDeleteFolder(const std::string& systemName, const std::string& path) = 0;
  virtual bool checkDeleteFolder(const std::string& processGuid) = 0;
  virtual void cancelDeleteFolder(const std::string& processGuid) = 0;

  // Reports and monitoring.
  virtual bool sendEmail(const std::optional<std::string>& to, const std::optional<std::string>& from,
                         const std::optional<std::string>& subject, const std::optional<std::string>& body,
                         bool isHTML) = 0;
  virtual std::optional<PlistValue::Dictionary> monitoringSettings(const std::string& authToken,
                                                                   const std::string& systemName) = 0;
  virtual bool logEvent(const MonitoringEventInfo& event) = 0;
};

// The real service for one account: every call goes through the matching
// WebServiceBroker wrapper with this account's credential.
class WebBackupService : public BackupService {
 public:
  explicit WebBackupService(ServiceCredential credential, std::string backupServer = {});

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
  const ServiceCredential m_credential;
  mutable std::mutex m_mutex;  // guards m_backupServer
  std::string m_backupServer;
};

// How often a kind of call is tried, and how long to wait between tries.
struct RetryPolicy {
  int attempts = 1;
  std::chrono::milliseconds wait{0};
};

// Retries around another BackupService. A call is tried again only when it
// failed transiently: with a transient error, or with no error at all (a
// helper that crashed or gave no answer). Refusals and answers that will not
// change are handed back at once. The upload of a part is retried (the
// service appends a part at the offset it reports, so a resent part lands
// where it belongs); every other call is tried once, its failure handed to
// the caller, whose next run or next poll tries again.
class RetryingBackupService : public BackupService {
 public:
  // A part is tried twice, with no wait in between.
  static constexpr RetryPolicy kUploadPartPolicy{2, std::chrono::milliseconds(0)};

  explicit RetryingBackupService(std::shared_ptr<BackupService> inner,
                                 RetryPolicy uploadPartPolicy = kUploadPartPolicy);

  // Calls `attempt` until it returns true or `policy.attempts` tries are
  // spent, sleeping `policy.wait` between tries (not after the last); a try
  // that failed with an error that is not transient ends the loop. `what`
  // names the call in the log line of each failed try ("Attempt (n of m) to
  // <what> failed: <error>"). `error` receives the last try's error.
  static bool performUntilSuccess(const RetryPolicy& policy, const char* what,
                                  const std::function<bool(Error* error)>& attempt, Error* error);

  const ServiceCredential& credential() const override { return m_inner->credential(); }
  std::string backupServer() const override { return m_inner->backupServer(); }
  void setBackupServer(const std::string& server) override { m_inner->setBackupServer(server); }

  std::optional<PlistValue::Dictionary> authenticate(Error* error) override { return m_inner->authenticate(error); }
  std::optional<PlistValue::Dictionary> accountInfo() override { return m_inner->accountInfo(); }
  std::optional<std::string> encryptString(const std::string& text) override { return m_inner->encryptString(text); }
  std::optional<std::string> encryptionKey() override { return m_inner->encryptionKey(); }
  std::optional<std::string> uploadFolder(const std::string& id) override { return m_inner->uploadFolder(id); }
  std::optional<PlistValue::Dictionary> partInfo(const UploadAddress& address, Error* error) override {
    return m_inner->partInfo(address, error);
  }
  std::optional<PlistValue::Dictionary> uploadPart(const UploadAddress& address, std::string_view data,
                                                   uint64_t partSizeBytes, Error* error) override;
  bool protectFile(const ProtectedFileInfo& file, Error* error) override { return m_inner->protectFile(file, error); }
  bool preparePackage(const std::string& packagePath, uint64_t packageSize, Error* error) override {
    return m_inner->preparePackage(packagePath, packageSize, error);
  }
  std::optional<PlistValue::Array> systems(Error* error) override { return m_inner->systems(error); }
  std::optional<PlistValue::Array> listing(const std::string& systemName, const std::string& path,
                                           const std::string& sortField, bool ascending, int64_t startIndex,
                                           int64_t pageSize, int64_t* totalCount, Error* error) override {
    return m_inner->listing(systemName, path, sortField, ascending, startIndex, pageSize, totalCount, error);
  }
  std::optional<PlistValue::Array> versions(int64_t fileID, Error* error) override {
    return m_inner->versions(fileID, error);
  }
  std::optional<PlistValue::Array> search(const std::optional<std::string>& systemName,
                                          const std::optional<std::string>& rootPath, const std::string& searchString,
                                          int64_t startIndex, int64_t count, int64_t* totalCount,
                                          Error* error) override {
    return m_inner->search(systemName, rootPath, searchString, startIndex, count, totalCount, error);
  }
  std::optional<PlistValue::Dictionary> recoveryDetails(const std::string& fileVersions,
                                                        const std::string& errorMessage, Error* error) override {
    return m_inner->recoveryDetails(fileVersions, errorMessage, error);
  }
  // A download is tried once: the restore that asked for it fails that file
  // and goes on with the next, and a new restore asks for a new address.
  bool download(const std::string& url, const std::string& toPath, const DownloadProgress& progress,
                Error* error) override {
    return m_inner->download(url, toPath, progress, error);
  }
  bool deleteVersions(const std::string& fileListID) override { return m_inner->deleteVersions(fileListID); }
  std::optional<std::string> beginDeleteFolder(const std::string& systemName, const std::string& path) override {
    return m_inner->beginDeleteFolder(systemName, path);
  }
  bool checkDeleteFolder(const std::string& processGuid) override { return m_inner->checkDeleteFolder(processGuid); }
  void cancelDeleteFolder(const std::string& processGuid) override { m_inner->cancelDeleteFolder(processGuid); }
  bool sendEmail(const std::optional<std::string>& to, const std::optional<std::string>& from,
                 const std::optional<std::string>& subject, const std::optional<std::string>& body,
                 bool isHTML) override {
    return m_inner->sendEmail(to, from, subject, body, isHTML);
  }
  std::optional<PlistValue::Dictionary> monitoringSettings(const std::string& authToken,
                                                           const std::string& systemName) override {
    return m_inner->monitoringSettings(authToken, systemName);
  }
  bool logEvent(const MonitoringEventInfo& event) override { return m_inner->logEvent(event); }

 private:
  std::shared_ptr<BackupService> m_inner;
  RetryPolicy m_uploadPartPolicy;
};

// The service an account's runs use: the real service behind the retries.
std::shared_ptr<BackupService> makeAccountService(ServiceCredential credential, std::string backupServer = {});

}  // namespace qs
