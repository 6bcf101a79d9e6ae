// An update run of the real client over an account that has many files
// backed up and a few changed, against restic's second backup of the same
// change, in the same run.
//
//   update_bench [files] [changed-percent] [real-first] [--folder DIR] [--no-perf] [--keep]
//   (defaults: 100000 files, 1 % changed, 500 of them backed up for real first, under $TMPDIR;
//   0 % changed times the run that finds nothing to send)
//
// Data: small files of 1 KiB to 64 KiB (sizes spread log-uniformly), 100 per
// folder, 3 in 4 text-like (".txt") and the rest random (".jpg").
//
// "Already backed up", set up honestly but quickly. A first backup through
// the real protocol confirms every file with its own SOAP call, which for
// 100,000 files takes hours here, so:
//  1. the first `real-first` files (rounded up to a whole folder of 100) are
//     backed up for real: service, `quayside signin`, `quayside settings`,
//     `quayside backup` (a first-time process), then `quayside backup` again
//     (the baseline refresh the client runs once because the backup set was
//     changed at set-up; nothing is sent). These runs write everything a
//     first backup writes besides the baselines of the other files: the
//     ended first-time History, the completed Session, the Device, the
//     working folder, the type registers, and the service's copies;
//  2. the other files are then made, and their Baseline records seeded into
//     the client's store through the model API: this process runs the
//     client's own ScanOperation over their folders (so path, filename,
//     extension, file type, volume, size, dateCreated and dateModified are
//     exactly the values the client's scan gives them), and turns each
//     resulting Update into a Baseline as the protect run does after a
//     confirmed upload (those fields copied, shouldUpload YES,
//     dateLastBackedUp now, same account), deleting the Update. The service
//     holds no copy of these seeded files; the update run does not ask for one.
// Then restic backs up all files (untimed), `changed-percent` of the files
// (every 100th/percent, spread over the whole set) get new content, and
// both update runs are timed: `quayside backup` end to end (an update
// process: full scan, clean-up of the found updates against the baselines,
// protect of the changed files) and `restic backup` (with its parent snapshot).
// The benchmark fails unless our run was an update process that confirmed
// exactly the changed files and left no Update behind.
//
// Printed: wall and processor seconds of both, the ratio restic/ours (above
// 1: we are faster), the peak resident memory of both (ours measured by
// /usr/bin/time around the client, so perf's own is not in it), and where
// our time went (see ClientBench.h).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClientBench.h"
#include "engine/ScanOperation.h"
#include "logging/LoggingSetup.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStack.h"
#include "model/Predicate.h"
#include "model/Update.h"

using namespace qs::bench;

namespace {

// Seeds Baseline records for the files in folders [firstFolder, lastFolder)
// of `root` (see the header comment); returns how many.
size_t seedBaselines(const fs::path& root, size_t firstFolder, size_t lastFolder, const std::string& user) {
  std::vector<fs::path> folders;
  for (size_t f = firstFolder; f < lastFolder; ++f) folders.push_back(smallFilePath(root, f * 100).parent_path());
  return seedBaselinesOfFolders(folders, user);
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "update_bench";
  std::vector<double> numbers;
  fs::path base = fs::temp_directory_path();
  bool usePerf = true, keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--folder") && i + 1 < argc)
      base = argv[++i];
    else if (!std::strcmp(argv[i], "--no-perf"))
      usePerf = false;
    else if (!std::strcmp(argv[i], "--keep"))
      keep = true;
    else if ((argv[i][0] >= '0' && argv[i][0] <= '9') || argv[i][0] == '.')
      numbers.push_back(std::strtod(argv[i], nullptr));
    else
      die("usage: update_bench [files] [changed-percent] [real-first] [--folder DIR] [--no-perf] [--keep]");
  }
  const size_t files = numbers.size() > 0 ? static_cast<size_t>(numbers[0]) : 100000;
  const double percent = numbers.size() > 1 ? numbers[1] : 1.0;
  const size_t realFirst =
      std::min(files, ((numbers.size() > 2 ? static_cast<size_t>(numbers[2]) : 500) + 99) / 100 * 100);
  if (files == 0 || percent < 0 || percent > 100) die("files must be above 0 and the percentage in [0, 100]");
  const fs::path restic = requireRestic();

  ClientBench bench(base);
  bench.keep = keep;
  const fs::path root = bench.data / "files";
  bench.setUp();
  // The seeding scan below logs as the client does: into a file, not here.
  qs::LoggingSetupOptions logging;
  logging.quietStandardError = true;
  logging.systemLog = false;
  logging.logsDirectory = bench.logs / "seeding-log";
  qs::LoggingSetup::setUpLogging(logging);

  auto step = Clock::now();
  uint64_t bytes = makeSmallFiles(root, 0, realFirst, 2);
  RunResult first = runProgram({bench.quayside().string(), "backup"}, {}, bench.logs / "first-backup.out",
                               bench.logs / "first-backup.out");
  if (first.status != 0) die("the first backup failed:\n%s", tail(bench.logs / "first-backup.out").c_str());
  // Changing the backup set at set-up asked the client for a full rescan,
  // which its next run carries out as a baseline refresh; that run is made
  // here too, so that the timed run is an update process.
  RunResult second = runProgram({bench.quayside().string(), "backup"}, {}, bench.logs / "first-backup.out",
                                bench.logs / "first-backup.out");
  if (second.status != 0) die("the second backup failed:\n%s", tail(bench.logs / "first-backup.out").c_str());
  std::printf("first backup of %zu files for real: %.1f s; the baseline refresh after it: %.1f s\n", realFirst,
              first.wall, second.wall);

  step = Clock::now();
  bytes += makeSmallFiles(root, realFirst, files, 2);
  std::printf("made the other %zu files in %.1f s (%zu files, %s in all)\n", files - realFirst, secondsSince(step),
              files, humanBytes(static_cast<double>(bytes)).c_str());
  step = Clock::now();
  const size_t seeded = seedBaselines(root, realFirst / 100, (files + 99) / 100, bench.user);
  if (seeded != files - realFirst) die("seeded %zu baselines for %zu files", seeded, files - realFirst);
  {
    const auto [baselines, updates] = storeCounts(bench.user);
    if (baselines != files || updates != 0)
      die("after seeding the store holds %zu baselines and %zu updates for %zu files", baselines, updates, files);
  }
  std::printf("seeded %zu baselines through the client's scan and the model in %.1f s\n", seeded, secondsSince(step));

  setenv("RESTIC_PASSWORD", "bench-restic-password", 1);
  const fs::path repo = bench.work / "restic-repo";
  const fs::path resticOut = bench.logs / "restic.out";
  step = Clock::now();
  if (runProgram({restic.string(), "init", "--repo", repo.string()}, {}, resticOut, resticOut).status != 0 ||
      runProgram({restic.string(), "backup", "--repo", repo.string(), bench.data.string()}, {}, resticOut, resticOut)
              .status != 0)
    die("restic's first backup failed:\n%s", tail(resticOut).c_str());
  std::printf("restic's first backup (untimed): %.1f s\n", secondsSince(step));

  // The change: every k-th file gets new content (and a new size); with
  // 0 % nothing changes and both runs only find that out.
  const size_t every = percent > 0 ? std::max<size_t>(1, static_cast<size_t>(100.0 / percent + 0.5)) : 0;
  size_t changed = 0;
  uint64_t changedBytes = 0;
  if (every > 0) {
    TextMaker maker;
    for (size_t i = every / 2; i < files; i += every, ++changed) {
      Rng rng(777777 + i);
      const uint64_t size = smallFileSize(rng);
      writeContent(smallFilePath(root, i), size, i % 4 != 3, rng, maker);
      changedBytes += size;
    }
  }
  std::printf("changed %zu files (%s)\n", changed, humanBytes(static_cast<double>(changedBytes)).c_str());
  sync();

  ClientRun ours = timedBackup(bench, usePerf, "update");
  bool wasUpdate = false;
  for (const LogLine& l : ours.log) wasUpdate |= contains(l.text, "Process: Update process");
  if (!wasUpdate) die("our run was not an update process; see %s", bench.logFolder().c_str());
  const auto [baselines, updates] = storeCounts(bench.user);
  if (ours.confirmations != changed || updates != 0 || baselines != files)
    die("our update run confirmed %zu files for %zu changed and left %zu updates, %zu baselines", ours.confirmations,
        changed, updates, baselines);

  RunResult peer =
      runProgram({restic.string(), "backup", "--repo", repo.string(), bench.data.string()}, {}, resticOut, resticOut);
  if (peer.status != 0) die("restic's second backup failed:\n%s", tail(resticOut).c_str());

  std::printf("\nUpdate run over %zu files (%s) with %zu changed (%s):\n", files,
              humanBytes(static_cast<double>(bytes)).c_str(), changed,
              humanBytes(static_cast<double>(changedBytes)).c_str());
  std::printf("  %-34s %9s %9s\n", "", "wall s", "cpu s");
  std::printf("  %-34s %9.2f %9.2f   %zu confirmation calls\n", "ours: quayside backup (update)", ours.wall, ours.cpu,
              ours.confirmations);
  std::printf("  %-34s %9.2f %9.2f\n", "restic backup (second snapshot)", peer.wall, peer.cpu);
  std::printf("  ratio restic/ours (above 1: we are faster): wall %.2f, cpu %.2f\n", peer.wall / ours.wall,
              peer.cpu / ours.cpu);
  if (ours.peakKiB > 0)
    std::printf("  peak resident memory: ours %.1f MiB (%.2f KiB per file), restic %.1f MiB\n", ours.peakKiB / 1024.0,
                static_cast<double>(ours.peakKiB) / static_cast<double>(files), peer.peakKiB / 1024.0);
  if (ours.perf.used)
    std::printf("  (ours ran under perf record; its wall time is the client process's life from exec to exit)\n");
  printBreakdown(ours.log, ours.perf, ours.from, ours.to);
  return 0;
}
