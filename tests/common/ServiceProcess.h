#pragma once

// ServiceProcess: the real quayside-service executable, started as a child of
// the test process on a free loopback port ("--listen 127.0.0.1:0") over a
// data folder the test chooses, and stopped with SIGTERM. The port is read
// from the first line the service prints. Header-only; the test target must
// build quayside-service first (add_dependencies) so that it lies in the
// build's bin/ folder.
//
//   qs::test::TempDir dir;
//   ServiceProcess::run(dir / "data", {"account", "add", "alice", "pw"});
//   ServiceProcess service(dir / "data", {"--delta-versions"});
//   httplib::Client c("127.0.0.1", service.port());
//   ...
//   EXPECT_EQ(service.stop(), 0);
//
// Thread-safety: one object per thread; start/stop from the thread that
// made it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qs::test {

class ServiceProcess {
 public:
  // Starts the service over `dataDirectory` with `arguments` added after
  // "--data DIR --listen 127.0.0.1:0". Throws std::runtime_error when it
  // cannot be started or prints no address within 10 seconds.
  explicit ServiceProcess(std::filesystem::path dataDirectory, std::vector<std::string> arguments = {})
      : m_dataDirectory(std::move(dataDirectory)), m_arguments(std::move(arguments)) {
    start();
  }
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  static std::string binaryPath() { return QS_BINARY_DIR "/bin/quayside-service"; }

  // Runs the executable to its end with `arguments` after "--data DIR"
  // (account administration); returns its exit status, or -1.
  static int run(const std::filesystem::path& dataDirectory, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {binaryPath(), "--data", dataDirectory.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    pid_t pid = spawn(all, -1);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the service again (after stop()) over the same folder and with
  // the same arguments; it may get another port.
  void start() {
    if (m_pid > 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> all = {binaryPath(), "--data", m_dataDirectory.string(), "--listen", "127.0.0.1:0"};
    all.insert(all.end(), m_arguments.begin(), m_arguments.end());
    m_pid = spawn(all, fds[1]);
    close(fds[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    close(fds[0]);
    size_t colon = line.rfind(':');
    m_port = colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
    if (m_port <= 0) {
      stop();
      throw std::runtime_error("quayside-service did not start: \"" + line + "\"");
    }
    m_address = line;
  }

  // SIGTERM, then waits up to 10 seconds (SIGKILL after that). Returns the
  // exit status (0: stopped cleanly), -1 when killed or not running.
  int stop() {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      status = -1;
    }
    m_pid = -1;
    m_port = 0;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  int port() const { return m_port; }
  // "127.0.0.1:PORT" as the service printed it.
  const std::string& address() const { return m_address; }
  const std::filesystem::path& dataDirectory() const { return m_dataDirectory; }

 private:
  // Starts `arguments` with standard output on `outFd` (when given).
  static pid_t spawn(const std::vector<std::string>& arguments, int outFd) {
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

  std::filesystem::path m_dataDirectory;
  std::vector<std::string> m_arguments;
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_address;
};

}  // namespace qs::test
