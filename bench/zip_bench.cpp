// Zip throughput against Info-ZIP's zip in the same run.
//
// Large files (default 256 MiB, written first so they are in the page
// cache): a compressible one (words and numbers, like text or logs) and an
// incompressible one (random bytes, like the encrypted files of a package).
// Each is added to a fresh archive by ZipUtilities::zipFile (the in-process
// writer) and by `/usr/bin/zip -q -j` (its default level 6).
//
// Small files (default 400 of 0.5 to 3.5 KB, the protect run's package
// case): ZipUtilities::zipFile of each into its own archive on a descriptor
// and ZipUtilities::zipFiles of all into one package, against one zip
// process per file (what each of those calls cost with the tool).
//
// Unzipping the same archives: ZipUtilities::unzipFile (the in-process
// reader) against `/usr/bin/unzip -qo` of the large archives and of the
// package, and one unzipFile per single-file archive against the two unzip
// processes per file ("-Z1" to list, then the extraction) that the same
// call used to start.
//
// Prints MB/s (10^6 bytes per second) or ms per file, each by the wall clock
// and by CPU time (user and system, zip's own included; best of the
// repetitions), the archive size as a fraction of the input, and "ratio"
// lines (above 1 means faster than zip or unzip).
//
//   bench/zip_bench [size-in-MiB] [repetitions] [small-files]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "format/ZipUtilities.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Random bytes, or text of words and numbers that deflates to about a third.
void writeFile(const fs::path& path, size_t size, bool compressible, uint64_t seed) {
  static const char* const kWords[] = {"backup", "file",  "folder", "the",    "of",   "zip",    "archive",
                                       "entry",  "error", "update", "record", "size", "stored", "service"};
  std::mt19937_64 rng(seed);
  std::string chunk;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) {
      if (compressible) {
        const uint64_t r = rng();
        chunk += kWords[r % 14];
        chunk += (r >> 8) % 7 == 0 ? "\n" : " ";
        if ((r >> 16) % 5 == 0) chunk += std::to_string((r >> 24) % 100000) + " ";
      } else {
        const uint64_t r = rng();
        chunk.append(reinterpret_cast<const char*>(&r), 8);
      }
    }
    const size_t n = std::min(chunk.size(), size - done);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

// CPU seconds (user and system) used so far by this process and by its
// waited-for children: on a machine shared with other work, CPU time shows
// the cost of each contender better than the wall clock does.
double cpuSeconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Seconds {
  double wall = 1e300;
  double cpu = 1e300;
};

// Best wall-clock and best CPU time of `run` over the repetitions.
template <typename F>
Seconds bestSeconds(int repetitions, F&& run) {
  Seconds best;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    if (!run()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    best.cpu = std::min(best.cpu, cpuSeconds() - cpuStart);
  }
  return best;
}
void keepBest(Seconds& best, const Seconds& run) {
  best.wall = std::min(best.wall, run.wall);
  best.cpu = std::min(best.cpu, run.cpu);
}

bool runTool(const std::vector<std::string>& args) {
  const auto result = qs::Process::run(args);
  return result && result->reason == qs::Process::TerminationReason::Exit && result->status == 0;
}

double fileSize(const fs::path& path) { return static_cast<double>(fs::file_size(path)); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 2;
  const int smallCount = argc > 3 ? std::atoi(argv[3]) : 400;
  const size_t size = mib << 20;
  char templ[] = "/tmp/qs-zip-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path dir = templ;
  const double mb = static_cast<double>(size) / 1e6;

  std::printf("files of %zu MiB, best of %d\n", mib, repetitions);
  for (const bool compressible : {true, false}) {
    const fs::path source = dir / (compressible ? "text" : "random");
    writeFile(source, size, compressible, 1);
    const fs::path ours = dir / "ours.zip";
    const fs::path theirs = dir / "theirs.zip";
    Seconds ourSeconds, zipSeconds;
    // Taking turns, each after a sync and with its output removed, so that
    // write-back of an earlier run burdens both alike.
    for (int i = 0; i < repetitions; ++i) {
      ::sync();
      fs::remove(ours);
      keepBest(ourSeconds,
               bestSeconds(1, [&] { return qs::ZipUtilities::zipFile(source.string(), ours.string(), nullptr); }));
      ::sync();
      fs::remove(theirs);
      keepBest(zipSeconds, bestSeconds(1, [&] {
                 return runTool({"/usr/bin/zip", "-q", "-j", theirs.string(), source.string()});
               }));
    }
    const char* kind = compressible ? "compressible" : "incompressible";
    std::printf("%-14s ZipUtilities %8.1f MB/s wall %8.1f MB/s CPU  archive/input %.3f\n", kind, mb / ourSeconds.wall,
                mb / ourSeconds.cpu, fileSize(ours) / static_cast<double>(size));
    std::printf("%-14s /usr/bin/zip %8.1f MB/s wall %8.1f MB/s CPU  archive/input %.3f\n", kind, mb / zipSeconds.wall,
                mb / zipSeconds.cpu, fileSize(theirs) / static_cast<double>(size));
    std::printf("ratio %s ours/zip: %.2f wall, %.2f CPU\n", kind, zipSeconds.wall / ourSeconds.wall,
                zipSeconds.cpu / ourSeconds.cpu);

    // Unzipping our archive, each side into a folder of its own.
    fs::remove(source);
    fs::create_directories(dir / "in-process");
    fs::rename(ours, dir / "in-process" / "a.zip");
    const fs::path unpacked = dir / "in-process" / source.filename();
    const fs::path unzipped = dir / "by-unzip";
    Seconds readSeconds, unzipSeconds;
    for (int i = 0; i < repetitions; ++i) {
      ::sync();
      fs::remove(unpacked);
      keepBest(readSeconds,
               bestSeconds(1, [&] { return qs::ZipUtilities::unzipFile((dir / "in-process" / "a.zip").string()); }));
      ::sync();
      fs::remove_all(unzipped);
      keepBest(
          unzipSeconds, bestSeconds(1, [&] {
            return runTool({"/usr/bin/unzip", "-qo", (dir / "in-process" / "a.zip").string(), "-d", unzipped.string()});
          }));
    }
    if (fs::file_size(unpacked) != size || fs::file_size(unzipped / source.filename()) != size) {
      std::fprintf(stderr, "unzipped sizes differ\n");
      return 1;
    }
    std::printf("%-14s unzipFile    %8.1f MB/s wall %8.1f MB/s CPU\n", kind, mb / readSeconds.wall,
                mb / readSeconds.cpu);
    std::printf("%-14s /usr/bin/unzip %6.1f MB/s wall %8.1f MB/s CPU\n", kind, mb / unzipSeconds.wall,
                mb / unzipSeconds.cpu);
    std::printf("ratio %s unzip ours/unzip: %.2f wall, %.2f CPU\n", kind, unzipSeconds.wall / readSeconds.wall,
                unzipSeconds.cpu / readSeconds.cpu);
    fs::remove_all(dir / "in-process");
    fs::remove_all(unzipped);
    fs::remove(ours);
    fs::remove(theirs);
  }

  // Small files.
  std::vector<std::string> files;
  std::mt19937_64 rng(2);
  fs::create_directory(dir / "small");
  for (int i = 0; i < smallCount; ++i) {
    const fs::path path = dir / "small" / ("f" + std::to_string(i) + ".txt");
    writeFile(path, 500 + rng() % 3000, i % 2 == 0, static_cast<uint64_t>(i));
    files.push_back(path.string());
  }
  const double perFile = 1000.0 / smallCount;
  const Seconds single = bestSeconds(repetitions, [&] {
    // A new archive file each time, as the protect run makes them (writing
    // over a truncated file would make the file system flush it at close).
    for (size_t i = 0; i < files.size(); ++i) {
      const fs::path archive = dir / ("one" + std::to_string(i) + ".zip");
      const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const bool ok = fd >= 0 && qs::ZipUtilities::zipFile(files[i], "__entry", dir.string(), fd, nullptr);
      ::close(fd);
      fs::remove(archive);
      if (!ok) return false;
    }
    return true;
  });
  const Seconds package = bestSeconds(repetitions, [&] {
    fs::remove(dir / "pkg.zip");
    return qs::ZipUtilities::zipFiles(files, (dir / "pkg.zip").string(), nullptr);
  });
  const Seconds tool = bestSeconds(repetitions, [&] {
    fs::remove(dir / "tool.zip");
    for (const std::string& file : files)
      if (!runTool({"/usr/bin/zip", "-q", "-j", (dir / "tool.zip").string(), file})) return false;
    return true;
  });
  std::printf("%d small files (ms per file: wall, CPU)\n", smallCount);
  std::printf("ZipUtilities::zipFile to a descriptor  %7.3f %7.3f\n", single.wall * perFile, single.cpu * perFile);
  std::printf("ZipUtilities::zipFiles into a package  %7.3f %7.3f\n", package.wall * perFile, package.cpu * perFile);
  std::printf("one /usr/bin/zip per file into one zip %7.3f %7.3f\n", tool.wall * perFile, tool.cpu * perFile);
  std::printf("ratio single file ours/zip: %.1f wall, %.1f CPU\n", tool.wall / single.wall, tool.cpu / single.cpu);
  std::printf("ratio package ours/zip: %.1f wall, %.1f CPU\n", tool.wall / package.wall, tool.cpu / package.cpu);

  // Unzipping: the package, and one archive per file (each under its own
  // entry name, all in one folder).
  fs::create_directories(dir / "pkg");
  fs::rename(dir / "pkg.zip", dir / "pkg" / "pkg.zip");
  const std::string pkg = (dir / "pkg" / "pkg.zip").string();
  std::vector<std::string> singles;
  fs::create_directories(dir / "singles");
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path archive = dir / "singles" / ("one" + std::to_string(i) + ".zip");
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool ok =
        fd >= 0 && qs::ZipUtilities::zipFile(files[i], "__e" + std::to_string(i), dir.string(), fd, nullptr);
    ::close(fd);
    if (!ok) return 1;
    singles.push_back(archive.string());
  }
  auto clearExcept = [](const fs::path& folder, const std::string& keepSuffix) {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().string().rfind(keepSuffix) != entry.path().string().size() - keepSuffix.size())
        fs::remove_all(entry.path());
    return true;
  };
  const Seconds unpackPackage =
      bestSeconds(repetitions, [&] { return clearExcept(dir / "pkg", ".zip") && qs::ZipUtilities::unzipFile(pkg); });
  const Seconds unzipPackage = bestSeconds(repetitions, [&] {
    fs::remove_all(dir / "pkg-unzip");
    return runTool({"/usr/bin/unzip", "-qo", pkg, "-d", (dir / "pkg-unzip").string()});
  });
  const Seconds unpackSingles = bestSeconds(repetitions, [&] {
    clearExcept(dir / "singles", ".zip");
    for (const std::string& archive : singles)
      if (qs::ZipUtilities::getPaths(archive).size() != 1 || !qs::ZipUtilities::unzipFile(archive)) return false;
    return true;
  });
  const Seconds unzipSingles = bestSeconds(repetitions, [&] {
    fs::remove_all(dir / "singles-unzip");
    for (const std::string& archive : singles)
      if (!runTool({"/usr/bin/unzip", "-Z1", archive}) ||
          !runTool({"/usr/bin/unzip", "-qqo", archive, "-d", (dir / "singles-unzip").string()}))
        return false;
    return true;
  });
  std::printf("unzipping (ms per file: wall, CPU)\n");
  std::printf("ZipUtilities::unzipFile of the package  %7.3f %7.3f\n", unpackPackage.wall * perFile,
              unpackPackage.cpu * perFile);
  std::printf("/usr/bin/unzip of the package           %7.3f %7.3f\n", unzipPackage.wall * perFile,
              unzipPackage.cpu * perFile);
  std::printf("getPaths + unzipFile per archive        %7.3f %7.3f\n", unpackSingles.wall * perFile,
              unpackSingles.cpu * perFile);
  std::printf("unzip -Z1 + unzip per archive           %7.3f %7.3f\n", unzipSingles.wall * perFile,
              unzipSingles.cpu * perFile);
  std::printf("ratio package unzip ours/unzip: %.1f wall, %.1f CPU\n", unzipPackage.wall / unpackPackage.wall,
              unzipPackage.cpu / unpackPackage.cpu);
  std::printf("ratio single unzip ours/unzip: %.1f wall, %.1f CPU\n", unzipSingles.wall / unpackSingles.wall,
              unzipSingles.cpu / unpackSingles.cpu);
  fs::remove_all(dir);
  return 0;
}
