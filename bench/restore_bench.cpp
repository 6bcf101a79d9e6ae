// Getting files back with the real client, against restic and borg on the
// same data in the same run: a whole restore, then browsing.
//
//   restore_bench [small-files] [large-MiB] [large-files] [--browse N] [--search N]
//                 [--folder DIR] [--no-perf] [--keep]
//   (defaults: 10000 small files, 1024 MiB of large files in 4 files; a
//   folder of 10000 files to list, an account of 100000 files to search)
//
// Data: as backup_bench's (small files of 1 KiB to 64 KiB, 100 per folder,
// 3 in 4 text-like; large files half text-like, half random).
//
// Set-up, untimed: a quayside-service with one account in the temporary
// folder, the client signed in with its backup set pointed at the data, and
// `quayside backup`; restic (`restic init`, `restic backup`, RESTIC_PASSWORD
// set) and borg (`borg init --encryption=repokey`, `borg create`,
// BORG_PASSPHRASE set) store the same data folder, each with its defaults.
//
// The restore, timed end to end: `quayside restore get DATA --to OUT` (the
// data folder named by its path on this computer), `restic restore latest
// --target OUT` and `borg extract` (run in OUT). Every file ours restored
// must equal the original byte for byte, and the peers' outputs must hold
// the same number of files of the same sizes, or the benchmark fails.
//
// Browsing. The account is also given the records of a second computer,
// "browse-host", written into the service's database before the service
// starts (a real backup of 100,000 files would take the client far longer
// than everything else here), in one transaction: the system row, and per
// file the file row and one version row as a protect2 confirmation records
// them (a version of 1 byte, 1 KiB listed, with no stored data behind it:
// these files can be listed and searched, not restored), with the path
// \\Root\browse\one\fNNNNNN.txt for the first --browse files (one folder) and
// \\Root\browse\many\dNNNN\fNNNNNN.txt (100 per folder) for the rest, up to
// --search files in all. restic backs up empty files of the same names and
// folders (a second snapshot in its repository), so both hold the same names.
//   - list: `quayside restore ls browse-host/Root/browse/one` against
//     `restic ls latest --tag browse <folder>` (non-recursive): every
//     entry of the folder; ours must print --browse lines.
//   - search: `quayside restore search 123` (a case-blind match of "*123*"
//     against every name of the account: the backed-up data and
//     browse-host) against `restic find '*123*'` over both snapshots; ours
//     must find exactly the files whose names hold "123".
//
// Printed: wall and processor seconds of each side, the ratios peer/ours
// (above 1: we are faster); for our restore also the processor time the
// service spent, the service calls the client made (from its log) and, under
// perf, where the client's processor time went by thread and library.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "ClientBench.h"
#include "service/ServiceStore.h"
#include "util/General.h"

using namespace qs::bench;

namespace {

struct Options {
  size_t smallFiles = 10000;
  uint64_t largeMiB = 1024;
  size_t largeFiles = 4;
  size_t browseFiles = 10000;
  size_t searchFiles = 100000;
  fs::path base = fs::temp_directory_path();
  bool usePerf = true, keep = false;
};

// Name of browse file `i` below "browse" (as a relative path, '/' separated).
std::string browseRelative(const Options& o, size_t i) {
  char text[64];
  if (i < o.browseFiles)
    std::snprintf(text, sizeof text, "one/f%06zu.txt", i);
  else
    std::snprintf(text, sizeof text, "many/d%04zu/f%06zu.txt", (i - o.browseFiles) / 100, i);
  return text;
}

// The records of browse-host, written straight into the service's database
// in one transaction: for each file the rows a protect2 confirmation adds
// (the system, the file, and its one version), with no stored data behind
// the version. Through ServiceStore (three transactions a file) 100,000
// files took minutes.
void seedBrowseHost(const fs::path& serviceFolder, const std::string& user, const Options& o) {
  int64_t accountId = 0;
  {
    qs::Error error;
    std::unique_ptr<qs::service::ServiceStore> store = qs::service::ServiceStore::open(serviceFolder, &error);
    if (!store) die("the service's store does not open: %s", error.description.c_str());
    const std::optional<qs::service::AccountRecord> account = store->accountNamed(user);
    if (!account) die("the service has no account %s", user.c_str());
    accountId = account->id;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((serviceFolder / "service.sqlite").c_str(), &db) != SQLITE_OK)
    die("cannot open the service's database");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die("seeding: %s", sqlite3_errmsg(db));
  };
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) die("seeding: %s", sqlite3_errmsg(db));
    return statement;
  };
  exec("BEGIN IMMEDIATE");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  sqlite3_stmt* system = prepare("INSERT INTO systems (account_id, name, last_seen) VALUES (?, 'browse-host', ?)");
  sqlite3_bind_int64(system, 1, accountId);
  sqlite3_bind_int64(system, 2, now);
  if (sqlite3_step(system) != SQLITE_DONE) die("seeding: %s", sqlite3_errmsg(db));
  sqlite3_finalize(system);
  const int64_t systemId = sqlite3_last_insert_rowid(db);
  sqlite3_stmt* file =
      prepare("INSERT INTO files (account_id, system_id, path, name, unique_key) VALUES (?, ?, ?, ?, ?)");
  sqlite3_stmt* version = prepare(
      "INSERT INTO versions (file_id, encrypted_name, blob_id, byte_count, size_kib, actual_size, is_delta, "
      "is_compressed, baseline_id, client_date, backup_date) VALUES (?, ?, 0, 1, 1, 0, 0, 0, 0, '', ?)");
  for (size_t i = 0; i < o.searchFiles; ++i) {
    std::string relative = browseRelative(o, i);
    const std::string name = fs::path(relative).filename().string();
    for (char& c : relative)
      if (c == '/') c = '\\';
    const std::string path = "\\\\Root\\browse\\" + relative;
    const std::string key = "seed" + std::to_string(i), uploaded = "__seed" + std::to_string(i) + ".zip.aes256";
    sqlite3_bind_int64(file, 1, accountId);
    sqlite3_bind_int64(file, 2, systemId);
    sqlite3_bind_text(file, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(file, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(file, 5, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(file) != SQLITE_DONE) die("seeding file %zu: %s", i, sqlite3_errmsg(db));
    sqlite3_reset(file);
    sqlite3_bind_int64(version, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(version, 2, uploaded.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(version, 3, now);
    if (sqlite3_step(version) != SQLITE_DONE) die("seeding version %zu: %s", i, sqlite3_errmsg(db));
    sqlite3_reset(version);
  }
  sqlite3_finalize(file);
  sqlite3_finalize(version);
  exec("COMMIT");
  sqlite3_close(db);
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Files below `root`: relative path -> size.
std::map<std::string, uintmax_t> filesBelow(const fs::path& root) {
  std::map<std::string, uintmax_t> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) files[fs::relative(it->path(), root).string()] = it->file_size(ec);
  return files;
}

bool sameContent(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  static std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

// Fails the benchmark unless `restored` holds the files of `original` with
// the same sizes (and, with `content`, the same bytes).
void verify(const char* who, const fs::path& original, const fs::path& restored, bool content) {
  const std::map<std::string, uintmax_t> want = filesBelow(original), got = filesBelow(restored);
  if (want != got)
    die("%s restored %zu files into %s where the data has %zu (or their sizes differ)", who, got.size(),
        restored.c_str(), want.size());
  if (content)
    for (const auto& [name, size] : want)
      if (!sameContent(original / name, restored / name)) die("%s restored %s with other bytes", who, name.c_str());
}

void printRow(const char* label, const RunResult& r, const char* extra = "") {
  std::printf("  %-44s %9.2f %9.2f   %s\n", label, r.wall, r.cpu, extra);
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "restore_bench";
  Options o;
  std::vector<uint64_t> numbers;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--folder") && i + 1 < argc)
      o.base = argv[++i];
    else if (!std::strcmp(argv[i], "--browse") && i + 1 < argc)
      o.browseFiles = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--search") && i + 1 < argc)
      o.searchFiles = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--no-perf"))
      o.usePerf = false;
    else if (!std::strcmp(argv[i], "--keep"))
      o.keep = true;
    else if (argv[i][0] >= '0' && argv[i][0] <= '9')
      numbers.push_back(std::strtoull(argv[i], nullptr, 10));
    else
      die("usage: restore_bench [small-files] [large-MiB] [large-files] [--browse N] [--search N] [--folder DIR] "
          "[--no-perf] [--keep]");
  }
  if (numbers.size() > 0) o.smallFiles = numbers[0];
  if (numbers.size() > 1) o.largeMiB = numbers[1];
  if (numbers.size() > 2) o.largeFiles = std::max<uint64_t>(numbers[2], 1);
  o.browseFiles = std::max<size_t>(o.browseFiles, 1);
  o.searchFiles = std::max(o.searchFiles, o.browseFiles);
  const fs::path restic = requireRestic();
  const std::optional<fs::path> borg = findOnPath("borg");
  if (!borg) {
    std::fprintf(stderr, "%s: borg is not installed; install it with bench/setup-peers, then run again.\n", g_name);
    return 2;
  }

  ClientBench bench(o.base);
  bench.keep = o.keep;
  auto made = Clock::now();
  const uint64_t smallBytes = makeSmallFiles(bench.data / "small", 0, o.smallFiles, 1);
  uint64_t largeBytes = 0;
  {
    TextMaker maker;
    fs::create_directories(bench.data / "large");
    const uint64_t each = (o.largeMiB << 20) / o.largeFiles;
    for (size_t i = 0; i < o.largeFiles; ++i) {
      Rng rng(1000 + i);
      const bool text = i % 2 == 0;
      writeContent(bench.data / "large" / ((text ? "archive" : "movie") + std::to_string(i) + (text ? ".tar" : ".mp4")),
                   each, text, rng, maker);
      largeBytes += each;
    }
  }
  const fs::path browse = bench.work / "browse";
  for (size_t i = 0; i < o.searchFiles; ++i) {
    const fs::path path = browse / browseRelative(o, i);
    if (i == 0 || i == o.browseFiles || (i > o.browseFiles && (i - o.browseFiles) % 100 == 0))
      fs::create_directories(path.parent_path());
    std::ofstream touch(path);
  }
  const size_t dataFiles = o.smallFiles + o.largeFiles;
  std::printf(
      "data: %zu small files (%s) + %zu large files (%s); browse-host: %zu files, %zu in one folder; made in "
      "%.1f s\n",
      o.smallFiles, humanBytes(static_cast<double>(smallBytes)).c_str(), o.largeFiles,
      humanBytes(static_cast<double>(largeBytes)).c_str(), o.searchFiles, o.browseFiles, secondsSince(made));

  auto step = Clock::now();
  bench.setUp([&](const fs::path& serviceFolder) { seedBrowseHost(serviceFolder, bench.user, o); });
  std::printf("set-up: service seeded with browse-host in %.1f s", secondsSince(step));
  step = Clock::now();
  bench.command({"backup"});
  std::printf("; our backup %.1f s", secondsSince(step));

  setenv("RESTIC_PASSWORD", "bench-restic-password", 1);
  setenv("BORG_PASSPHRASE", "bench-borg-passphrase", 1);
  setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
  setenv("BORG_RELOCATED_REPO_ACCESS_IS_OK", "yes", 1);
  const fs::path resticRepo = bench.work / "restic-repo", borgRepo = bench.work / "borg-repo";
  const fs::path peerOut = bench.logs / "peers.out";
  auto mustRun = [&](const std::vector<std::string>& args) {
    RunResult r = runProgram(args, {}, peerOut, peerOut);
    if (r.status != 0) die("%s %s failed:\n%s", args[0].c_str(), args[1].c_str(), tail(peerOut).c_str());
    return r;
  };
  step = Clock::now();
  mustRun({restic.string(), "init", "--repo", resticRepo.string()});
  mustRun({restic.string(), "backup", "--repo", resticRepo.string(), "--tag", "data", bench.data.string()});
  mustRun({restic.string(), "backup", "--repo", resticRepo.string(), "--tag", "browse", browse.string()});
  std::printf("; restic %.1f s", secondsSince(step));
  step = Clock::now();
  mustRun({borg->string(), "init", "--encryption=repokey", borgRepo.string()});
  mustRun({borg->string(), "create", borgRepo.string() + "::data", bench.data.string()});
  std::printf("; borg %.1f s\n", secondsSince(step));

  // The restore.
  const fs::path oursOut = bench.work / "restored-ours", resticOut = bench.work / "restored-restic",
                 borgOut = bench.work / "restored-borg";
  fs::create_directories(borgOut);
  const double serviceBefore = processCpuSeconds(bench.service->pid());
  sync();
  ClientRun ours =
      timedClientRun(bench, {"restore", "get", bench.data.string(), "--to", oursOut.string()}, o.usePerf, "restore");
  const double serviceCpu = processCpuSeconds(bench.service->pid()) - serviceBefore;
  sync();
  RunResult resticRun = mustRun({restic.string(), "restore", "latest", "--repo", resticRepo.string(), "--tag", "data",
                                 "--target", resticOut.string()});
  sync();
  RunResult borgRun = mustRun({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" extract \"$3\"", "sh", borgOut.string(),
                               borg->string(), borgRepo.string() + "::data"});
  verify("quayside", bench.data, oursOut / bench.data.filename(), true);
  verify("restic", bench.data, resticOut / bench.data.relative_path(), false);
  verify("borg", bench.data, borgOut / bench.data.relative_path(), false);

  // Browsing.
  const fs::path listOut = bench.logs / "list.out", resticListOut = bench.logs / "restic-list.out";
  RunResult oursList = runProgram({bench.quayside().string(), "restore", "ls", "browse-host/Root/browse/one"}, {},
                                  listOut, bench.logs / "list.err");
  if (oursList.status != 0 || lineCount(readFile(listOut)) != o.browseFiles)
    die("quayside restore ls printed %zu lines for %zu files (status %d)", lineCount(readFile(listOut)), o.browseFiles,
        oursList.status);
  RunResult resticList = runProgram(
      {restic.string(), "ls", "--repo", resticRepo.string(), "latest", "--tag", "browse", (browse / "one").string()},
      {}, resticListOut, bench.logs / "restic-list.err");
  if (resticList.status != 0) die("restic ls failed:\n%s", tail(bench.logs / "restic-list.err").c_str());

  size_t expectedHits = 0;
  for (size_t i = 0; i < o.searchFiles; ++i)
    expectedHits += fs::path(browseRelative(o, i)).filename().string().find("123") != std::string::npos;
  for (size_t i = 0; i < o.smallFiles; ++i)
    expectedHits += smallFilePath("", i).filename().string().find("123") != std::string::npos;
  const fs::path searchOut = bench.logs / "search.out", resticFindOut = bench.logs / "restic-find.out";
  RunResult oursSearch =
      runProgram({bench.quayside().string(), "restore", "search", "123"}, {}, searchOut, bench.logs / "search.err");
  size_t fileHits = 0;
  {
    std::istringstream lines(readFile(searchOut));
    for (std::string line; std::getline(lines, line);) fileHits += !line.empty() && line.back() != '/';
  }
  if (oursSearch.status != 0 || fileHits != expectedHits)
    die("quayside restore search found %zu files where %zu names hold the text (status %d)", fileHits, expectedHits,
        oursSearch.status);
  RunResult resticFind = runProgram({restic.string(), "find", "--repo", resticRepo.string(), "*123*"}, {},
                                    resticFindOut, bench.logs / "restic-find.err");
  if (resticFind.status != 0) die("restic find failed:\n%s", tail(bench.logs / "restic-find.err").c_str());

  std::printf("\nRestore of %zu files, %s:\n", dataFiles,
              humanBytes(static_cast<double>(smallBytes + largeBytes)).c_str());
  std::printf("  %-44s %9s %9s\n", "", "wall s", "cpu s");
  char extra[128];
  std::snprintf(extra, sizeof extra, "+ %.2f cpu s in quayside-service", serviceCpu);
  RunResult oursResult;
  oursResult.wall = ours.wall;
  oursResult.cpu = ours.cpu;
  printRow("ours: quayside restore get", oursResult, extra);
  printRow("restic restore", resticRun);
  printRow("borg extract", borgRun);
  std::printf(
      "  ratio peer/ours (above 1: we are faster): restic wall %.2f, borg wall %.2f; cpu (with the service's) "
      "restic %.2f, borg %.2f\n",
      resticRun.wall / ours.wall, borgRun.wall / ours.wall, resticRun.cpu / (ours.cpu + serviceCpu),
      borgRun.cpu / (ours.cpu + serviceCpu));
  if (ours.perf.used)
    std::printf("  (ours ran under perf record; its wall time is the client process's life from exec to exit)\n");

  std::printf("\nBrowsing:\n");
  std::snprintf(extra, sizeof extra, "%zu entries", o.browseFiles);
  printRow("ours: quayside restore ls (one folder)", oursList, extra);
  printRow("restic ls", resticList, extra);
  std::snprintf(extra, sizeof extra, "%zu files (%zu entries in all) among %zu", fileHits,
                lineCount(readFile(searchOut)), o.searchFiles + dataFiles);
  printRow("ours: quayside restore search 123", oursSearch, extra);
  std::snprintf(extra, sizeof extra, "%zu lines, over both snapshots", lineCount(readFile(resticFindOut)));
  printRow("restic find *123*", resticFind, extra);
  std::printf("  ratio restic/ours (above 1: we are faster): ls wall %.2f, search wall %.2f\n",
              resticList.wall / oursList.wall, resticFind.wall / oursSearch.wall);

  // Where our restore's time went.
  std::map<std::string, size_t> calls;
  for (const LogLine& l : ours.log)
    if (l.text.rfind("WebService ", 0) == 0 && contains(l.text, " result")) {
      const size_t end = l.text.find(" result");
      ++calls[l.text.substr(11, end - 11)];
    }
  std::printf("\nOur restore: %zu files; service calls the client logged:", dataFiles);
  for (const auto& [method, count] : calls) std::printf(" %s %zu", method.c_str(), count);
  std::printf("\n");
  if (ours.perf.used && ours.perf.cpuSeconds > 0) {
    std::printf("Processor time of the client's process tree: %.2f s (perf, a sample per ms); by thread and library:\n",
                ours.perf.cpuSeconds);
    for (const auto& [row, seconds] : ours.perf.cpuRows)
      std::printf("  %-58s %8.2f s %5.1f %%\n", row.c_str(), seconds, 100.0 * seconds / ours.perf.cpuSeconds);
  }
  return 0;
}
