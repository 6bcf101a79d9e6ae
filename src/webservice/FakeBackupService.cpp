/*
 * Keeps uploads, protected files, stored file versions and folder deletions in memory, and answers
 * the client's backup web calls from them. One mutex guards all of this state. Each public call
 * takes the lock and counts itself through injectedFailure, which can fail it as set up by
 * failNextCalls. Most calls also need signedIn (accepted password and "Active" status). Some calls
 * depend on earlier ones: uploadPart bytes or preparePackage member sizes let protectFile confirm
 * a file, addStoredFile comes before addStoredVersion, and the list IDs from recoveryDetails are
 * what download finds in its URL query. A folder deletion starts with beginDeleteFolder and ends
 * after enough checkDeleteFolder calls.
 */
#include "webservice/FakeBackupService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "platform/StringFormat.h"
#include "util/Base64.h"

namespace qs {

namespace {

// Where the service keeps an upload: its folder and the last component of
// the client's file name (the client's folders are not the service's).
std::string uploadKey(const std::string& serverUploadPath, const std::string& clientFilename) {
  std::string key = serverUploadPath;
  if (key.empty() || key.back() != '\\') key += '\\';
  const size_t slash = clientFilename.find_last_of("\\/");
  return key + (slash == std::string::npos ? clientFilename : clientFilename.substr(slash + 1));
}

// Reads width bytes from at, least significant first, by walking from the highest byte down and
// shifting; the bytes 50 4b 05 06 give 0x06054b50. The caller keeps at + width within bytes.
uint32_t littleEndian(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The members of a zip archive (name -> uncompressed size) from its central
// directory, as the service learns them when it unpacks a package; empty
// when the bytes are no archive this simple reader understands.
std::map<std::string, uint64_t> zipMembers(const std::string& zip) {
  std::map<std::string, uint64_t> members;
  // 22 bytes is the fixed size of the zip end-of-central-directory record, so anything shorter
  // cannot hold one.
  if (zip.size() < 22) return members;
  size_t end = zip.size() - 22;
  while (littleEndian(zip, end, 4) != 0x06054b50) {
    // Scans backwards from the last possible record start; it stops at offset 0 before
    // decrementing, and gives up once the record would sit behind more than the largest possible
    // archive comment (65535 bytes).
    if (end == 0 || zip.size() - end > 22 + 65535) return members;
    --end;
  }
  // In that record, offset 10 holds the total entry count and offset 16 the central directory's
  // start offset.
  const uint32_t count = littleEndian(zip, end + 10, 2);
  size_t at = littleEndian(zip, end + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    // Each central directory header has 46 fixed bytes; a truncated or mis-signed header discards
    // all members read so far, so the caller sees no archive at all.
    if (at + 46 > zip.size() || littleEndian(zip, at, 4) != 0x02014b50) return {};
    const uint32_t nameLength = littleEndian(zip, at + 28, 2);
    const uint32_t extraLength = littleEndian(zip, at + 30, 2);
    const uint32_t commentLength = littleEndian(zip, at + 32, 2);
    if (at + 46 + nameLength > zip.size()) return {};
    // Offset 24 is the 32-bit uncompressed size and the name follows the fixed part; a repeated
    // name keeps the last size.
    members[zip.substr(at + 46, nameLength)] = littleEndian(zip, at + 24, 4);
    // Skips the name, extra field and comment to reach the next header.
    at += 46 + nameLength + extraLength + commentLength;
  }
  return members;
}

Error refusal(const char* description) {
  return Error::make(Error::kApplicationDomain, Error::kServiceFailure, description);
}

}  // namespace

FakeBackupService::FakeBackupService(ServiceCredential credential, std::string acceptedPassword,
                                     std::string backupServer)
    : m_credential(std::move(credential)),
      m_acceptedPassword(std::move(acceptedPassword)),
      m_backupServer(std::move(backupServer)) {}

// Replaces any earlier setting for this call. A count of zero or less disarms it; an error whose
// code is 0 still fails the calls but leaves the caller's error untouched.
void FakeBackupService::failNextCalls(Call call, int count, Error error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failures[call] = {count, std::move(error)};
}

// Includes calls that were failed on purpose, since injectedFailure counts before it checks.
int FakeBackupService::callCount(Call call) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_calls.find(call);
  return it == m_calls.end() ? 0 : it->second;
}

// Looks up with the same key as uploadPart, so only the last component of the client name matters.
std::optional<std::string> FakeBackupService::heldFile(const std::string& serverUploadPath,
                                                       const std::string& clientFilename) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_files.find(uploadKey(serverUploadPath, clientFilename));
  if (it == m_files.end()) return std::nullopt;
  return it->second;
}

// Copies under the lock, so callers can inspect results while other threads still use the service.
std::vector<ProtectedFileInfo> FakeBackupService::protectedFiles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_protected;
}

std::vector<std::string> FakeBackupService::preparedPackages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_packages;
}

std::vector<MonitoringEventInfo> FakeBackupService::loggedEvents() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

// Any status other than "Active" makes signedIn false, so most calls refuse.
void FakeBackupService::setAccountStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_accountStatus = status;
}

void FakeBackupService::setEncryptionKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_encryptionKey = key;
}

std::string FakeBackupService::backupServer() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_backupServer;
}

void FakeBackupService::setBackupServer(const std::string& server) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_backupServer = server;
}

// Caller must already hold m_mutex. With failNextCalls(UploadPart, 2, e), the first two uploads
// fail, the third proceeds, and callCount reports 3.
bool FakeBackupService::injectedFailure(Call call, Error* error) {
  ++m_calls[call];
  auto it = m_failures.find(call);
  if (it == m_failures.end() || it->second.first <= 0) return false;
  --it->second.first;
  if (it->second.second.code != 0) setError(error, it->second.second);
  return true;
}

bool FakeBackupService::signedIn() const {
  return m_credential.password == m_acceptedPassword && m_accountStatus == "Active";
}

// Caller holds the lock. A missing upload is reported as Exists "False" with the size and checksum
// of no bytes. Size is decimal and CheckSum is unpadded lower-case hex of the CRC32 of everything
// appended so far.
PlistValue::Dictionary FakeBackupService::partReply(const std::string& key) const {
  auto it = m_files.find(key);
  const std::string empty;
  const std::string& bytes = it == m_files.end() ? empty : it->second;
  return {{"Status", PlistValue("True")},
          {"Exists", PlistValue(it == m_files.end() ? "False" : "True")},
          {"Size", PlistValue(stringWithFormat("%zu", bytes.size()))},
          {"CheckSum", PlistValue(stringWithFormat("%x", Base64::updateCRC32(0, bytes.data(), bytes.size())))}};
}

std::optional<PlistValue::Dictionary> FakeBackupService::authenticate(Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Authenticate, error)) return std::nullopt;
  // A wrong password is still a reply, not a failure: only an injected failure yields nullopt.
  // Account status is not checked here; it is passed back in the success reply.
  if (m_credential.password != m_acceptedPassword)
    return PlistValue::Dictionary{{"AuthenticateResult", PlistValue("Failure")}, {"resStatusCode", PlistValue("200")}};
  return PlistValue::Dictionary{{"AuthenticateResult", PlistValue("Success")},
                                {"accountStatus", PlistValue(m_accountStatus)},
                                {"backupServerName", PlistValue(m_backupServer)},
                                {"resStatusCode", PlistValue("200")}};
}

std::optional<PlistValue::Dictionary> FakeBackupService::accountInfo() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the password is checked here, so an inactive account still gets its info with its status.
  if (injectedFailure(Call::AccountInfo, nullptr) || m_credential.password != m_acceptedPassword) return std::nullopt;
  PlistValue::Dictionary info{{"AccountStatus", PlistValue(m_accountStatus)},
                              {"AccountType", PlistValue("Personal")},
                              {"AccountSizeInMB", PlistValue("5000")},
                              {"EntityName", PlistValue("fake")},
                              {"AuthenticationToken", PlistValue("fake-token")}};
  return PlistValue::Dictionary{{"Result", PlistValue("Success")}, {"AccountInfo", PlistValue(std::move(info))}};
}

std::optional<std::string> FakeBackupService::encryptString(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::EncryptString, nullptr)) return std::nullopt;
  // The reply is the Base64 of the text on one line; no sign-in is required.
  return Base64::base64EncodingWithLineLength(text, Base64::kNoLineBreaks);
}

std::optional<std::string> FakeBackupService::encryptionKey() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::EncryptionKey, nullptr) || !signedIn()) return std::nullopt;
  return m_encryptionKey;
}

std::optional<std::string> FakeBackupService::uploadFolder(const std::string& uploadPathIdentifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::UploadFolder, nullptr) || !signedIn()) return std::nullopt;
  return "\\\\" + m_backupServer + "\\uploads\\" + uploadPathIdentifier;
}

std::optional<PlistValue::Dictionary> FakeBackupService::partInfo(const UploadAddress& address, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::PartInfo, error)) return std::nullopt;
  // Refusing for sign-in leaves the error untouched, unlike an injected failure.
  if (!signedIn()) return std::nullopt;
  return partReply(uploadKey(address.serverUploadPath, address.clientFilename));
}

std::optional<PlistValue::Dictionary> FakeBackupService::uploadPart(const UploadAddress& address, std::string_view data,
                                                                    uint64_t /*partSizeBytes*/, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::UploadPart, error)) return std::nullopt;
  if (!signedIn()) return std::nullopt;
  const std::string key = uploadKey(address.serverUploadPath, address.clientFilename);
  // Parts are appended in call order with no offset check and the stated part size is ignored, so
  // the reply describes everything held under the key.
  m_files[key].append(data);
  return partReply(key);
}

bool FakeBackupService::protectFile(const ProtectedFileInfo& file, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::ProtectFile, error)) return false;
  if (!signedIn()) return false;
  // A file is confirmed only when the service holds its upload, alone or
  // as a member of a prepared package.
  const std::string key = uploadKey(file.encryptedPath, file.encryptedName);
  auto it = m_files.find(key);
  auto packaged = m_packagedSizes.find(key);
  // Sizes must match exactly; a package member counts by the size its central directory gave.
  const bool held = (it != m_files.end() && it->second.size() == file.fileSizeInBytesFromClient) ||
                    (packaged != m_packagedSizes.end() && packaged->second == file.fileSizeInBytesFromClient);
  if (!held) return false;
  // Confirming the same file twice records it twice.
  m_protected.push_back(file);
  return true;
}

bool FakeBackupService::preparePackage(const std::string& packagePath, uint64_t packageSize, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::PreparePackage, error)) return false;
  const std::string folder = packagePath.substr(0, packagePath.find_last_of('\\'));
  auto it = m_files.find(uploadKey(folder, packagePath));
  const std::map<std::string, uint64_t> members =
      it == m_files.end() ? std::map<std::string, uint64_t>() : zipMembers(it->second);
  // Every reason for refusal gives the same service-failure error, including an archive this
  // reader finds empty or unreadable.
  if (!signedIn() || it == m_files.end() || it->second.size() != packageSize || members.empty()) {
    setError(error, refusal("WebMethod PreparePackagedFilesForProtection returned failure result"));
    return false;
  }
  // Members are keyed like uploads in the package folder, so "dir/a.txt" becomes "<folder>\a.txt".
  // Same-named members in different folders, or a later package, overwrite earlier sizes.
  for (const auto& [name, size] : members) m_packagedSizes[uploadKey(folder, name)] = size;
  m_packages.push_back(packagePath);
  return true;
}

// Names come out once each, first those of protected files in protection order, then stored files
// in ID order; no sign-in is needed.
std::optional<PlistValue::Array> FakeBackupService::systems(Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Systems, error)) return std::nullopt;
  PlistValue::Array names;
  auto add = [&](const std::string& system) {
    PlistValue name(system);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (const ProtectedFileInfo& file : m_protected) add(file.systemName);
  for (const auto& [id, file] : m_stored) add(file.systemName);
  return names;
}

namespace {

// A service path's levels: "\\Root\home\alice" gives "\\Root", "home",
// "alice" (the drive keeps its two backslashes).
std::vector<std::string> pathLevels(const std::string& path) {
  std::vector<std::string> levels;
  size_t at = 0;
  std::string prefix;
  if (path.rfind("\\\\", 0) == 0) {
    prefix = "\\\\";
    at = 2;
  }
  // Empty segments are dropped, so "a\\b\" gives "a", "b". After the last segment at passes size
  // and the loop ends.
  while (at <= path.size()) {
    size_t end = path.find('\\', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) levels.push_back(prefix + path.substr(at, end - at));
    prefix.clear();
    at = end + 1;
  }
  return levels;
}

std::string lowered(std::string text) {
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Truncates toward zero: 1023 bytes give "0", 2048 give "2".
std::string kib(size_t bytes) { return std::to_string(bytes / 1024); }

}  // namespace

int64_t FakeBackupService::addStoredFile(const std::string& systemName, const std::string& folderPath,
                                         const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Files, versions and folder deletion processes all draw from m_nextStoredID, so no two of them
  // share a number within one service.
  const int64_t id = m_nextStoredID++;
  m_stored[id] = StoredFile{systemName, folderPath, name, {}};
  return id;
}

int64_t FakeBackupService::addStoredVersion(int64_t fileID, const std::string& serverFileName,
                                            const std::string& storedBytes, const std::string& backupDate,
                                            int64_t deltaOf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int64_t id = m_nextStoredID++;
  // at() throws std::out_of_range for an unknown file ID. deltaOf 0 marks a whole version;
  // otherwise it names the base version's list ID. The last version pushed counts as the newest.
  m_stored.at(fileID).versions.push_back(StoredVersion{id, deltaOf, serverFileName, storedBytes, backupDate});
  return id;
}

void FakeBackupService::setDownloadPacing(size_t chunkBytes, std::chrono::milliseconds wait, int64_t deliverAtMost) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A chunk of at least one byte keeps the download loop moving. A negative deliverAtMost delivers
  // everything, and a smaller value cuts the download short.
  m_chunkBytes = std::max<size_t>(chunkBytes, 1);
  m_chunkWait = wait;
  m_deliverAtMost = deliverAtMost;
}

std::vector<std::string> FakeBackupService::deletedLists() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deletedLists;
}

std::optional<PlistValue::Array> FakeBackupService::listing(const std::string& systemName, const std::string& path,
                                                            const std::string&, bool ascending, int64_t startIndex,
                                                            int64_t pageSize, int64_t* totalCount, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Listing, error)) return std::nullopt;
  if (!signedIn()) return std::nullopt;
  // Levels are compared case-sensitively and whole, so "\\R\home" does not match "\\R\homework".
  const std::vector<std::string> levels = pathLevels(path);
  // Keying by (name, isFile) sorts by name, puts a folder before a file of the same name, and
  // merges every file below one subfolder into a single Folder entry. Same-named files in one
  // folder keep the one with the higher ID.
  std::map<std::pair<std::string, bool>, PlistValue::Dictionary> entries;  // (name, isFile) -> entry
  for (const auto& [id, file] : m_stored) {
    if (file.systemName != systemName || file.versions.empty()) continue;
    const std::vector<std::string> fileLevels = pathLevels(file.folderPath);
    if (fileLevels.size() < levels.size() || !std::equal(levels.begin(), levels.end(), fileLevels.begin())) continue;
    const StoredVersion& newest = file.versions.back();
    PlistValue::Dictionary entry{{"SystemName", PlistValue(systemName)},
                                 {"Path", PlistValue(path)},
                                 {"BackupDate", PlistValue(newest.backupDate)}};
    // Path "\\R\home" with files in "\\R\home" (a.txt) and "\\R\home\x\y" gives a.txt as a File
    // and "x" as a Folder.
    if (fileLevels.size() == levels.size()) {
      entry["Type"] = PlistValue("File");
      entry["Name"] = PlistValue(file.name);
      entry["FileSize"] = PlistValue(kib(newest.bytes.size()));
      entry["FileID"] = PlistValue(std::to_string(id));
      // Only a newest version that is a delta reports its own list ID here; a whole version
      // reports 0.
      entry["DeltaDetailsID"] = PlistValue(std::to_string(newest.deltaOf ? newest.listID : 0));
      entries[{file.name, true}] = entry;
    } else {
      const std::string& folder = fileLevels[levels.size()];
      entry["Type"] = PlistValue("Folder");
      entry["Name"] = PlistValue(folder);
      entry["FileSize"] = PlistValue("0");
      entries[{folder, false}] = entry;
    }
  }
  PlistValue::Array all;
  for (auto& [key, entry] : entries) all.emplace_back(std::move(entry));
  if (!ascending) std::reverse(all.begin(), all.end());
  // The total counts all entries, not just the page.
  if (totalCount) *totalCount = static_cast<int64_t>(all.size());
  // A missing or non-positive page size defaults to 50 entries.
  if (pageSize <= 0) pageSize = 50;
  PlistValue::Array page;
  // A negative start still ends at startIndex + pageSize: start -10 with size 50 returns entries 0
  // to 39.
  for (int64_t i = std::max<int64_t>(startIndex, 0); i < static_cast<int64_t>(all.size()) && i < startIndex + pageSize;
       ++i)
    page.push_back(all[static_cast<size_t>(i)]);
  return page;
}

std::optional<PlistValue::Array> FakeBackupService::versions(int64_t fileID, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Versions, error)) return std::nullopt;
  auto it = m_stored.find(fileID);
  // Signed-out and unknown-file cases give the same "File not found" error.
  if (!signedIn() || it == m_stored.end()) {
    setError(error, refusal("File not found"));
    return std::nullopt;
  }
  PlistValue::Array list;
  // Newest first. A delta points FileDetailsID at its base, and a whole version points it at
  // itself.
  for (auto v = it->second.versions.rbegin(); v != it->second.versions.rend(); ++v) {
    const std::string own = std::to_string(v->listID);
    list.emplace_back(PlistValue::Dictionary{
        {"FileVersionID", PlistValue(own)},
        {"DeltaDetailsID", PlistValue(v->deltaOf ? own : std::string("0"))},
        {"FileDetailsID", PlistValue(v->deltaOf ? std::to_string(v->deltaOf) : own)},
        {"FileListID", PlistValue(own)},
        {"Size", PlistValue(kib(v->bytes.size()))},
        {"BackupDate", PlistValue(v->backupDate)},
        {"VersionDate", PlistValue(v->backupDate)},
    });
  }
  return list;
}

std::optional<PlistValue::Array> FakeBackupService::search(const std::optional<std::string>& systemName,
                                                           const std::optional<std::string>&,
                                                           const std::string& searchString, int64_t startIndex,
                                                           int64_t count, int64_t* totalCount, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Search, error)) return std::nullopt;
  if (!signedIn()) return std::nullopt;
  std::string needle;
  // Dropping every '*' turns wildcard patterns into a plain substring match. An empty needle
  // matches every file.
  for (char c : searchString)
    if (c != '*') needle += c;
  needle = lowered(needle);
  PlistValue::Array all;
  for (const auto& [id, file] : m_stored) {
    // An absent or empty system name searches all systems; files without versions are never found.
    if (file.versions.empty() || (systemName && !systemName->empty() && *systemName != file.systemName)) continue;
    if (lowered(file.name).find(needle) == std::string::npos) continue;
    const StoredVersion& newest = file.versions.back();
    all.emplace_back(PlistValue::Dictionary{
        {"Type", PlistValue("File")},
        {"Name", PlistValue(file.name)},
        {"SystemName", PlistValue(file.systemName)},
        {"Path", PlistValue(file.folderPath)},
        {"FileSize", PlistValue(kib(newest.bytes.size()))},
        {"BackupDate", PlistValue(newest.backupDate)},
        {"FileID", PlistValue(std::to_string(id))},
        {"DeltaDetailsID", PlistValue(std::to_string(newest.deltaOf ? newest.listID : 0))},
    });
  }
  if (totalCount) *totalCount = static_cast<int64_t>(all.size());
  PlistValue::Array page;
  // Unlike listing, a non-positive count yields an empty page.
  for (int64_t i = std::max<int64_t>(startIndex, 0); i < static_cast<int64_t>(all.size()) && i < startIndex + count;
       ++i)
    page.push_back(all[static_cast<size_t>(i)]);
  return page;
}

std::optional<PlistValue::Dictionary> FakeBackupService::recoveryDetails(const std::string& fileVersions,
                                                                         const std::string&, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::RecoveryDetails, error)) return std::nullopt;
  // "FDLIST<list>?<delta part>"
  int64_t listID = 0;
  // atoll stops at the first non-digit, so "FDLIST17?0" gives 17. When signed out, or without the
  // prefix, listID stays 0.
  if (signedIn() && fileVersions.rfind("FDLIST", 0) == 0) listID = std::atoll(fileVersions.c_str() + 6);
  const StoredVersion* version = nullptr;
  // With several matches the last one scanned wins.
  for (const auto& [id, file] : m_stored)
    for (const StoredVersion& v : file.versions)
      if (v.listID == listID) version = &v;
  const PlistValue::Dictionary empty{{"getMetaDataAboutFilesToRecoverResult", PlistValue(PlistValue::Dictionary{})}};
  if (!version) return empty;
  auto piece = [](const StoredVersion& v, bool asDelta) {
    return PlistValue(PlistValue::Dictionary{
        {"VListPK", PlistValue(std::to_string(v.listID))},
        {"DeltaPK", PlistValue(asDelta ? std::to_string(v.listID) : std::string("0"))},
        {"ServerFileName", PlistValue(v.serverFileName)},
    });
  };
  PlistValue info;
  // A delta is recovered as its base followed by itself. When the base is gone the reply is the
  // same empty result as an unknown ID.
  if (version->deltaOf) {
    const StoredVersion* whole = nullptr;
    for (const auto& [id, file] : m_stored)
      for (const StoredVersion& v : file.versions)
        if (v.listID == version->deltaOf) whole = &v;
    if (!whole) return empty;
    info = PlistValue(PlistValue::Array{piece(*whole, false), piece(*version, true)});
  } else {
    info = piece(*version, false);
  }
  return PlistValue::Dictionary{
      {"getMetaDataAboutFilesToRecoverResult",
       PlistValue(PlistValue::Dictionary{
           {"Recovery", PlistValue(PlistValue::Dictionary{
                            {"DownLoadPath", PlistValue("http://" + m_backupServer + "/download/fake-ticket")},
                            {"AdditionalInfo", PlistValue(PlistValue::Dictionary{{"_RecoveryInfo", info}})},
                        })},
       })},
  };
}

// The version's bytes and the pacing settings are copied under the lock, and the lock is released
// before file I/O and sleeping, so other calls proceed during a slow download. Sign-in is not
// checked.
bool FakeBackupService::download(const std::string& url, const std::string& toPath, const DownloadProgress& progress,
                                 Error* error) {
  std::string bytes;
  size_t chunk = 0;
  std::chrono::milliseconds wait{0};
  int64_t deliverAtMost = -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (injectedFailure(Call::Download, error)) return false;
    const size_t query = url.find("?rand2=");
    const size_t delta = url.find("&rand3=");
    bool found = false;
    if (query != std::string::npos && delta != std::string::npos) {
      const int64_t list = std::atoll(url.c_str() + query + 7);
      const int64_t deltaID = std::atoll(url.c_str() + delta + 7);
      for (const auto& [id, file] : m_stored)
        for (const StoredVersion& v : file.versions)
          if ((deltaID == 0 && v.listID == list && !v.deltaOf) || (deltaID > 0 && v.listID == deltaID && v.deltaOf)) {
            bytes = v.bytes;
            found = true;
          }
    }
    if (!found) {
      setError(error, refusal("The download answered with status 404"));
      return false;
    }
    chunk = m_chunkBytes;
    wait = m_chunkWait;
    deliverAtMost = m_deliverAtMost;
  }
  // O_EXCL makes an existing target file a failure instead of overwriting it; the new file is
  // owner-only (0600).
  const int fd = ::open(toPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    setError(error, Error::fromErrno(errno, toPath));
    return false;
  }
  // Progress always announces the full size, even when deliverAtMost cuts delivery short.
  const int64_t announced = static_cast<int64_t>(bytes.size());
  const size_t deliver = deliverAtMost < 0 ? bytes.size() : std::min(bytes.size(), static_cast<size_t>(deliverAtMost));
  Error failure;
  bool ok = true;
  size_t sent = 0;
  if (progress && !progress(0, announced)) ok = false;
  while (ok && sent < deliver) {
    // The wait comes before each chunk, including the first.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    const size_t n = std::min(chunk, deliver - sent);
    // A short write counts as a failure, with errno as the reason.
    if (::write(fd, bytes.data() + sent, n) != static_cast<ssize_t>(n)) {
      failure = Error::fromErrno(errno, toPath);
      ok = false;
      break;
    }
    sent += n;
    // Cancelling takes effect after the current chunk has been written; ok turns false and the
    // loop stops.
    if (progress && !progress(static_cast<int64_t>(sent), announced)) {
      ok = false;
      failure = Error::make(Error::kApplicationDomain, kDownloadCancelled, "The download was cancelled");
    }
  }
  // Delivery cut short by deliverAtMost is reported as a transient service failure.
  if (ok && sent < bytes.size()) {
    ok = false;
    failure = Error::makeTransient(Error::kApplicationDomain, Error::kServiceFailure, "The download ended early");
  }
  // Only a refusal by the first progress call reaches here without an error, and it reads as a
  // cancellation.
  if (!ok && failure.code == 0)
    failure = Error::make(Error::kApplicationDomain, kDownloadCancelled, "The download was cancelled");
  ::close(fd);
  // Any failure removes the partial file.
  if (!ok) {
    ::unlink(toPath.c_str());
    setError(error, failure);
  }
  return ok;
}

bool FakeBackupService::deleteVersions(const std::string& fileListID) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The ID is recorded even when it matches no version. Files left with no versions disappear from
  // m_stored.
  if (injectedFailure(Call::DeleteVersions, nullptr) || !signedIn()) return false;
  m_deletedLists.push_back(fileListID);
  const int64_t list = fileListID.rfind("FDLIST", 0) == 0 ? std::atoll(fileListID.c_str() + 6) : 0;
  for (auto it = m_stored.begin(); it != m_stored.end();) {
    auto& versions = it->second.versions;
    versions.erase(
        std::remove_if(versions.begin(), versions.end(), [&](const StoredVersion& v) { return v.listID == list; }),
        versions.end());
    it = versions.empty() ? m_stored.erase(it) : std::next(it);
  }
  return true;
}

void FakeBackupService::setFolderDeletionChecks(int checks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With 1 the first check completes the deletion; with 3 the first two checks return false and
  // the third deletes.
  m_folderDeletionChecks = std::max(checks, 1);
}

std::vector<std::string> FakeBackupService::cancelledFolderDeletions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cancelledDeletions;
}

std::optional<std::string> FakeBackupService::beginDeleteFolder(const std::string& systemName,
                                                                const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::BeginDeleteFolder, nullptr) || !signedIn()) return std::nullopt;
  // Process names share the stored-ID counter, so each is unique.
  const std::string process = "delete-" + std::to_string(m_nextStoredID++);
  m_folderDeletions[process] = FolderDeletion{systemName, path, m_folderDeletionChecks};
  return process;
}

bool FakeBackupService::checkDeleteFolder(const std::string& processGuid) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The call is counted, but an armed failure does not change the outcome.
  injectedFailure(Call::CheckDeleteFolder, nullptr);
  auto it = m_folderDeletions.find(processGuid);
  // An unknown process, including one already finished or cancelled, reports as done.
  if (it == m_folderDeletions.end()) return true;
  if (--it->second.checksLeft > 0) return false;
  const std::vector<std::string> levels = pathLevels(it->second.path);
  for (auto file = m_stored.begin(); file != m_stored.end();) {
    // A file goes only if its full path lies strictly below the deleted path in the same system:
    // deleting "\\R\home" removes "\\R\home\a.txt" but not files in "\\R\homework".
    const std::vector<std::string> fileLevels = pathLevels(file->second.folderPath + "\\" + file->second.name);
    const bool below = file->second.systemName == it->second.systemName && fileLevels.size() > levels.size() &&
                       std::equal(levels.begin(), levels.end(), fileLevels.begin());
    file = below ? m_stored.erase(file) : std::next(file);
  }
  m_folderDeletions.erase(it);
  return true;
}

void FakeBackupService::cancelDeleteFolder(const std::string& processGuid) {
  std::lock_guard<std::mutex> lock(m_mutex);
  injectedFailure(Call::CancelDeleteFolder, nullptr);
  auto it = m_folderDeletions.find(processGuid);
  if (it == m_folderDeletions.end()) return;
  // Only a deletion still pending is recorded as cancelled.
  m_cancelledDeletions.push_back(it->second.path);
  m_folderDeletions.erase(it);
}

bool FakeBackupService::sendEmail(const std::optional<std::string>& to, const std::optional<std::string>& from,
                                  const std::optional<std::string>&, const std::optional<std::string>&, bool) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::SendEmail, nullptr)) return false;
  // Succeeds only when both sender and recipient are given.
  return to && from;
}

std::optional<PlistValue::Dictionary> FakeBackupService::monitoringSettings(const std::string&, const std::string&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::MonitoringSettings, nullptr)) return std::nullopt;
  return PlistValue::Dictionary{};
}

bool FakeBackupService::logEvent(const MonitoringEventInfo& event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::LogEvent, nullptr)) return false;
  m_events.push_back(event);
  return true;
}

}  // namespace qs
