/*
 * Tests Account behaviour. Two tests need no store: username and password format checks, and
 * cleanup of per-user working folders. The fixture opens a store in a temporary folder with
 * account "ann", scan settings that include dir/files, and one "Documents" filter for txt and pdf;
 * record<T> adds a Baseline or Update with path, size, date and extension owned by "ann". The rest
 * covers lookup and cascading deletion, backup batches, removal of duplicate updates, choosing
 * records by extension, recounting file type registers and copying upload flags.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/FileTypeRegister.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Session.h"
#include "model/Update.h"
#include "platform/NotificationCenter.h"
#include "platform/XdgPaths.h"
#include "util/FileMethods.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(AccountFormatTest, UsernamesAndPasswords) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Usernames need 3 to 50 characters from letters, digits, "@", "-", "_" and "."; spaces, "+" and
  // empty text fail with code 100 in the rebranded domain.
  for (const Case& c :
       {Case{"ab", false}, Case{std::string(51, 'a'), false}, Case{"ann smith", false}, Case{"ann+1", false},
        Case{"a.b-c_d@e", true}, Case{"abc", true}, Case{std::string(50, 'z'), true}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    Error error;
    EXPECT_EQ(Account::isValidUsernameFormat(c.text, &error), c.valid);
    if (!c.valid) {
      EXPECT_EQ(error.code, 100);
      EXPECT_EQ(error.domain, Account::rebrandedErrorDomain());
      EXPECT_EQ(error.description, "Username must contain 3-50 alphanumeric, \"@\", \"-\", \"_\" or \".\" characters");
    }
  }
  // Passwords need 6 to 20 characters; "$", "!" and parentheses pass while "?" and a space fail,
  // with code 110.
  for (const Case& c :
       {Case{"abcde", false}, Case{std::string(21, 'a'), false}, Case{"secret?1", false}, Case{"pass word", false},
        Case{"Pa$$w0rd!()", true}, Case{"abcdef", true}, Case{std::string(20, '9'), true}}) {
    SCOPED_TRACE(c.text);
    Error error;
    EXPECT_EQ(Account::isValidPasswordFormat(c.text, &error), c.valid);
    if (!c.valid) {
      EXPECT_EQ(error.code, 110);
    }
  }
}

TEST(AccountFormatTest, CleanupEmptiesWorkingFoldersButKeepsThem) {
  auto support = FileMethods::SK_appSupportDirectory(nullptr);
  ASSERT_TRUE(support);
  const std::filesystem::path base = *support;
  test::writeFile(base / "ann/__a.zip", "x");
  test::writeFile(base / "ann/RecoveryDownloads/f", "x");
  test::writeFile(base / "bob/__b.zip", "x");
  // Cleanup for one user empties that user's folder but keeps the folder and every other user's
  // files.
  Account::cleanupWorkingDirForUser("ann");
  EXPECT_TRUE(std::filesystem::is_directory(base / "ann"));
  EXPECT_TRUE(std::filesystem::is_empty(base / "ann"));
  EXPECT_TRUE(std::filesystem::exists(base / "bob/__b.zip"));
  Account::cleanupWorkingDirForUser("..");  // never leaves the folder
  EXPECT_TRUE(std::filesystem::exists(base / "bob/__b.zip"));
  test::writeFile(base / FileMethods::kSingleInstanceLockFileName, "");
  // With no user, everything in the support folder is removed except the single-instance lock
  // file, and the folder itself stays.
  Account::cleanupWorkingDirForUser(std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(base));
  // Everything goes but the running instance's lock file.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(base)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{FileMethods::kSingleInstanceLockFileName});
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
    settings = ctx->insertNewObject<ScanSettings>("ScanSettings");
    account->setScanSettings(settings.get());
    settings->setIncludePathsArray({(dir / "files").string()});
    auto filter = ScanFilter::createScanFilter(*ctx);
    filter->setContentType("Documents");
    filter->setExtensions("txt pdf");
    settings->addScanFiltersObject(*filter);
  }
  // Files are written under dir/files, the folder SetUp puts in the include paths, so they count
  // as inside the scan set.
  std::string fileOnDisk(const std::string& name, size_t size = 1) {
    test::writeFile(dir / "files" / name, std::string(size, 'x'));
    return (dir / "files" / name).string();
  }
  template <typename T>
  std::shared_ptr<T> record(const std::string& path, uint64_t size, Clock::time_point modified,
                            const std::string& ext = "txt") {
    auto r = ctx->insertNewObject<T>(std::is_same_v<T, Baseline> ? "Baseline" : "Update");
    r->setPath(path);
    r->setSizeBytes(size);
    r->setDateModified(modified);
    r->setFileExt(ext);
    r->setForAccount(account.get());
    return r;
  }
  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
  std::shared_ptr<ScanSettings> settings;
  // A fixed instant, so dates written and compared are exact.
  const Clock::time_point t0 = Clock::time_point(1700000000s);
};

TEST_F(AccountTest, FoundAgainByUsernameAndDeletedWithEverythingItOwns) {
  record<Update>("/u", 1, t0);
  record<Baseline>("/b", 1, t0);
  auto s = ctx->insertNewObject<Session>("Session");
  s->setForAccount(account.get());
  account->requireFullRescan();
  auto reg = ctx->insertNewObject<FileTypeRegister>("FileTypeRegister");
  account->addFileTypeRegisterObject(*reg);
  auto other = ctx->insertNewObject<Account>("Account");
  other->setUsername("bob");
  record<Update>("/bob", 1, t0)->setForAccount(other.get());
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;

  ManagedObjectContext reader(coordinator);
  auto found = Account::accountWithUsername("ann", reader);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->objectID(), account->objectID());
  EXPECT_FALSE(found->password);  // transient fields are empty after a fetch
  EXPECT_EQ(Account::accountWithUsername("nobody", reader), nullptr);

  // Deleting ann must leave no record of any entity listed below, while bob's update and bob's
  // account stay.
  reader.deleteObject(*found);
  ASSERT_TRUE(reader.save(&error)) << error.description;
  ManagedObjectContext check(coordinator);
  for (const char* entity : {"Session", "History", "FileTypeRegister", "ScanSettings", "ScanFilter", "Baseline"}) {
    SCOPED_TRACE(entity);
    EXPECT_EQ(check.SK_countForEntityForName(entity, Predicate()), 0u);
  }
  EXPECT_EQ(check.SK_countForEntityForName("Update", Predicate()), 1u);  // bob's
  EXPECT_EQ(check.SK_countForEntityForName("Account", Predicate()), 1u);
}

TEST_F(AccountTest, ProtectBatchesAreSmallestFirstAndLimitZeroIsNil) {
  const std::vector<std::tuple<const char*, uint64_t, bool, bool, bool>> updates = {
      // path, size, okToProtect, processed, shouldUpload
      {"/c", 5, true, false, true}, {"/a", 5, true, false, true},  {"/z", 1, true, false, true},
      {"/p", 1, true, true, true},  {"/n", 1, false, false, true}, {"/s", 1, true, false, false},
  };
  for (auto& [path, size, ok, processed, upload] : updates) {
    auto u = record<Update>(path, size, t0);
    u->setOkToProtect(ok);
    u->setProcessed(processed);
    u->setShouldUpload(upload);
  }
  auto paths = [](const std::vector<std::shared_ptr<Update>>& list) {
    std::vector<std::string> out;
    for (auto& u : list) out.push_back(*u->path());
    return out;
  };
  // Limit 0 gives nullopt rather than an empty list. Only updates that are ok to protect,
  // unprocessed and to be uploaded qualify here, /z, /a and /c, ordered by size and then path;
  // offset 1 with limit 2 skips /z.
  EXPECT_EQ(account->updatesAwaitingBackup(true, false, 0, 0), std::nullopt);
  EXPECT_EQ(paths(*account->updatesAwaitingBackup(true, false, 10, 0)), (std::vector<std::string>{"/z", "/a", "/c"}));
  EXPECT_EQ(paths(*account->updatesAwaitingBackup(true, false, 2, 1)), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(account->updatesAwaitingBackup(true).size(), 5u);
  EXPECT_EQ(paths(account->updatesAwaitingBackup(true, 2, 0)), (std::vector<std::string>{"/p", "/s"}));
  EXPECT_EQ(account->numberOfUpdatesWhichFailedToProtect(), 4u);
}

// Of dup's three updates only the one with an upload file name survives. changed.txt grew from its
// baseline's 50 bytes to 70 and counts as updated; same.txt matches its baseline and is deleted,
// as are gone.txt, missing from disk, photo.jpg, which matches no filter, and the pathless update.
// dup's 10 bytes are the one new file.
TEST_F(AccountTest, UpdateCleanupKeepsOneUpdatePerPathAndCountsNewAndChangedFiles) {
  const std::string dup = fileOnDisk("dup.txt");
  const std::string changed = fileOnDisk("changed.txt");
  const std::string same = fileOnDisk("same.txt");
  const std::string gone = (dir / "files/gone.txt").string();
  const std::string excluded = fileOnDisk("photo.jpg");
  // Duplicates: the one with shouldUpload YES, then the one with an upload file, survives.
  auto dupPlain = record<Update>(dup, 10, t0);
  auto dupPrepared = record<Update>(dup, 10, t0);
  dupPrepared->setUploadFilename("__1.zip");
  auto dupNoUpload = record<Update>(dup, 10, t0);
  dupNoUpload->setShouldUpload(false);
  record<Update>(changed, 70, t0 + 1s);
  record<Baseline>(changed, 50, t0);
  auto unchanged = record<Update>(same, 5, t0);
  record<Baseline>(same, 5, t0);
  auto removedFromDisk = record<Update>(gone, 1000, t0);
  auto notInSet = record<Update>(excluded, 3, t0, "jpg");
  ctx->insertNewObject<Update>("Update")->setForAccount(account.get());  // no path
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;

  std::vector<double> fractions;
  auto result = account->removeDuplicateUpdates([&](double f, bool*) { fractions.push_back(f); });
  EXPECT_EQ(result.newFilesCount, 1u);
  EXPECT_EQ(result.newFilesSize, 10u);
  EXPECT_EQ(result.updatedFilesCount, 1u);
  EXPECT_EQ(result.updatedFilesOldSize, 50u);
  EXPECT_EQ(result.updatedFilesNewSize, 70u);
  // The progress callback is called with 0 first and 1 last.
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);

  ManagedObjectContext reader(coordinator);
  // Sorted by path, so changed.txt comes before dup.txt.
  auto left = reader.fetch<Update>("Update", Predicate(), {{"path", true}});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->path(), changed);
  EXPECT_EQ(left[1]->path(), dup);
  EXPECT_EQ(left[1]->uploadFilename(), "__1.zip");
  EXPECT_TRUE(dupPlain->isDeleted());
  EXPECT_TRUE(unchanged->isDeleted());
  EXPECT_TRUE(removedFromDisk->isDeleted());
  EXPECT_TRUE(notInSet->isDeleted());
}

// With true, one record per path is kept, the baseline preferred, and extensions match regardless
// of case; false returns both records of /a.txt. ":indfile:" returns records under the
// individually selected folder or file, which then leave the plain "txt" list, and ":noext:" takes
// both an empty and a missing extension.
TEST_F(AccountTest, RecordsOfOneExtensionPreferTheBaselineOfAPath) {
  settings->setIndividuallySelectedPathsArray({(dir / "files/picked").string(), "/single/file.pdf"});
  std::filesystem::create_directories(dir / "files/picked");
  const std::string picked = (dir / "files/picked/x.TXT").string();
  record<Update>("/a.txt", 1, t0);
  record<Baseline>("/a.txt", 2, t0);
  record<Update>("/b.TXT", 3, t0, "TXT");
  record<Update>(picked, 4, t0, "TXT");
  record<Baseline>("/single/file.pdf", 5, t0, "pdf");
  record<Update>("/README", 6, t0, "");
  record<Baseline>("/Makefile", 7, t0)->setValue("fileExt", PlistValue());
  auto paths = [](const auto& list) {
    std::vector<std::string> out;
    for (auto& r : list) out.push_back(*r->path() + (dynamic_cast<Baseline*>(r.get()) ? "(B)" : "(U)"));
    return out;
  };
  EXPECT_EQ(paths(account->fileAttributesContainersWithExt("txt", true)),
            (std::vector<std::string>{"/a.txt(B)", "/b.TXT(U)"}));
  EXPECT_EQ(paths(account->fileAttributesContainersWithExt("txt", false)),
            (std::vector<std::string>{"/a.txt(B)", "/a.txt(U)", "/b.TXT(U)"}));
  EXPECT_EQ(paths(account->fileAttributesContainersWithExt(":indfile:", true)),
            (std::vector<std::string>{"/single/file.pdf(B)", picked + "(U)"}));
  EXPECT_EQ(paths(account->fileAttributesContainersWithExt(":noext:", true)),
            (std::vector<std::string>{"/Makefile(B)", "/README(U)"}));
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;  // dictionaries are read from the store
  auto dictionaries = account->fileAttributesContainerDictionariesWithExt("txt", true);
  ASSERT_EQ(dictionaries.size(), 2u);
  EXPECT_EQ(dictionaries[0].at("sizeBytes"), PlistValue(int64_t(2)));  // the baseline, fetched first
  // The extension set is lowercase and contains ":noext:" but not ":indfile:".
  EXPECT_EQ(account->allFoundFileExts(), (std::set<std::string>{":noext:", "pdf", "txt"}));
}

TEST_F(AccountTest, RegistersAreRecountedFromTheRecords) {
  record<Update>("/a.txt", 10, t0);
  record<Baseline>("/a.txt", 20, t0);
  record<Baseline>("/b.txt", 5, t0);
  record<Baseline>("/c.pdf", 100, t0, "pdf");
  auto makeRegister = [&](const std::string& ext, const std::string& type) {
    auto reg = ctx->insertNewObject<FileTypeRegister>("FileTypeRegister");
    reg->setFileExt(ext);
    reg->setFileType(type);
    reg->setCount(99);
    account->addFileTypeRegisterObject(*reg);
    return reg;
  };
  auto txt = makeRegister("txt", "Old");
  auto pdf = makeRegister("pdf", "Previously Protected Files");
  auto mov = makeRegister("mov", "Movies");
  int posted = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(kAccountDidSyncronizeFileTypeRegistersNotification,
                                                               account.get(), [&](const Notification&) { ++posted; });
  // Syncing counts txt from the baseline of /a.txt (20) and /b.txt (5): 2 records, 25 bytes; pdf
  // has one record of 100 bytes; mov has no records, so its register is deleted.
  // takeTypeNamesFromScanSettings then names txt and pdf "Documents" after the filter.
  account->synchronizeFileTypeRegisters();
  EXPECT_EQ(txt->Count(), 2);
  EXPECT_EQ(txt->SizeInBytes(), 25u);  // the baseline of /a.txt, not its update
  EXPECT_EQ(pdf->Count(), 1);
  EXPECT_TRUE(mov->isDeleted());
  EXPECT_FALSE(ctx->hasChanges());  // saved
  account->takeTypeNamesFromScanSettings();
  EXPECT_EQ(txt->FileType(), "Documents");
  EXPECT_EQ(pdf->FileType(), "Documents");
  // Two notifications are posted across the sync and the renaming.
  EXPECT_EQ(posted, 2);
  NotificationCenter::defaultCenter().removeObserver(token);

  // 25 + 100 gives 125 bytes, and counting registers of type Documents sums their counts, 2 + 1 =
  // 3, rather than counting the two registers.
  EXPECT_EQ(account->totalRegisteredSize(), 125u);
  EXPECT_EQ(account->registeredFileTypes(), (std::vector<std::string>{"Documents"}));
  EXPECT_EQ(account->countFileTypeRegistersWithType("Documents"), 3);
  ASSERT_EQ(account->sizesForTypes().size(), 1u);
  EXPECT_EQ(account->sizesForTypes()[0].at("size"), PlistValue(uint64_t(125)));
}

// With everything saved the store counts each register's records itself;
// its figures must be those of the records as fileAttributesContainersWithExt
// keeps them (one per path, a baseline preferred), duplicates of every kind,
// other accounts, upper-case and missing extensions and individually
// selected files included.
TEST_F(AccountTest, RegistersCountedInTheStoreAgreeWithTheRecords) {
  settings->setIndividuallySelectedPathsArray({(dir / "files/picked").string(), "/single/file.pdf"});
  std::filesystem::create_directories(dir / "files/picked");
  const std::string picked = (dir / "files/picked/x.TXT").string();
  record<Update>("/a.txt", 1, t0);
  record<Baseline>("/a.txt", 2, t0);
  record<Update>("/a.txt", 3, t0);
  record<Update>("/u.txt", 4, t0);   // two updates: the first saved counts
  record<Update>("/u.txt", 40, t0);  // (saved in this order below)
  record<Baseline>("/b.txt", 5, t0);
  record<Baseline>("/b.txt", 50, t0);  // two baselines: the last saved counts
  record<Update>("/c.TXT", 6, t0, "TXT");
  record<Update>(picked, 7, t0, "TXT");
  record<Baseline>("/single/file.pdf", 8, t0, "pdf");
  record<Baseline>("/d.pdf", 9, t0, "pdf");
  record<Update>("/README", 10, t0, "");
  record<Baseline>("/Makefile", 11, t0)->setValue("fileExt", PlistValue());
  record<Update>("/nopath-1", 12, t0)->setValue("path", PlistValue());
  record<Update>("/nopath-2", 13, t0)->setValue("path", PlistValue());
  auto other = ctx->insertNewObject<Account>("Account");
  other->setUsername("bob");
  record<Baseline>("/a.txt", 1000, t0)->setForAccount(other.get());
  record<Update>("/z.txt", 2000, t0)->setForAccount(other.get());
  for (const char* ext : {"txt", "pdf", ":indfile:", ":noext:", "mov"}) {
    auto reg = ctx->insertNewObject<FileTypeRegister>("FileTypeRegister");
    reg->setFileExt(ext);
    reg->setCount(99);
    account->addFileTypeRegisterObject(*reg);
  }
  Error error;
  // One save gives the new records their keys in the order of insertion,
  // so the order of saving is the order above.
  ASSERT_TRUE(ctx->save(&error)) << error.description;

  std::map<std::string, std::pair<int64_t, uint64_t>> expected;
  // In the txt figure, 12 is the first of the two pathless updates: they are grouped like one
  // path, so the first saved counts. picked's 7 and bob's records are left out, and /a.txt
  // contributes its baseline's 2.
  for (const char* ext : {"txt", "pdf", ":indfile:", ":noext:"}) {
    auto records = account->fileAttributesContainersWithExt(ext, true);
    uint64_t size = 0;
    for (auto& r : records) size += r->sizeBytes();
    expected[ext] = {static_cast<int64_t>(records.size()), size};
  }
  // The reference itself, worked out by hand.
  EXPECT_EQ(expected.at("txt"), (std::pair<int64_t, uint64_t>{5, 2 + 4 + 50 + 6 + 12}));
  EXPECT_EQ(expected.at(":indfile:"), (std::pair<int64_t, uint64_t>{2, 7 + 8}));

  // The store's own count sees only saved records, so nothing may be pending.
  ASSERT_FALSE(ctx->hasChanges());
  account->synchronizeFileTypeRegisters();
  std::map<std::string, std::pair<int64_t, uint64_t>> counted;
  // A register without an extension would be keyed by the empty string.
  for (auto& reg : account->typeCounts()) counted[reg->FileExt().value_or("")] = {reg->Count(), reg->SizeInBytes()};
  EXPECT_EQ(counted, expected);  // "mov" has no records: its register is gone
}

TEST_F(AccountTest, UploadFlagsFollowTheFirstRecordOfEachPath) {
  auto deletedOnServer = record<Baseline>("/a", 1, t0);
  deletedOnServer->setShouldUpload(false);
  auto update = record<Update>("/a", 1, t0 + 1s);
  auto otherUpdate = record<Update>("/b", 1, t0);
  // /a's first record is its baseline, whose shouldUpload NO is copied onto the later update; /b
  // has only its update and keeps YES.
  account->synchronizeShouldUploadFlags();
  EXPECT_FALSE(update->shouldUpload());
  EXPECT_TRUE(otherUpdate->shouldUpload());

  // Forcing a reupload moves the baseline's modification date back one second, from t0 to t0 - 1s.
  deletedOnServer->markForceReupload();
  EXPECT_EQ(deletedOnServer->dateModified(), t0 - 1s);
}

}  // namespace
}  // namespace qs
