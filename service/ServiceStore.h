#pragma once

// ServiceStore: everything quayside-service keeps, in one data folder.
//
//   <data>/service.sqlite   accounts, monitoring tokens, systems, upload
//                           folders, uploads in progress, files and versions
//                           (SQLite in WAL mode)
//   <data>/blobs/<account>/ the bytes of uploads and stored versions, one
//                           file per upload, named by the upload's row id
//
// No name that arrives in a request ever becomes part of a file path: blob
// files are named by row ids, so client file names, server folders and
// registry ids are only keys in the database. That is what keeps one account's
// requests inside its own storage whatever the names hold.
//
// An upload's row is the authority on how many bytes it holds: bytes beyond
// the recorded size (an append that was cut short by a crash) are dropped
// before the next append. Confirming an upload as a version moves the blob
// from the upload row to a version row in one transaction, so a version never
// loses its bytes and an upload is never confirmed twice.
//
// Thread-safety: every member may be called from any thread; calls are
// serialised on one connection. Several processes (the running service and
// the account administration commands) may use the same folder at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "service/PasswordHash.h"

struct sqlite3;

namespace qs::service {

struct AccountRecord {
  int64_t id = 0;
  std::string userName;
  PasswordHash password;
  std::string status = "Active";
  std::string entityName = "default";
  // Backup server handed out by Authenticate; empty: the service's own address.
  std::string serverName;
  // File-encryption password served by getenckey; made at creation, never changed.
  std::string encryptionKey;
  int64_t createdUnixSeconds = 0;
  int64_t sizeInMB = 5000;
};

// Changes made by `account set`; unset fields are kept.
struct AccountChanges {
  std::optional<std::string> password;
  std::optional<std::string> status;
  std::optional<std::string> entityName;
  std::optional<std::string> serverName;
};

struct UploadState {
  int64_t id = 0;
  int64_t folderId = 0;
  std::string fileName;
  int64_t size = 0;
  uint32_t crc = 0;
  std::filesystem::path blobPath;
};

struct ProtectRequest {
  int64_t accountId = 0;
  std::string systemName;
  std::string actualFilePath;
  std::string actualFileName;
  std::string uniqueKey;
  int64_t folderId = 0;
  std::string encryptedFileName;
  int64_t byteCount = 0;   // lngFileSizeInBytesFromClient
  int64_t actualSize = 0;  // actualFileSize
  int64_t sizeKiB = 0;     // encryptedFileSize
  bool isDelta = false;
  bool isCompressed = false;
  int64_t baselineId = 0;
  std::string clientDate;
};

// BaselineNotFound: a delta whose baseline is no whole version of the
// same account (it could never be restored).
enum class ProtectOutcome { Recorded, AlreadyRecorded, FileNotFound, SizeMismatch, BaselineNotFound, Failed };

struct VersionRecord {
  int64_t id = 0;  // FileListID
  int64_t fileId = 0;
  std::string systemName;
  std::string actualFilePath;
  std::string encryptedFileName;
  int64_t byteCount = 0;
  int64_t sizeKiB = 0;
  bool isDelta = false;
  int64_t baselineId = 0;
  std::filesystem::path blobPath;
  int64_t actualSize = 0;
  std::string clientDate;
  int64_t backupUnixSeconds = 0;
};

// A client file with its newest version, as the restore listings need it.
struct StoredFile {
  int64_t id = 0;  // FileID
  std::string systemName;
  std::string path;  // as filed by protect2 (see ServiceRestore.h for its tree form)
  std::string name;
  int64_t newestVersionId = 0;
  int64_t newestSizeKiB = 0;
  bool newestIsDelta = false;
  int64_t newestBackupUnixSeconds = 0;
};

enum class DeletionState { Running, Completed, Cancelled };

// A folder deletion started by BeginDeleteFolders; kept until the account
// asks no more about it, so that a restart resumes it.
struct DeletionJob {
  std::string guid;
  int64_t accountId = 0;
  std::string systemName;
  std::string path;
  DeletionState state = DeletionState::Running;
};

// A download ticket: the random text in a download URL, valid for the
// listed versions of one account until it expires.
struct DownloadTicket {
  int64_t accountId = 0;
  std::vector<int64_t> versionIds;
  int64_t expiresUnixSeconds = 0;
};

// One monitoring event a client posted ("LogEvent"), as received.
struct MonitoringEventRecord {
  int64_t id = 0;
  int64_t receivedUnixSeconds = 0;
  std::string eventType;
  std::string systemName;
  int64_t duration = 0;
  std::string clientVersion;
  std::string clientDate;
  bool isScheduled = false;
  uint64_t errFilesCount = 0, errFilesSize = 0;
  uint64_t totalFilesCount = 0, totalFilesSize = 0;
  uint64_t unchangedFilesCount = 0, unchangedFilesSize = 0;
  uint64_t uploadedFilesCount = 0, uploadedFilesSize = 0;
};

class ServiceStore {
 public:
  // Events kept per account; older ones go as new ones arrive.
  static constexpr int64_t kMaxEventsPerAccount = 10000;

  // Opens (creating when needed) the store in `dataDirectory`, first making
  // the folder and everything in it the owner's only (folders 0700, files
  // 0600; a folder an older version made is tightened). Null on failure
  // with `error` set.
  static std::unique_ptr<ServiceStore> open(const std::filesystem::path& dataDirectory, Error* error);
  ~ServiceStore();
  ServiceStore(const ServiceStore&) = delete;
  ServiceStore& operator=(const ServiceStore&) = delete;

  const std::filesystem::path& dataDirectory() const { return m_dataDirectory; }
  // 32 random bytes kept in <data>/service.key (mode 0600), made on first
  // open: the key of the texts EncryptString hands out.
  const std::vector<uint8_t>& serviceSecret() const { return m_secret; }

  // Whether `userName` may name an account: 1 to 128 bytes of UTF-8 without
  // control characters, "\" or "/", and not "." or "..".
  static bool isValidUserName(const std::string& userName);

  // --- accounts ---
  // Adds an account with a new salted password hash and a new file-encryption
  // key. Fails for an invalid or existing user name or an empty password.
  [[nodiscard]] bool addAccount(const AccountRecord& settings, const std::string& password, Error* error);
  [[nodiscard]] bool updateAccount(const std::string& userName, const AccountChanges& changes, Error* error);
  std::vector<AccountRecord> accounts();
  std::optional<AccountRecord> accountNamed(const std::string& userName);

  // --- monitoring tokens ---
  std::string issueToken(int64_t accountId);
  bool isValidToken(int64_t accountId, const std::string& token);
  // Every token of the account stops being valid (the next GetAccountInfo
  // issues a new one).
  [[nodiscard]] bool revokeTokens(int64_t accountId);

  // --- monitoring events ---
  // Keeps the event (the newest kMaxEventsPerAccount per account); its id
  // and receive time are set here.
  [[nodiscard]] bool recordEvent(int64_t accountId, const MonitoringEventRecord& event);
  // The account's events in the order they arrived.
  std::vector<MonitoringEventRecord> events(int64_t accountId);

  // --- systems: the machines that back up into an account ---
  bool recordSystem(int64_t accountId, const std::string& systemName, const std::string& installationId,
                    const std::string& osVersion, const std::string& productName, const std::string& productVersion);
  std::vector<std::string> systemNames(int64_t accountId);
  // Systems that hold at least one stored file, by name.
  std::vector<std::string> backedUpSystemNames(int64_t accountId);

  // --- upload folders handed out by GetPhyPath ---
  // Records (once) that `path` belongs to the account; returns its id.
  std::optional<int64_t> makeUploadFolder(int64_t accountId, const std::string& path);
  std::optional<int64_t> uploadFolder(int64_t accountId, const std::string& path);

  // --- uploads in progress ---
  std::optional<UploadState> upload(int64_t folderId, const std::string& fileName);
  // The upload's row, made empty when there is none yet.
  std::optional<UploadState> makeUpload(int64_t accountId, int64_t folderId, const std::string& fileName);
  [[nodiscard]] bool setUploadState(int64_t uploadId, int64_t size, uint32_t crc);
  // Every upload in progress, of every account.
  std::vector<UploadState> uploads();

  // --- versions ---
  // Files the upload (folder, encrypted name) as the newest version of the
  // client file. The upload must hold exactly `byteCount` bytes. Sending the
  // same confirmation again finds the version already recorded.
  ProtectOutcome protectUpload(const ProtectRequest& request, int64_t* versionId = nullptr);
  std::vector<VersionRecord> versions(int64_t accountId);
  // Switches the version to the bytes of the upload `uploadId` (whose row
  // goes; the version takes over its blob) and records them as a delta
  // against the whole version `baselineId` (when `isDelta`) under
  // `encryptedName`, in one transaction; the old bytes are removed after.
  // False (nothing changed) when the version or the upload is not there.
  [[nodiscard]] bool refileVersion(int64_t versionId, int64_t uploadId, bool isDelta, int64_t baselineId,
                                   int64_t byteCount, const std::string& encryptedName);

  // --- restore and deletion ---
  // The account's files with their newest versions; all systems when
  // `systemName` is empty; with `pathHolds`, only files whose path holds
  // that text (a quick first cut for a caller that checks the paths).
  std::vector<StoredFile> storedFiles(int64_t accountId, const std::string& systemName,
                                      const std::string& pathHolds = std::string());
  std::optional<StoredFile> storedFile(int64_t accountId, int64_t fileId);
  // Versions of one of the account's files, newest first.
  std::vector<VersionRecord> fileVersions(int64_t accountId, int64_t fileId);
  std::optional<VersionRecord> version(int64_t accountId, int64_t versionId);
  // Deletes the version, the delta versions built on it, and the file once
  // it has no version left; their bytes go after the rows. True also when
  // the version was already gone.
  [[nodiscard]] bool deleteVersion(int64_t accountId, int64_t versionId);
  // Deletes a file with all its versions. True also when already gone.
  [[nodiscard]] bool deleteFile(int64_t accountId, int64_t fileId);
  // Drops an upload in progress with its bytes.
  [[nodiscard]] bool dropUpload(int64_t uploadId);

  // --- folder deletions ---
  [[nodiscard]] bool addDeletionJob(const DeletionJob& job);
  std::optional<DeletionJob> deletionJob(int64_t accountId, const std::string& guid);
  // Running jobs, oldest first.
  std::vector<DeletionJob> runningDeletionJobs();
  // Moves a job on from Running; false when it is not running (any more).
  bool finishDeletionJob(const std::string& guid, DeletionState state);

  // --- credentials of requests that carry no password ---
  // When the account's password was last checked (0: never).
  void noteSignIn(int64_t accountId);
  int64_t lastSignIn(int64_t accountId);
  // GetFileVersions listed the file's versions to a caller who gave the
  // password; DeleteFilesInBulk relies on that.
  void noteVersionsListed(int64_t accountId, int64_t fileId);
  int64_t versionsListedAt(int64_t accountId, int64_t fileId);
  // Download tickets; a new one is returned as its text (empty on failure).
  std::string issueDownloadTicket(int64_t accountId, const std::vector<int64_t>& versionIds, int64_t lifetimeSeconds);
  std::optional<DownloadTicket> downloadTicket(const std::string& ticket);

 private:
  ServiceStore(std::filesystem::path dataDirectory, sqlite3* db, std::vector<uint8_t> secret);
  std::filesystem::path blobPath(int64_t accountId, int64_t uploadId) const;
  // Inside a transaction: deletes one version and its deltas (or, without
  // `versionId`, all of the file's versions), and the file when none is left.
  bool deleteVersionRows(int64_t accountId, int64_t fileId, std::optional<int64_t> versionId,
                         std::vector<int64_t>* blobIds);
  void removeBlobs(int64_t accountId, const std::vector<int64_t>& blobIds);

  std::filesystem::path m_dataDirectory;
  sqlite3* m_db;
  std::vector<uint8_t> m_secret;
  std::mutex m_mutex;
  // Account id -> the sign-in time last written (noteSignIn).
  std::unordered_map<int64_t, int64_t> m_signInsNoted;
};

}  // namespace qs::service
