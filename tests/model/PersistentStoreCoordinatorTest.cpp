/*
 * Tests PersistentStoreCoordinator::open against files on disk. A store of test model version 1 is
 * migrated in place to version 2 and keeps its records, relations and URI identifiers, and the
 * older model then refuses the newer store. Bad files map to StoreError codes, and damaged pages
 * make fetches throw StoreException. A forked child killed with SIGKILL during a save leaves all
 * of that save or none of it. The helpers open a store with the test model of a given version and
 * count an entity's saved rows through a new context.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "StoreTestModel.h"
#include "common/TempDir.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/StoreError.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// version defaults to 2, the newest test model; error may be null when a test only checks for
// success.
std::shared_ptr<PersistentStoreCoordinator> openStore(const std::filesystem::path& path, int version = 2,
                                                      Error* error = nullptr) {
  return PersistentStoreCoordinator::open(test::storeTestModel(version), path, error);
}

size_t countOf(const std::shared_ptr<PersistentStoreCoordinator>& coordinator, const char* entity) {
  // Each call makes its own temporary context, so the count reads only what is committed to the
  // store.
  return ManagedObjectContext(coordinator).SK_countForEntityForName(entity, Predicate());
}

TEST(PersistentStoreCoordinatorTest, OlderStoreIsMigratedInPlaceKeepingItsRecords) {
  test::TempDir dir;
  const auto path = dir / "s.storedata";
  std::string ownerURI;  // an identifier lives only as long as its model; its URI survives
  {
    auto v1 = openStore(path, 1);
    ASSERT_TRUE(v1);
    ManagedObjectContext ctx(v1);
    auto owner = ctx.insertNewObject("Owner");
    owner->setValue("name", "kept");
    auto leaf = ctx.insertNewObject("Leaf");
    // After migration the owner's "items" must hold this leaf, so the relation has to be stored
    // with both of its ends.
    leaf->setObject("owner", owner.get());
    Error error;
    ASSERT_TRUE(ctx.save(&error)) << error.description;
    ownerURI = v1->URIRepresentation(owner->objectID());
  }
  Error error;
  auto v2 = openStore(path, 2, &error);
  ASSERT_TRUE(v2) << error.description;
  // Reports the version the file had when it was opened, before migration. A 1 here shows that a
  // migration ran, and the reopen below returns 2 because the file was migrated.
  EXPECT_EQ(v2->openedSchemaVersion(), 1);
  ManagedObjectContext ctx(v2);
  auto owners = ctx.SK_fetchObjectArrayForEntityName("Owner", Predicate());
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0]->stringForKey("name"), "kept");
  EXPECT_EQ(owners[0]->integerForKey("rank"), 3);  // the new attribute's default
  EXPECT_EQ(owners[0]->objectsForKey("items").size(), 1u);
  // The new entity works, and the old identifiers still resolve.
  auto tag = ctx.insertNewObject("Tag");
  owners[0]->addObject("tags", *tag);
  ASSERT_TRUE(ctx.save(&error)) << error.description;
  // The URI taken from the version 1 store resolves to a live object under version 2.
  EXPECT_TRUE(ctx.existingObjectWithID(*v2->managedObjectIDForURIRepresentation(ownerURI), &error));
  EXPECT_EQ(openStore(path, 2)->openedSchemaVersion(), 2);

  // The older version refuses the newer store rather than misreading it.
  EXPECT_FALSE(openStore(path, 1, &error));
  EXPECT_EQ(error.domain, StoreError::kDomain);
  EXPECT_EQ(error.code, StoreError::kNewerSchema);
}

TEST(PersistentStoreCoordinatorTest, BadStoreFilesGiveAClearError) {
  test::TempDir dir;
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> make;
    int code;
  };
  // Each case builds a bad file at the path and names the code it expects, either a plain SQLite
  // result code or a StoreError code; all of them are reported under StoreError::kDomain.
  const std::vector<Case> cases = {
      {"text file", [](auto& p) { test::writeFile(p, std::string(5000, 'x')); }, SQLITE_NOTADB},
      {"folder", [](auto& p) { std::filesystem::create_directories(p); }, SQLITE_CANTOPEN},
      {"database of another program",
       [](auto& p) {
         // Makes a valid SQLite file whose only table is not part of this model, which must come
         // back as kForeignDatabase.
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       StoreError::kForeignDatabase},
      {"folder missing", [](auto&) {}, SQLITE_CANTOPEN},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every other case gets its own numbered file. "folder missing" uses a path whose parent
    // folder does not exist (dir/nosuch/s.storedata), so its make step does nothing.
    auto path = std::string(c.label) == "folder missing" ? dir / "nosuch/s.storedata"
                                                         : dir / ("s" + std::to_string(n++) + ".storedata");
    c.make(path);
    Error error;
    EXPECT_FALSE(openStore(path, 2, &error));
    EXPECT_EQ(error.domain, StoreError::kDomain);
    EXPECT_EQ(error.code, c.code) << error.description;
    // Every error must also come with readable text.
    EXPECT_FALSE(error.description.empty());
  }
}

TEST(PersistentStoreCoordinatorTest, CorruptPagesRaiseFromFetchesInsteadOfCrashing) {
  test::TempDir dir;
  const auto path = dir / "s.storedata";
  {
    auto store = openStore(path);
    ASSERT_TRUE(store);
    ManagedObjectContext ctx(store);
    // 3000 notes of 200 characters, about 600 KB, so the file grows well past the 100000 bytes
    // checked below and holds many data pages that can be damaged.
    for (int i = 0; i < 3000; ++i) ctx.insertNewObject("Note")->setValue("text", std::string(200, 'a' + i % 26));
    Error error;
    ASSERT_TRUE(ctx.save(&error));
  }
  // Fold the write-ahead log into the file, then overwrite pages past the schema.
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // TRUNCATE also empties the -wal file, so the pages overwritten below are the only copy the
    // reopened store can read.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 100000u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Starts at half the file, rounded down to a multiple of 4096, and overwrites every other
    // 4096-byte block up to the last whole one. For a 700000-byte file the first block is at
    // 350000 / 4096 = 85, and 85 * 4096 = 348160.
    for (uint64_t offset = size / 2 / 4096 * 4096; offset + 4096 < size; offset += 8192) {
      f.seekp(static_cast<std::streamoff>(offset));
      f.write(std::string(4096, '\x5A').data(), 4096);
    }
  }
  Error error;
  auto store = openStore(path, 2, &error);
  // The damage may already be found on open; then only the error domain is checked and the fetch
  // is skipped.
  if (!store) {
    EXPECT_EQ(error.domain, StoreError::kDomain);
    return;
  }
  ManagedObjectContext ctx(store);
  try {
    auto notes = ctx.SK_fetchObjectArrayForEntityName("Note", Predicate::contains("text", "zz"));
    // The fetch must throw on the damaged pages; returning any array at all counts as a failure.
    ADD_FAILURE() << "read " << notes.size() << " records from a corrupt store";
  } catch (const StoreException& e) {
    EXPECT_EQ(e.error().code, SQLITE_CORRUPT) << e.what();
  }
}

// A process killed in the middle of a save leaves the store with all of the
// save or none of it, and the store opens and works afterwards.
TEST(PersistentStoreCoordinatorTest, KillDuringALargeSaveLeavesAllOrNothing) {
  test::TempDir dir;
  const auto path = dir / "s.storedata";
  constexpr size_t kRecords = 60000;
  // Creates the store file once, so every child opens a store that already exists.
  ASSERT_TRUE(openStore(path));
  // Runs one child that inserts kRecords records and saves them; kills it
  // `killAfter` after the save began unless that is negative. Returns how long
  // the child ran after the save began.
  auto runChild = [&](std::chrono::microseconds killAfter) {
    // The child writes one byte after all its inserts, so the parent's timing starts at the save
    // and not at the inserts.
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipefd[0]);
      auto store = openStore(path);
      // Distinct exit codes tell apart a failed open, a failed pipe write and a failed save. _exit
      // skips the gtest teardown and atexit handlers the forked copy inherited.
      if (!store) _exit(2);
      ManagedObjectContext ctx(store);
      for (size_t i = 0; i < kRecords; ++i) {
        auto leaf = ctx.insertNewObject("Leaf");
        leaf->setValue("path", "/run/file" + std::to_string(i));
        leaf->setValue("size", int64_t(i));
      }
      const char ready = 'r';
      if (write(pipefd[1], &ready, 1) != 1) _exit(3);
      Error error;
      _exit(ctx.save(&error) ? 0 : 4);
    }
    close(pipefd[1]);
    char ready = 0;
    EXPECT_EQ(read(pipefd[0], &ready, 1), 1);
    close(pipefd[0]);
    // The clock starts once the ready byte arrives, which is when the save begins.
    const auto start = std::chrono::steady_clock::now();
    // A negative killAfter lets the child finish, which is how the full save time is measured.
    if (killAfter.count() >= 0) {
      std::this_thread::sleep_for(killAfter);
      kill(child, SIGKILL);
    }
    int status = 0;
    // Reaping the child ensures it is gone before the parent reopens the store.
    waitpid(child, &status, 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  // One save that is not killed both times a save and stores the first kRecords records.
  const auto saveTime = runChild(std::chrono::microseconds(-1));
  ASSERT_EQ(countOf(openStore(path), "Leaf"), kRecords);

  std::set<size_t> outcomes;
  size_t before = kRecords;
  // Kill moments are fractions of the measured save time. With a 2 s save, 0.25 kills at 500 ms,
  // and 1.1 aims just past the end of the save.
  for (double fraction : {0.05, 0.25, 0.5, 0.75, 0.9, 0.98, 1.1}) {
    SCOPED_TRACE(fraction);
    runChild(std::chrono::microseconds(static_cast<int64_t>(saveTime.count() * fraction)));
    Error error;
    auto store = openStore(path, 2, &error);
    ASSERT_TRUE(store) << error.description;
    const size_t count = countOf(store, "Leaf");
    // Each kill must leave none of the child's records or all kRecords of them, never a part;
    // before holds the running total.
    EXPECT_TRUE(count == before || count == before + kRecords) << count;
    // outcomes only gathers the added counts for the report printed at the end.
    outcomes.insert(count - before);
    before = count;
    // The store still takes saves.
    ManagedObjectContext ctx(store);
    ctx.insertNewObject("Owner");
    EXPECT_TRUE(ctx.save(&error)) << error.description;
  }
  std::cout << "Save of " << kRecords << " records took " << saveTime.count() / 1000 << " ms; records added by the "
            << "killed saves:";
  for (size_t c : outcomes) std::cout << " " << c;
  std::cout << "\n";
}

}  // namespace
}  // namespace qs
