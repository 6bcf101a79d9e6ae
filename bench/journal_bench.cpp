// Update runs of the real client with the change journal against full
// rescans and against restic's backup of the same change, in one run; then
// what the recorder (quayside-journal) costs while nothing changes and while
// a file changes every second.
//
//   journal_bench [folders] [files-per-folder] [changed] [--folder DIR] [--keep] [--idle S] [--busy S]
//   (defaults: 20000 folders of 10 files, 100 changed, 30 s idle, 30 s busy, under $TMPDIR)
//
// Data: small files of 200 to 2,000 bytes (the scan's cost is per file and
// folder, not per byte), in folders d00000/ ... of `files-per-folder` each.
//
// Set-up ("already backed up", as update_bench does it): the first folder is
// backed up for real (a first-time process and the baseline refresh that
// follows the change of the backup set); the other folders are then made
// and their Baselines seeded through the client's own scan
// (seedBaselinesOfFolders). restic backs everything up untimed.
//
// Timed, each with `changed` files given new content (spread over the tree,
// a different set each time):
//  1. full: `quayside backup` while no recorder runs (every folder walked);
//     `restic backup` of the same change;
//  2. journal: the recorder started on the client's watch.conf, one untimed
//     run to let the client meet the new journal, then the change and
//     `quayside backup` (only the changed folders scanned); `restic backup`
//     of the same change.
// Each run must be an update process that confirmed exactly the changed
// files. Printed: wall and processor seconds, journal/full (goal below 0.1)
// and restic/journal (above 1: we are ahead), then the recorder's resident
// memory and processor time over the idle and busy windows, its watch count
// and memory per watched folder.

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ClientBench.h"
#include "engine/ChangeJournal.h"
#include "logging/LoggingSetup.h"
#include "model/ScanSettings.h"

using namespace qs::bench;

namespace {

fs::path filePath(const fs::path& root, size_t folder, size_t file) {
  char f[32], n[32];
  std::snprintf(f, sizeof f, "d%05zu", folder);
  std::snprintf(n, sizeof n, "f%03zu.txt", file);
  return root / f / n;
}

void writeSmall(const fs::path& path, Rng& rng) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz      \n";
  std::string text(200 + rng.below(1800), ' ');
  for (char& c : text) c = kLetters[rng.below(sizeof kLetters - 1)];
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write %s", path.c_str());
}

// Changes `count` files spread over the tree (round `round` picks another set).
void changeFiles(const fs::path& root, size_t folders, size_t perFolder, size_t count, size_t round) {
  const size_t total = folders * perFolder;
  const size_t step = std::max<size_t>(1, total / count);
  for (size_t k = 0; k < count; ++k) {
    const size_t index = (k * step + round * 7 + 3) % total;
    Rng rng(4242 + round * 1000003 + index);
    writeSmall(filePath(root, index / perFolder, index % perFolder), rng);
  }
}

struct ProcessUse {
  double cpu = 0;      // user + system seconds
  size_t rssKiB = 0;   // resident now
  size_t peakKiB = 0;  // VmHWM
};

ProcessUse processUse(pid_t pid) {
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    use.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) use.rssKiB = std::stoul(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) use.peakKiB = std::stoul(line.substr(6));
  }
  return use;
}

// Writes watch.conf as the client's next run would (its included and
// individually selected folders, its excluded paths).
void writeClientWatchConfig(const std::string& user) {
  qs::PersistentStack stack;
  qs::Error error;
  auto ctx = stack.newWorkerContext(&error);
  if (!ctx) die("the client's store does not open: %s", error.description.c_str());
  auto account = qs::Account::accountWithUsername(user, *ctx);
  if (!account || !account->scanSettings()) die("the client's store has no scan settings for %s", user.c_str());
  auto settings = account->scanSettings();
  qs::ChangeJournal::WatchConfig config;
  config.includes = settings->includePathsArray();
  for (std::string& folder : settings->individuallySelectedFolders()) config.includes.push_back(folder);
  config.excludes = settings->excludePathsArray();
  qs::ChangeJournal::writeWatchConfig(qs::ChangeJournal::directory(), config);
}

// The journal's newest id, or 0.
uint64_t journalPosition() {
  uint64_t last = 0;
  for (const fs::path& file : qs::ChangeJournal::journalFiles(qs::ChangeJournal::directory())) {
    qs::ChangeJournal::Contents contents;
    if (qs::ChangeJournal::read(file, &contents) == qs::ChangeJournal::ReadResult::Ok)
      last = std::max(last, contents.lastId());
  }
  return last;
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The scan step of a run: from the scan's first log line to its last.
double scanSeconds(const ClientRun& run) {
  double first = -1, last = -1;
  for (const LogLine& l : run.log) {
    if (!contains(l.text, "ScanOperation")) continue;
    if (first < 0) first = l.time;
    last = l.time;
  }
  return first < 0 ? 0 : last - first;
}

ClientRun checkedBackup(ClientBench& bench, const char* tag, size_t changed) {
  ClientRun run = timedBackup(bench, false, tag);
  bool wasUpdate = false;
  for (const LogLine& l : run.log) wasUpdate |= contains(l.text, "Process: Update process");
  if (run.result.status != 0 || !wasUpdate)
    die("the %s run was not a successful update process; see %s", tag, bench.logFolder().c_str());
  if (run.confirmations != changed)
    die("the %s run confirmed %zu files for %zu changed", tag, run.confirmations, changed);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "journal_bench";
  std::vector<double> numbers;
  fs::path base = fs::temp_directory_path();
  bool keep = false;
  double idleSeconds = 30, busySeconds = 30;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--folder") && i + 1 < argc)
      base = argv[++i];
    else if (!std::strcmp(argv[i], "--keep"))
      keep = true;
    else if (!std::strcmp(argv[i], "--idle") && i + 1 < argc)
      idleSeconds = std::strtod(argv[++i], nullptr);
    else if (!std::strcmp(argv[i], "--busy") && i + 1 < argc)
      busySeconds = std::strtod(argv[++i], nullptr);
    else if (argv[i][0] >= '0' && argv[i][0] <= '9')
      numbers.push_back(std::strtod(argv[i], nullptr));
    else
      die("usage: journal_bench [folders] [files-per-folder] [changed] [--folder DIR] [--keep] [--idle S] [--busy S]");
  }
  const size_t folders = numbers.size() > 0 ? static_cast<size_t>(numbers[0]) : 20000;
  const size_t perFolder = numbers.size() > 1 ? static_cast<size_t>(numbers[1]) : 10;
  const size_t changed = numbers.size() > 2 ? static_cast<size_t>(numbers[2]) : 100;
  if (folders < 2 || perFolder == 0 || changed == 0 || changed > (folders - 1) * perFolder)
    die("need at least 2 folders, 1 file per folder and 1 to (folders - 1) * files changed files");
  const fs::path restic = requireRestic();
  const fs::path recorderProgram = binDirectory() / "quayside-journal";
  if (!fs::exists(recorderProgram)) die("quayside-journal is missing next to this benchmark (build it first)");

  ClientBench bench(base);
  bench.keep = keep;
  const fs::path root = bench.data / "files";
  bench.setUp();
  qs::LoggingSetupOptions logging;
  logging.quietStandardError = true;
  logging.systemLog = false;
  logging.logsDirectory = bench.logs / "bench-log";
  qs::LoggingSetup::setUpLogging(logging);

  // The first folder for real, then the rest seeded.
  auto step = Clock::now();
  for (size_t f = 0; f < 1; ++f) {
    fs::create_directories(filePath(root, f, 0).parent_path());
    for (size_t i = 0; i < perFolder; ++i) {
      Rng rng(f * 1000 + i);
      writeSmall(filePath(root, f, i), rng);
    }
  }
  for (int i = 0; i < 2; ++i) {
    RunResult r =
        runProgram({bench.quayside().string(), "backup"}, {}, bench.logs / "first.out", bench.logs / "first.out");
    if (r.status != 0) die("a first backup failed:\n%s", tail(bench.logs / "first.out").c_str());
  }
  std::vector<fs::path> seededFolders;
  for (size_t f = 1; f < folders; ++f) {
    const fs::path folder = filePath(root, f, 0).parent_path();
    fs::create_directories(folder);
    for (size_t i = 0; i < perFolder; ++i) {
      Rng rng(f * 1000 + i);
      writeSmall(filePath(root, f, i), rng);
    }
    seededFolders.push_back(folder);
  }
  const size_t seeded = seedBaselinesOfFolders(seededFolders, bench.user);
  if (seeded != (folders - 1) * perFolder) die("seeded %zu baselines", seeded);
  std::printf("set up %zu files in %zu folders in %.1f s\n", folders * perFolder, folders, secondsSince(step));

  setenv("RESTIC_PASSWORD", "bench-restic-password", 1);
  const fs::path repo = bench.work / "restic-repo";
  const fs::path resticOut = bench.logs / "restic.out";
  if (runProgram({restic.string(), "init", "--repo", repo.string()}, {}, resticOut, resticOut).status != 0 ||
      runProgram({restic.string(), "backup", "--repo", repo.string(), bench.data.string()}, {}, resticOut, resticOut)
              .status != 0)
    die("restic's first backup failed:\n%s", tail(resticOut).c_str());
  auto resticBackup = [&] {
    RunResult r =
        runProgram({restic.string(), "backup", "--repo", repo.string(), bench.data.string()}, {}, resticOut, resticOut);
    if (r.status != 0) die("restic backup failed:\n%s", tail(resticOut).c_str());
    return r;
  };

  // 1. Full rescans: no recorder runs.
  changeFiles(root, folders, perFolder, changed, 1);
  sync();
  const ClientRun full = checkedBackup(bench, "full", changed);
  const RunResult resticFull = resticBackup();

  // The recorder's own size with nothing to watch, to tell what the
  // watches add.
  auto spawnRecorder = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> words{recorderProgram.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (bench.logs / "recorder.out").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("quayside-journal did not start");
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  size_t emptyKiB = 0;
  {
    const fs::path emptyFolder = bench.work / "empty-journal";
    const pid_t empty = spawnRecorder({"--journal-dir", emptyFolder.string()});
    waitFor([&] { return qs::ChangeJournal::recorderRunning(emptyFolder); }, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    emptyKiB = processUse(empty).rssKiB;
    ::kill(empty, SIGTERM);
    int ignored = 0;
    ::waitpid(empty, &ignored, 0);
  }

  // 2. The journal.
  writeClientWatchConfig(bench.user);
  const pid_t recorder = spawnRecorder({});
  g_onDie = [recorder, previous = g_onDie] {
    ::kill(recorder, SIGTERM);
    if (previous) previous();
  };
  step = Clock::now();
  if (!waitFor(
          [] { return journalPosition() > 0 && qs::ChangeJournal::recorderRunning(qs::ChangeJournal::directory()); },
          600))
    die("the recorder did not start its journal");
  const double watchSetUp = secondsSince(step);
  const ProcessUse afterStart = processUse(recorder);
  // The client meets the new journal once (that run rescans, as after any gap).
  RunResult settle =
      runProgram({bench.quayside().string(), "backup"}, {}, bench.logs / "settle.out", bench.logs / "settle.out");
  if (settle.status != 0) die("the run after the recorder's start failed");

  changeFiles(root, folders, perFolder, changed, 2);
  sync();
  // The recorder has handled the change once its journal stops moving.
  for (uint64_t last = 0, now = journalPosition(); now != last; now = journalPosition()) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const ClientRun journal = checkedBackup(bench, "journal", changed);
  size_t journalEntries = 0, fullEntries = 0;
  for (const LogLine& l : journal.log) journalEntries += contains(l.text, "Scanning folderInfo");
  for (const LogLine& l : full.log) fullEntries += contains(l.text, "Scanning folderInfo");
  if (journalEntries <= 1) die("the journal run scanned %zu folder entries: the journal was not used", journalEntries);
  const RunResult resticJournal = resticBackup();

  // The recorder with nothing changing, then with a change a second.
  const ProcessUse idleStart = processUse(recorder);
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const ProcessUse idleEnd = processUse(recorder);
  for (int i = 0; i < static_cast<int>(busySeconds); ++i) {
    Rng rng(99 + i);
    writeSmall(filePath(root, static_cast<size_t>(i) % folders, 0), rng);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const ProcessUse busyEnd = processUse(recorder);
  ::kill(recorder, SIGTERM);
  int status = 0;
  ::waitpid(recorder, &status, 0);

  std::printf("\nUpdate run over %zu files in %zu folders with %zu changed:\n", folders * perFolder, folders, changed);
  std::printf("  %-40s %9s %9s\n", "", "wall s", "cpu s");
  std::printf("  %-40s %9.2f %9.2f\n", "ours, full rescan (no recorder)", full.wall, full.cpu);
  std::printf("  %-40s %9.2f %9.2f\n", "restic backup (same change)", resticFull.wall, resticFull.cpu);
  std::printf("  %-40s %9.2f %9.2f   %zu folder entries scanned (full: %zu)\n", "ours, with the journal", journal.wall,
              journal.cpu, journalEntries, fullEntries);
  std::printf("  %-40s %9.2f %9.2f\n", "restic backup (same change)", resticJournal.wall, resticJournal.cpu);
  std::printf("  journal / full rescan: wall %.3f, cpu %.3f (goal below 0.1)\n", journal.wall / full.wall,
              journal.cpu / full.cpu);
  const double fullScan = scanSeconds(full), journalScan = scanSeconds(journal);
  std::printf("  the scan step alone: full rescan %.2f s, journal %.2f s, journal / full %.3f\n", fullScan, journalScan,
              fullScan > 0 ? journalScan / fullScan : 0.0);
  std::printf("  restic / journal (above 1: we are ahead): wall %.2f, cpu %.2f\n", resticJournal.wall / journal.wall,
              resticJournal.cpu / journal.cpu);
  PerfTrace noPerf;
  std::printf("\nWhere the full-rescan run's time went:\n");
  printBreakdown(full.log, noPerf, full.from, full.to);
  std::printf("\nWhere the journal run's time went:\n");
  printBreakdown(journal.log, noPerf, journal.from, journal.to);
  std::printf("\nThe recorder (quayside-journal) watching %zu folders:\n", folders + 1);
  const double bytesPerFolder = (static_cast<double>(afterStart.rssKiB) - static_cast<double>(emptyKiB)) * 1024 /
                                static_cast<double>(folders + 1);
  std::printf("  watches set up in %.2f s; resident %.1f MiB after start, %.1f MiB with nothing to watch\n", watchSetUp,
              static_cast<double>(afterStart.rssKiB) / 1024, static_cast<double>(emptyKiB) / 1024);
  std::printf("  %.0f bytes per watched folder: %.0f MiB for a million folders (plus the kernel's own per watch)\n",
              bytesPerFolder, bytesPerFolder * 1e6 / (1024 * 1024) + static_cast<double>(emptyKiB) / 1024);
  std::printf("  idle %.0f s:        cpu %.3f s\n", idleSeconds, idleEnd.cpu - idleStart.cpu);
  std::printf("  a change a second for %.0f s: cpu %.3f s; resident %.1f MiB, peak %.1f MiB\n", busySeconds,
              busyEnd.cpu - idleEnd.cpu, static_cast<double>(busyEnd.rssKiB) / 1024,
              static_cast<double>(busyEnd.peakKiB) / 1024);
  return 0;
}
