/*
 * Implements the account-bound backup service and its retry layer. WebBackupService forwards each
 * call to the matching WebServiceBroker wrapper with the stored credential. Calls that address the
 * server read the backup server under a mutex on every call, so a server set by another thread
 * applies from the next call onward. RetryingBackupService passes every call straight to the
 * service it wraps, except uploadPart, which loops through performUntilSuccess. makeAccountService
 * stacks the retry layer over the web service with the default part policy.
 */
#include "webservice/BackupService.h"

#include <thread>

#include "logging/Log.h"
#include "webservice/WebServiceBroker.h"

namespace qs {

// The credential is a const member and never changes after construction; the backup server may
// start empty until setBackupServer supplies it.
WebBackupService::WebBackupService(ServiceCredential credential, std::string backupServer)
    : m_credential(std::move(credential)), m_backupServer(std::move(backupServer)) {}

// Returns a copy taken under the lock, so a concurrent setBackupServer cannot change the string
// while the caller uses it.
std::string WebBackupService::backupServer() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_backupServer;
}

void WebBackupService::setBackupServer(const std::string& server) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_backupServer = server;
}

// Takes no backup server, so it can run before setBackupServer has one.
std::optional<PlistValue::Dictionary> WebBackupService::authenticate(Error* error) {
  return WebServiceBroker::authenticateForUsername(m_credential.username, m_credential.password, error);
}

std::optional<PlistValue::Dictionary> WebBackupService::accountInfo() {
  return WebServiceBroker::getAccountInfoForUsername2(m_credential.username, m_credential.password);
}

std::optional<std::string> WebBackupService::encryptString(const std::string& text) {
  return WebServiceBroker::encryptString(text, &m_credential);
}

std::optional<std::string> WebBackupService::encryptionKey() {
  // Each server-addressed call reads backupServer() at call time rather than caching it.
  return WebServiceBroker::getEncKeyForUserName(m_credential.username, m_credential.password, backupServer());
}

std::optional<std::string> WebBackupService::uploadFolder(const std::string& uploadPathIdentifier) {
  return WebServiceBroker::getUploadServerPathForUsername(m_credential.username, backupServer(), uploadPathIdentifier,
                                                          &m_credential);
}

// The three UploadAddress fields are passed to the wrapper separately, and the username is passed
// both on its own and inside the credential object.
std::optional<PlistValue::Dictionary> WebBackupService::partInfo(const UploadAddress& address, Error* error) {
  return WebServiceBroker::getServerFileInfoForClientFilename(address.clientFilename, address.guid,
                                                              m_credential.username, address.serverUploadPath,
                                                              backupServer(), error, &m_credential);
}

std::optional<PlistValue::Dictionary> WebBackupService::uploadPart(const UploadAddress& address, std::string_view data,
                                                                   uint64_t partSizeBytes, Error* error) {
  return WebServiceBroker::uploadForUser(m_credential.username, data, address.clientFilename, partSizeBytes,
                                         backupServer(), address.serverUploadPath, address.guid, error, &m_credential);
}

// Passes every ProtectedFileInfo field to the wrapper in positional order, so a field added to the
// struct must also be added here in the wrapper's order.
bool WebBackupService::protectFile(const ProtectedFileInfo& file, Error* error) {
  return WebServiceBroker::protect2UploadedFileForUser(
      m_credential.username, m_credential.password, backupServer(), file.actualName, file.actualPath, file.actualSize,
      file.encryptedName, file.encryptedSize, file.encryptedPath, file.clientDate, file.isDelta, file.systemName,
      file.cacheFileSize, file.uniqueKey, file.isCompressed, file.fileSizeInBytesFromClient,
      file.baselinePkForThisDelta, error);
}

bool WebBackupService::preparePackage(const std::string& packagePath, uint64_t packageSize, Error* error) {
  return WebServiceBroker::preparePackagedFilesForProtectionForUserName(
      m_credential.username, m_credential.password, backupServer(), packagePath, packageSize, error);
}

std::optional<PlistValue::Array> WebBackupService::systems(Error* error) {
  return WebServiceBroker::getAccountSystemsForUsername(m_credential.username, m_credential.password, backupServer(),
                                                        error);
}

std::optional<PlistValue::Array> WebBackupService::listing(const std::string& systemName, const std::string& path,
                                                           const std::string& sortField, bool ascending,
                                                           int64_t startIndex, int64_t pageSize, int64_t* totalCount,
                                                           Error* error) {
  return WebServiceBroker::getAccountFilesAndFoldersForUserName(m_credential.username, m_credential.password,
                                                                backupServer(), systemName, path, sortField, ascending,
                                                                startIndex, pageSize, totalCount, error);
}

std::optional<PlistValue::Array> WebBackupService::versions(int64_t fileID, Error* error) {
  return WebServiceBroker::getFileVersionsForUsername(m_credential.username, m_credential.password, backupServer(),
                                                      fileID, error);
}

std::optional<PlistValue::Array> WebBackupService::search(const std::optional<std::string>& systemName,
                                                          const std::optional<std::string>& rootPath,
                                                          const std::string& searchString, int64_t startIndex,
                                                          int64_t count, int64_t* totalCount, Error* error) {
  return WebServiceBroker::searchFilesForUsername(m_credential.username, m_credential.password, backupServer(),
                                                  systemName, rootPath, searchString, startIndex, count, totalCount,
                                                  error);
}

std::optional<PlistValue::Dictionary> WebBackupService::recoveryDetails(const std::string& fileVersions,
                                                                        const std::string& errorMessage, Error* error) {
  return WebServiceBroker::getMetaDataAboutFilesToRecoverForFileVersion(
      fileVersions, m_credential.username, backupServer(), errorMessage, error, &m_credential);
}

// Only the URL addresses the download: neither the credential nor the backup server is passed.
bool WebBackupService::download(const std::string& url, const std::string& toPath, const DownloadProgress& progress,
                                Error* error) {
  return WebServiceBroker::downloadURLToFile(url, toPath, progress, error);
}

// This call and the folder-deletion calls take no Error, so their failures show only in the return
// value.
bool WebBackupService::deleteVersions(const std::string& fileListID) {
  return WebServiceBroker::deleteFileVersionWithFileListID(fileListID, m_credential.username, backupServer(),
                                                           &m_credential);
}

std::optional<std::string> WebBackupService::beginDeleteFolder(const std::string& systemName, const std::string& path) {
  return WebServiceBroker::beginDeleteFolderForUsername(m_credential.username, m_credential.password, systemName, path,
                                                        backupServer());
}

bool WebBackupService::checkDeleteFolder(const std::string& processGuid) {
  return WebServiceBroker::checkDeleteFolderForUsername(m_credential.username, m_credential.password, processGuid,
                                                        backupServer());
}

// Returns nothing, so a failed cancel is not reported to the caller.
void WebBackupService::cancelDeleteFolder(const std::string& processGuid) {
  WebServiceBroker::cancelDeleteFolderForUsername(m_credential.username, m_credential.password, processGuid,
                                                  backupServer());
}

// The optional fields are handed over unchanged, so an absent value stays absent for the wrapper.
bool WebBackupService::sendEmail(const std::optional<std::string>& to, const std::optional<std::string>& from,
                                 const std::optional<std::string>& subject, const std::optional<std::string>& body,
                                 bool isHTML) {
  return WebServiceBroker::sendEmailTo(to, from, subject, body, isHTML, &m_credential);
}

std::optional<PlistValue::Dictionary> WebBackupService::monitoringSettings(const std::string& authToken,
                                                                           const std::string& systemName) {
  return WebServiceBroker::centralMonitoringGetSettingsForUserName(m_credential.username, authToken, systemName,
                                                                   &m_credential);
}

// The username comes from the credential; every other field comes from the event, in the wrapper's
// parameter order.
bool WebBackupService::logEvent(const MonitoringEventInfo& event) {
  return WebServiceBroker::centralMonitoringLogEvent(
      event.eventType, m_credential.username, event.authToken, event.systemName, event.duration, event.errFilesCount,
      event.errFilesSize, event.totalFilesCount, event.totalFilesSize, event.unchangedFilesCount,
      event.unchangedFilesSize, event.uploadedFilesCount, event.uploadedFilesSize, &m_credential);
}

// ---------------------------------------------------------------------------

RetryingBackupService::RetryingBackupService(std::shared_ptr<BackupService> inner, RetryPolicy uploadPartPolicy)
    : m_inner(std::move(inner)), m_uploadPartPolicy(uploadPartPolicy) {}

bool RetryingBackupService::performUntilSuccess(const RetryPolicy& policy, const char* what,
                                                const std::function<bool(Error* error)>& attempt, Error* error) {
  // A policy with zero or negative attempts still tries once.
  const int attempts = std::max(policy.attempts, 1);
  for (int n = 1; n <= attempts; ++n) {
    // A fresh Error for each try keeps a code left by an earlier try from making a later failure
    // look non-transient.
    Error attemptError;
    if (attempt(&attemptError)) return true;
    // A code of 0 means the try failed without an error; it is logged as "no answer".
    QSLogError("Attempt (%d of %d) to %s failed: %s", n, attempts, what,
               attemptError.code != 0 ? attemptError.description.c_str() : "no answer");
    // Overwritten on each failed try, so the caller ends up with the last try's reason.
    setError(error, attemptError);
    // An answer that will not change is not asked for again.
    if (attemptError.code != 0 && !attemptError.isTransient()) return false;
    // With kUploadPartPolicy (two tries, 0 ms): if try 1 fails transiently there is no sleep
    // because the wait is 0, and try 2 runs; if that fails too, the loop ends and false is
    // returned.
    if (n < attempts && policy.wait.count() > 0) std::this_thread::sleep_for(policy.wait);
  }
  return false;
}

std::optional<PlistValue::Dictionary> RetryingBackupService::uploadPart(const UploadAddress& address,
                                                                        std::string_view data, uint64_t partSizeBytes,
                                                                        Error* error) {
  // Each try overwrites reply, so if every try fails it holds nullopt. The bool from
  // performUntilSuccess is ignored because the presence of reply says the same thing.
  std::optional<PlistValue::Dictionary> reply;
  performUntilSuccess(
      m_uploadPartPolicy, "upload file part",
      [&](Error* attemptError) {
        reply = m_inner->uploadPart(address, data, partSizeBytes, attemptError);
        return reply.has_value();
      },
      error);
  return reply;
}

// The inner web service is wrapped with the default kUploadPartPolicy; callers see only the
// BackupService interface.
std::shared_ptr<BackupService> makeAccountService(ServiceCredential credential, std::string backupServer) {
  return std::make_shared<RetryingBackupService>(
      std::make_shared<WebBackupService>(std::move(credential), std::move(backupServer)));
}

}  // namespace qs
