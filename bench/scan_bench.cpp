// The scan over a generated tree against `find DIR -printf '%p %s %T@\n'`
// (which also looks at every entry's size and time) over the same tree, in
// the same run, with a warm cache for both.
//
//   scan_bench [files] [folder]     (default 200000 files, under $TMPDIR)
//
// With QS_SCAN_BENCH_TREE=<folder> the tree is made there once and kept for
// later runs (removing 200,000 files can take longer than the scans on a
// disk that discards freed blocks); the stores are always made afresh.
// Before logging is set up the application's messages go to standard error;
// it points at /dev/null while a scan runs, so that the terminal's speed is
// not measured.
//
// The scan runs three times on fresh stores:
//   walk only   - filters that name no extension: the walk and a stat per entry;
//   full        - every file recorded: walk, Update inserts, batched saves,
//                 release of the records, registers; no logger attached;
//   full + log  - the same with the application's file logger attached, as
//                 the application runs (one log line per recorded file);
// and once more on the store of "full" after its updates were turned into
// baselines (untimed, as a protect run leaves them):
//   rescan      - the scan of an update run with nothing changed: every file
//                 found and compared with its baseline, none recorded.
// For the full scans it splits the time at the last "ScanOperation_FileFound"
// (walk + inserts) and at "ScanOperation_DidEnd" (release and registers).
// The goal line compares the full scan's processor time with find's (at most
// twice find's); the last line gives the benchmark's peak resident memory.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/ScanOperation.h"
#include "logging/LoggingSetup.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/NotificationCenter.h"

namespace {

using namespace qs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Processor time (user + system) of this process so far, all threads.
double processCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}

// Wall and processor seconds of one run. Other work on the machine slows
// the wall clock of both contenders; the processor time is what each needs.
struct Cost {
  double wall = 0, cpu = 0;
};

// 20 top folders x 10 sub-folders x N/200 files, a few extensions, small
// files of varying size.
void makeTree(const fs::path& root, size_t files) {
  static const char* kExt[] = {"txt", "jpg", "doc", "pdf", "mp3", "c", "h", "png"};
  const size_t perFolder = (files + 199) / 200;
  std::string content(4096, 'q');
  size_t made = 0;
  for (int top = 0; top < 20 && made < files; ++top) {
    for (int sub = 0; sub < 10 && made < files; ++sub) {
      const fs::path dir = root / ("top" + std::to_string(top)) / ("sub" + std::to_string(sub));
      fs::create_directories(dir);
      for (size_t i = 0; i < perFolder && made < files; ++i, ++made) {
        const fs::path file = dir / ("file" + std::to_string(i) + "." + kExt[made % 8]);
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(made % 4096));
      }
    }
  }
}

Cost timeFind(const fs::path& root) {
  const auto start = Clock::now();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execlp("find", "find", root.c_str(), "-printf", "%p %s %T@\n", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return Cost{secondsBetween(start, Clock::now()), cpuSeconds(usage)};
}

struct ScanTimes {
  double total = 0, walkAndInsert = 0, release = 0, cpu = 0;
  size_t recorded = 0;
};

// Turns every Update of the store into a Baseline of the same file, as a
// protect run does after each confirmed upload; returns how many.
size_t promoteToBaselines(const fs::path& storePath) {
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), storePath, &error);
  if (!coordinator) {
    std::fprintf(stderr, "store: %s\n", error.description.c_str());
    std::exit(1);
  }
  ManagedObjectContext ctx(coordinator);
  size_t promoted = 0;
  for (;;) {
    auto account = Account::accountWithUsername("bench", ctx);
    auto batch = ctx.fetch<Update>("Update", Predicate(), {}, 10000);
    if (batch.empty() || !account) break;
    for (auto& update : batch) {
      auto baseline = ctx.insertNewObject<Baseline>("Baseline");
      baseline->setDateCreated(update->dateCreated());
      baseline->setDateModified(update->dateModified());
      baseline->setPath(update->path().value_or(std::string()));
      baseline->setSizeBytes(update->sizeBytes());
      if (auto v = update->fileType()) baseline->setFileType(*v);
      if (auto v = update->fileExt()) baseline->setFileExt(*v);
      if (auto v = update->filename()) baseline->setFilename(*v);
      if (auto v = update->volume()) baseline->setVolume(*v);
      baseline->setForAccount(account.get());
      ctx.deleteObject(*update);
      ++promoted;
    }
    if (!ctx.save(&error)) {
      std::fprintf(stderr, "promoting the updates failed: %s\n", error.description.c_str());
      std::exit(1);
    }
    ctx.reset();
  }
  return promoted;
}

size_t updateCount(const fs::path& storePath) {
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), storePath, &error);
  if (!coordinator) return 0;
  ManagedObjectContext ctx(coordinator);
  return ctx.SK_countForEntityForName("Update", Predicate());
}

ScanTimes timeScan(const fs::path& root, const fs::path& storePath, const std::string& extensions) {
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), storePath, &error);
  if (!coordinator) {
    std::fprintf(stderr, "store: %s\n", error.description.c_str());
    std::exit(1);
  }
  bool hasAccount = false;
  {
    ManagedObjectContext probe(coordinator);
    hasAccount = Account::accountWithUsername("bench", probe) != nullptr;
  }
  if (!hasAccount) {  // a fresh store
    ManagedObjectContext ctx(coordinator);
    auto account = ctx.insertNewObject<Account>("Account");
    account->setUsername("bench");
    auto settings = ctx.insertNewObject<ScanSettings>("ScanSettings");
    auto filter = ScanFilter::createScanFilter(ctx);
    filter->setContentType("Everything");
    filter->setExtensions(extensions);
    settings->addScanFiltersObject(*filter);
    account->setScanSettings(settings.get());
    if (!ctx.save(&error)) std::exit(1);
  }
  PlistValue::Array folders{
      PlistValue(PlistValue::Dictionary{{"path", PlistValue(root.string())}, {"mustRescanSubDirs", PlistValue(true)}})};
  auto op = ScanOperation::initWithFoldersInfo(folders, {}, {}, {}, coordinator, "bench");
  ScanTimes times;
  Clock::time_point lastFound{}, didEnd{};
  auto& center = NotificationCenter::defaultCenter();
  auto t1 = center.addObserver(kScanOperationFileFoundNotification, nullptr, [&](const Notification&) {
    lastFound = Clock::now();
    ++times.recorded;
  });
  auto t2 = center.addObserver(kScanOperationDidEndNotification, nullptr,
                               [&](const Notification&) { didEnd = Clock::now(); });
  std::fflush(stderr);
  const int savedStderr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) dup2(devNull, STDERR_FILENO);
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  op->start();
  const auto end = Clock::now();
  times.cpu = processCpuSeconds() - cpuBefore;
  std::fflush(stderr);
  if (savedStderr >= 0) dup2(savedStderr, STDERR_FILENO);
  if (savedStderr >= 0) close(savedStderr);
  if (devNull >= 0) close(devNull);
  center.removeObserver(t1);
  center.removeObserver(t2);
  times.total = secondsBetween(start, end);
  if (times.recorded) {
    times.walkAndInsert = secondsBetween(start, lastFound);
    times.release = secondsBetween(lastFound, didEnd);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = base / ("qs-scan-bench-" + std::to_string(getpid()));
  const char* keptTree = std::getenv("QS_SCAN_BENCH_TREE");
  const fs::path root = keptTree && *keptTree ? fs::path(keptTree) : dir / "tree";
  // A kept tree is reused when it was made with the same number of files.
  const fs::path madeMarker = root.string() + ".made-" + std::to_string(files);
  fs::create_directories(dir);

  if (keptTree && *keptTree && fs::exists(madeMarker)) {
    std::printf("tree: %zu files in 200 folders, kept from an earlier run in %s\n", files, root.c_str());
  } else {
    if (keptTree && *keptTree) fs::remove_all(root);
    fs::create_directories(root);
    auto made = Clock::now();
    makeTree(root, files);
    std::printf("tree: %zu files in 200 folders, made in %.1f s\n", files, secondsBetween(made, Clock::now()));
    if (keptTree && *keptTree) std::ofstream(madeMarker) << files << "\n";
  }

  timeFind(root);  // warm the cache
  const Cost find = timeFind(root);
  const ScanTimes walk = timeScan(root, dir / "walk.storedata", "nothing-matches");
  const ScanTimes full = timeScan(root, dir / "full.storedata", "txt jpg doc pdf mp3 c h png");
  LoggingSetupOptions options;
  options.quietStandardError = true;
  options.systemLog = false;
  options.logsDirectory = dir / "logs";
  LoggingSetup::setUpLogging(options);
  const ScanTimes logged = timeScan(root, dir / "logged.storedata", "txt jpg doc pdf mp3 c h png");
  LoggingSetup::tearDownLogging();
  const size_t promoted = promoteToBaselines(dir / "full.storedata");
  const ScanTimes rescan = timeScan(root, dir / "full.storedata", "txt jpg doc pdf mp3 c h png");
  const size_t rescanUpdates = updateCount(dir / "full.storedata");
  const Cost find2 = timeFind(root);
  fs::remove_all(dir);  // the stores and logs; a kept tree stays

  const double peer = std::min(find.wall, find2.wall);
  const double peerCpu = std::min(find.cpu, find2.cpu);
  std::printf("%-34s %8s %6s %8s %6s\n", "", "wall s", "ratio", "cpu s", "ratio");
  std::printf("%-34s %8.2f %6s %8.2f %6s   (again after the scans: %.2f s, cpu %.2f s)\n", "find -printf '%p %s %T@'",
              find.wall, "1.00", find.cpu, "1.00", find2.wall, find2.cpu);
  auto row = [&](const char* name, const ScanTimes& t) {
    std::printf("%-34s %8.2f %6.2f %8.2f %6.2f\n", name, t.total, t.total / peer, t.cpu, t.cpu / peerCpu);
    if (t.recorded)
      std::printf("    %zu recorded; wall: walk + inserts %.2f s, release + registers %.2f s\n", t.recorded,
                  t.walkAndInsert, t.release);
  };
  row("scan, walk only (nothing recorded)", walk);
  row("scan, full (every file recorded)", full);
  row("scan, full + file log", logged);
  row("rescan against baselines, no change", rescan);
  std::printf("    %zu baselines; %zu updates recorded by the rescan\n", promoted, rescanUpdates);
  const double goal = full.cpu / peerCpu;
  std::printf("goal: full scan processor time <= 2 x find's: %.2f x (%s)\n", goal, goal <= 2.0 ? "met" : "not met");
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("peak resident memory of this benchmark: %.1f MiB\n", static_cast<double>(self.ru_maxrss) / 1024.0);
  return 0;
}
