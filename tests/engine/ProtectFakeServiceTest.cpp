// The protect run against the in-memory service: no live service, no
// helper process. What the run sends is checked on the fake's side (what
// it holds, what was confirmed), and the retry rules of the service seam
// are checked by making the fake fail on purpose.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/TempDir.h"
#include "config/ConfigurationKeys.h"
#include "engine/ProtectOperation.h"
#include "format/AESCrypt.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/NotificationCenter.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "webservice/FakeBackupService.h"

namespace qs {
namespace {

using Call = FakeBackupService::Call;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pw";
constexpr uint64_t kPartSize = 64 * 1024;

class ProtectFakeServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    Error error;
    m_coordinator = PersistentStoreCoordinator::open(quaysideModel(), m_dir / "q.storedata", &error);
    ASSERT_TRUE(m_coordinator) << error.description;
    m_context = std::make_unique<ManagedObjectContext>(m_coordinator, MergePolicy::StoreTrumpByProperty);
    auto account = m_context->insertNewObject<Account>("Account");
    account->setUsername(kUser);
    account->setBackupServerName("fake");
    account->setWorkingDirPath((m_dir / "work").string());
    auto settings = m_context->insertNewObject<ScanSettings>("ScanSettings");
    account->setScanSettings(settings.get());
    settings->setIncludePathsArray({(m_dir / "files").string()});
    auto filter = ScanFilter::createScanFilter(*m_context);
    filter->setContentType("Documents");
    filter->setExtensions("txt bin");
    settings->addScanFiltersObject(*filter);
    m_account = account;
    ASSERT_TRUE(m_context->save(&error)) << error.description;
    std::filesystem::create_directories(m_dir / "work");
    std::filesystem::create_directories(m_dir / "files");
    UserDefaults::standardUserDefaults().setObject(PlistValue(std::string("REG")),
                                                   DefaultsKeys::ResTransferPhysicalPathGuidComponent);
  }

  // A file on disk and its released Update record.
  void addFile(const std::string& name, const std::string& content) {
    const std::filesystem::path path = m_dir / "files" / name;
    test::writeFile(path, content);
    auto update = m_context->insertNewObject<Update>("Update");
    update->setPath(path.string());
    update->setFilename(name);
    update->setFileExt(path.extension().string().substr(1));
    update->setSizeBytes(content.size());
    update->setDateModified(ManagedObject::Date(std::chrono::seconds(1700000000)));
    update->setVolume("Root");
    update->setOkToProtect(true);
    update->setShouldUpload(true);
    update->setForAccount(m_account.get());
    Error error;
    ASSERT_TRUE(m_context->save(&error)) << error.description;
  }

  void runProtect(size_t confirmationsInFlight = ProtectOperation::kDefaultConfirmationsInFlight) {
    ProtectOperation::Options options;
    options.partSizeBytes = kPartSize;
    options.confirmationsInFlight = confirmationsInFlight;
    auto run = std::make_shared<ProtectOperation>(kUser, m_coordinator, false, options);
    run->setPasswordProvider([](const std::string&) { return std::optional<std::string>(kPassword); });
    run->setBackupService(m_service);
    ASSERT_TRUE(run->start());
    m_context->reset();
    m_account = Account::accountWithUsername(kUser, *m_context);
  }

  size_t count(const char* entity) {
    return m_context->SK_countForEntityForName(entity, Predicate::equalsObject("forAccount", m_account.get()));
  }

  // The run's service: the fake behind the product's retry rules.
  void useRetries() { m_service = std::make_shared<RetryingBackupService>(m_fake); }

  test::TempDir m_dir;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::unique_ptr<ManagedObjectContext> m_context;
  std::shared_ptr<Account> m_account;
  std::shared_ptr<FakeBackupService> m_fake =
      std::make_shared<FakeBackupService>(ServiceCredential{kUser, kPassword}, kPassword);
  std::shared_ptr<BackupService> m_service = m_fake;
};

TEST_F(ProtectFakeServiceTest, SmallFilesGoInAPackageLargeOnesInPartsAndEveryFileIsConfirmed) {
  addFile("a.txt", "alpha");
  addFile("b.txt", test::randomBytes(3000, 1));
  // Larger than a package member may be, and several parts long.
  const std::string large = test::randomBytes(1200 * 1024, 2);
  addFile("large.bin", large);
  runProtect();

  EXPECT_EQ(count("Update"), 0u);
  EXPECT_EQ(count("Baseline"), 3u);
  EXPECT_EQ(m_fake->preparedPackages().size(), 1u);
  const std::vector<ProtectedFileInfo> confirmed = m_fake->protectedFiles();
  ASSERT_EQ(confirmed.size(), 3u);
  for (const ProtectedFileInfo& file : confirmed) {
    SCOPED_TRACE(file.actualName);
    EXPECT_EQ(file.encryptedPath, "\\\\fake\\uploads\\REG");
    EXPECT_FALSE(file.isDelta);
  }
  // The large file went alone, in parts of the size the run was given; the
  // fake holds exactly the encrypted bytes, which decrypt to a zip.
  const auto isLarge = [](const ProtectedFileInfo& f) { return f.actualName == "large.bin"; };
  auto it = std::find_if(confirmed.begin(), confirmed.end(), isLarge);
  ASSERT_NE(it, confirmed.end());
  std::optional<std::string> held = m_fake->heldFile(it->encryptedPath, it->encryptedName);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), it->fileSizeInBytesFromClient);
  EXPECT_EQ(m_fake->callCount(Call::UploadPart), static_cast<int>((held->size() + kPartSize - 1) / kPartSize) + 1);
  const std::filesystem::path encrypted = m_dir / "held.aes256", zip = m_dir / "held.zip";
  test::writeFile(encrypted, *held);
  ASSERT_TRUE(AESCrypt::AESProcessFile(encrypted.string(), zip.string(), 1, AESCrypt::kCipherModeAES256,
                                       "fake-account-key", nullptr));
  EXPECT_EQ(test::readFile(zip).substr(0, 4), std::string("PK\x03\x04", 4));
}

// A part that fails transiently is sent again; a refusal is not; either way
// the next run resumes and converges, with no file confirmed twice.
TEST_F(ProtectFakeServiceTest, OnlyTransientPartFailuresAreRetriedAndTheNextRunFinishes) {
  useRetries();
  const std::string large = test::randomBytes(300 * 1024, 3);
  addFile("large.bin", large);
  struct Case {
    const char* name;
    Error error;
    int partCalls;  // calls made for the first part: 2 when retried
    bool confirmed;
  };
  const Case cases[] = {
      {"connection lost", Error::makeTransient(Error::kApplicationDomain, 250, "Request timeout"), 2, true},
      {"helper gave no answer", Error{}, 2, true},
      {"refused", Error::make(Error::kApplicationDomain, 250, "refused"), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_fake = std::make_shared<FakeBackupService>(ServiceCredential{kUser, kPassword}, kPassword);
    useRetries();
    // One failure each; a "no answer" failure is injected with code 0.
    m_fake->failNextCalls(Call::UploadPart, 1, c.error);
    runProtect();
    const int firstRunCalls = m_fake->callCount(Call::UploadPart);
    if (c.confirmed) {
      ASSERT_EQ(m_fake->protectedFiles().size(), 1u);
      const uint64_t encrypted = m_fake->protectedFiles()[0].fileSizeInBytesFromClient;
      EXPECT_EQ(firstRunCalls, static_cast<int>((encrypted + kPartSize - 1) / kPartSize) + c.partCalls - 1);
      EXPECT_EQ(count("Update"), 0u);
    } else {
      EXPECT_EQ(firstRunCalls, c.partCalls);
      EXPECT_TRUE(m_fake->protectedFiles().empty());
      ASSERT_EQ(count("Update"), 1u);
      runProtect();  // the next run resumes
      EXPECT_EQ(m_fake->protectedFiles().size(), 1u);
      EXPECT_EQ(count("Update"), 0u);
    }
    EXPECT_EQ(count("Baseline"), 1u);
    // Start the next case from the file again.
    for (auto& baseline :
         m_context->fetch<Baseline>("Baseline", Predicate::equalsObject("forAccount", m_account.get())))
      m_context->deleteObject(*baseline);
    Error error;
    ASSERT_TRUE(m_context->save(&error));
    addFile("large.bin", large);
  }
}

// Confirmations that take a while (a wide-area round trip), counted as they
// overlap; the confirmation of one file is refused.
class SlowConfirmations : public RetryingBackupService {
 public:
  SlowConfirmations(std::shared_ptr<BackupService> inner, std::string refusedName)
      : RetryingBackupService(std::move(inner)), m_refusedName(std::move(refusedName)) {}
  bool protectFile(const ProtectedFileInfo& file, Error* error) override {
    const int now = ++m_running;
    int seen = m_mostRunning.load();
    while (now > seen && !m_mostRunning.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const bool ok = file.actualName != m_refusedName && RetryingBackupService::protectFile(file, error);
    --m_running;
    return ok;
  }
  int mostRunning() const { return m_mostRunning.load(); }

 private:
  const std::string m_refusedName;
  std::atomic<int> m_running{0}, m_mostRunning{0};
};

// Several confirmations travel at once, at most as many as the window
// holds, yet each file becomes a baseline only after its own confirmation
// succeeded, and the per-file notifications keep their order and counts.
void confirmThroughWindow(ProtectFakeServiceTest& t, size_t window) {
  constexpr int kFiles = 20;
  const std::string refused = "f07.txt";
  {
    for (int i = 0; i < kFiles; ++i) t.addFile(stringWithFormat("f%02d.txt", i), test::randomBytes(900 + i, 40 + i));
    auto slow = std::make_shared<SlowConfirmations>(t.m_fake, refused);
    t.m_service = slow;

    std::vector<PlistValue::Dictionary> processed;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        ProtectOperation::kFileProcessedNotification, nullptr,
        [&](const Notification& n) { processed.push_back(n.userInfo); });
    t.runProtect(window);
    NotificationCenter::defaultCenter().removeObserver(token);

    EXPECT_LE(slow->mostRunning(), static_cast<int>(window));
    if (window > 1) {
      EXPECT_GE(slow->mostRunning(), 2) << "no two confirmations were ever in flight together";
    }
    EXPECT_EQ(t.m_fake->protectedFiles().size(), static_cast<size_t>(kFiles - 1));
    EXPECT_EQ(t.count("Baseline"), static_cast<size_t>(kFiles - 1));
    // The refused file waits for the next run with its encrypted file; the
    // others' encrypted files are gone.
    auto left = t.m_context->fetch<Update>("Update", Predicate::equalsObject("forAccount", t.m_account.get()));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->filename().value_or(""), refused);
    EXPECT_EQ(left[0]->statusDesc().value_or(""), "Could not confirm upload. Will retry next run.");
    const std::string kept = left[0]->uploadFilename().value_or("");
    ASSERT_FALSE(kept.empty());
    size_t encryptedLeft = 0;
    for (const auto& entry : std::filesystem::directory_iterator(t.m_dir / "work"))
      if (entry.path().extension() == ".aes256") ++encryptedLeft;
    EXPECT_EQ(encryptedLeft, 1u);
    EXPECT_TRUE(std::filesystem::exists(t.m_dir / "work" / kept));
    EXPECT_EQ(t.m_context->fetch<Baseline>("Baseline", Predicate::equals("path", left[0]->path().value_or(""))).size(),
              0u);

    // One notification at the start, then one per file: counts 1, 2, ...,
    // the package's files from the last added to the first.
    ASSERT_EQ(processed.size(), static_cast<size_t>(kFiles + 1));
    for (int i = 1; i <= kFiles; ++i) {
      SCOPED_TRACE(i);
      const std::string name = stringWithFormat("f%02d.txt", kFiles - i);
      EXPECT_EQ(processed[i]["name"].stringValue(), name);
      EXPECT_EQ(processed[i]["protected"].integerValue(), i);
      EXPECT_EQ(processed[i]["success"].boolValue(), name != refused);
    }

    // The next run confirms the refused file from what it kept.
    t.m_service = t.m_fake;
    t.runProtect(window);
    EXPECT_EQ(t.count("Update"), 0u);
    EXPECT_EQ(t.count("Baseline"), static_cast<size_t>(kFiles));
    EXPECT_EQ(t.m_fake->protectedFiles().back().encryptedName, kept);
  }
}

TEST_F(ProtectFakeServiceTest, ConfirmationsOneAtATime) { confirmThroughWindow(*this, 1); }
TEST_F(ProtectFakeServiceTest, ConfirmationsTravelTogetherWithinTheWindow) { confirmThroughWindow(*this, 4); }

TEST_F(ProtectFakeServiceTest, AnAccountTheServiceNoLongerAcceptsUploadsNothing) {
  addFile("a.txt", "alpha");
  m_fake->setAccountStatus("Cancelled");
  runProtect();
  EXPECT_TRUE(m_fake->protectedFiles().empty());
  EXPECT_EQ(m_fake->callCount(Call::UploadPart), 0);
  EXPECT_EQ(count("Update"), 1u);
  EXPECT_EQ(count("Baseline"), 0u);
}

// A confirmation the service refuses (an answer other than "Success", such
// as "BaselineNotFound" or "SizeMismatch", with no error) is asked once: the
// file is not recorded as backed up and keeps its reason, and the next run
// sends it whole again and has it confirmed.
TEST_F(ProtectFakeServiceTest, ARefusedConfirmationIsAskedOnceAndTheNextRunSendsTheFileWhole) {
  useRetries();
  // Larger than a package member may be: sent alone, in parts.
  const std::string large = test::randomBytes(1200 * 1024, 4);
  addFile("large.bin", large);
  m_fake->failNextCalls(Call::ProtectFile, 1, Error{});
  runProtect();
  EXPECT_EQ(m_fake->callCount(Call::ProtectFile), 1);
  EXPECT_TRUE(m_fake->protectedFiles().empty());
  EXPECT_EQ(count("Baseline"), 0u);
  auto left = m_context->fetch<Update>("Update", Predicate::equalsObject("forAccount", m_account.get()));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0]->shouldUpload());
  EXPECT_EQ(left[0]->statusDesc().value_or(""), "Could not confirm upload. Will retry next run.");

  runProtect();
  EXPECT_EQ(m_fake->callCount(Call::ProtectFile), 2);
  const std::vector<ProtectedFileInfo> confirmed = m_fake->protectedFiles();
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_FALSE(confirmed[0].isDelta);
  EXPECT_EQ(confirmed[0].baselinePkForThisDelta, -1);
  std::optional<std::string> held = m_fake->heldFile(confirmed[0].encryptedPath, confirmed[0].encryptedName);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), confirmed[0].fileSizeInBytesFromClient);
  // The whole file, as the second run encrypted it.
  const std::filesystem::path encrypted = m_dir / "held.aes256", zip = m_dir / "held.zip";
  test::writeFile(encrypted, *held);
  ASSERT_TRUE(AESCrypt::AESProcessFile(encrypted.string(), zip.string(), 1, AESCrypt::kCipherModeAES256,
                                       "fake-account-key", nullptr));
  EXPECT_GT(std::filesystem::file_size(zip), large.size());  // random bytes do not shrink
  EXPECT_EQ(count("Update"), 0u);
  EXPECT_EQ(count("Baseline"), 1u);
}

}  // namespace
}  // namespace qs
