// A whole first backup with the real client against restic on the same data,
// in the same run.
//
//   backup_bench [small-files] [large-MiB] [large-files] [--folder DIR] [--no-perf] [--keep]
//                [--fault-delay MS]
//   (defaults: 10000 small files, 1024 MiB of large files in 4 files, under $TMPDIR;
//   --fault-delay: the service answers every request MS milliseconds late, a
//   wide-area round trip)
//
// Data: small files of 1 KiB to 64 KiB (sizes spread log-uniformly), 100 per
// folder, 3 in 4 text-like (".txt", deflate halves them) and the rest random
// (".jpg"); large files of equal size, half of them text-like (".tar"), half
// random (".mp4"). Nothing repeats, so neither side gains by deduplication.
//
// Ours: a quayside-service with one account in the temporary folder; the
// client signed in with `quayside signin` and its backup set pointed at the
// data with `quayside settings`, as scripts/demo does; then `quayside backup`
// (scan, clean-up, zip, encrypt, upload, one confirmation per file) timed end
// to end. Afterwards the client's store must hold a Baseline for every file
// and no Update, or the benchmark fails.
//
// restic: `restic init` of a repository in the same temporary folder
// (RESTIC_PASSWORD set, untimed), then `restic backup` of the data folder
// timed end to end, with restic's defaults.
//
// Printed: wall and processor seconds of both, the ratio restic/ours (above
// 1: we are faster), and where our time went (see ClientBench.h).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClientBench.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStack.h"
#include "model/Predicate.h"

using namespace qs::bench;

int main(int argc, char** argv) {
  g_name = "backup_bench";
  std::vector<uint64_t> numbers;
  fs::path base = fs::temp_directory_path();
  bool usePerf = true, keep = false;
  std::string faultDelay;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--folder") && i + 1 < argc)
      base = argv[++i];
    else if (!std::strcmp(argv[i], "--no-perf"))
      usePerf = false;
    else if (!std::strcmp(argv[i], "--keep"))
      keep = true;
    else if (!std::strcmp(argv[i], "--fault-delay") && i + 1 < argc)
      faultDelay = argv[++i];
    else if (argv[i][0] >= '0' && argv[i][0] <= '9')
      numbers.push_back(std::strtoull(argv[i], nullptr, 10));
    else
      die("usage: backup_bench [small-files] [large-MiB] [large-files] [--folder DIR] [--no-perf] [--keep] "
          "[--fault-delay MS]");
  }
  const size_t smallFiles = numbers.size() > 0 ? numbers[0] : 10000;
  const uint64_t largeMiB = numbers.size() > 1 ? numbers[1] : 1024;
  const size_t largeFiles = numbers.size() > 2 ? std::max<uint64_t>(numbers[2], 1) : 4;
  const fs::path restic = requireRestic();

  ClientBench bench(base);
  bench.keep = keep;
  if (!faultDelay.empty()) bench.serviceArguments = {"--fault-delay", faultDelay};
  auto made = Clock::now();
  const uint64_t smallBytes = makeSmallFiles(bench.data / "small", 0, smallFiles, 1);
  uint64_t largeBytes = 0;
  {
    TextMaker maker;
    fs::create_directories(bench.data / "large");
    const uint64_t each = (largeMiB << 20) / largeFiles;
    for (size_t i = 0; i < largeFiles; ++i) {
      Rng rng(1000 + i);
      const bool text = i % 2 == 0;
      writeContent(bench.data / "large" / ((text ? "archive" : "movie") + std::to_string(i) + (text ? ".tar" : ".mp4")),
                   each, text, rng, maker);
      largeBytes += each;
    }
  }
  std::printf("data: %zu small files (%s) + %zu large files (%s), made in %.1f s\n", smallFiles,
              humanBytes(static_cast<double>(smallBytes)).c_str(), largeFiles,
              humanBytes(static_cast<double>(largeBytes)).c_str(), secondsSince(made));

  bench.setUp();
  sync();  // the data's write-back should not land in either timed run
  ClientRun ours = timedBackup(bench, usePerf, "first-backup");
  const auto [baselines, updates] = storeCounts(bench.user);
  const size_t expected = smallFiles + largeFiles;
  if (baselines != expected || updates != 0)
    die("our backup left %zu baselines and %zu updates for %zu files: not a complete backup", baselines, updates,
        expected);

  setenv("RESTIC_PASSWORD", "bench-restic-password", 1);
  const fs::path repo = bench.work / "restic-repo";
  const fs::path resticOut = bench.logs / "restic.out";
  if (runProgram({restic.string(), "init", "--repo", repo.string()}, {}, resticOut, resticOut).status != 0)
    die("restic init failed:\n%s", tail(resticOut).c_str());
  sync();
  RunResult peer =
      runProgram({restic.string(), "backup", "--repo", repo.string(), bench.data.string()}, {}, resticOut, resticOut);
  if (peer.status != 0) die("restic backup failed:\n%s", tail(resticOut).c_str());

  const auto serviceBytes = [&] {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bench.work / "service", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
  }();
  uintmax_t repoBytes = 0;
  {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(repo, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec)) repoBytes += it->file_size(ec);
  }

  std::printf("\nFirst backup of %zu files, %s:\n", expected,
              humanBytes(static_cast<double>(smallBytes + largeBytes)).c_str());
  std::printf("  %-34s %9s %9s   %s\n", "", "wall s", "cpu s", "stored");
  std::printf("  %-34s %9.2f %9.2f   %s in the service's folder; %zu confirmation calls\n", "ours: quayside backup",
              ours.wall, ours.cpu, humanBytes(static_cast<double>(serviceBytes)).c_str(), ours.confirmations);
  std::printf("  %-34s %9.2f %9.2f   %s in the repository\n", "restic backup", peer.wall, peer.cpu,
              humanBytes(static_cast<double>(repoBytes)).c_str());
  std::printf("  ratio restic/ours (above 1: we are faster): wall %.2f, cpu %.2f\n", peer.wall / ours.wall,
              peer.cpu / ours.cpu);
  if (ours.peakKiB > 0)
    std::printf("  peak resident memory: ours %.1f MiB, restic %.1f MiB\n", ours.peakKiB / 1024.0,
                peer.peakKiB / 1024.0);
  if (ours.perf.used)
    std::printf("  (ours ran under perf record; its wall time is the client process's life from exec to exit)\n");
  printBreakdown(ours.log, ours.perf, ours.from, ours.to);
  return 0;
}
