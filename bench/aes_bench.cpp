// File encryption throughput against OpenSSL in the same run.
//
// Encrypts and decrypts a file (default 256 MiB, in the page cache after it
// is written, so this measures the cipher and the file calls, not the disk)
// with AESCrypt in cipher mode 1 (AES-256-ECB), and compares with:
//   - `openssl enc -aes-256-ecb -nopad` on the same file (same work: read,
//     cipher, write), and
//   - `openssl speed -evp aes-256-ecb` (the cipher alone in memory: the
//     ceiling of the cipher on this machine), and
//   - `cp` of the same file (reading and writing without any cipher: the
//     ceiling of the file calls).
// Prints MB/s (10^6 bytes per wall-clock second, best of the repetitions)
// and one "ratio" line per comparison (above 1 means faster than openssl).
//
//   bench/aes_bench [size-in-MiB] [repetitions]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "format/AESCrypt.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hexKey() {
  uint8_t key[qs::AESCrypt::kKeySize];
  qs::AESCrypt::prepareKey(key, qs::AESCrypt::kCipherModeAES256, "benchmark password");
  std::string out;
  char digits[3];
  for (const uint8_t b : key) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

void writeRandomFile(const fs::path& path, size_t size) {
  std::vector<uint8_t> chunk(1 << 20);
  std::mt19937_64 rng(1);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(&chunk[i], &r, 8);
    }
    const size_t n = std::min(chunk.size(), size - done);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

template <typename F>
double bestSeconds(int repetitions, F&& run) {
  double best = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool runTool(const std::vector<std::string>& args, std::string* out = nullptr) {
  const auto result = qs::Process::run(args);
  if (!result || result->reason != qs::Process::TerminationReason::Exit || result->status != 0) return false;
  if (out) *out = result->standardOutput;
  return true;
}

// The last figure of `openssl speed -evp aes-256-ecb -bytes 16384` in
// 1000s of bytes per second.
double opensslSpeedMBps() {
  std::string out;
  if (!runTool({"openssl", "speed", "-seconds", "2", "-bytes", "16384", "-evp", "aes-256-ecb"}, &out)) return 0;
  const size_t at = out.rfind("AES-256-ECB");
  if (at == std::string::npos) return 0;
  const size_t k = out.find('k', at);
  const size_t space = out.rfind(' ', k);
  return std::atof(out.substr(space + 1, k - space - 1).c_str()) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  char templ[] = "/tmp/qs-aes-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path dir = templ;
  const fs::path plain = dir / "plain";
  writeRandomFile(plain, size);
  const std::string key = hexKey();
  const double mb = static_cast<double>(size) / 1e6;

  // The runs take turns, each after a sync and with its output removed, so
  // that write-back of an earlier run's data burdens every contender alike.
  auto fresh = [&](const fs::path& output) {
    ::sync();
    fs::remove(output);
  };
  double ourEncrypt = 1e300, ourDecrypt = 1e300, theirEncrypt = 1e300, theirDecrypt = 1e300, copy = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    fresh(dir / "enc");
    ourEncrypt = std::min(ourEncrypt, bestSeconds(1, [&] {
                            return qs::AESCrypt::AESProcessFile(plain, dir / "enc", 0, qs::AESCrypt::kCipherModeAES256,
                                                                "benchmark password", nullptr);
                          }));
    // The plain size is a multiple of 16, so -nopad does the same block work.
    fresh(dir / "oenc");
    theirEncrypt = std::min(theirEncrypt, bestSeconds(1, [&] {
                              return runTool({"openssl", "enc", "-e", "-aes-256-ecb", "-nopad", "-K", key, "-in",
                                              plain.string(), "-out", (dir / "oenc").string()});
                            }));
    fresh(dir / "dec");
    ourDecrypt =
        std::min(ourDecrypt, bestSeconds(1, [&] {
                   return qs::AESCrypt::AESProcessFile(dir / "enc", dir / "dec", 1, qs::AESCrypt::kCipherModeAES256,
                                                       "benchmark password", nullptr);
                 }));
    fresh(dir / "odec");
    theirDecrypt = std::min(theirDecrypt, bestSeconds(1, [&] {
                              return runTool({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key, "-in",
                                              (dir / "enc").string(), "-out", (dir / "odec").string()});
                            }));
    fresh(dir / "copy");
    copy = std::min(copy, bestSeconds(1, [&] { return runTool({"cp", plain.string(), (dir / "copy").string()}); }));
  }
  const double speed = opensslSpeedMBps();
  fs::remove_all(dir);

  std::printf("file of %zu MiB, best of %d\n", mib, repetitions);
  std::printf("AESCrypt encrypt        %8.1f MB/s\n", mb / ourEncrypt);
  std::printf("openssl enc -e          %8.1f MB/s\n", mb / theirEncrypt);
  std::printf("AESCrypt decrypt        %8.1f MB/s\n", mb / ourDecrypt);
  std::printf("openssl enc -d          %8.1f MB/s\n", mb / theirDecrypt);
  std::printf("cp (no cipher)          %8.1f MB/s\n", mb / copy);
  std::printf("openssl speed (memory)  %8.1f MB/s\n", speed);
  std::printf("ratio encrypt vs openssl enc: %.2f\n", theirEncrypt / ourEncrypt);
  std::printf("ratio decrypt vs openssl enc: %.2f\n", theirDecrypt / ourDecrypt);
  std::printf("ratio encrypt vs cp: %.2f\n", copy / ourEncrypt);
  if (speed > 0) std::printf("ratio encrypt vs openssl speed: %.2f\n", (mb / ourEncrypt) / speed);
  return 0;
}
