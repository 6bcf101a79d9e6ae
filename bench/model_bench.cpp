// Inserting file records the way a scan does, through the object layer,
// against raw SQLite prepared inserts of the same rows into the same table
// (same schema, indexes, pragmas and batches of 100 rows per transaction),
// measured in the same run.
//
//   model_bench [records]      (default 1000000)
//
// Prints both rates and their ratio (raw time / object-layer time; 1.0 means
// the object layer costs nothing over hand-written SQLite).

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/Update.h"

namespace {

using namespace qs;
using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 100;

struct Row {
  std::string path, filename;
  int64_t size;
  std::chrono::system_clock::time_point created, modified;
};

Row rowFor(size_t i) {
  const std::string dir = "/home/user/Documents/project" + std::to_string(i / 1000) + "/";
  const std::string name = "file" + std::to_string(i) + ".txt";
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + i));
  return Row{dir + name, name, static_cast<int64_t>(i * 37 % 100000), when, when};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::shared_ptr<PersistentStoreCoordinator> openStore(const std::filesystem::path& path) {
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), path, &error);
  if (!coordinator) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.description.c_str());
    std::exit(1);
  }
  return coordinator;
}

double runObjectLayer(const std::filesystem::path& path, size_t records) {
  auto coordinator = openStore(path);
  ManagedObjectContext ctx(coordinator);
  auto account = ctx.insertNewObject<Account>("Account");
  account->setUsername("bench");
  Error error;
  if (!ctx.save(&error)) std::exit(1);
  const auto start = Clock::now();
  for (size_t i = 0; i < records; ++i) {
    const Row row = rowFor(i);
    auto update = ctx.insertNewObject<Update>("Update");
    update->setPath(row.path);
    update->setFilename(row.filename);
    update->setFileExt("txt");
    update->setFileType("Documents");
    update->setSizeBytes(static_cast<uint64_t>(row.size));
    update->setDateCreated(row.created);
    update->setDateModified(row.modified);
    update->setVolume("Root");
    update->setForAccount(account.get());
    if ((i + 1) % kBatch == 0 && !ctx.save(&error)) {
      std::fprintf(stderr, "save failed: %s\n", error.description.c_str());
      std::exit(1);
    }
  }
  if (!ctx.save(&error)) std::exit(1);
  return secondsSince(start);
}

double runRawSqlite(const std::filesystem::path& path, size_t records) {
  auto coordinator = openStore(path);  // same schema and indexes
  int64_t accountKey = 0;
  {
    ManagedObjectContext ctx(coordinator);
    auto account = ctx.insertNewObject<Account>("Account");
    Error error;
    if (!ctx.save(&error)) std::exit(1);
    accountKey = account->objectID().primaryKey();
  }
  const EntityDescription& update = *coordinator->model().entity("Update");
  const int64_t entityCode = coordinator->entityCode(update);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO \"FileAttributesContainer\" (\"_pk\", \"_ent\", \"path\", \"filename\", \"fileExt\", "
      "\"fileType\", \"sizeBytes\", \"dateCreated\", \"dateModified\", \"dateLastBackedUp\", \"volume\", "
      "\"shouldUpload\", \"isArchived\", \"okToProtect\", \"processed\", \"uploadFilename\", "
      "\"statusDesc\", \"forAccount\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, 1, 0, 0, 0, NULL, "
      "NULL, ?)",
      -1, &insert, nullptr);
  auto ns = [](std::chrono::system_clock::time_point t) {
    return static_cast<sqlite3_int64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  const auto start = Clock::now();
  sqlite3_int64 key = 1000000000;
  for (size_t i = 0; i < records; ++i) {
    if (i % kBatch == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const Row row = rowFor(i);
    sqlite3_bind_int64(insert, 1, ++key);
    sqlite3_bind_int64(insert, 2, entityCode);
    sqlite3_bind_text(insert, 3, row.path.data(), static_cast<int>(row.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, row.filename.data(), static_cast<int>(row.filename.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, "txt", 3, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "Documents", 9, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 7, row.size);
    sqlite3_bind_int64(insert, 8, ns(row.created));
    sqlite3_bind_int64(insert, 9, ns(row.modified));
    sqlite3_bind_text(insert, 10, "Root", 4, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 11, accountKey);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(insert);
    if ((i + 1) % kBatch == 0 || i + 1 == records) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double seconds = secondsSince(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qs-model-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const double raw = runRawSqlite(dir / "raw.storedata", records);
  const double layer = runObjectLayer(dir / "layer.storedata", records);
  std::filesystem::remove_all(dir);
  std::printf("records: %zu, batches of %zu per transaction\n", records, kBatch);
  std::printf("raw SQLite prepared inserts: %8.2f s  %10.0f records/s\n", raw, records / raw);
  std::printf("object layer (Update, save): %8.2f s  %10.0f records/s\n", layer, records / layer);
  std::printf("ratio (raw time / object-layer time): %.2f (goal >= 0.5)\n", raw / layer);
  return 0;
}
