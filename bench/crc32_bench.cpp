// CRC-32 throughput (bytes per CPU second, so a busy machine distorts the
// ratios less) against zlib's crc32() in the same run, over a 256 MiB
// buffer in memory and a 256 MiB file (read in 64 KiB chunks; the file is in
// the page cache after it is written, so this measures the CRC and the read
// calls, not the disk). Prints one "ratio" line per pair: ours / zlib
// throughput (above 1 means faster than zlib).
//
//   bench/crc32_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "util/Base64.h"
#include "util/Crc32_internal.h"

namespace {

constexpr size_t kSize = size_t(256) << 20;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(&v[i], &r, 8);
    }
    return v;
  }();
  return data;
}

const std::string& filePath() {
  static const std::string path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "qs-crc32-bench-XXXXXX").string();
    const int fd = mkstemp(templ.data());
    if (fd < 0) std::abort();
    const auto& data = buffer();
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    close(fd);
    return templ;
  }();
  return path;
}

void BM_Crc32Buffer_Ours(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qs::Base64::updateCRC32(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc32Buffer_OursPortable(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qs::Base64::internal::crc32Portable(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc32Buffer_Zlib(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    // zlib takes 32-bit lengths; feed it in 1 GiB-safe pieces.
    uLong crc = crc32(0, nullptr, 0);
    for (size_t pos = 0; pos < data.size(); pos += size_t(1) << 30) {
      const size_t n = std::min(data.size() - pos, size_t(1) << 30);
      crc = crc32(crc, data.data() + pos, static_cast<uInt>(n));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Crc32File_Ours(benchmark::State& state) {
  const std::string& path = filePath();
  for (auto _ : state) benchmark::DoNotOptimize(qs::Base64::crc32OfFileAtPath(path));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Crc32File_Zlib(benchmark::State& state) {
  const std::string& path = filePath();
  std::vector<uint8_t> chunk(65536);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    uLong crc = crc32(0, nullptr, 0);
    ssize_t n;
    while ((n = read(fd, chunk.data(), chunk.size())) > 0) crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
    close(fd);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_Crc32Buffer_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Buffer_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Buffer_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32File_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32File_Zlib)->Unit(benchmark::kMillisecond);

// Console output plus the bytes/s of every benchmark, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

void printRatio(const RatioReporter& r, const char* label, const std::string& ours, const std::string& peer) {
  const auto a = r.rates.find(ours);
  const auto b = r.rates.find(peer);
  if (a == r.rates.end() || b == r.rates.end() || b->second <= 0) return;
  std::printf("ratio %-26s ours/zlib throughput = %.2f  (%.0f MB/s vs %.0f MB/s)\n", label, a->second / b->second,
              a->second / 1e6, b->second / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  filePath();  // generate the data and the file before timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("carry-less multiply kernel: %s\n",
              qs::Base64::internal::crc32ClmulAvailable() ? "available" : "not available");
  printRatio(reporter, "crc32 256 MiB buffer", "BM_Crc32Buffer_Ours", "BM_Crc32Buffer_Zlib");
  printRatio(reporter, "crc32 portable kernel", "BM_Crc32Buffer_OursPortable", "BM_Crc32Buffer_Zlib");
  printRatio(reporter, "crc32OfFileAtPath 256 MiB", "BM_Crc32File_Ours", "BM_Crc32File_Zlib");
  std::remove(filePath().c_str());
  benchmark::Shutdown();
  return 0;
}
