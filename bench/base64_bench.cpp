// Base64 encode and decode throughput (MB of raw data per CPU second) over 64 MiB, with
// and without line breaks, next to OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock
// (one unbroken line) in the same run. Prints "ratio" lines ours / OpenSSL.
// Ours returns a freshly allocated string or vector each time (the cost of
// touching new memory is included); OpenSSL writes into a reused buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/Base64.h"

namespace {

// 64 MiB is not a multiple of 3 (67,108,864 mod 3 = 1), so the encoded text ends in a padded
// group.
constexpr size_t kSize = size_t(64) << 20;

const std::vector<uint8_t>& data() {
  // A fixed seed gives every benchmark and every run the same bytes.
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937 rng(9);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return v;
}

void BM_Encode(benchmark::State& state) {
  // The argument is the line length registered below (0 or 76), passed straight through to the
  // encoder.
  const uint32_t lineLength = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qs::Base64::base64EncodingWithLineLength(data(), lineLength));
  // Throughput counts raw input bytes rather than the longer text, so encode and decode rates
  // share one scale.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Decode(benchmark::State& state) {
  // The text is built once, outside the timed loop, with the same line length as the matching
  // encode run.
  const std::string text = qs::Base64::base64EncodingWithLineLength(data(), static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qs::Base64::dataWithBase64EncodedString(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_EncodeOpenSSL(benchmark::State& state) {
  // Whole groups need kSize / 3 * 4 characters; the extra 5 cover the final padded group of 4 and
  // the terminating NUL that EVP_EncodeBlock writes.
  std::vector<unsigned char> out(kSize / 3 * 4 + 5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data().data(), static_cast<int>(kSize)));
    // Keeps the compiler from treating writes to the reused buffer as dead.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_DecodeOpenSSL(benchmark::State& state) {
  const std::string text = qs::Base64::base64EncodingWithLineLength(data(), 0);
  // Decoded output is never longer than the text, so the text's size is enough.
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// Each argument makes a separate run, named "BM_Encode/0" or "BM_Encode/76", which printRatio
// looks up by that name.
BENCHMARK(BM_Encode)->Arg(0)->Arg(76)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(76)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOpenSSL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOpenSSL)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      // Stored under the full run name; a later run with the same name overwrites the earlier
      // rate.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

void printRatio(const RatioReporter& r, const char* label, const std::string& ours, const std::string& peer) {
  const auto a = r.rates.find(ours);
  const auto b = r.rates.find(peer);
  // A run that is missing, for instance filtered out, or a zero peer rate skips the line instead
  // of dividing by zero.
  if (a == r.rates.end() || b == r.rates.end() || b->second <= 0) return;
  std::printf("ratio %-8s ours/OpenSSL throughput = %.2f  (%.0f MB/s vs %.0f MB/s)\n", label, a->second / b->second,
              a->second / 1e6, b->second / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  data();  // generate the input before timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Only the unbroken-line runs are compared, since the OpenSSL runs also use one unbroken line.
  printRatio(reporter, "encode", "BM_Encode/0", "BM_EncodeOpenSSL");
  printRatio(reporter, "decode", "BM_Decode/0", "BM_DecodeOpenSSL");
  benchmark::Shutdown();
  return 0;
}
