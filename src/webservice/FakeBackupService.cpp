#include "webservice/FakeBackupService.h"

#include <algorithm>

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
  if (zip.size() < 22) return members;
  size_t end = zip.size() - 22;
  while (littleEndian(zip, end, 4) != 0x06054b50) {
    if (end == 0 || zip.size() - end > 22 + 65535) return members;
    --end;
  }
  const uint32_t count = littleEndian(zip, end + 10, 2);
  size_t at = littleEndian(zip, end + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || littleEndian(zip, at, 4) != 0x02014b50) return {};
    const uint32_t nameLength = littleEndian(zip, at + 28, 2);
    const uint32_t extraLength = littleEndian(zip, at + 30, 2);
    const uint32_t commentLength = littleEndian(zip, at + 32, 2);
    if (at + 46 + nameLength > zip.size()) return {};
    members[zip.substr(at + 46, nameLength)] = littleEndian(zip, at + 24, 4);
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

void FakeBackupService::failNextCalls(Call call, int count, Error error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failures[call] = {count, std::move(error)};
}

int FakeBackupService::callCount(Call call) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_calls.find(call);
  return it == m_calls.end() ? 0 : it->second;
}

std::optional<std::string> FakeBackupService::heldFile(const std::string& serverUploadPath,
                                                       const std::string& clientFilename) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_files.find(uploadKey(serverUploadPath, clientFilename));
  if (it == m_files.end()) return std::nullopt;
  return it->second;
}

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
  if (m_credential.password != m_acceptedPassword)
    return PlistValue::Dictionary{{"AuthenticateResult", PlistValue("Failure")}, {"resStatusCode", PlistValue("200")}};
  return PlistValue::Dictionary{{"AuthenticateResult", PlistValue("Success")},
                                {"accountStatus", PlistValue(m_accountStatus)},
                                {"backupServerName", PlistValue(m_backupServer)},
                                {"resStatusCode", PlistValue("200")}};
}

std::optional<PlistValue::Dictionary> FakeBackupService::accountInfo() {
  std::lock_guard<std::mutex> lock(m_mutex);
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
  if (!signedIn()) return std::nullopt;
  return partReply(uploadKey(address.serverUploadPath, address.clientFilename));
}

std::optional<PlistValue::Dictionary> FakeBackupService::uploadPart(const UploadAddress& address, std::string_view data,
                                                                    uint64_t /*partSizeBytes*/, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::UploadPart, error)) return std::nullopt;
  if (!signedIn()) return std::nullopt;
  const std::string key = uploadKey(address.serverUploadPath, address.clientFilename);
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
  const bool held = (it != m_files.end() && it->second.size() == file.fileSizeInBytesFromClient) ||
                    (packaged != m_packagedSizes.end() && packaged->second == file.fileSizeInBytesFromClient);
  if (!held) return false;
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
  if (!signedIn() || it == m_files.end() || it->second.size() != packageSize || members.empty()) {
    setError(error, refusal("WebMethod PreparePackagedFilesForProtection returned failure result"));
    return false;
  }
  for (const auto& [name, size] : members) m_packagedSizes[uploadKey(folder, name)] = size;
  m_packages.push_back(packagePath);
  return true;
}

std::optional<PlistValue::Array> FakeBackupService::systems(Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Systems, error)) return std::nullopt;
  PlistValue::Array names;
  for (const ProtectedFileInfo& file : m_protected) {
    PlistValue name(file.systemName);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<PlistValue::Array> FakeBackupService::listing(const std::string&, const std::string&, const std::string&,
                                                            bool, int64_t, int64_t, int64_t* totalCount, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Listing, error)) return std::nullopt;
  if (totalCount) *totalCount = 0;
  return PlistValue::Array{};
}

std::optional<PlistValue::Array> FakeBackupService::versions(int64_t, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Versions, error)) return std::nullopt;
  return PlistValue::Array{};
}

std::optional<PlistValue::Array> FakeBackupService::search(const std::optional<std::string>&,
                                                           const std::optional<std::string>&, const std::string&,
                                                           int64_t, int64_t, int64_t* totalCount, Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::Search, error)) return std::nullopt;
  if (totalCount) *totalCount = 0;
  return PlistValue::Array{};
}

std::optional<PlistValue::Dictionary> FakeBackupService::recoveryDetails(const std::string&, const std::string&,
                                                                         Error* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::RecoveryDetails, error)) return std::nullopt;
  return PlistValue::Dictionary{};
}

bool FakeBackupService::deleteVersions(const std::string& fileListID) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::DeleteVersions, nullptr) || !signedIn()) return false;
  m_deletedLists.push_back(fileListID);
  return true;
}

std::optional<std::string> FakeBackupService::beginDeleteFolder(const std::string&, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::BeginDeleteFolder, nullptr) || !signedIn()) return std::nullopt;
  return "delete-" + path;
}

bool FakeBackupService::checkDeleteFolder(const std::string&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  injectedFailure(Call::CheckDeleteFolder, nullptr);
  return true;
}

void FakeBackupService::cancelDeleteFolder(const std::string&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  injectedFailure(Call::CancelDeleteFolder, nullptr);
}

bool FakeBackupService::sendEmail(const std::optional<std::string>& to, const std::optional<std::string>& from,
                                  const std::optional<std::string>&, const std::optional<std::string>&, bool) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (injectedFailure(Call::SendEmail, nullptr)) return false;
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
