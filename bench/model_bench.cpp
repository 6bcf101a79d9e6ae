// The store at the scale of a large account, in one run:
//
// (a) Inserting file records the way a scan does, through the object layer,
//     against raw SQLite prepared inserts of the same rows into the same
//     table (same schema, indexes, pragmas and batches of 100 rows per
//     transaction). Prints both rates and their ratio (raw time /
//     object-layer time; 1.0 means the object layer costs nothing over
//     hand-written SQLite; goal >= 0.5).
// (b) The update clean-up before a protect run (removeDuplicateUpdates) over
//     N updates against N baselines: its time and its peak memory above the
//     memory in use before it (goal: under 300 MB).
// (c) Paging through all N updates of (a) with the protect run's batch query
//     (updatesAwaitingBackup:processed:withFetchLimit:fromOffset:): the time
//     of the first and the last pages, which should cost alike.
//
//   model_bench [records]      (N, default 1000000)

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/Account.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"

namespace {

using namespace qs;
using Clock = std::chrono::steady_clock;
// Rows per transaction in both insert paths. The object layer saves after every 100 inserts, and
// the raw path wraps each 100 rows in BEGIN IMMEDIATE … COMMIT, so both paths commit the same
// number of times.
constexpr size_t kBatch = 100;

// One file record's values, built by rowFor and written by both insert paths, so the raw and
// object-layer stores receive identical data.
struct Row {
  std::string path, filename;
  int64_t size;
  std::chrono::system_clock::time_point created, modified;
};

// Deterministic from i, with 1000 files per directory. For example, i = 2500 gives directory
// project2, file2500.txt, size 2500*37 % 100000 = 92500, and created and modified both at
// 1700002500 s.
Row rowFor(size_t i) {
  const std::string dir = "/home/user/Documents/project" + std::to_string(i / 1000) + "/";
  const std::string name = "file" + std::to_string(i) + ".txt";
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + i));
  return Row{dir + name, name, static_cast<int64_t>(i * 37 % 100000), when, when};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Opens the store with the full model and exits the process on failure, so callers never receive a
// null coordinator.
std::shared_ptr<PersistentStoreCoordinator> openStore(const std::filesystem::path& path) {
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), path, &error);
  if (!coordinator) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.description.c_str());
    std::exit(1);
  }
  return coordinator;
}

// The timer starts after the Account named "bench" is saved, so only the Update inserts and saves
// are counted; runPaging later finds this account by that username. With records = 250, saves fall
// after rows 100 and 200, and the final save writes the last 50.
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

// Opening through the coordinator first creates the schema and indexes. A throwaway Account is
// saved only to obtain its primary key for the forAccount column; the inserts then go through a
// separate sqlite3 connection.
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
  // The _ent value the coordinator uses for the Update entity in the shared
  // FileAttributesContainer table, so raw rows carry the same entity code the object layer writes.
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
  // Times are bound as nanoseconds since the epoch; for example, 1700000000 s becomes
  // 1700000000000000000.
  auto ns = [](std::chrono::system_clock::time_point t) {
    return static_cast<sqlite3_int64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  const auto start = Clock::now();
  // Pre-incremented before each bind, so the first row's _pk is 1000000001 and keys rise by one
  // per row.
  sqlite3_int64 key = 1000000000;
  for (size_t i = 0; i < records; ++i) {
    // A transaction opens at rows 0, 100, 200 and so on. The commit below closes it after each
    // full batch or after the last row; with records = 250, commits follow rows 100, 200 and 250.
    if (i % kBatch == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const Row row = rowFor(i);
    sqlite3_bind_int64(insert, 1, ++key);
    sqlite3_bind_int64(insert, 2, entityCode);
    // SQLITE_TRANSIENT makes SQLite copy the text because row is rebuilt each iteration; the
    // literals below live for the whole program, so SQLITE_STATIC is enough for them.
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
    // Reset lets the same prepared statement step again. The old bindings remain, but every
    // parameter is rebound on the next row.
    sqlite3_reset(insert);
    if ((i + 1) % kBatch == 0 || i + 1 == records) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Elapsed time is taken before finalize and close, so closing the connection is not counted.
  const double seconds = secondsSince(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

// Peak resident memory since the last reset, in bytes (VmHWM).
size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Current resident size from VmRSS, which is reported in kB, so the value is multiplied by 1024;
// returns 0 if the line is absent.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Starts a new peak (VmHWM) at the current resident size.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// startBytes is the resident size just before the clean-up and peakBytes the VmHWM just after, so
// the difference is the clean-up's own peak. updatesLeft is counted once the clean-up returns.
struct CleanupFigures {
  double seconds = 0;
  size_t startBytes = 0, peakBytes = 0;
  Account::DuplicateCleanupResult result;
  size_t updatesLeft = 0;
};

// N updates against N baselines of the same paths: every 100th file exists on
// disk (the others are gone, the commonest case after a large deletion);
// of the existing ones, half are unchanged since their baseline and half
// changed; every 1000th path has a second update.
CleanupFigures runCleanup(const std::filesystem::path& dir, size_t records) {
  const std::filesystem::path files = dir / "files";
  auto coordinator = openStore(dir / "cleanup.storedata");
  // Base modification time; row i is dated t0 + i seconds.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Groups 1000 files per folder: i = 2500 lies at files/d2/file2500.txt.
  auto pathOf = [&](size_t i) {
    return (files / ("d" + std::to_string(i / 1000)) / ("file" + std::to_string(i) + ".txt")).string();
  };
  Error error;
  {
    ManagedObjectContext ctx(coordinator);
    auto account = ctx.insertNewObject<Account>("Account");
    account->setUsername("bench");
    auto settings = ctx.insertNewObject<ScanSettings>("ScanSettings");
    account->setScanSettings(settings.get());
    settings->setIncludePathsArray({files.string()});
    auto filter = ScanFilter::createScanFilter(ctx);
    filter->setContentType("Documents");
    filter->setExtensions("txt");
    settings->addScanFiltersObject(*filter);
    for (size_t i = 0; i < records; ++i) {
      // Only i = 0, 100, 200 … get a real one-byte file on disk; the other paths never exist.
      if (i % 100 == 0) {
        std::filesystem::create_directories(std::filesystem::path(pathOf(i)).parent_path());
        std::ofstream(pathOf(i)) << "x";
      }
      const auto modified = t0 + std::chrono::seconds(i);
      auto baseline = ctx.insertNewObject<Baseline>("Baseline");
      baseline->setPath(pathOf(i));
      baseline->setFileExt("txt");
      // The baseline's size is i % 5000 and the update's is i % 7000; the dates match only when i
      // % 200 == 0, otherwise the baseline is one second older. For i = 200, both size and date
      // match; for i = 100, the date differs by a second; for i = 5000, the dates match but the
      // sizes are 0 against 5000.
      baseline->setSizeBytes(i % 5000);
      baseline->setDateModified(i % 200 == 0 ? modified : modified - std::chrono::seconds(1));
      baseline->setForAccount(account.get());
      // Paths with i % 1000 == 500 (500, 1500 …) get two identical updates.
      for (int copy = 0; copy < (i % 1000 == 500 ? 2 : 1); ++copy) {
        auto update = ctx.insertNewObject<Update>("Update");
        update->setPath(pathOf(i));
        update->setFileExt("txt");
        update->setSizeBytes(i % 7000);
        update->setDateModified(modified);
        update->setOkToProtect(true);
        update->setForAccount(account.get());
      }
      // Saving every 10000 rows limits how many unsaved objects the context holds; the save after
      // the loop writes the remainder.
      if ((i + 1) % 10000 == 0 && !ctx.save(&error)) {
        std::fprintf(stderr, "save failed: %s\n", error.description.c_str());
        std::exit(1);
      }
    }
    if (!ctx.save(&error)) std::exit(1);
  }
  CleanupFigures figures;
  // A new context, created after the filling context's scope has ended, finds the account by
  // username.
  ManagedObjectContext ctx(coordinator);
  auto account = Account::accountWithUsername("bench", ctx);
  // The resident size is read before the peak is reset, so the start and the peak are measured
  // from the same point.
  const size_t before = residentBytes();
  resetPeakResident();
  const auto start = Clock::now();
  figures.result = account->removeDuplicateUpdates();
  figures.seconds = secondsSince(start);
  figures.startBytes = before;
  figures.peakBytes = peakResidentBytes();
  figures.updatesLeft = ctx.SK_countForEntityForName("Update", Predicate());
  return figures;
}

struct PagingFigures {
  size_t pageSize = 0, pages = 0;
  std::vector<double> firstPages, lastPages;  // seconds
  double totalSeconds = 0;
};

// Pages through the layer store that runObjectLayer filled, so it must run after that function.
// pages is a ceiling: 1000000 records in pages of 1000 give 1000 pages, and 250 in pages of 100
// give 3. Paging stops early at a null or empty batch, and a count short of records is reported on
// stderr.
PagingFigures runPaging(const std::filesystem::path& path, size_t records, size_t pageSize) {
  auto coordinator = openStore(path);
  ManagedObjectContext ctx(coordinator);
  auto account = Account::accountWithUsername("bench", ctx);
  PagingFigures figures;
  figures.pageSize = pageSize;
  const size_t pages = (records + pageSize - 1) / pageSize;
  const auto start = Clock::now();
  size_t seen = 0;
  for (size_t page = 0; page < pages; ++page) {
    const auto pageStart = Clock::now();
    auto batch = account->updatesAwaitingBackup(false, false, pageSize, page * pageSize);
    const double seconds = secondsSince(pageStart);
    if (!batch || batch->empty()) break;
    seen += batch->size();
    // Keeps the times of pages 0–2 and of the last three pages; with 1000 pages, those are 997,
    // 998 and 999. When there are three pages or fewer, the same page appears in both lists.
    if (page < 3) figures.firstPages.push_back(seconds);
    if (page + 3 >= pages) figures.lastPages.push_back(seconds);
    ++figures.pages;
  }
  figures.totalSeconds = secondsSince(start);
  if (seen != records) std::fprintf(stderr, "paging saw %zu of %zu updates\n", seen, records);
  return figures;
}

// Formats each time in milliseconds cut to six characters: 0.0123 s becomes "12.300 ms". The
// values are joined with ", ".
std::string millis(const std::vector<double>& seconds) {
  std::string out;
  for (double s : seconds) out += (out.empty() ? "" : ", ") + std::to_string(s * 1000.0).substr(0, 6) + " ms";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // The process id in the folder name keeps concurrent runs apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qs-model-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The raw store is filled before the object-layer store, each in its own file.
  const double raw = runRawSqlite(dir / "raw.storedata", records);
  const double layer = runObjectLayer(dir / "layer.storedata", records);
  std::printf("(a) inserts: %zu records, batches of %zu per transaction\n", records, kBatch);
  std::printf("    raw SQLite prepared inserts: %8.2f s  %10.0f records/s\n", raw, records / raw);
  std::printf("    object layer (Update, save): %8.2f s  %10.0f records/s\n", layer, records / layer);
  // Raw time divided by object-layer time; 0.5 means the object layer takes twice as long as raw
  // SQLite.
  std::printf("    ratio (raw time / object-layer time): %.2f (goal >= 0.5)\n", raw / layer);
  // Flushing shows each section's results before the next, longer step starts.
  std::fflush(stdout);

  const PagingFigures paging = runPaging(dir / "layer.storedata", records, 1000);
  std::printf("(c) paging: %zu pages of %zu updates, %.2f s in all\n", paging.pages, paging.pageSize,
              paging.totalSeconds);
  std::printf("    first pages: %s\n", millis(paging.firstPages).c_str());
  std::printf("    last pages:  %s\n", millis(paging.lastPages).c_str());
  std::fflush(stdout);

  // Uses its own cleanup.storedata and files folder inside dir.
  const CleanupFigures cleanup = runCleanup(dir, records);
  std::printf("(b) update clean-up: %zu updates against %zu baselines\n", records + records / 1000, records);
  std::printf("    time %.2f s (%.0f updates/s)\n", cleanup.seconds, (records + records / 1000) / cleanup.seconds);
  // The peak minus the start is clamped at zero, so a peak below the start prints 0 instead of
  // wrapping around in size_t.
  std::printf(
      "    resident memory: %.1f MB at the start, peak %.1f MB during it: %.1f MB above the start"
      " (goal < 300 MB)\n",
      cleanup.startBytes / 1e6, cleanup.peakBytes / 1e6,
      (cleanup.peakBytes > cleanup.startBytes ? cleanup.peakBytes - cleanup.startBytes : 0) / 1e6);
  std::printf("    kept %zu updates: %llu new, %llu changed\n", cleanup.updatesLeft,
              static_cast<unsigned long long>(cleanup.result.newFilesCount),
              static_cast<unsigned long long>(cleanup.result.updatedFilesCount));
  // Deletes the stores and the files created on disk; this runs only on a normal finish, so the
  // std::exit paths leave dir in place.
  std::filesystem::remove_all(dir);
  return 0;
}
