// Cost of the web-service client on loopback.
//
// A quayside-service runs in this process on a free loopback port (its data
// folder in a temporary folder); a throw-away bundle holds the shipped
// settings file pointed at it, so every call goes the way the application's
// does. The client's log goes to a file in that folder, not to the terminal.
//
//  1. One SOAP call: the "protect2" wrapper (a small file uploaded once,
//     confirmed again and again) timed from the call until its result is in
//     hand, through each transport of the SoapRelay helper:
//       in-process  SoapInvocation on the calling thread, no helper: the
//                   floor (the broker's own work, the HTTP exchange, the
//                   service's work and one archive of the result);
//       serve       the thread's kept `SoapRelay --serve` helper;
//       per-call    a `SoapRelay <base64>` process per call.
//     Each transport makes its calls back to back (as a backup's protect
//     run does), in four rounds taken in turn. Printed: median, 10th and
//     90th percentile, and CPU time per call of this process and its
//     helpers together (the service runs in this process, so its share is
//     in every line); then the ratios serve / in-process and per-call /
//     serve. For scale, the start and exit of
//     SoapRelay alone (no argument: it exits at once).
//  2. "UploadFilePart" throughput with 4 MiB parts: the same bytes uploaded
//     by WebServiceBroker::uploadForUser (one request per part, one kept
//     connection) and by one `curl` process sending every part over one
//     connection (a config file with one entry per part; "Expect:" cleared
//     as ours does, so curl does not wait for a 100 Continue). The service
//     appends each part and syncs it to disk, so both pay the same storage
//     cost. Printed: MB/s (10^6 bytes per second, best of the repetitions)
//     and the ratio ours/curl (above 1 means faster than curl).
//
//   bench/webservice_bench [calls] [upload-MiB] [repetitions]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchBundle.h"
#include "logging/LoggingSetup.h"
#include "service/ServiceServer.h"
#include "service/ServiceStore.h"
#include "util/Base64.h"
#include "webservice/SoapRelayClient.h"
#include "webservice/WebServiceBroker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw1";
constexpr const char* kFolder = "uploads\\bench\\BENCH-0001";
constexpr size_t kPartSize = 4u << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "webservice_bench: %s\n", what.c_str());
  exit(1);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) die("cannot write " + path.string());
}

// Runs a program with its output (and with `quiet`, its error output)
// discarded; its exit status.
int run(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string b64(const std::string& text) {
  return qs::Base64::base64EncodingWithLineLength(text, qs::Base64::kNoLineBreaks);
}

struct Percentiles {
  double p10, median, p90;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {at(0.10), at(0.50), at(0.90)};
}

template <typename F>
Percentiles timeEach(int count, F call) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    call();
    ms.push_back(seconds(Clock::now() - start) * 1000.0);
  }
  return percentiles(ms);
}

void printLine(const char* name, const Percentiles& p) {
  printf("%-44s median %7.2f ms   p10 %7.2f ms   p90 %7.2f ms\n", name, p.median, p.p10, p.p90);
}

// CPU seconds of this process and its reaped children.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  const size_t uploadMiB = argc > 2 ? std::max<size_t>(4, strtoul(argv[2], nullptr, 10)) : 128;
  const int repetitions = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
  const size_t parts = uploadMiB / 4;

  fs::path root = fs::temp_directory_path() / ("webservice_bench." + std::to_string(getpid()));
  fs::create_directories(root);
  // Figures on the terminal; the client's log in a file.
  qs::LoggingSetupOptions logging;
  logging.quietStandardError = true;
  logging.systemLog = false;
  logging.logsDirectory = root / "logs";
  qs::LoggingSetup::setUpLogging(logging);

  // The service.
  qs::Error error;
  std::unique_ptr<qs::service::ServiceStore> store = qs::service::ServiceStore::open(root / "data", &error);
  if (!store) die(error.description);
  qs::service::AccountRecord account;
  account.userName = kUser;
  if (!store->addAccount(account, kPassword, &error)) die(error.description);
  // Signed in: the client sends the account's Basic credentials with its requests.
  const qs::ServiceCredential credential{kUser, kPassword};
  const int64_t accountId = store->accountNamed(kUser)->id;
  if (!store->makeUploadFolder(accountId, kFolder)) die("cannot make the upload folder");
  qs::service::ServiceOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  qs::service::ServiceServer server(*store, options);
  if (!server.start(&error)) die(error.description);
  const std::string address = server.address();

  // The bundle: the build's, with the service address moved.
  if (std::string problem = qs::bench::useBundlePointedAt(root, address); !problem.empty()) die(problem);
  const std::string relay = qs::WebServiceBroker::soapRelayPath().string();

  // ---- 1. One SOAP call ----
  const std::string expectedKey = store->accountNamed(kUser)->encryptionKey;
  if (qs::WebServiceBroker::getEncKeyForUserName(kUser, kPassword, address) != expectedKey)
    die("getenckey through SoapRelay did not answer the account's key");
  // The file protect2 confirms: uploaded once, 1,000 bytes.
  const std::string protectedName = "__P1.zip.aes256";
  const std::string protectedBytes(1000, 'p');
  if (!qs::WebServiceBroker::uploadForUser(kUser, protectedBytes, "\\bench\\" + protectedName, protectedBytes.size(),
                                           address, kFolder, "BENCH-GUID", &error, &credential))
    die("cannot upload the file to protect: " + error.description);
  auto protect = [&] {
    qs::Error e;
    if (!qs::WebServiceBroker::protect2UploadedFileForUser(
            kUser, kPassword, address, "notes.txt", "/home/bench/notes.txt", 12, protectedName, 0, kFolder,
            std::chrono::system_clock::now(), false, "bench-system", 0, "key-1", true, protectedBytes.size(), 0, &e))
      die("a protect2 call failed: " + e.description);
  };
  using Mode = qs::SoapRelayClient::Mode;
  struct Transport {
    const char* name;
    Mode mode;
    Percentiles times{};
    double cpuMs = 0;
  };
  Transport transports[] = {{"protect2 in-process (the floor)", Mode::InProcess},
                            {"protect2 through SoapRelay --serve", Mode::Serve},
                            {"protect2 through SoapRelay per call", Mode::PerCall}};
  printf("SOAP call on loopback, %d calls per transport\n", calls);
  // Each transport makes its calls back to back, as a backup does, in four
  // rounds taken in turn, so a change in the machine's load during the run
  // falls on all three alike. A round's first two calls warm up (helper
  // started, connection open) and are not counted; its helpers are ended
  // and reaped after it, so their CPU time is counted.
  constexpr int kRounds = 4;
  std::vector<double> ms[3];
  double cpu[3] = {0, 0, 0};
  for (int round = 0; round < kRounds; ++round) {
    for (int t = 0; t < 3; ++t) {
      qs::SoapRelayClient::TEST_setMode(transports[t].mode);
      protect();
      protect();
      const int count = calls / kRounds + (round < calls % kRounds ? 1 : 0);
      double cpu0 = cpuSeconds();
      for (int i = 0; i < count; ++i) {
        Clock::time_point t0 = Clock::now();
        protect();
        ms[t].push_back(seconds(Clock::now() - t0) * 1000.0);
      }
      qs::SoapRelayClient::endServingHelpers();
      cpu[t] += cpuSeconds() - cpu0;
    }
  }
  for (int t = 0; t < 3; ++t) {
    transports[t].times = percentiles(ms[t]);
    transports[t].cpuMs = cpu[t] * 1000.0 / calls;
  }
  qs::SoapRelayClient::TEST_setMode(std::nullopt);
  for (const Transport& t : transports) {
    printLine(t.name, t.times);
    printf("%-44s CPU %7.2f ms per call (this process and its helpers)\n", "", t.cpuMs);
  }
  Percentiles start = timeEach(calls, [&] { run({relay}, true); });
  printLine("SoapRelay start and exit alone", start);
  const double floor = transports[0].times.median, serve = transports[1].times.median,
               perCall = transports[2].times.median;
  printf("ratio serve / in-process (median)            %.2f   (goal at most 1.5)\n", serve / floor);
  printf("ratio per-call / serve (median)              %.2f   (goal at least 10)\n", perCall / serve);
  printf("ratio per-call / serve (CPU per call)        %.2f\n\n", transports[2].cpuMs / transports[1].cpuMs);

  // ---- 2. UploadFilePart throughput ----
  std::string bytes(kPartSize, '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t r = random();
    memcpy(&bytes[i], &r, 8);
  }
  writeFile(root / "part.bin", bytes);
  const double total = static_cast<double>(parts * kPartSize);
  double bestOurs = 0, bestCurl = 0;
  for (int rep = 0; rep < repetitions; ++rep) {
    // Ours: one request per part on the thread's kept connection.
    const std::string oursName = "/bench/ours-" + std::to_string(rep) + ".bin";
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < parts; ++i) {
      auto headers = qs::WebServiceBroker::uploadForUser(kUser, bytes, oursName, kPartSize, address, kFolder,
                                                         "BENCH-GUID", &error, &credential);
      if (!headers) die("an UploadFilePart request failed: " + error.description);
    }
    bestOurs = std::max(bestOurs, total / seconds(Clock::now() - t0) / 1e6);

    // curl: every part in one process over one connection.
    const std::string curlName = "/bench/curl-" + std::to_string(rep) + ".bin";
    std::string config;
    for (size_t i = 0; i < parts; ++i) {
      if (i) config += "next\n";
      config += "url = \"http://" + address + "/upload/part\"\n";
      config += "data-binary = \"@" + (root / "part.bin").string() + "\"\n";
      config += "output = \"/dev/null\"\n";
      for (const std::string& h : {"X-Quayside-FileName: " + b64(curlName), std::string("X-Quayside-Guid: BENCH-GUID"),
                                   "X-Quayside-UserName: " + b64(kUser), "X-Quayside-ServerDirPath: " + b64(kFolder),
                                   "X-Quayside-PartSize: " + std::to_string(kPartSize), std::string("Content-Type:"),
                                   std::string("User-Agent: Mac/0.1.0"), std::string("Expect:"),
                                   "Authorization: Basic " + b64(std::string(kUser) + ":" + kPassword)})
        config += "header = \"" + h + "\"\n";
    }
    writeFile(root / "curl.conf", config);
    Clock::time_point t1 = Clock::now();
    if (run({"curl", "-sS", "-K", (root / "curl.conf").string()}) != 0) die("curl upload failed");
    bestCurl = std::max(bestCurl, total / seconds(Clock::now() - t1) / 1e6);

    // Both copies must hold every byte.
    for (const std::string& name : {oursName, curlName}) {
      qs::Error e;
      auto headers = qs::WebServiceBroker::getServerFileInfoForClientFilename(name, "BENCH-GUID", kUser, kFolder,
                                                                              address, &e, &credential);
      if (!headers || headers->at("Size").stringValue() != std::to_string(parts * kPartSize))
        die("the server does not hold all of " + name);
    }
  }
  printf("UploadFilePart, %zu parts of 4 MiB (%zu MiB), best of %d\n", parts, uploadMiB, repetitions);
  printf("%-44s %8.1f MB/s\n", "WebServiceBroker::uploadForUser", bestOurs);
  printf("%-44s %8.1f MB/s\n", "curl, one process, one connection", bestCurl);
  printf("ratio ours/curl                              %.2f\n", bestOurs / bestCurl);

  qs::WebServiceBroker::closeCachedConnections();
  qs::LoggingSetup::tearDownLogging();
  server.stop();
  store.reset();
  fs::remove_all(root);
  return 0;
}
