// quayside-service speed on loopback, measured against this machine in the
// same run:
//
//  1. Upload throughput: one client sends a file in 4 MiB parts through the
//     client's own requests (WebServiceBroker: GetServerPartInfo, then
//     UploadFilePart per part, over a throw-away bundle pointed at the
//     service), against
//     copying the same file on the same disk (read, write, one fdatasync at
//     the end). Printed as MiB/s of each and their ratio. The client takes
//     the file's CRC-32 in a pass of its own before the first part, as the
//     real client does; that pass is printed apart and not in the upload.
//  2. GetServerPartInfo requests per second with 8 concurrent clients on
//     kept-alive connections.
//
// usage: service_bench [MiB (default 1024)] [folder on the disk to measure
//        (default $TMPDIR or /tmp)] [seconds for the request rate (default 5)]
//        [path of a quayside-service executable to measure instead of the
//        service built into this program]

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "BenchBundle.h"
#include "platform/PlistValue.h"
#include "platform/StringFormat.h"
#include "service/PasswordHash.h"
#include "service/ServiceServer.h"
#include "service/ServiceStore.h"
#include "util/Base64.h"
#include "webservice/WebServiceBroker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qs::service::ServiceOptions;
using qs::service::ServiceServer;
using qs::service::ServiceStore;

constexpr size_t kPartBytes = size_t{4} << 20;
const std::string kUser = "bench";
const std::string kPassword = "bench-password";

const qs::ServiceCredential& benchCredential() {
  static const qs::ServiceCredential credential{kUser, kPassword};
  return credential;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void makeSourceFile(const fs::path& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("create source");
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(kPartBytes / 8);
  for (size_t done = 0; done < bytes; done += kPartBytes) {
    for (uint64_t& v : block) v = random();
    size_t n = std::min(kPartBytes, bytes - done);
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write source");
  }
  if (fsync(fd) != 0) die("fsync source");
  ::close(fd);
}

// Copies in 4 MiB chunks and flushes once at the end; returns the seconds taken.
double timeCopy(const fs::path& from, const fs::path& to) {
  std::vector<char> buffer(kPartBytes);
  auto started = Clock::now();
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) die("open for copy");
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) die("read for copy");
    if (n == 0) break;
    if (write(out, buffer.data(), static_cast<size_t>(n)) != n) die("write for copy");
  }
  if (fdatasync(out) != 0) die("fdatasync copy");
  ::close(in);
  ::close(out);
  return seconds(Clock::now() - started);
}

std::string b64(const std::string& text) {
  return qs::Base64::base64EncodingWithLineLength(text, qs::Base64::kNoLineBreaks);
}

httplib::Headers uploadHeaders(const std::string& folder, const std::string& name) {
  return {{"X-Quayside-FileName", b64(name)},  {"X-Quayside-Guid", "BENCH"},
          {"X-Quayside-UserName", b64(kUser)}, {"X-Quayside-ServerDirPath", b64(folder)},
          {"User-Agent", "Mac/0.1.0"},         {"Authorization", "Basic " + b64(kUser + ":" + kPassword)}};
}

// Sends the file part by part from the size the service reports, through
// the client's own requests (WebServiceBroker: GetServerPartInfo, then
// UploadFilePart per part on one kept connection); returns the seconds
// taken, or a negative value when the service ends up holding anything
// else. As the client does, the file's checksum is taken before the first
// part info request (in `checksumSeconds`), so the parts then go out one
// after the other with only a read in between.
double timeUpload(const std::string& address, const std::string& folder, const fs::path& source, size_t bytes,
                  double* checksumSeconds) {
  const std::string name = source.filename().string();
  std::string part(kPartBytes, '\0');
  int fd = ::open(source.c_str(), O_RDONLY);
  if (fd < 0) die("open source");
  // The client's own checksum pass over the file.
  auto checksumStarted = Clock::now();
  qs::Error error;
  const uint32_t crc = qs::Base64::crc32OfFileAtPath(source.string(), nullptr, &error);
  if (!error.description.empty()) die("checksum source");
  *checksumSeconds = seconds(Clock::now() - checksumStarted);
  auto partInfo = [&]() -> std::optional<qs::PlistValue::Dictionary> {
    return qs::WebServiceBroker::getServerFileInfoForClientFilename(name, "BENCH", kUser, folder, address, &error,
                                                                    &benchCredential());
  };
  auto header = [](const qs::PlistValue::Dictionary& headers, const char* key) {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second.stringValue();
  };
  auto started = Clock::now();
  auto info = partInfo();
  if (!info || header(*info, "Size") != "0") return -1;
  for (size_t offset = 0; offset < bytes;) {
    size_t n = std::min(kPartBytes, bytes - offset);
    if (pread(fd, part.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) die("read source");
    auto reply = qs::WebServiceBroker::uploadForUser(kUser, std::string_view(part.data(), n), name, n, address, folder,
                                                     "BENCH", &error, &benchCredential());
    if (!reply) return -1;
    offset = std::stoull(header(*reply, "Size"));
  }
  ::close(fd);
  double taken = seconds(Clock::now() - started);
  auto last = partInfo();
  if (!last || header(*last, "Size") != std::to_string(bytes) ||
      header(*last, "CheckSum") != qs::stringWithFormat("%x", crc))
    return -1;
  return taken;
}

double requestRate(int port, const std::string& folder, int clients, double duration) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      httplib::Headers headers = uploadHeaders(folder, "__rate" + std::to_string(i));
      while (!stop) {
        auto res = client.Get("/upload/partinfo", headers);
        (res && res->status == 200 ? done : failed)++;
      }
    });
  }
  auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  stop = true;
  for (auto& t : threads) t.join();
  double taken = seconds(Clock::now() - started);
  if (failed > 0) std::printf("  (%ld requests failed)\n", failed.load());
  return static_cast<double>(done) / taken;
}

// CPU seconds (user + system) used so far by process `pid`, or by this
// process when `pid` is 0.
double cpuSeconds(pid_t pid) {
  if (pid <= 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  std::string stat;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buffer[1024];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  stat.assign(buffer, n);
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  unsigned long long utime = 0, stime = 0;
  std::sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::vector<std::string>& arguments, int outFd) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// An executable started over `data` with the bench account; its port, or 0.
int startExecutable(const std::string& executable, const fs::path& data, pid_t* pid) {
  pid_t admin = spawn({executable, "--data", data.string(), "account", "add", kUser, kPassword}, -1);
  int status = 0;
  if (admin <= 0 || waitpid(admin, &status, 0) != admin || status != 0) return 0;
  int fds[2];
  if (pipe(fds) != 0) return 0;
  *pid = spawn({executable, "--data", data.string(), "--listen", "127.0.0.1:0"}, fds[1]);
  close(fds[1]);
  std::string line;
  char c;
  while (*pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

std::string phyPath(int port) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers = {{"Authorization", "Basic " + b64(kUser + ":" + kPassword)}};
  auto res = client.Post("/soap/server", headers,
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope "
                         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><GetPhyPath "
                         "xmlns=\"urn:quayside:service\"><userName>bench</userName><strRegistryId>R</strRegistryId>"
                         "</GetPhyPath></SOAP-ENV:Body></SOAP-ENV:Envelope>",
                         "text/xml; charset=utf-8");
  if (!res) return "";
  size_t open = res->body.find("<GetPhyPathResult>"), close = res->body.find("</GetPhyPathResult>");
  if (open == std::string::npos || close == std::string::npos) return "";
  open += std::strlen("<GetPhyPathResult>");
  return res->body.substr(open, close - open);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = getenv("TMPDIR");
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  double rateSeconds = argc > 3 ? std::strtod(argv[3], nullptr) : 5.0;
  const std::string executable = argc > 4 ? argv[4] : "";
  if (mib == 0) mib = 1;
  const size_t bytes = mib << 20;

  fs::path work = base / ("service_bench-" + qs::service::randomToken(8));
  fs::create_directories(work);
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{work};

  qs::Error error;
  std::unique_ptr<ServiceStore> store = ServiceStore::open(work / "data", &error);
  if (!store) {
    std::fprintf(stderr, "service_bench: %s\n", error.description.c_str());
    return 1;
  }
  qs::service::AccountRecord account;
  account.userName = kUser;
  if (!store->addAccount(account, kPassword, &error)) {
    std::fprintf(stderr, "service_bench: %s\n", error.description.c_str());
    return 1;
  }
  ServiceOptions options;
  options.port = 0;
  ServiceServer server(*store, options);
  if (!server.start(&error)) {
    std::fprintf(stderr, "service_bench: %s\n", error.description.c_str());
    return 1;
  }
  int port = server.port();
  pid_t child = -1;
  struct ChildStop {
    pid_t& pid;
    ~ChildStop() {
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } childStop{child};
  if (!executable.empty()) {
    server.stop();
    port = startExecutable(executable, work / "data-executable", &child);
    if (port <= 0) {
      std::fprintf(stderr, "service_bench: cannot start %s\n", executable.c_str());
      return 1;
    }
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (std::string problem = qs::bench::useBundlePointedAt(work, address); !problem.empty()) {
    std::fprintf(stderr, "service_bench: %s\n", problem.c_str());
    return 1;
  }
  const std::string folder = phyPath(port);
  if (folder.empty()) {
    std::fprintf(stderr, "service_bench: no upload folder\n");
    return 1;
  }

  std::printf("service_bench: %zu MiB file, %zu MiB parts, folder %s, service %s\n", mib, kPartBytes >> 20,
              work.c_str(), executable.empty() ? "in this process" : executable.c_str());
  fs::path source = work / "__source.zip.aes256";
  makeSourceFile(source, bytes);

  double copy = timeCopy(source, work / "copy");
  fs::remove(work / "copy");
  double cpuBefore = cpuSeconds(child);
  double checksum = 0;
  double upload = timeUpload(address, folder, source, bytes, &checksum);
  double cpuUsed = cpuSeconds(child) - cpuBefore;
  if (upload < 0) {
    std::fprintf(stderr, "service_bench: the service does not hold the file that was sent\n");
    return 1;
  }
  double mibs = static_cast<double>(mib);
  std::printf("copy on the same disk: %8.1f MiB/s (%.2f s)\n", mibs / copy, copy);
  std::printf("upload over loopback:  %8.1f MiB/s (%.2f s)\n", mibs / upload, upload);
  std::printf("client checksum first: %8.1f MiB/s (%.2f s, before the upload, not in its time)\n", mibs / checksum,
              checksum);
  std::printf("upload / copy ratio:   %8.2f\n", copy / upload);
  std::printf("CPU during the upload: %8.2f s per GiB (%s)\n", cpuUsed * 1024.0 / mibs,
              child > 0 ? "the service" : "client and service");

  double rate = requestRate(port, folder, 8, rateSeconds);
  std::printf("GetServerPartInfo, 8 clients: %.0f requests/s\n", rate);
  server.stop();
  return 0;
}
