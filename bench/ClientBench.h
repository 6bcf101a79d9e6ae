#pragma once

// What the two whole-backup benchmarks (backup_bench, update_bench) share:
// a private client set-up like scripts/demo's (a quayside-service on a free
// loopback port over a data folder in the benchmark's temporary folder, the
// shipped bundle pointed at it, a HOME of its own), generated data, timed
// runs of `quayside backup` and of restic, and the breakdown of where our
// run's time went.
//
// The breakdown comes from two sources, both of the timed run itself:
//  - the client's own log file: every line carries the time it was written
//    (milliseconds), so the time between two lines belongs to what the
//    client did after the first of them (scanning after a scan line,
//    uploading after "ProtectOperation.uploadFile. Path", saving the store
//    after "deleting the update record", ...);
//  - `perf record` of the client's process tree, when perf is installed:
//    the fork, exec and exit of every helper process (/usr/bin/zip,
//    SoapRelay) give the exact spans the client waited for them, each
//    SoapRelay span named by the "WebService <method> result" line that
//    follows it; and a sample per millisecond of the tree's processor time gives the
//    CPU split by program and library (AES in libcrypto, SQLite, ...).
// Without perf only the log is used; helper spans then fall into the
// phase around them.
//
// Everything runs in one temporary folder, removed at the end (--keep keeps
// it). The benchmark process itself takes the client's HOME and XDG_*
// variables so that it can read the client's store and log afterwards.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchBundle.h"
#include "ServiceProcess.h"
#include "engine/ScanOperation.h"
#include "model/Account.h"
#include "model/Baseline.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStack.h"
#include "model/Predicate.h"
#include "model/Update.h"

extern char** environ;

namespace qs::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const char* g_name = "bench";
// Run by die() before it exits: stops the service a benchmark started.
inline std::function<void()> g_onDie;

[[noreturn]] inline void die(const char* format, ...) {
  std::fprintf(stderr, "%s: ", g_name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  if (g_onDie) std::exchange(g_onDie, nullptr)();
  std::exit(1);
}

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double realtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC now: turns perf's monotonic stamps
// into the wall-clock times of the log.
inline double realtimeMinusMonotonic() {
  timespec r{}, m{};
  clock_gettime(CLOCK_MONOTONIC, &m);
  clock_gettime(CLOCK_REALTIME, &r);
  return (static_cast<double>(r.tv_sec) - static_cast<double>(m.tv_sec)) +
         (static_cast<double>(r.tv_nsec) - static_cast<double>(m.tv_nsec)) / 1e9;
}

// The folder of this executable: quayside, quayside-service and bundle/ lie
// next to it in the build's bin/ folder.
inline fs::path binDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find this executable's folder");
  return self.parent_path();
}

inline std::optional<fs::path> findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    fs::path candidate = fs::path(folder) / program;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Exits with a message (no figure) when restic is missing.
inline fs::path requireRestic() {
  std::optional<fs::path> restic = findOnPath("restic");
  if (!restic) {
    std::fprintf(stderr,
                 "%s: restic is not installed, so there is nothing to compare with.\n"
                 "Install it from Debian with bench/setup-peers (apt-get install restic), then run again.\n",
                 g_name);
    std::exit(2);
  }
  return *restic;
}

struct RunResult {
  int status = -1;       // exit status, -1 when killed
  double wall = 0;       // seconds
  double cpu = 0;        // user + system seconds of the program and the helpers it waited for
  uint64_t peakKiB = 0;  // the largest peak resident memory of the program and the helpers it waited for
};

// Runs `args` to its end: `stdinText` on its standard input, standard output
// and error appended to the files given (or discarded).
inline RunResult runProgram(const std::vector<std::string>& args, const std::string& stdinText = {},
                            const fs::path& outPath = {}, const fs::path& errPath = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  const std::string out = outPath.empty() ? "/dev/null" : outPath.string();
  const std::string err = errPath.empty() ? "/dev/null" : errPath.string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::fflush(stdout);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    die("cannot start %s: %s", args[0].c_str(), std::strerror(rc));
  }
  if (!stdinText.empty() && write(in[1], stdinText.data(), stdinText.size()) < 0) {
    // The program may not read its input; its exit status tells.
  }
  close(in[1]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait for %s failed", args[0].c_str());
  RunResult result;
  result.wall = secondsSince(start);
  result.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peakKiB = static_cast<uint64_t>(usage.ru_maxrss);
  return result;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string tail(const fs::path& path, size_t bytes = 2000) {
  std::string text = readFile(path);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// ---------------------------------------------------------------------------
// Generated data

// xorshift64*: fast, deterministic content.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Text-like content: words drawn at random from a fixed vocabulary of 2000
// made-up words, with spaces and line breaks. Deflate shrinks it to about
// half; no two stretches repeat, so deduplication finds nothing to share.
class TextMaker {
 public:
  TextMaker() {
    Rng rng(7);
    for (auto& word : m_words) {
      const size_t length = 2 + rng.below(9);
      for (size_t i = 0; i < length; ++i) word.push_back(static_cast<char>('a' + rng.below(26)));
    }
  }
  void fill(Rng& rng, char* out, size_t size) const {
    size_t at = 0, onLine = 0;
    while (at < size) {
      const uint64_t r = rng.next();
      const std::string& word = m_words[r % m_words.size()];
      const size_t n = std::min(word.size(), size - at);
      std::memcpy(out + at, word.data(), n);
      at += n;
      onLine += n;
      if (at < size) {
        out[at++] = onLine > 70 ? '\n' : ' ';
        if (onLine > 70) onLine = 0;
      }
    }
  }

 private:
  std::array<std::string, 2000> m_words;
};

inline void fillRandom(Rng& rng, char* out, size_t size) {
  size_t at = 0;
  while (at + 8 <= size) {
    const uint64_t r = rng.next();
    std::memcpy(out + at, &r, 8);
    at += 8;
  }
  while (at < size) out[at++] = static_cast<char>(rng.next());
}

// Writes a file of `size` bytes, text-like or random, in 4 MiB pieces.
inline void writeContent(const fs::path& path, uint64_t size, bool text, Rng& rng, const TextMaker& maker) {
  static thread_local std::vector<char> buffer(4u << 20);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint64_t left = size;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (text)
      maker.fill(rng, buffer.data(), n);
    else
      fillRandom(rng, buffer.data(), n);
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) die("cannot write %s", path.c_str());
}

// A small file's size: spread log-uniformly over [1 KiB, 64 KiB].
inline uint64_t smallFileSize(Rng& rng) {
  const double f = static_cast<double>(rng.below(1000000)) / 1e6;
  return static_cast<uint64_t>(1024.0 * std::pow(64.0, f));
}

// Small file number `index` of a set: 3 in 4 text-like (".txt"), the rest
// random (".jpg"), 100 per folder. Returns its path under `root`.
inline fs::path smallFilePath(const fs::path& root, size_t index) {
  char folder[32], name[32];
  std::snprintf(folder, sizeof folder, "d%04zu", index / 100);
  std::snprintf(name, sizeof name, "f%06zu.%s", index, index % 4 == 3 ? "jpg" : "txt");
  return root / folder / name;
}

// Makes small files [first, last) under `root`; their total size.
inline uint64_t makeSmallFiles(const fs::path& root, size_t first, size_t last, uint64_t seed) {
  TextMaker maker;
  uint64_t total = 0;
  for (size_t i = first; i < last; ++i) {
    Rng rng(seed * 1000003 + i);
    const fs::path path = smallFilePath(root, i);
    if (i == first || i % 100 == 0) fs::create_directories(path.parent_path());
    const uint64_t size = smallFileSize(rng);
    writeContent(path, size, i % 4 != 3, rng, maker);
    total += size;
  }
  return total;
}

inline std::string humanBytes(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  return text;
}

// ---------------------------------------------------------------------------
// The client in a private home, against a local service

struct ClientBench {
  fs::path work;  // the temporary folder
  fs::path bin;   // the build's bin/ folder
  fs::path home, data, logs;
  std::unique_ptr<qs::test::ServiceProcess> service;
  bool keep = false;
  std::string user = "bench", password = "benchpass1";

  // Makes the temporary folder under `base` and takes the client's
  // environment for this process (children inherit it).
  explicit ClientBench(const fs::path& base) : bin(binDirectory()) {
    work = base / ("qs-" + std::string(g_name) + "-" + std::to_string(getpid()));
    fs::create_directories(work);
    home = work / "home";
    data = work / "data";
    logs = work / "out";
    fs::create_directories(home);
    fs::create_directories(data);
    fs::create_directories(logs);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("QS_KEYCHAIN_BACKEND", "file", 1);
    setenv("QS_SYSTEMCTL", "true", 1);
    // A failed benchmark keeps its folder for inspection.
    g_onDie = [this] {
      if (service) service->stop();
      std::fprintf(stderr, "%s: the temporary folder %s is kept\n", g_name, work.c_str());
    };
  }
  ~ClientBench() {
    g_onDie = nullptr;
    if (service) service->stop();
    if (keep)
      std::printf("kept %s\n", work.c_str());
    else {
      std::error_code ec;
      fs::remove_all(work, ec);
    }
  }

  // Extra arguments of the service (for example a fault delay).
  std::vector<std::string> serviceArguments;

  fs::path quayside() const { return bin / "quayside"; }

  // The service with one account, the bundle pointed at it, the client
  // signed in and its backup set reduced to the data folder.
  // `beforeServiceStarts` (may be empty) gets the service's data folder once
  // the account exists and before the service runs over it.
  void setUp(const std::function<void(const fs::path&)>& beforeServiceStarts = {}) {
    if (!fs::exists(quayside()) || !fs::exists(bin / "quayside-service"))
      die("quayside or quayside-service is missing next to this benchmark in %s (build them first)", bin.c_str());
    if (qs::test::ServiceProcess::run(work / "service", {"account", "add", user, password}) != 0)
      die("quayside-service could not add the account");
    if (beforeServiceStarts) beforeServiceStarts(work / "service");
    service = std::make_unique<qs::test::ServiceProcess>(work / "service", serviceArguments);
    if (std::string problem = qs::bench::useBundlePointedAt(work, service->address()); !problem.empty())
      die("%s", problem.c_str());
    command({"signin", user}, password + "\n");
    command({"settings", "include", "remove", home.string()});
    command({"settings", "include", "add", data.string()});
  }

  // A client command that must succeed.
  void command(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> all = {quayside().string()};
    all.insert(all.end(), args.begin(), args.end());
    const fs::path out = logs / "commands.out";
    RunResult r = runProgram(all, input, out, out);
    if (r.status != 0) die("quayside %s failed (%d):\n%s", args[0].c_str(), r.status, tail(out).c_str());
  }

  fs::path logFolder() const { return home / ".local/state/logs/Quayside"; }
};

// Gathers what the client writes to its log files while a run goes on. The
// client rolls its log at 1 MiB and keeps only its newest files, so a long
// run (a scan logs every file) would lose its beginning: the files are read
// every 200 ms from the offsets already read, in the order they appear.
class LogCollector {
 public:
  explicit LogCollector(fs::path folder) : m_folder(std::move(folder)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_folder, ec)) m_offsets[entry.path()] = entry.file_size(ec);
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~LogCollector() { finish(); }
  // Stops the polling after a last read; everything gathered.
  std::string finish() {
    if (m_thread.joinable()) {
      m_stop = true;
      m_thread.join();
      poll();
    }
    std::string text;
    for (const fs::path& file : m_order) text += m_text[file];
    return text;
  }

 private:
  void poll() {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      std::error_code e;
      return fs::last_write_time(a, e) < fs::last_write_time(b, e);
    });
    for (const fs::path& file : files) {
      if (!m_offsets.count(file) || !m_text.count(file)) {
        if (!m_text.count(file)) {
          m_order.push_back(file);
          m_text[file];
        }
      }
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(m_offsets[file]));
      std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      m_offsets[file] += more.size();
      m_text[file] += more;
    }
  }

  fs::path m_folder;
  std::map<fs::path, uintmax_t> m_offsets;
  std::map<fs::path, std::string> m_text;
  std::vector<fs::path> m_order;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// ---------------------------------------------------------------------------
// The timed run of `quayside backup` and its breakdown

struct LogLine {
  double time = 0;   // wall-clock seconds
  std::string text;  // the message's first non-empty line
};

// "2026/12/12 21:26:53:126  message" lines; a message's text may continue on
// the following lines (or start on the next one).
inline std::vector<LogLine> parseLog(const std::string& log) {
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    int y, mo, d, h, mi, s, ms;
    if (line.size() >= 23 && line[4] == '/' &&
        std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d:%d", &y, &mo, &d, &h, &mi, &s, &ms) == 7) {
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
      tm.tm_hour = h;
      tm.tm_min = mi;
      tm.tm_sec = s;
      tm.tm_isdst = -1;
      LogLine entry;
      entry.time = static_cast<double>(mktime(&tm)) + ms / 1000.0;
      size_t start = line.find_first_not_of(' ', 23);
      if (start != std::string::npos) entry.text = line.substr(start);
      lines.push_back(std::move(entry));
    } else if (!lines.empty() && lines.back().text.empty() && !line.empty()) {
      lines.back().text = line;
    }
  }
  return lines;
}

inline bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A helper process the client started, seen by perf.
struct HelperSpan {
  double start = 0, end = 0;  // wall-clock seconds (fork .. exit)
  std::string program;        // "zip", "SoapRelay", ...
  std::string label;          // its category in the breakdown
};

struct PerfTrace {
  bool used = false;
  std::vector<HelperSpan> helpers;
  double clientStart = 0, clientEnd = 0;                // exec and exit of quayside, wall clock
  double cpuSeconds = 0;                                // processor time of the whole tree
  std::vector<std::pair<std::string, double>> cpuRows;  // "program  library" -> seconds
};

inline std::string fieldOf(const std::string& trace, const std::string& key) {
  size_t at = trace.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  size_t end = trace.find(' ', at);
  return trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Reads the fork/exec/exit events and the CPU samples of a perf.data file.
inline PerfTrace readPerf(const fs::path& perfData, const fs::path& scratch, double offset) {
  PerfTrace trace;
  trace.used = true;
  const fs::path events = scratch / "perf-events.txt";
  const fs::path report = scratch / "perf-report.txt";
  std::error_code ec;
  fs::remove(events, ec);
  fs::remove(report, ec);
  runProgram({"perf", "script", "-i", perfData.string(), "-F", "comm,pid,time,event,trace"}, {}, events);
  std::map<int, double> forked;
  std::map<int, std::string> program;
  std::map<int, double> exited;
  std::istringstream in(readFile(events));
  std::string line;
  int clientPid = -1;
  while (std::getline(in, line)) {
    // "<comm> <pid> <time>:   sched:sched_process_<kind>: <fields>"
    const size_t ev = line.find("sched:sched_process_");
    if (ev == std::string::npos) continue;
    std::istringstream head(line.substr(0, ev));
    std::vector<std::string> words;
    for (std::string w; head >> w;) words.push_back(w);
    if (words.size() < 2) continue;
    const double time = std::atof(words.back().c_str()) + offset;
    const size_t kindStart = ev + std::strlen("sched:sched_process_");
    const size_t kindEnd = line.find(':', kindStart);
    if (kindEnd == std::string::npos) continue;
    const std::string kind = line.substr(kindStart, kindEnd - kindStart);
    const std::string fields = line.substr(std::min(line.size(), kindEnd + 2));
    if (kind == "fork") {
      forked[std::atoi(fieldOf(fields, "child_pid").c_str())] = time;
    } else if (kind == "exec") {
      const int pid = std::atoi(fieldOf(fields, "pid").c_str());
      const std::string file = fs::path(fieldOf(fields, "filename")).filename().string();
      program[pid] = file;
      if (file == "Quayside" || file == "quayside") {
        if (clientPid < 0) {
          clientPid = pid;
          trace.clientStart = time;
        }
      }
    } else if (kind == "exit") {
      // The last thread of a process to go ends it; the column before the
      // time is the process id (the event's own pid field is the thread's).
      if (fieldOf(fields, "group_dead") != "true") continue;
      const int pid = std::atoi(words[words.size() - 2].c_str());
      exited[pid] = time;
      if (pid == clientPid) trace.clientEnd = time;
    }
  }
  for (const auto& [pid, file] : program) {
    if (pid == clientPid || !forked.count(pid) || !exited.count(pid)) continue;
    // /usr/bin/time runs the client (see timedBackup); it is no helper of it.
    if (file == "time" || file == "perf") continue;
    trace.helpers.push_back(HelperSpan{forked[pid], exited[pid], file, {}});
  }
  std::sort(trace.helpers.begin(), trace.helpers.end(),
            [](const HelperSpan& a, const HelperSpan& b) { return a.start < b.start; });

  runProgram({"perf", "report", "-i", perfData.string(), "--stdio", "--sort", "comm,dso", "--percent-limit", "1"}, {},
             report);
  std::istringstream rep(readFile(report));
  double eventCount = 0;
  bool inTaskClock = false;
  while (std::getline(rep, line)) {
    if (contains(line, "of event '")) inTaskClock = contains(line, "'task-clock");
    if (!inTaskClock) continue;
    if (contains(line, "# Event count (approx.):")) eventCount = std::atof(line.substr(line.find(':') + 1).c_str());
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string percent, comm, dso;
    row >> percent >> comm;
    std::getline(row, dso);
    dso.erase(0, dso.find_first_not_of(' '));
    const double share = std::atof(percent.c_str()) / 100.0;
    if (share > 0) trace.cpuRows.emplace_back(comm + "  " + dso, share * eventCount / 1e9);
  }
  trace.cpuSeconds = eventCount / 1e9;
  return trace;
}

// What the client does after a log line with this text.
inline const char* contextAfter(const std::string& text, const char* current) {
  if (contains(text, "ScanOperation")) return "scan (walk, Update inserts, release)";
  if (contains(text, "ProtectOperation.main")) return "clean-up of the updates, statistics";
  if (contains(text, "WebService GetPhyPath result")) return "clean-up of the updates, statistics";
  if (contains(text, "WebService getenckey result")) return "preparing files in the client (encrypt, work list)";
  if (contains(text, "ProtectOperation.doProtect Protecting file"))
    return "preparing files in the client (encrypt, work list)";
  if (contains(text, "ProtectOperation.uploadFile") || contains(text, "crc = ") ||
      contains(text, "WebServiceBroker.getServerFileInfo") || contains(text, "WebServiceBroker.uploadDataForUser") ||
      contains(text, "UploadFileInfo.") || contains(text, "sizeUploaded"))
    return "upload (part checks and parts, in the client)";
  if (contains(text, "WebService protect2 result") || contains(text, "adding new record to Baseline") ||
      contains(text, "deleting the update record") || contains(text, "found matching baseline"))
    return "store saves and bookkeeping after each confirmed file";
  if (contains(text, "WebService PreparePackagedFilesForProtection result"))
    return "store saves and bookkeeping after each confirmed file";
  // The delegate's progress lines are echoes posted to the main thread; they
  // may land after the step they report has started, so they change nothing.
  if (contains(text, "QuaysideAppDelegate")) return nullptr;
  if (contains(text, "SessionController") || contains(text, "SessionEngine")) return "session steps, history, other";
  (void)current;
  return nullptr;
}

// The category of a SOAP call by its method.
inline std::string callLabel(const std::string& method) {
  return method == "protect2" ? "confirmation calls (protect2)" : "SOAP call: " + method;
}

// The method named by a "WebService <method> result = ..." line, else empty.
inline std::string resultMethod(const std::string& text) {
  static const std::string kPrefix = "WebService ";
  const size_t at = text.find(kPrefix);
  const size_t end = text.find(" result");
  if (at == std::string::npos || end == std::string::npos || end <= at + kPrefix.size()) return {};
  return text.substr(at + kPrefix.size(), end - at - kPrefix.size());
}

// The SOAP calls seen in the log. The client writes "WebService <method>
// call" when it hands a call to its SoapRelay helper, "SoapRelay termination
// status" when the answer is in, then "WebService <method> result". So each
// call is the span between the first two, named by the method. This holds
// for both transports of the helper (a process per call, or one serving
// helper for all calls of a thread) and needs no perf. A log without the
// call line (a client from before it) starts the span at the line before
// the termination line, which may include work of the client before the call.
inline std::vector<HelperSpan> callSpansFromLog(const std::vector<LogLine>& log) {
  std::vector<HelperSpan> calls;
  for (size_t i = 1; i < log.size(); ++i) {
    if (!contains(log[i].text, "SoapRelay termination status")) continue;
    std::string method;
    for (size_t k = i + 1; k < log.size() && k <= i + 3 && method.empty(); ++k) method = resultMethod(log[k].text);
    double begin = log[i - 1].time;
    // The latest call line before the answer (another thread's lines may lie between).
    for (size_t k = i; k-- > 0 && k + 50 > i;) {
      const std::string& text = log[k].text;
      if (contains(text, "WebService ") && text.size() > 5 && text.compare(text.size() - 5, 5, " call") == 0 &&
          (method.empty() || contains(text, ("WebService " + method + " call").c_str()))) {
        begin = log[k].time;
        break;
      }
    }
    calls.push_back(HelperSpan{begin, log[i].time, "SoapRelay", callLabel(method.empty() ? "other" : method)});
  }
  return calls;
}

// Splits the run [start, end] (wall clock) into categories; prints them.
// Every span is named by what it measures: a SOAP call by its method (from
// the log, see callSpansFromLog), a helper process that served one request
// (zip, a per-call SoapRelay) by its life as perf saw it, and the rest by
// the client's work the last log line announced. A SoapRelay that served
// several calls lives as long as its thread; its life is no span of waiting
// and the calls inside it are taken from the log.
inline void printBreakdown(const std::vector<LogLine>& log, PerfTrace& perf, double start, double end) {
  std::vector<HelperSpan> calls = callSpansFromLog(log);
  std::vector<HelperSpan> spans;
  for (HelperSpan h : perf.helpers) {
    if (h.program == "zip") {
      h.label = "zip (/usr/bin/zip processes)";
    } else if (h.program == "SoapRelay") {
      // The calls answered while this helper lived.
      std::vector<const HelperSpan*> inside;
      for (const HelperSpan& c : calls)
        if (c.end >= h.start && c.end <= h.end + 0.002) inside.push_back(&c);
      if (inside.size() != 1) continue;  // a serving helper (or one that answered nothing)
      h.label = inside.front()->label;
    } else {
      h.label = "helper: " + h.program;
    }
    spans.push_back(h);
  }
  // Calls not covered by a per-call helper's own span.
  for (const HelperSpan& c : calls) {
    const bool covered = std::any_of(spans.begin(), spans.end(), [&](const HelperSpan& h) {
      return h.program == "SoapRelay" && c.end >= h.start && c.end <= h.end + 0.002;
    });
    if (!covered) spans.push_back(c);
  }
  // Boundaries: every log line and span start/end inside the run.
  std::vector<double> points = {start, end};
  for (const LogLine& l : log)
    if (l.time > start && l.time < end) points.push_back(l.time);
  for (const HelperSpan& h : spans) {
    if (h.start > start && h.start < end) points.push_back(h.start);
    if (h.end > start && h.end < end) points.push_back(h.end);
  }
  std::sort(points.begin(), points.end());
  std::map<std::string, double> spent;
  std::map<std::string, size_t> spanCount;
  for (const HelperSpan& h : spans)
    if (h.end > start && h.start < end) ++spanCount[h.label];
  const char* context = "start-up, sign-in calls";
  size_t next = 0;
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const double a = points[i], b = points[i + 1];
    if (b <= a) continue;
    while (next < log.size() && log[next].time <= a) {
      if (const char* c = contextAfter(log[next].text, context)) context = c;
      ++next;
    }
    std::string label = context;
    const double mid = (a + b) / 2;
    for (const HelperSpan& h : spans)
      if (h.start <= mid && mid < h.end) {
        label = h.label;
        break;
      }
    spent[label] += b - a;
  }
  std::vector<std::pair<std::string, double>> rows(spent.begin(), spent.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const double total = end - start;
  std::printf("\nWhere our %.1f s went (wall clock; %s):\n", total,
              perf.used ? "client log timestamps + helper processes seen by perf" : "client log timestamps only");
  for (const auto& [label, seconds] : rows) {
    auto count = spanCount.find(label);
    char extra[64] = "";
    if (count != spanCount.end() && count->second > 0)
      std::snprintf(extra, sizeof extra, "  (%zu, %.1f ms each)", count->second, 1000.0 * seconds / count->second);
    std::printf("  %-58s %8.2f s %5.1f %%%s\n", label.c_str(), seconds, 100.0 * seconds / total, extra);
  }
  if (perf.used && perf.cpuSeconds > 0) {
    std::printf(
        "Processor time of our process tree: %.1f s (perf, a sample per ms of processor time); by thread name and "
        "library:\n",
        perf.cpuSeconds);
    for (const auto& [row, seconds] : perf.cpuRows)
      std::printf("  %-58s %8.2f s %5.1f %%\n", row.c_str(), seconds, 100.0 * seconds / perf.cpuSeconds);
  }
}

struct ClientRun {
  RunResult result;
  double wall = 0;  // the client process's own life when perf saw it, else the outer wall
  double cpu = 0;
  std::vector<LogLine> log;
  PerfTrace perf;
  size_t confirmations = 0;  // protect2 results in the log
  double from = 0, to = 0;   // the run, wall clock, for printBreakdown
  uint64_t peakKiB = 0;      // the client's peak resident memory (0: not measured)
};

// The peak resident memory /usr/bin/time wrote ("%M", KiB) into `path`;
// 0 when there is none.
inline uint64_t readPeakKiB(const fs::path& path) {
  std::istringstream in(readFile(path));
  uint64_t value = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) value = std::stoull(line);
  return value;
}

// User plus system processor seconds a running process (not its children)
// has used so far, from /proc; 0 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd of the line, utime the 14th.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `quayside <args>`, timed, under perf when `usePerf` and perf is there;
// the run must succeed.
inline ClientRun timedClientRun(ClientBench& bench, const std::vector<std::string>& clientArgs, bool usePerf,
                                const std::string& tag) {
  ClientRun run;
  const bool perf = usePerf && findOnPath("perf").has_value();
  LogCollector collector(bench.logFolder());
  const fs::path perfData = bench.logs / (tag + ".perf.data");
  const fs::path out = bench.logs / (tag + ".out");
  std::vector<std::string> args;
  if (perf)
    // Every fork, exec and exit (period 1); a CPU sample per millisecond of
    // processor time.
    args = {"perf",
            "record",
            "-q",
            "-k",
            "CLOCK_MONOTONIC",
            "-c",
            "1",
            "-e",
            "task-clock/period=1000000/",
            "-e",
            "sched:sched_process_fork",
            "-e",
            "sched:sched_process_exec",
            "-e",
            "sched:sched_process_exit",
            "-o",
            perfData.string(),
            "--"};
  // GNU time between perf and the client reports the peak resident memory
  // of the client (the largest of it and the helpers it waited for, which
  // are small), not that of perf.
  const fs::path peakFile = bench.logs / (tag + ".peak-kib");
  const bool timeTool = access("/usr/bin/time", X_OK) == 0;
  if (timeTool) {
    for (const char* a : {"/usr/bin/time", "-f", "%M", "-o"}) args.push_back(a);
    args.push_back(peakFile.string());
  }
  args.push_back(bench.quayside().string());
  args.insert(args.end(), clientArgs.begin(), clientArgs.end());
  const double offset = realtimeMinusMonotonic();
  const double start = realtimeNow();
  run.result = runProgram(args, {}, out, out);
  const double end = realtimeNow();
  if (run.result.status != 0)
    die("quayside %s failed (%d):\n%s", clientArgs.front().c_str(), run.result.status, tail(out).c_str());
  run.log = parseLog(collector.finish());
  for (const LogLine& l : run.log) run.confirmations += contains(l.text, "WebService protect2 result");
  run.wall = run.result.wall;
  run.cpu = run.result.cpu;
  if (timeTool) run.peakKiB = readPeakKiB(peakFile);
  double from = start, to = end;
  if (perf) {
    run.perf = readPerf(perfData, bench.logs, offset);
    if (run.perf.clientStart > 0 && run.perf.clientEnd > run.perf.clientStart) {
      from = run.perf.clientStart;
      to = run.perf.clientEnd;
      run.wall = to - from;
    }
    if (run.perf.cpuSeconds > 0) run.cpu = run.perf.cpuSeconds;
  }
  run.from = from;
  run.to = to;
  return run;
}

// `quayside backup`, timed, under perf when `usePerf` and perf is there.
inline ClientRun timedBackup(ClientBench& bench, bool usePerf, const std::string& tag) {
  return timedClientRun(bench, {"backup"}, usePerf, tag);
}

// Baselines and Updates of the signed-in account, read from the client's
// store (the caller's HOME and XDG folders are the client's).
inline std::pair<size_t, size_t> storeCounts(const std::string& user) {
  qs::PersistentStack stack;
  qs::Error error;
  auto ctx = stack.newWorkerContext(&error);
  if (!ctx) die("the client's store does not open: %s", error.description.c_str());
  auto account = qs::Account::accountWithUsername(user, *ctx);
  if (!account) die("the client's store has no account %s", user.c_str());
  const qs::Predicate mine = qs::Predicate::equalsObject("forAccount", account.get());
  return {ctx->SK_countForEntityForName("Baseline", mine), ctx->SK_countForEntityForName("Update", mine)};
}

// Seeds Baseline records for every file below `folders` as a confirmed
// upload leaves them: the client's own ScanOperation over the folders gives
// every field its scan value, and each resulting Update becomes a Baseline
// (shouldUpload YES, dateLastBackedUp now, same account). Returns how many.
inline size_t seedBaselinesOfFolders(const std::vector<fs::path>& folders, const std::string& user) {
  qs::PersistentStack stack;
  qs::Error error;
  auto coordinator = stack.persistentStoreCoordinator(&error);
  if (!coordinator) die("the client's store does not open: %s", error.description.c_str());
  qs::PlistValue::Array infos;
  for (const fs::path& folder : folders)
    infos.push_back(qs::PlistValue(qs::PlistValue::Dictionary{{"path", qs::PlistValue(folder.string())},
                                                              {"mustRescanSubDirs", qs::PlistValue(true)}}));
  auto scan = qs::ScanOperation::initWithFoldersInfo(infos, {}, {}, {}, coordinator, user);
  scan->start();
  qs::ManagedObjectContext ctx(coordinator);
  size_t seeded = 0;
  for (;;) {
    auto account = qs::Account::accountWithUsername(user, ctx);
    if (!account) die("the client's store has no account %s", user.c_str());
    const qs::Predicate mine = qs::Predicate::equalsObject("forAccount", account.get());
    auto batch = ctx.fetch<qs::Update>("Update", mine, {}, 10000);
    if (batch.empty()) break;
    const auto now = std::chrono::system_clock::now();
    for (auto& update : batch) {
      if (!update->okToProtect()) die("the seeding scan left an unreleased update");
      auto baseline = ctx.insertNewObject<qs::Baseline>("Baseline");
      baseline->setDateCreated(update->dateCreated());
      baseline->setDateModified(update->dateModified());
      baseline->setPath(update->path().value_or(std::string()));
      baseline->setSizeBytes(update->sizeBytes());
      if (auto v = update->fileType()) baseline->setFileType(*v);
      if (auto v = update->fileExt()) baseline->setFileExt(*v);
      if (auto v = update->filename()) baseline->setFilename(*v);
      if (auto v = update->volume()) baseline->setVolume(*v);
      baseline->setShouldUpload(true);
      baseline->setDateLastBackedUp(now);
      baseline->setForAccount(account.get());
      ctx.deleteObject(*update);
      ++seeded;
    }
    if (!ctx.save(&error)) die("seeding the baselines failed: %s", error.description.c_str());
    ctx.reset();
  }
  return seeded;
}

}  // namespace qs::bench
