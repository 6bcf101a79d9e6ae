#pragma once

// A protect run's world for tests: a real quayside-service on a loopback
// port (client calls go through SoapRelay and libcurl as in the product), a
// throw-away bundle whose settings point at it, a local store with one
// account, its scan settings and working folder, and files on disk.
//
// Checks on the service side read its store: every stored version's bytes
// are decrypted with `openssl enc` (not with our own AES code) under the key
// derived from the account's key, unpacked with unzip and compared.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "config/ConfigurationKeys.h"
#include "engine/ProtectOperation.h"
#include "format/AESCrypt.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/Keychain.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "service/ServiceTestSupport.h"
#include "util/StringMethods.h"
#include "webservice/WebServicesSettings.h"

namespace qs::test {

inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "s3cret-pw";

// Runs a shell command; its exit status (-1 when it could not run).
inline int runCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return status == -1 ? -1 : WEXITSTATUS(status);
}

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ProtectWorld {
 public:
  // `faults`: what the service breaks on purpose (nothing by default).
  explicit ProtectWorld(uint32_t partSizeBytes = 1 << 20, service::FaultOptions faults = {})
      : m_service(serviceOptions(std::move(faults))) {
    m_service.addAccount(kUser, kPassword);
    writeBundle(partSizeBytes);
    Error error;
    m_coordinator = PersistentStoreCoordinator::open(quaysideModel(), m_dir / "q.storedata", &error);
    if (!m_coordinator) throw std::runtime_error(error.description);
    m_context = std::make_unique<ManagedObjectContext>(m_coordinator, MergePolicy::StoreTrumpByProperty);
    m_account = m_context->insertNewObject<Account>("Account");
    m_account->setUsername(kUser);
    m_account->setBackupServerName(m_service.address());
    m_account->setWorkingDirPath(workingDirectory().string());
    auto settings = m_context->insertNewObject<ScanSettings>("ScanSettings");
    m_account->setScanSettings(settings.get());
    settings->setIncludePathsArray({filesDirectory().string()});
    auto filter = ScanFilter::createScanFilter(*m_context);
    filter->setContentType("Documents");
    filter->setExtensions("txt bin dat");
    settings->addScanFiltersObject(*filter);
    save();
    std::filesystem::create_directories(workingDirectory());
    std::filesystem::create_directories(filesDirectory());
    UserDefaults::standardUserDefaults().setObject(PlistValue(std::string("6F2A-TEST-REG")),
                                                   DefaultsKeys::ResTransferPhysicalPathGuidComponent);
  }
  ~ProtectWorld() {
    WebServicesSettings::TEST_reset();
    unsetenv("QS_BUNDLE_DIR");
  }

  service::test::RunningService& service() { return m_service; }
  ManagedObjectContext& context() { return *m_context; }
  Account& account() { return *m_account; }
  std::shared_ptr<PersistentStoreCoordinator> coordinator() { return m_coordinator; }
  // The throw-away bundle's folder (its Info.plist and Resources/).
  const std::filesystem::path& bundleDirectory() const { return m_bundle.path(); }
  // Adds `extra` to the bundle's information dictionary and reloads it.
  void addInfo(const PlistValue::Dictionary& extra) {
    Error error;
    std::optional<PlistValue> info = PlistValue::readFile(m_bundle / "Info.plist", &error);
    if (!info || !info->isDictionary()) throw std::runtime_error("Info.plist unreadable");
    for (const auto& [key, value] : extra) (*info->asDictionary())[key] = value;
    if (!info->writeFile(m_bundle / "Info.plist", PlistValue::Format::Xml, &error))
      throw std::runtime_error(error.description);
    Bundle::TEST_setMainBundle(m_bundle.path());
  }
  std::filesystem::path workingDirectory() const { return m_dir / "work"; }
  std::filesystem::path filesDirectory() const { return m_dir / "files"; }

  void save() {
    Error error;
    if (!m_context->save(&error)) throw std::runtime_error(error.description);
  }

  // A file on disk and its released Update record (saved).
  std::shared_ptr<Update> addFile(
      const std::string& name, const std::string& content,
      ManagedObject::Date modified = ManagedObject::Date(std::chrono::seconds(1700000000))) {
    const std::filesystem::path path = filesDirectory() / name;
    writeFile(path, content);
    auto update = m_context->insertNewObject<Update>("Update");
    update->setPath(path.string());
    update->setFilename(name);
    update->setFileExt(path.extension().string().substr(path.extension().empty() ? 0 : 1));
    update->setSizeBytes(content.size());
    update->setDateModified(modified);
    update->setVolume("Root");
    update->setOkToProtect(true);
    update->setShouldUpload(true);
    update->setForAccount(m_account.get());
    m_files[path.string()] = content;
    save();
    return update;
  }
  // The files the service must hold, by local path.
  const std::map<std::string, std::string>& expectedFiles() const { return m_files; }
  void forgetExpectedFile(const std::string& path) { m_files.erase(path); }

  // A run that finds the password in the keychain, as the application's do.
  std::shared_ptr<ProtectOperation> makeRun() {
    Error error;
    if (!Keychain::addOrModifyExistingItemForUsername(kUser, kPassword, &error))
      ADD_FAILURE() << "keychain: " << error.description;
    return std::make_shared<ProtectOperation>(kUser, m_coordinator, false);
  }
  void runProtect(const std::shared_ptr<ProtectOperation>& run) {
    ASSERT_TRUE(run->start());
    m_context->reset();
    m_account = Account::accountWithUsername(kUser, *m_context);
  }

  int64_t serviceAccountId() { return m_service.store().accountNamed(kUser)->id; }

  // The 64 hexadecimal digits of the AES-256 key the account's files are
  // encrypted with.
  std::string keyHex() {
    uint8_t key[AESCrypt::kKeySize];
    AESCrypt::prepareKey(key, AESCrypt::kCipherModeAES256, m_service.store().accountNamed(kUser)->encryptionKey);
    std::string hex;
    for (uint8_t b : key) hex += stringWithFormat("%02x", b);
    return hex;
  }

  // The original bytes of stored encrypted versions: each decrypted by
  // openssl (raw blocks, the pad count in the last byte), then unpacked by
  // unzip; one shell runs each tool over all of them. A version that fails
  // a step fails the test and reads as "(unreadable)".
  std::vector<std::string> plainContentsOf(const std::vector<std::filesystem::path>& blobs) {
    const std::filesystem::path scratch = m_dir / "check";
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    auto item = [&](size_t i, const char* suffix) { return (scratch / (std::to_string(i) + suffix)).string(); };
    std::string decrypt = "set -e\n";
    for (size_t i = 0; i < blobs.size(); ++i)
      decrypt += "openssl enc -d -aes-256-ecb -nopad -K " + keyHex() + " -in " + shellQuoted(blobs[i].string()) +
                 " -out " + shellQuoted(item(i, ".raw")) + "\n";
    writeFile(scratch / "decrypt.sh", decrypt);
    EXPECT_EQ(runCommand("sh " + shellQuoted((scratch / "decrypt.sh").string()) + " 2>/dev/null"), 0);
    std::string unzip;
    std::vector<bool> readable(blobs.size(), false);
    for (size_t i = 0; i < blobs.size(); ++i) {
      std::string raw = readFile(item(i, ".raw"));
      const size_t pad = raw.empty() ? 0 : static_cast<unsigned char>(raw.back());
      if (raw.empty() || raw.size() % 16 != 0 || pad < 1 || pad > 16) {
        ADD_FAILURE() << "not whole cipher blocks with a pad count: " << blobs[i];
        continue;
      }
      raw.resize(raw.size() - pad);
      writeFile(item(i, ".zip"), raw);
      readable[i] = true;
      unzip += "unzip -p " + shellQuoted(item(i, ".zip")) + " > " + shellQuoted(item(i, ".out")) + " || echo " +
               std::to_string(i) + " >> " + shellQuoted((scratch / "failed").string()) + "\n";
    }
    writeFile(scratch / "unzip.sh", unzip);
    runCommand("sh " + shellQuoted((scratch / "unzip.sh").string()) + " 2>/dev/null");
    EXPECT_EQ(readFile(scratch / "failed"), "") << "archives unzip could not read";
    std::vector<std::string> out;
    for (size_t i = 0; i < blobs.size(); ++i) out.push_back(readable[i] ? readFile(item(i, ".out")) : "(unreadable)");
    return out;
  }

  // Every expected file is held exactly once by the service (one version
  // per path) with its original bytes, and nothing else is held.
  void expectServiceHoldsExactlyTheFiles() {
    std::map<std::string, std::string> expected;  // by the service's path of the file
    for (const auto& [path, content] : m_files) expected[servicePathOf(path)] = content;
    std::map<std::string, int> versionsPerPath;
    const std::vector<service::VersionRecord> versions = m_service.store().versions(serviceAccountId());
    std::vector<std::filesystem::path> blobs;
    for (const service::VersionRecord& v : versions) blobs.push_back(v.blobPath);
    const std::vector<std::string> contents = plainContentsOf(blobs);
    for (size_t i = 0; i < versions.size(); ++i) {
      const service::VersionRecord& v = versions[i];
      ++versionsPerPath[v.actualFilePath];
      SCOPED_TRACE(v.actualFilePath);
      auto it = expected.find(v.actualFilePath);
      if (it == expected.end()) {
        ADD_FAILURE() << "the service holds a file that is not in the backup set";
        continue;
      }
      EXPECT_TRUE(contents[i] == it->second) << "stored bytes differ from the original";
    }
    for (const auto& [path, content] : expected) {
      SCOPED_TRACE(path);
      EXPECT_EQ(versionsPerPath[path], 1);
    }
  }

  // Where the service files a local file: its folder in the form sent with
  // the confirmation, a backslash and its name (in the service's path form).
  static std::string servicePathOf(const std::string& localPath) {
    const std::string name = std::filesystem::path(localPath).filename().string();
    return ProtectOperation::actualPathForProtect("Root", localPath) + "\\" +
           StringMethods::SK_servicePathComponent(name);
  }

  // Notifications of one name posted while the object lives.
  class Recorder {
   public:
    explicit Recorder(std::string name, const void* object = nullptr) {
      m_token = NotificationCenter::defaultCenter().addObserver(name, object, [this](const Notification& n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(n.userInfo);
      });
    }
    ~Recorder() { NotificationCenter::defaultCenter().removeObserver(m_token); }
    std::vector<PlistValue::Dictionary> posted() {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_posted;
    }

   private:
    NotificationCenter::Token m_token = 0;
    std::mutex m_mutex;
    std::vector<PlistValue::Dictionary> m_posted;
  };

 private:
  static service::ServiceOptions serviceOptions(service::FaultOptions faults) {
    service::ServiceOptions options;
    options.faults = std::move(faults);
    return options;
  }
  void writeBundle(uint32_t partSizeBytes) {
    std::string settings = readFile(QS_SOURCE_DIR "/bundle/Resources/WebServicesSettings.plist");
    if (settings.empty()) throw std::runtime_error("no settings file");
    for (size_t at; (at = settings.find("127.0.0.1:8470")) != std::string::npos;)
      settings.replace(at, 14, m_service.address());
    writeFile(m_bundle / "Resources" / "WebServicesSettings.plist", settings);
    PlistValue::Dictionary info;
    info["SK_WebServicesSettingsFilename"] = PlistValue("WebServicesSettings.plist");
    info["CFBundleShortVersionString"] = PlistValue("9.8.7");
    info["CFBundleName"] = PlistValue("Quayside");
    info["SK_ResTransferPartSizeBytes"] = PlistValue(static_cast<int64_t>(partSizeBytes));
    Error error;
    if (!PlistValue(info).writeFile(m_bundle / "Info.plist", PlistValue::Format::Xml, &error))
      throw std::runtime_error(error.description);
    setenv("QS_BUNDLE_DIR", m_bundle.path().c_str(), 1);
    Bundle::TEST_setMainBundle(m_bundle.path());
    WebServicesSettings::TEST_reset();
  }

  TempDir m_dir;
  TempDir m_bundle;
  service::test::RunningService m_service;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::unique_ptr<ManagedObjectContext> m_context;
  std::shared_ptr<Account> m_account;
  std::map<std::string, std::string> m_files;
};

}  // namespace qs::test
