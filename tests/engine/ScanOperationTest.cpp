/*
 * Tests ScanOperation, the walk that turns selected folders, individually selected files and
 * folders, and excluded paths into Update records, extension counters and FileTypeRegister totals.
 * Each fixture test builds a tree under a temporary "home", creates an account through ScanStore,
 * and calls store.scan with folder infos, individual folders, files and exclusions. An optional
 * hook adjusts the operation before it runs, and another is called as files are found. Results are
 * read back from the store by path. Second-scan tests first promote the earlier updates to
 * baselines, and FaultyWalkEnv injects listing failures through setEnv.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "engine/ScanTestSupport.h"
#include "platform/Bundle.h"
#include "platform/Env.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::folderInfo;
using test::ScanSettingsSpec;
using test::ScanStore;
using test::writeFile;

// Contents whose bytes do not matter; only the length counts against the size filters.
std::string bytes(size_t n) { return std::string(n, 'x'); }

class ScanOperationTest : public ::testing::Test {
 protected:
  // tmp is declared before store, so it is built first and its directory exists when the store
  // file is opened under it.
  ScanOperationTest() : store(tmp / "store.sqlite") {}

  // Absolute path under tmp/home. Records in the store are keyed by these same strings.
  std::string at(const std::string& relative) const { return (tmp.path() / "home" / relative).string(); }

  test::TempDir tmp;
  ScanStore store;
};

TEST(ScanOperationNamesTest, PathExtensionAsTheNameHasIt) {
  // The extension is the text after the last dot, with its case kept. A leading dot (".bashrc") or
  // a trailing dot ("file.") gives none, and ":" is an ordinary character.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "txt"}, {"x.TXT", "TXT"}, {"a.b.c", "c"}, {"README", ""},
      {".bashrc", ""},  {"file.", ""},    {".a.b", "b"},  {"co:lon.pdf", "pdf"},
  };
  for (const auto& [name, ext] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ScanOperation::pathExtension(name), ext);
  }
}

TEST(ScanOperationInitTest, ListsAreCopiedAndExcludedPathsCleaned) {
  // Arguments in order: folder infos, individual folders, individual files, excluded paths, then a
  // null and the user name.
  auto op = ScanOperation::initWithFoldersInfo({}, {"/home/ann/Picks", "/home/ann/Other/"}, {"/home/ann/f.txt"},
                                               {"/home/ann//Skip/", "", "relative/path", "/"}, nullptr, "ann");
  // Individual folders get a trailing slash, and "Other/" is not doubled.
  EXPECT_EQ(op->individualFolderPaths(), (std::set<std::string>{"/home/ann/Picks/", "/home/ann/Other/"}));
  // Exclusions are normalised: "//" collapses and the trailing slash goes. Empty and relative
  // paths are dropped, while "/" is kept.
  EXPECT_EQ(op->excludedPaths(), (std::vector<std::string>{"/home/ann/Skip", "/"}));
  EXPECT_EQ(op->individualFilePaths(), (std::vector<std::string>{"/home/ann/f.txt"}));
}

TEST(ScanOperationInitTest, BatchSizeFromTheInformationDictionary) {
  struct Case {
    const char* name;
    std::optional<PlistValue> value;
    int64_t expected;
  };
  // A missing, zero or negative SK_ADM_NbrFilesToScanBeforeSave falls back to 100. The text "250"
  // is read as the number 250.
  const Case cases[] = {
      {"missing", std::nullopt, 100}, {"zero", PlistValue(0), 100}, {"negative", PlistValue(-5), 100},
      {"one", PlistValue(1), 1},      {"seven", PlistValue(7), 7},  {"text", PlistValue("250"), 250},
  };
  test::TempDir bundle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlistValue::Dictionary info{{"CFBundleName", PlistValue("Quayside")}};
    if (c.value) info["SK_ADM_NbrFilesToScanBeforeSave"] = *c.value;
    ASSERT_TRUE(PlistValue(info).writeFile(bundle / "Info.plist", PlistValue::Format::Xml));
    // Each case rewrites Info.plist and reloads the main bundle, so the next init reads the new
    // value.
    Bundle::TEST_setMainBundle(bundle.path());
    EXPECT_EQ(ScanOperation::initWithFoldersInfo({}, {}, {}, {}, nullptr, "ann")->batchSize(), c.expected);
  }
  // Restores the default bundle so later tests do not read this test's Info.plist.
  Bundle::TEST_setMainBundle(Bundle::defaultBundlePath());
}

// The generated tree: nested folders, hidden items, a package, links, files
// at the size limits, odd names, an excluded folder holding an individually
// selected file, and an individually selected folder.
TEST_F(ScanOperationTest, FirstScanRecordsExactlyTheQualifyingFiles) {
  // Extension lists may be separated by ", " or ";" and may carry a dot. Matching ignores case, so
  // ".JPG" takes photo.jpg and "txt" takes UPPER.TXT, both counted under lower-case keys.
  store.createAccount(ScanSettingsSpec{.minFileSize = 1,
                                       .maxFileSize = 100,
                                       .filesWithoutExtension = true,
                                       .filters = {{"Documents", "txt, doc;pdf"}, {"Photos", ".JPG"}}});
  struct Case {
    std::string path;
    size_t size;
    const char* key;  // counter it is recorded under; null: not recorded
    const char* type;
  };
  // Skipped: hidden files and folders, unlisted extensions, sizes 0 and 101, content of a ".app"
  // package, and a name with a byte that is not UTF-8. "picks" is an individually selected folder,
  // and everything in it is recorded under ":indfile:" despite those rules. So is the selected
  // file inside the excluded folder.
  const Case cases[] = {
      {"docs/a.txt", 10, "txt", "Documents"},
      {"docs/sub/b.doc", 20, "doc", "Documents"},
      {"docs/sub/deeper/c.pdf", 30, "pdf", "Documents"},
      {"docs/photo.jpg", 40, "jpg", "Photos"},
      {"docs/UPPER.TXT", 5, "txt", "Documents"},
      {"docs/README", 7, ":noext:", "Files Without Extensions"},
      {"docs/max.txt", 100, "txt", "Documents"},
      {"docs/min.txt", 1, "txt", "Documents"},
      {"docs/new\nline.txt", 8, "txt", "Documents"},
      {"docs/co:lon.txt", 9, "txt", "Documents"},
      {"docs/.hidden.txt", 3, nullptr, nullptr},
      {"docs/.cache/x.txt", 3, nullptr, nullptr},
      {"docs/notes.xyz", 3, nullptr, nullptr},
      {"docs/empty.txt", 0, nullptr, nullptr},
      {"docs/over.txt", 101, nullptr, nullptr},
      {"docs/Tool.app/inner.txt", 5, nullptr, nullptr},
      {"docs/bad\xff.txt", 11, nullptr, nullptr},
      {"docs/excluded/e.txt", 5, nullptr, nullptr},
      {"docs/excluded/picked.bin", 200, ":indfile:", "Individually Selected Files"},
      {"picks/.secret.txt", 4, ":indfile:", "Individually Selected Files"},
      {"picks/big.iso", 500, ":indfile:", "Individually Selected Files"},
      {"picks/App.app/inside.txt", 6, ":indfile:", "Individually Selected Files"},
  };
  for (const Case& c : cases) writeFile(at(c.path), bytes(c.size));
  // link.txt points at a file and loop points back at docs. Neither appears among the 14 records,
  // so links are not followed and the loop does not repeat the walk.
  fs::create_symlink(at("docs/a.txt"), at("docs/link.txt"));
  fs::create_symlink(at("docs"), at("docs/loop"));

  auto run = store.scan({folderInfo(at("docs")), folderInfo(at("picks"))}, {at("picks")},
                        {at("docs/excluded/picked.bin")}, {at("docs/excluded")});

  auto updates = store.updates();
  std::map<std::string, std::pair<int64_t, uint64_t>> expectedCounts;
  uint64_t expectedSize = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = updates.find(at(c.path));
    if (!c.key) {
      EXPECT_EQ(found, updates.end());
      continue;
    }
    ASSERT_NE(found, updates.end());
    ASSERT_EQ(found->second.size(), 1u);
    const test::RecordFacts& u = found->second.front();
    EXPECT_EQ(u.fileType, c.type);
    EXPECT_EQ(u.filename, fs::path(at(c.path)).filename().string());
    EXPECT_EQ(u.fileExt, ScanOperation::pathExtension(u.filename));
    EXPECT_EQ(u.sizeBytes, c.size);
    EXPECT_TRUE(u.okToProtect);
    EXPECT_FALSE(u.volume.empty());
    FileInfo info;
    ASSERT_TRUE(Env::Default()->stat(u.path, &info, nullptr));
    // The recorded date is the status-change time from stat, not the modification time.
    EXPECT_EQ(u.dateModified, info.changed);
    expectedCounts[c.key].first += 1;
    expectedCounts[c.key].second += c.size;
    expectedSize += c.size;
  }
  EXPECT_EQ(updates.size(), run.found.size());
  // Ten filtered files plus four individually selected ones.
  EXPECT_EQ(updates.size(), 14u);

  // Counters, registers and the scan size of a first backup.
  for (const auto& [key, count] : expectedCounts) {
    SCOPED_TRACE(key);
    EXPECT_EQ(run.op->fileExtCounters().at(key), count.first);
    EXPECT_EQ(run.op->fileExtSizeTotals().at(key), count.second);
  }
  // a, UPPER, max, min, the newline name and the colon name.
  EXPECT_EQ(run.op->fileExtCounters().at("txt"), 6);
  // On a first backup the registers equal the scan's own counters.
  EXPECT_EQ(store.registers(), expectedCounts);
  EXPECT_TRUE(run.op->isNewBaseline());
  ASSERT_EQ(run.didEnd.size(), 1u);
  // scanSize is the sum of every recorded size: 10+20+30+40+5+7+100+1+8+9+200+4+500+6 = 940. The
  // last found notification carries the same running total.
  EXPECT_EQ(run.didEnd[0].at("scanSize").integerValue(), static_cast<int64_t>(expectedSize));
  EXPECT_EQ(run.found.back().at("scanSize").integerValue(), static_cast<int64_t>(expectedSize));

  // The notification names the file by URL, with unsafe bytes escaped.
  bool sawNewline = false;
  for (const auto& info : run.found) {
    if (info.at("name").stringValue() != "new\nline.txt") continue;
    sawNewline = true;
    // The URL keeps the path, with the newline escaped as %0A.
    EXPECT_EQ(info.at("url").stringValue(), "file://" + at("docs/") + "new%0Aline.txt");
    EXPECT_EQ(info.at("fileSize").integerValue(), 8);
  }
  EXPECT_TRUE(sawNewline);
}

TEST_F(ScanOperationTest, FolderWithoutSubfoldersVisitsOnlyItsDirectEntries) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  writeFile(at("docs/top.txt"), "1");
  writeFile(at("docs/sub/below.txt"), "2");
  writeFile(at("other/sub/deep.txt"), "3");
  // The second folderInfo argument says whether subfolders are walked: docs only at its top level,
  // other all the way down.
  store.scan({folderInfo(at("docs"), false), folderInfo(at("other"), true)});
  auto updates = store.updates();
  EXPECT_EQ(updates.count(at("docs/top.txt")), 1u);
  EXPECT_EQ(updates.count(at("docs/sub/below.txt")), 0u);
  EXPECT_EQ(updates.count(at("other/sub/deep.txt")), 1u);
}

TEST_F(ScanOperationTest, SavesEveryBatchAndThePartialBatchOfEachFolder) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  for (int i = 0; i < 250; ++i) writeFile(at("many/f" + std::to_string(i) + ".txt"), "x");
  for (int i = 0; i < 30; ++i) writeFile(at("few/f" + std::to_string(i) + ".txt"), "x");
  auto run = store.scan({folderInfo(at("many")), folderInfo(at("few"))}, {}, {}, {},
                        [](ScanOperation& op) { op.setBatchSize(100); });
  ASSERT_GE(run.insertedPerSave.size(), 4u);
  // 250 files give 100, 100 and a partial 50 saved at the end of their folder, then "few" saves
  // its 30. Later saves may follow, hence ASSERT_GE.
  EXPECT_EQ(std::vector<size_t>(run.insertedPerSave.begin(), run.insertedPerSave.begin() + 4),
            (std::vector<size_t>{100, 100, 50, 30}));
  EXPECT_EQ(store.updates().size(), 280u);
}

TEST_F(ScanOperationTest, SecondScanAgainstBaselinesFindsExactlyTheChanges) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  for (const char* name : {"keep.txt", "change.txt", "chmod.txt", "delete.txt", "sub/keep2.txt", "sub/grow.txt"})
    writeFile(at(std::string("tree/") + name), bytes(10));
  auto first = store.scan({folderInfo(at("tree"))});
  ASSERT_EQ(first.didEnd.size(), 1u);
  // Turns the first scan's updates into baselines, so the second scan has something to compare
  // against.
  store.promoteUpdatesToBaselines();

  // The file system's change time is coarse: let it move on first.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writeFile(at("tree/change.txt"), bytes(10));  // same size, new contents
  // Only the mode changes, yet that moves the change time the scan compares, so chmod.txt counts
  // as changed.
  ASSERT_EQ(::chmod(at("tree/chmod.txt").c_str(), 0600), 0);
  fs::remove(at("tree/delete.txt"));
  writeFile(at("tree/sub/grow.txt"), bytes(25));
  writeFile(at("tree/sub/new.txt"), bytes(3));

  auto second = store.scan({folderInfo(at("tree"))});
  EXPECT_FALSE(second.op->isNewBaseline());
  ASSERT_EQ(second.didEnd.size(), 1u);
  // 60 is the six registered files at 10 bytes each. The walk itself would give 10+10+10+10+25+3 =
  // 68.
  EXPECT_EQ(second.didEnd[0].at("scanSize").integerValue(), 60);  // the registered size, not the walk's
  // Every file present is found and announced, unchanged ones included...
  std::set<std::string> announced;
  for (const auto& info : second.found) announced.insert(info.at("url").stringValue());
  EXPECT_EQ(announced.size(), 6u);
  // keep.txt and sub/keep2.txt.
  EXPECT_EQ(second.op->unchangedFileCount(), 2u);

  // ...but only new and changed files become updates: an unchanged file's
  // update would be dropped again by the clean-up before the protect run.
  std::set<std::string> added, changed, unchanged, gone;
  auto baselines = store.baselines();
  auto updates = store.updates();
  for (const auto& [path, list] : updates) {
    ASSERT_EQ(list.size(), 1u) << path;
    EXPECT_TRUE(list.front().okToProtect) << path;
    auto b = baselines.find(path);
    if (b == baselines.end())
      added.insert(path);
    else if (b->second.front().dateModified != list.front().dateModified)
      changed.insert(path);
    else
      unchanged.insert(path);
  }
  for (const auto& [path, list] : baselines)
    if (!updates.count(path)) gone.insert(path);
  EXPECT_EQ(added, (std::set<std::string>{at("tree/sub/new.txt")}));
  EXPECT_EQ(changed, (std::set<std::string>{at("tree/change.txt"), at("tree/chmod.txt"), at("tree/sub/grow.txt")}));
  EXPECT_TRUE(unchanged.empty());
  // A path in the baselines without an update is either unchanged (keep, keep2) or deleted.
  EXPECT_EQ(gone, (std::set<std::string>{at("tree/keep.txt"), at("tree/sub/keep2.txt"), at("tree/delete.txt")}));
  // Registers that exist keep their counts; the scan adds none for txt.
  EXPECT_EQ(store.registers().at("txt"), (std::pair<int64_t, uint64_t>{6, 60}));

  // The clean-up before the protect run counts what it always counted.
  ManagedObjectContext ctx(store.coordinator);
  auto account = Account::accountWithUsername(ScanStore::kUser, ctx);
  ASSERT_TRUE(account);
  // The clean-up works only on paths under the account's include paths, so they are set to the
  // tree first.
  account->scanSettings()->setIncludePathsArray({at("tree")});
  ASSERT_TRUE(ctx.save(nullptr));
  const Account::DuplicateCleanupResult cleanup = account->removeDuplicateUpdates();
  EXPECT_EQ(cleanup.newFilesCount, 1u);
  EXPECT_EQ(cleanup.newFilesSize, 3u);
  EXPECT_EQ(cleanup.updatedFilesCount, 3u);
  EXPECT_EQ(cleanup.updatedFilesOldSize, 30u);
  // New: new.txt, 3 bytes. Updated: three files, old sizes 3 × 10 = 30 and new sizes 10 + 10 + 25
  // = 45.
  EXPECT_EQ(cleanup.updatedFilesNewSize, 45u);
}

// A file unchanged since its baseline whose path still has an update of an
// earlier run (stopped before its protect run ended) is recorded as before
// the comparison existed, so that the clean-up, not the scan, picks the
// update that stays. A baseline in a sub-folder with the same name and date
// is no baseline of a file in the folder above.
TEST_F(ScanOperationTest, UnchangedFilesWithALeftoverUpdateAreStillRecorded) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  writeFile(at("t/left.txt"), "1");
  writeFile(at("t/plain.txt"), "2");
  writeFile(at("t/twin.txt"), "3");
  store.scan({folderInfo(at("t"))});
  store.promoteUpdatesToBaselines();
  {
    ManagedObjectContext ctx(store.coordinator);
    auto account = Account::accountWithUsername(ScanStore::kUser, ctx);
    auto leftover = ctx.insertNewObject<Update>("Update");
    leftover->setPath(at("t/left.txt"));
    // An upload filename marks this leftover as an update already in flight from an earlier run.
    leftover->setUploadFilename("in-flight.zip");
    leftover->setOkToProtect(true);
    leftover->setForAccount(account.get());
    // The baseline of t/twin.txt moves to t/sub/twin.txt, with its date.
    auto twin = ctx.fetch<Baseline>("Baseline", Predicate::equals("path", at("t/twin.txt")));
    ASSERT_EQ(twin.size(), 1u);
    // After the move, no baseline sits at t/twin.txt, so that file is recorded as new.
    twin[0]->setPath(at("t/sub/twin.txt"));
    ASSERT_TRUE(ctx.save(nullptr));
  }
  auto run = store.scan({folderInfo(at("t"))});
  EXPECT_EQ(run.found.size(), 3u);
  // Only plain.txt counts as unchanged. left.txt is recorded again, so its path ends with two
  // updates, the leftover and the new one.
  EXPECT_EQ(run.op->unchangedFileCount(), 1u);
  auto updates = store.updates();
  EXPECT_EQ(updates.count(at("t/plain.txt")), 0u);
  ASSERT_EQ(updates.count(at("t/left.txt")), 1u);
  EXPECT_EQ(updates.at(at("t/left.txt")).size(), 2u);
  EXPECT_EQ(updates.count(at("t/twin.txt")), 1u);
}

// A file whose backup the user deleted from the server is not sent again:
// its new update takes the baseline's shouldUpload NO.
TEST_F(ScanOperationTest, UploadFlagsFollowTheBaselines) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  writeFile(at("d/deleted-on-server.txt"), "1");
  writeFile(at("d/other.txt"), "2");
  store.scan({folderInfo(at("d"))});
  store.promoteUpdatesToBaselines();
  {
    ManagedObjectContext ctx(store.coordinator);
    auto b = ctx.fetch<Baseline>("Baseline", Predicate::equals("path", at("d/deleted-on-server.txt")));
    ASSERT_EQ(b.size(), 1u);
    // Stands for a backup deleted from the server: shouldUpload NO on the baseline.
    b[0]->setShouldUpload(false);
    ASSERT_TRUE(ctx.save(nullptr));
  }
  // Both change, so that both are recorded again.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writeFile(at("d/deleted-on-server.txt"), "1b");
  writeFile(at("d/other.txt"), "2b");
  store.scan({folderInfo(at("d"))});
  auto updates = store.updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates.at(at("d/deleted-on-server.txt")).front().shouldUpload);
  EXPECT_TRUE(updates.at(at("d/other.txt")).front().shouldUpload);
}

TEST_F(ScanOperationTest, CancelInTheSecondFolderDeletesThisScansRecordsOnly) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  for (const char* folder : {"f0", "f1", "f2"})
    for (int i = 0; i < 5; ++i) writeFile(at(std::string(folder) + "/f" + std::to_string(i) + ".txt"), "x");
  auto earlier = store.scan({folderInfo(at("f0"))});
  ASSERT_EQ(earlier.didEnd.size(), 1u);

  auto run = store.scan({folderInfo(at("f1")), folderInfo(at("f2"))}, {}, {}, {}, nullptr,
                        [](ScanOperation& op, size_t found) {
                          // f1 yields 5 found files, so the cancel lands on the second file in f2.
                          if (found == 7) op.cancel();
                        });
  EXPECT_EQ(run.found.size(), 7u);  // the walk stops right after the cancel
  EXPECT_TRUE(run.didEnd.empty());
  auto updates = store.updates();
  EXPECT_EQ(updates.size(), 5u);
  for (const auto& [path, list] : updates) {
    // Only the finished earlier scan's records of f0 survive, still released.
    EXPECT_EQ(path.rfind(at("f0/"), 0), 0u) << path;
    EXPECT_TRUE(list.front().okToProtect);
  }
}

// The end of a scan releases (or, cancelled, deletes) the unreleased updates
// of its own account only, including a leftover of an interrupted scan; a
// context holding records, as the main context does, follows through the
// did-save notifications.
TEST_F(ScanOperationTest, EndOfScanTouchesOnlyThisAccountsUnreleasedUpdates) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  for (int i = 0; i < 3; ++i) writeFile(at("d/f" + std::to_string(i) + ".txt"), "x");
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "finished");
    // Stands in for the application's main context. It merges the scan's saves afterwards to see
    // the release or the deletion.
    ManagedObjectContext main(store.coordinator, MergePolicy::StoreTrumpByProperty);
    auto ann = Account::accountWithUsername(ScanStore::kUser, main);
    auto bob = main.insertNewObject<Account>("Account");
    // A different name each case: the clean-up at the end deletes updates only, so the first
    // case's account is still there.
    bob->setUsername("bob" + std::to_string(cancelled));
    auto addUpdate = [&](const Account& account, const std::string& path) {
      auto u = main.insertNewObject<Update>("Update");
      u->setPath(path);
      u->setForAccount(&account);
      return u;
    };
    auto leftover = addUpdate(*ann, at("left/over.txt"));
    // ann's leftover is neither released nor deleted yet. bob's update belongs to another account
    // and must stay as it was.
    auto bobs = addUpdate(*bob, at("bob/b.txt"));
    Error error;
    ASSERT_TRUE(main.save(&error)) << error.description;

    std::vector<Notification> saves;
    const auto token = NotificationCenter::defaultCenter().addObserver(kManagedObjectContextDidSaveNotification,
                                                                       nullptr, [&](const Notification& n) {
                                                                         // Keeps did-save notifications of other contexts
                                                                         // only, i.e. the scan's, and merges them after the
                                                                         // scan.
                                                                         if (n.object != &main) saves.push_back(n);
                                                                       });
    auto run = store.scan({folderInfo(at("d"))}, {}, {}, {}, nullptr, [&](ScanOperation& op, size_t found) {
      // Cancels after 2 of the 3 files in d.
      if (cancelled && found == 2) op.cancel();
    });
    NotificationCenter::defaultCenter().removeObserver(token);
    for (const Notification& n : saves) main.mergeChangesFromContextDidSaveNotification(n);

    EXPECT_EQ(run.didEnd.size(), cancelled ? 0u : 1u);
    std::set<std::string> annPaths;
    for (const auto& [path, list] : store.updates()) {
      for (const test::RecordFacts& u : list) {
        if (path == at("bob/b.txt")) {
          EXPECT_FALSE(u.okToProtect);
          continue;
        }
        EXPECT_TRUE(u.okToProtect) << path;
        annPaths.insert(path);
      }
    }
    if (cancelled) {
      EXPECT_TRUE(annPaths.empty());
      EXPECT_TRUE(leftover->isDeleted());
    } else {
      EXPECT_EQ(annPaths, (std::set<std::string>{at("d/f0.txt"), at("d/f1.txt"), at("d/f2.txt"), at("left/over.txt")}));
      EXPECT_TRUE(leftover->okToProtect());
      // After the merge, the main context's object matches the store and has no pending changes of
      // its own.
      EXPECT_FALSE(leftover->hasChanges());
    }
    EXPECT_FALSE(bobs->isDeleted());
    EXPECT_FALSE(bobs->okToProtect());

    // Start the next case from a store without this case's records.
    ManagedObjectContext cleanup(store.coordinator);
    // Deletes every update, so the next case starts from an empty update set.
    for (auto& u : cleanup.fetch<Update>("Update", Predicate())) cleanup.deleteObject(*u);
    ASSERT_TRUE(cleanup.save(&error)) << error.description;
  }
}

TEST_F(ScanOperationTest, UnknownUserEndsWithoutRecordsOrNotification) {
  writeFile(at("docs/a.txt"), "1");
  // No createAccount: the scan finds no account for the user and records nothing.
  auto run = store.scan({folderInfo(at("docs"))});
  EXPECT_TRUE(run.found.empty());
  EXPECT_TRUE(run.didEnd.empty());
  EXPECT_TRUE(store.updates().empty());
}

// Folders that cannot be read and files that vanish between the listing and
// the look at them are skipped; the rest of the walk goes on.
class FaultyWalkEnv : public EnvWrapper {
 public:
  // Wraps the default Env, so any call not overridden goes to the real file system.
  FaultyWalkEnv() : EnvWrapper(Env::Default()) {}
  std::set<std::string> unreadable;  // folders whose listing fails with EACCES
  std::set<std::string> vanishing;   // files removed right after their folder is listed

  bool getChildren(const fs::path& directory, std::vector<std::string>* names, Error* error) override {
    std::string dir = directory.string();
    // Drops one trailing slash so "f/locked/" and "f/locked" both match the sets. The root "/" is
    // kept by the size check.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (unreadable.count(dir)) {
      setError(error, Error::fromErrno(EACCES, dir));
      return false;
    }
    if (!target()->getChildren(directory, names, error)) return false;
    for (const std::string& name : *names)
      if (vanishing.count(dir + "/" + name)) fs::remove(dir + "/" + name);
    return true;
  }
};

TEST_F(ScanOperationTest, UnreadableFoldersAndVanishingFilesAreSkipped) {
  store.createAccount(ScanSettingsSpec{.filters = {{"Documents", "txt"}}});
  writeFile(at("f/ok.txt"), "1");
  writeFile(at("f/locked/z.txt"), "2");
  writeFile(at("f/gone.txt"), "3");
  // zz comes after locked, so its file shows that the walk continues past the failed folder.
  writeFile(at("f/zz/after.txt"), "4");
  writeFile(at("f/bad\xff name.txt"), "5");  // not UTF-8
  FaultyWalkEnv env;
  env.unreadable.insert(at("f/locked"));
  env.vanishing.insert(at("f/gone.txt"));
  // A missing folder and a missing individual file are skipped as well.
  auto run = store.scan({folderInfo(at("missing")), folderInfo(at("f"))}, {}, {at("no/such/file.txt")}, {},
                        [&](ScanOperation& op) { op.setEnv(&env); });
  auto updates = store.updates();
  std::set<std::string> paths;
  for (const auto& [path, list] : updates) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{at("f/ok.txt"), at("f/zz/after.txt")}));
  EXPECT_EQ(run.didEnd.size(), 1u);
  // What was skipped is counted (a vanished file or folder is no loss) and
  // kept for the run's summary and `quayside status`.
  const ScanOperation::SkippedItems kept = ScanOperation::lastSkippedItems(ScanStore::kUser);
  EXPECT_EQ(kept.unreadableFolders, 1u);
  EXPECT_EQ(kept.invalidNames, 1u);
  // Examples keep the byte that is not UTF-8 as the escaped text "\\xFF" and name the folder with
  // a trailing slash. The missing folder and the vanished file are neither counted nor listed.
  EXPECT_EQ(kept.examples, (std::vector<std::string>{at("f/bad\\xFF name.txt"), at("f/locked") + "/"}));
}

}  // namespace
}  // namespace qs
