// `quayside-service files USER --extract DIR` speed: how many stored files
// per second the service rebuilds (decrypt, unzip, place), against copying
// the same number of files of the same size on the same disk (cp -r) in the
// same run.
//
// The data folder is filled through the service's own store: an account
// with N small files (default 500 of 4 KiB, text-like), each kept as the
// client uploads it (a zip of one file, encrypted in the AES-256 mode with
// the account's key). A second quayside-service executable (for instance
// one built from an earlier commit) may be given to be timed on the same
// data folder.
//
//   bench/extract_bench [files] [bytes per file] [other quayside-service]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "format/AESCrypt.h"
#include "format/ZipUtilities.h"
#include "platform/Process.h"
#include "service/ServiceStore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string textOf(size_t size, uint64_t seed) {
  static const char* const kWords[] = {"backup", "file", "folder", "the", "of", "zip", "archive", "entry"};
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < size) out += std::string(kWords[rng() % 8]) + ((rng() % 9) ? " " : "\n");
  out.resize(size);
  return out;
}

bool writeFile(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

// Seconds of the best of `repetitions` runs of the command; each run gets
// an empty output folder.
double bestSeconds(int repetitions, const fs::path& out, const std::vector<std::string>& command) {
  double best = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    fs::remove_all(out);
    fs::create_directories(out.parent_path());
    ::sync();
    const auto start = Clock::now();
    const auto result = qs::Process::run(command);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result || result->status != 0) {
      std::fprintf(stderr, "%s failed: %s\n", command[0].c_str(), result ? result->standardError.c_str() : "");
      std::exit(1);
    }
    best = std::min(best, seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  const size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
  const std::string other = argc > 3 ? argv[3] : "";
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const std::string service = (self.parent_path() / "bin" / "quayside-service").string();
  const std::string ours = fs::exists(service) ? service : (self / "quayside-service").string();
  char templ[] = "/tmp/qs-extract-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path dir = templ;
  const fs::path data = dir / "data";

  {
    qs::Error error;
    auto store = qs::service::ServiceStore::open(data, &error);
    if (!store) {
      std::fprintf(stderr, "%s\n", error.description.c_str());
      return 1;
    }
    qs::service::AccountRecord settings;
    settings.userName = "bench";
    if (!store->addAccount(settings, "bench-password", &error)) return 1;
    const qs::service::AccountRecord account = *store->accountNamed("bench");
    const int64_t folder = *store->makeUploadFolder(account.id, "uploads\\bench\\REG");
    fs::create_directories(dir / "plain");
    for (int i = 0; i < count; ++i) {
      const std::string name = "file" + std::to_string(i) + ".txt";
      const std::string uploaded = "__" + std::to_string(i) + ".zip.aes256";
      const fs::path plain = dir / "plain" / name;
      const fs::path zip = dir / "one.zip";
      if (!writeFile(plain, textOf(size, static_cast<uint64_t>(i)))) return 1;
      fs::remove(zip);
      const int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const bool zipped = fd >= 0 && qs::ZipUtilities::zipFile(plain.string(), uploaded, dir.string(), fd, {});
      ::close(fd);
      auto upload = store->makeUpload(account.id, folder, uploaded);
      if (!zipped || !upload) return 1;
      fs::create_directories(upload->blobPath.parent_path());
      if (!qs::AESCrypt::AESProcessFile(zip.string(), upload->blobPath.string(), qs::AESCrypt::kOperationEncrypt,
                                        qs::AESCrypt::kCipherModeAES256, account.encryptionKey, {}, &error))
        return 1;
      const auto blobSize = static_cast<int64_t>(fs::file_size(upload->blobPath));
      if (!store->setUploadState(upload->id, blobSize, 0)) return 1;
      qs::service::ProtectRequest request;
      request.accountId = account.id;
      request.systemName = "bench-host";
      request.actualFilePath = "\\\\Root\\bench\\" + std::to_string(i / 100) + "\\" + name;
      request.actualFileName = name;
      request.uniqueKey = std::to_string(i);
      request.folderId = folder;
      request.encryptedFileName = uploaded;
      request.byteCount = blobSize;
      request.actualSize = static_cast<int64_t>(size);
      request.sizeKiB = (blobSize + 1023) / 1024;
      if (store->protectUpload(request) != qs::service::ProtectOutcome::Recorded) {
        std::fprintf(stderr, "cannot record file %d\n", i);
        return 1;
      }
    }
  }

  const int repetitions = 3;
  const fs::path out = dir / "out" / "tree";
  auto extract = [&](const std::string& executable) {
    return bestSeconds(repetitions, out,
                       {executable, "--data", data.string(), "files", "bench", "--extract", out.string()});
  };
  const double ourSeconds = extract(ours);
  // The rebuilt files must be the originals.
  for (int i = 0; i < count; ++i) {
    const fs::path rebuilt = out / "Root" / "bench" / std::to_string(i / 100) / ("file" + std::to_string(i) + ".txt");
    if (!fs::exists(rebuilt) || fs::file_size(rebuilt) != size) {
      std::fprintf(stderr, "%s was not rebuilt\n", rebuilt.c_str());
      return 1;
    }
  }
  const double copySeconds = bestSeconds(repetitions, out, {"/bin/cp", "-r", (dir / "plain").string(), out.string()});
  std::printf("%d files of %zu bytes, best of %d\n", count, size, repetitions);
  std::printf("files --extract  %9.1f files/s  (%s)\n", count / ourSeconds, ours.c_str());
  if (!other.empty()) {
    const double otherSeconds = extract(other);
    std::printf("files --extract  %9.1f files/s  (%s)\n", count / otherSeconds, other.c_str());
    std::printf("ratio ours/other: %.1f\n", otherSeconds / ourSeconds);
  }
  std::printf("cp -r            %9.1f files/s\n", count / copySeconds);
  std::printf("ratio ours/cp: %.2f\n", copySeconds / ourSeconds);
  if (!std::getenv("QS_BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
