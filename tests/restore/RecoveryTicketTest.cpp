// Restore tickets against the in-memory service: whole and delta versions in
// both cipher modes, unique names, folders with sub-tickets, failures that
// leave nothing behind, names and archive entries that try to escape, and
// cancellation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/TempDir.h"
#include "restore/RecoveryController.h"
#include "restore/RecoveryTicket.h"
#include "restore/RestorePlacement.h"
#include "restore/RestoreTestSupport.h"
#include "util/StringMethods.h"
#include "webservice/FakeBackupService.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::storedPiece;
using test::writeFile;

// Pieces encrypted with this text restore and the "wrong key" case, encrypted with another text,
// fails, so it has to match the key the fake service hands the ticket.
constexpr const char* kKey = "fake-account-key";

// Names of every entry below `folder`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
  // Holds every entry below the folder, folders included, as paths relative to it, so a nested
  // file shows as "docs/a.txt" next to "docs".
  std::vector<std::string> names;
  // With an error code a missing or unreadable folder yields an end iterator and so an empty list,
  // not an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    names.push_back(fs::relative(it->path(), folder).string());
  // Sorted so the tests compare against fixed lists whatever order the directory walk takes.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own fake service and its own target and scratch folders, so stored files,
// injected failures and restored output never carry from one test to the next.
class RecoveryTicketTest : public ::testing::Test {
 protected:
  RecoveryTicketTest() : m_service(std::make_shared<FakeBackupService>(ServiceCredential{"alice", "pw"}, "pw")) {}

  // The system name "laptop" matches the one storeWhole and the tests store under, so the ticket
  // looks up the file the test just added.
  RestoreItem fileItem(int64_t fileID, const std::string& name, const std::string& folder = R"(\\Root\home)") {
    RestoreItem item;
    item.systemName = "laptop";
    item.folderPath = folder;
    item.name = name;
    item.isFile = true;
    item.fileID = fileID;
    return item;
  }
  // Leaves isFile and fileID at RestoreItem's defaults; the tests use it for folders and drives.
  RestoreItem folderItem(const std::string& folder, const std::string& name) {
    RestoreItem item;
    item.systemName = "laptop";
    item.folderPath = folder;
    item.name = name;
    return item;
  }
  // An empty selection map lets the ticket take a file's newest version; both paths come from the
  // fixture's temporary folders.
  std::shared_ptr<RecoveryTicket> ticket(const RestoreItem& item, std::map<int64_t, RestoreVersion> selections = {}) {
    return std::make_shared<RecoveryTicket>(item, m_service, std::move(selections), m_target.path().string(),
                                            m_scratch.path().string());
  }
  // Runs the tickets to their end on a controller of their own.
  void run(const std::vector<std::shared_ptr<RecoveryTicket>>& tickets) {
    // A fresh controller per call, so waitUntilFinished covers only the tickets passed in.
    RecoveryController controller;
    for (const auto& t : tickets) controller.processTicket(t);
    controller.waitUntilFinished();
  }
  // The stored name carries ".zip.aes256" and the archive holds one entry, "__" plus the name; the
  // returned ID is what fileItem needs.
  int64_t storeWhole(const std::string& name, const std::string& bytes, const std::string& folder = R"(\\Root\home)") {
    const int64_t id = m_service->addStoredFile("laptop", folder, name);
    m_service->addStoredVersion(id, "__" + name + ".zip.aes256", storedPiece({{"__" + name, bytes}}, kKey));
    return id;
  }

  std::shared_ptr<FakeBackupService> m_service;
  test::TempDir m_target, m_scratch;
};

TEST_F(RecoveryTicketTest, RestoresEveryVersionWholeOrDeltaInBothCipherModes) {
  // v2 replaces 500 bytes at offset 1000 and v3 adds 3000 bytes after v2, so each later version is
  // a small change against v1.
  const std::string v1 = test::randomBytes(70000, 1);
  std::string v2 = v1;
  v2.replace(1000, 500, test::randomBytes(500, 2));
  std::string v3 = v2 + test::randomBytes(3000, 3);
  // Both deltas are made against v1, not chained, so each delta version below names l1 as its
  // base.
  const std::string d2 = test::makeDelta(v1, v2), d3 = test::makeDelta(v1, v3);
  ASSERT_FALSE(d2.empty());
  ASSERT_FALSE(d3.empty());

  const int64_t file = m_service->addStoredFile("laptop", R"(\\Root\home)", "data.bin");
  const int64_t l1 = m_service->addStoredVersion(file, "__A.zip.aes256", storedPiece({{"__A", v1}}, kKey));
  // The last argument ties this delta to the whole version l1, which the ticket must also fetch to
  // rebuild v2.
  const int64_t l2 =
      m_service->addStoredVersion(file, "__B.zip.aes256", storedPiece({{"__B", d2}}, kKey), "2024-01-03 00:00:00", l1);
  // The other cipher mode, marked by the stored name.
  const int64_t l3 = m_service->addStoredVersion(file, "__C.zip.aes256.AEC",
                                                 storedPiece({{"__C", d3}}, kKey, AESCrypt::kCipherModeAES128),
                                                 "2024-01-04 00:00:00", l1);
  // The whole version in the other mode too, as its own file.
  const int64_t other = m_service->addStoredFile("laptop", R"(\\Root\home)", "old.bin");
  // A whole version in the other cipher mode, so that mode is tried without any delta step.
  m_service->addStoredVersion(other, "__D.zip.aes256.xceedenc",
                              storedPiece({{"__D", v1}}, kKey, AESCrypt::kCipherModeAES128));

  // Reused across the loop; each pass overwrites the entry for file with the version wanted next.
  std::map<int64_t, RestoreVersion> selections;
  std::vector<std::pair<int64_t, std::string>> expected{{l1, v1}, {l2, v2}, {l3, v3}};
  std::vector<std::string> restored;
  for (const auto& [list, bytes] : expected) {
    Error error;
    // The version list is read from the service and the entry whose fileListID matches is chosen,
    // so the selection carries exactly what the service reports.
    std::optional<PlistValue::Array> versions = m_service->versions(file, &error);
    ASSERT_TRUE(versions);
    for (const PlistValue& e : *versions) {
      auto v = RestoreVersion::fromServiceEntry(e);
      if (v && v->fileListID == list) selections[file] = *v;
    }
    // Each restore of data.bin lands beside the earlier ones: data.bin, then "data (2).bin", then
    // "data (3).bin", as the tree check below expects.
    auto t = ticket(fileItem(file, "data.bin"), selections);
    run({t});
    EXPECT_EQ(t->status(), "Done") << t->failureReason();
    restored.push_back(readFile(t->restoredPath()));
    // Compared with == so a mismatch does not print 70000 random bytes.
    EXPECT_TRUE(restored.back() == bytes) << "version " << list;
  }
  auto newest = ticket(fileItem(other, "old.bin"));  // no selection: the newest
  run({newest});
  EXPECT_EQ(newest->status(), "Done") << newest->failureReason();
  EXPECT_TRUE(readFile(m_target / "old.bin") == v1);
  EXPECT_EQ(tree(m_target.path()), (std::vector<std::string>{"data (2).bin", "data (3).bin", "data.bin", "old.bin"}));
  EXPECT_TRUE(tree(m_scratch.path()).empty());  // scratch folders removed
}

TEST_F(RecoveryTicketTest, NeverReplacesAnExistingFile) {
  // With report.pdf and "report (2).pdf" taken, the new copy must go to "report (3).pdf" and leave
  // both user files as they were.
  const int64_t id = storeWhole("report.pdf", "new content");
  writeFile(m_target / "report.pdf", "mine");
  writeFile(m_target / "report (2).pdf", "mine too");
  auto t = ticket(fileItem(id, "report.pdf"));
  run({t});
  EXPECT_EQ(t->status(), "Done");
  EXPECT_EQ(readFile(m_target / "report.pdf"), "mine");
  EXPECT_EQ(readFile(m_target / "report (2).pdf"), "mine too");
  EXPECT_EQ(readFile(m_target / "report (3).pdf"), "new content");
  // A name that starts with a dot gets its counter at the end: ".profile (2)", not " (2).profile".
  EXPECT_EQ(RestorePlacement::uniqueFileNameInFolder(m_target.path().string(), ".profile"), ".profile");
  writeFile(m_target / ".profile", "x");
  EXPECT_EQ(RestorePlacement::uniqueFileNameInFolder(m_target.path().string(), ".profile"), ".profile (2)");
}

// Names backed up with ":" or "\\" (sent in the service's path form) come
// back under their own names.
TEST_F(RecoveryTicketTest, NamesComeBackWithTheirColonsAndBackslashes) {
  // The names are stored in the service's path form; the restored files must carry the original
  // ":" and "\" again.
  const int64_t colon = storeWhole(StringMethods::SK_servicePathComponent("a:b.txt"), "colon");
  const int64_t backslash = storeWhole(StringMethods::SK_servicePathComponent("x\\y.txt"), "backslash");
  auto first = ticket(fileItem(colon, StringMethods::SK_servicePathComponent("a:b.txt")));
  auto second = ticket(fileItem(backslash, StringMethods::SK_servicePathComponent("x\\y.txt")));
  run({first, second});
  EXPECT_EQ(first->status(), "Done") << first->failureReason();
  EXPECT_EQ(second->status(), "Done") << second->failureReason();
  // "x\\y.txt" is one backslash inside a single file name; a subfolder would have shown as "x" and
  // "x/y.txt".
  EXPECT_EQ(tree(m_target.path()), (std::vector<std::string>{"a:b.txt", "x\\y.txt"}));
}

TEST_F(RecoveryTicketTest, AFolderRestoresItsTreeAndShowsAFailureBelowIt) {
  storeWhole("a.txt", "A", R"(\\Root\home\docs)");
  storeWhole("b.txt", "B", R"(\\Root\home\docs\sub)");
  // 60 files: the children come in two pages.
  for (int i = 0; i < 60; ++i) storeWhole("f" + std::to_string(i), std::to_string(i), R"(\\Root\home\docs\many)");
  const int64_t broken = m_service->addStoredFile("laptop", R"(\\Root\home\docs\sub)", "broken.txt");
  // These bytes are no encrypted archive, so this one file fails while its siblings still restore.
  m_service->addStoredVersion(broken, "__x.zip.aes256", "not an encrypted archive");

  auto t = ticket(folderItem(R"(\\Root\home)", "docs"));
  run({t});
  // The folder ticket ends even though a file below it failed, and it takes that failure as its
  // own status.
  EXPECT_TRUE(t->isDone());
  EXPECT_EQ(t->status(), "Server Error");  // one file below failed
  EXPECT_EQ(readFile(m_target / "docs/a.txt"), "A");
  EXPECT_EQ(readFile(m_target / "docs/sub/b.txt"), "B");
  EXPECT_EQ(readFile(m_target / "docs/many/f59"), "59");
  // All 60 files arrive, so the second page of the listing was read too.
  EXPECT_EQ(tree(m_target / "docs/many").size(), 60u);
  EXPECT_FALSE(fs::exists(m_target / "docs/sub/broken.txt"));
  // The account's key is asked for once for the whole tree, not per file.
  EXPECT_EQ(m_service->callCount(FakeBackupService::Call::EncryptionKey), 1);

  // A drive's name loses its two backslashes as a folder name.
  test::TempDir other;
  // Restores into a folder of its own so the check that nothing was written is not disturbed by
  // the docs tree.
  auto drive =
      std::make_shared<RecoveryTicket>(folderItem("", R"(\\Root)"), m_service, std::map<int64_t, RestoreVersion>{},
                                       other.path().string(), m_scratch.path().string());
  // Only the first listing call fails, which is the drive's own listing, so no sub-ticket is ever
  // made.
  m_service->failNextCalls(FakeBackupService::Call::Listing, 1, Error{});
  run({drive});
  EXPECT_EQ(drive->status(), "Server Error");  // the listing failed: no sub-tickets
  EXPECT_TRUE(drive->subtickets().empty());
  EXPECT_TRUE(tree(other.path()).empty());
}

// Every failure fails its own ticket with "Server Error", leaves nothing in
// the target folder, and the next ticket of the same run still restores.
TEST_F(RecoveryTicketTest, FailuresLeaveNothingBehindAndTheNextTicketGoesOn) {
  // v2 differs from v1 in one bit at offset 100, so the delta is valid before it is damaged.
  const std::string v1 = test::randomBytes(50000, 4);
  std::string v2 = v1;
  v2[100] ^= 1;
  std::string badDelta = test::makeDelta(v1, v2);
  // More than 40 bytes leave a middle to flip and something after cutting 7 bytes off the end.
  ASSERT_GT(badDelta.size(), 40u);
  badDelta[badDelta.size() / 2] ^= 0x55;
  badDelta.resize(badDelta.size() - 7);

  struct Case {
    const char* what;
    std::function<int64_t()> store;  // returns the FileID
    std::function<void()> before;
  };
  // Each case stores a file and arranges a fault; "before" runs after storing, so faults hit the
  // restore, not the setup.
  std::vector<Case> cases{
      {"truncated download", [&] { return storeWhole("t.bin", v1); },
       [&] { m_service->setDownloadPacing(4096, std::chrono::milliseconds(0), 9000); }},
      {"wrong key",
       [&] {
         const int64_t id = m_service->addStoredFile("laptop", R"(\\Root)", "k.bin");
         m_service->addStoredVersion(id, "__k.zip.aes256", storedPiece({{"__k", v1}}, "another key"));
         return id;
       },
       [] {}},
      {"damaged archive",
       [&] {
         std::string piece = storedPiece({{"__z", v1}}, kKey);
         // Halves the piece and rounds down to 16-byte blocks, e.g. 1000 bytes gives 496, so
         // decryption runs on whole blocks but the archive inside is cut short.
         piece.resize(piece.size() / 2 / 16 * 16);  // whole blocks, but half an archive
         const int64_t id = m_service->addStoredFile("laptop", R"(\\Root)", "z.bin");
         m_service->addStoredVersion(id, "__z.zip.aes256", piece);
         return id;
       },
       [] {}},
      {"corrupt delta",
       [&] {
         const int64_t id = m_service->addStoredFile("laptop", R"(\\Root)", "d.bin");
         // The delta below names this whole version as its base, so the rebuild is reached and the
         // damaged delta is what fails.
         const int64_t whole = m_service->addStoredVersion(id, "__w.zip.aes256", storedPiece({{"__w", v1}}, kKey));
         m_service->addStoredVersion(id, "__v.zip.aes256", storedPiece({{"__v", badDelta}}, kKey),
                                     "2024-02-02 00:00:00", whole);
         return id;
       },
       [] {}},
      {"download refused", [&] { return storeWhole("r.bin", v1); },
       [&] { m_service->failNextCalls(FakeBackupService::Call::Download, 1, Error::make("x", 1, "404")); }},
      {"no recovery details", [&] { return storeWhole("m.bin", v1); },
       [&] { m_service->failNextCalls(FakeBackupService::Call::RecoveryDetails, 1, Error{}); }},
      {"no key", [&] { return storeWhole("n.bin", v1); },
       [&] { m_service->failNextCalls(FakeBackupService::Call::EncryptionKey, 1, Error{}); }},
  };
  // Small enough to pass the truncation of the first case whole.
  const int64_t good = storeWhole("good.bin", "good content");
  // The failing ticket is queued first and a good one after it on the same controller, showing a
  // failure does not stop the run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = c.store();
    c.before();
    // Every failing ticket uses "x.bin", and the target must afterwards hold only good.bin, so no
    // partial x.bin may remain.
    auto failing = ticket(fileItem(id, "x.bin"));
    auto next = ticket(fileItem(good, "good.bin"));
    RecoveryController controller;
    controller.processTicket(failing);
    controller.processTicket(next);
    controller.waitUntilFinished();
    EXPECT_EQ(failing->status(), "Server Error");
    EXPECT_FALSE(failing->failureReason().empty());
    EXPECT_EQ(next->status(), "Done") << next->failureReason();
    EXPECT_EQ(tree(m_target.path()), std::vector<std::string>{"good.bin"});
    EXPECT_TRUE(tree(m_scratch.path()).empty());
    EXPECT_EQ(readFile(m_target / "good.bin"), "good content");
    // Removed so the next case restores good.bin under the same name instead of "good (2).bin".
    fs::remove(m_target / "good.bin");
    // Resets the pacing the first case set, so its cut-off does not reach later cases.
    m_service->setDownloadPacing(1 << 16, std::chrono::milliseconds(0), -1);
  }
}

// Names from the service and entries of downloaded archives that would leave
// the chosen folder, or are no plain names, fail the ticket and write nothing
// outside the target and scratch folders.
TEST_F(RecoveryTicketTest, NamesAndArchiveEntriesNeverEscape) {
  // Target and scratch sit inside one outer folder, so anything written one level up shows in
  // tree(outside).
  test::TempDir outside;
  const fs::path target = outside / "target";
  const fs::path scratch = outside / "scratch";
  fs::create_directories(target);
  fs::create_directories(scratch);
  struct Case {
    std::string itemName;
    bool isFile;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // Bad item names, bad folder names and archive entries that climb or are absolute; the NUL case
  // is built with an explicit length so the byte after "nul" is kept.
  const std::vector<Case> cases{
      {"..", true, {{"__e", "x"}}},
      {".", true, {{"__e", "x"}}},
      {"", true, {{"__e", "x"}}},
      {"../escaped", true, {{"__e", "x"}}},
      {"/tmp/escaped", true, {{"__e", "x"}}},
      {"a/b", true, {{"__e", "x"}}},
      {"a\\..\\b", true, {{"__e", "x"}}},
      {"line\nbreak", true, {{"__e", "x"}}},
      {std::string("nul\0byte", 8), true, {{"__e", "x"}}},
      {"..", false, {}},
      {"evil/..", false, {}},
      {"safe.txt", true, {{"../escaped", "x"}}},
      {"safe.txt", true, {{"/tmp/escaped-abs", "x"}}},
      {"safe.txt", true, {{"_1_/../../escaped", "x"}, {"_2_b", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.itemName + (c.entries.empty() ? std::string() : " / " + c.entries[0].first));
    // Folder cases have no entries of their own, so a plain one keeps the piece from being empty.
    const std::string piece = storedPiece(
        c.entries.empty() ? std::vector<std::pair<std::string, std::string>>{{"__e", "x"}} : c.entries, kKey);
    ASSERT_FALSE(piece.empty());
    // A new stored file per case, so no case restores another's version.
    const int64_t id = m_service->addStoredFile("laptop", R"(\\Root\home\evil)", "whatever");
    m_service->addStoredVersion(id, "__e.zip.aes256", piece);
    RestoreItem item = c.isFile ? fileItem(id, c.itemName) : folderItem(R"(\\Root\home)", c.itemName);
    auto t = std::make_shared<RecoveryTicket>(item, m_service, std::map<int64_t, RestoreVersion>{}, target.string(),
                                              scratch.string());
    run({t});
    EXPECT_EQ(t->status(), "Server Error");
    // Only the two folders may exist; a file inside either would show as "scratch/..." or
    // "target/...".
    EXPECT_EQ(tree(outside.path()), (std::vector<std::string>{"scratch", "target"}));
    // Absolute entries are checked where they would land, outside the temporary folder.
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
    EXPECT_FALSE(fs::exists("/tmp/escaped-abs"));
  }
}

TEST_F(RecoveryTicketTest, OfSeveralEntriesOnlyTheMarkedOneIsRestored) {
  const int64_t id = m_service->addStoredFile("laptop", R"(\\Root)", "a.txt");
  // Two entries: the plainly named decoy and the one carrying the "_1_" mark; only the marked
  // one's bytes may appear, under the item's name.
  m_service->addStoredVersion(id, "__p.zip.aes256", storedPiece({{"a.txt", "decoy"}, {"_1_a.txt", "real"}}, kKey));
  auto t = ticket(fileItem(id, "a.txt"));
  run({t});
  EXPECT_EQ(t->status(), "Done");
  EXPECT_EQ(tree(m_target.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(readFile(m_target / "a.txt"), "real");
}

// The whole file and its delta come as two archives; entries of the same
// name must not replace one another before the rebuild.
TEST_F(RecoveryTicketTest, PiecesWhoseEntriesShareANameStayApart) {
  const std::string v1 = test::randomBytes(40000, 5);
  std::string v2 = v1;
  v2.replace(200, 30, "thirty changed bytes in here..");
  const int64_t id = m_service->addStoredFile("laptop", R"(\\Root)", "same.bin");
  // Both archives hold an entry named "__same"; unpacked into one place, the delta would replace
  // the whole file before the rebuild reads it.
  const int64_t whole = m_service->addStoredVersion(id, "__s.zip.aes256", storedPiece({{"__same", v1}}, kKey));
  m_service->addStoredVersion(id, "__t.zip.aes256", storedPiece({{"__same", test::makeDelta(v1, v2)}}, kKey),
                              "2024-03-03 00:00:00", whole);
  auto t = ticket(fileItem(id, "same.bin"));
  run({t});
  EXPECT_EQ(t->status(), "Done") << t->failureReason();
  EXPECT_TRUE(readFile(m_target / "same.bin") == v2);
}

TEST_F(RecoveryTicketTest, CancelWhileWaitingAndWhileDownloading) {
  const std::string piece = storedPiece({{"__big", test::randomBytes(400000, 9)}}, kKey);
  // Kept because the announced content length must equal the stored piece's size, not the 400000
  // bytes inside it.
  const size_t pieceSize = piece.size();
  const int64_t id = m_service->addStoredFile("laptop", R"(\\Root)", "big.bin");
  m_service->addStoredVersion(id, "__big.zip.aes256", piece);
  // 4 KiB every 20 ms: the whole download would take about 2 s.
  m_service->setDownloadPacing(4096, std::chrono::milliseconds(20));
  // Both tickets are on one controller; the second stays Waiting while the first downloads.
  auto downloading = ticket(fileItem(id, "big.bin"));
  auto waiting = ticket(fileItem(id, "big.bin"));
  RecoveryController controller;
  controller.processTicket(downloading);
  controller.processTicket(waiting);
  // The controller holds off sleep while it has tickets to run.
  EXPECT_TRUE(controller.isPreventingSleep());
  EXPECT_EQ(waiting->status(), "Waiting");
  waiting->cancel();
  EXPECT_EQ(waiting->status(), "Cancelled");  // at once, before its operation starts
  // One deadline covers both waits below, so a stuck download fails the test within about 5 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!downloading->isDownloading() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(downloading->isDownloading());
  // Waiting for two 4 KiB chunks makes the cancel land in the middle of the download.
  while (downloading->downloadedSize() < 8192 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The length the download announced replaced the version's listed size.
  EXPECT_EQ(downloading->expectedContentLength(), static_cast<int64_t>(pieceSize));
  const auto cancelledAt = std::chrono::steady_clock::now();
  downloading->cancel();
  controller.waitUntilFinished();
  // At 20 ms per chunk about 2 s of download remain, so ending within 500 ms shows the cancel cut
  // it short.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::milliseconds(500));
  // The piece is larger than 400000 bytes, so a smaller count means the download stopped before
  // its end.
  EXPECT_LT(downloading->downloadedSize(), 400000);
  EXPECT_EQ(downloading->status(), "Cancelled");
  EXPECT_EQ(waiting->status(), "Cancelled");
  // Once no ticket remains the controller stops holding off sleep.
  EXPECT_FALSE(controller.isPreventingSleep());
  // The cancelled download leaves no partial file in target or scratch.
  EXPECT_TRUE(tree(m_target.path()).empty());
  EXPECT_TRUE(tree(m_scratch.path()).empty());
}

}  // namespace
}  // namespace qs
