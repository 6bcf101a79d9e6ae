#pragma once

// Process: a child program started with posix_spawn, with its standard
// input, output and error each inherited, sent to /dev/null, connected to a
// pipe, or connected to a file descriptor the caller owns.
//
//   Process zip;
//   zip.setArguments({"/usr/bin/unzip", "-Z1", archive});
//   zip.setStandardOutput(Process::Stdio::Pipe);
//   std::string out;
//   if (!zip.launch(&error) || !zip.readToEnd(&out, nullptr, std::nullopt, &error)) ...
//   zip.waitUntilExit();
//
// Pipes are read and written through poll(), so reading a child's standard
// output and error together (or feeding its input while reading) never
// deadlocks on a full pipe. Every descriptor this class opens is close-on-exec
// and the child gets nothing but its three standard descriptors, so no child
// inherits another's pipe ends or the application's files and locks. Writing
// to a child that has closed its input fails with EPIPE instead of raising
// SIGPIPE.
//
// Ownership: a Process owns its child. Destroying a Process whose child still
// runs kills the child (SIGKILL) and reaps it, so no zombie is left behind.
//
// Thread-safety: one Process object is used by one thread at a time, except
// that sendSignal()/terminate()/interrupt()/kill() may be called from another
// thread while the owner waits or reads (they signal the child only while it
// has not been reaped, so never a recycled process id).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace qs {

class Process {
 public:
  enum class Stdio {
    Inherit,  // the parent's own descriptor (the default)
    Null,     // /dev/null
    Pipe,     // a pipe to this object
    Fd,       // the descriptor given with it (the caller keeps ownership)
  };
  enum class TerminationReason { NotExited, Exit, UncaughtSignal };

  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // argv: [0] is the program. A program name without "/" is looked up in PATH.
  void setArguments(std::vector<std::string> arguments);
  // Replaces the child's whole environment (default: the parent's).
  void setEnvironment(std::map<std::string, std::string> environment);
  // The child's working folder (default: the parent's).
  void setWorkingDirectory(std::filesystem::path directory);
  void setStandardInput(Stdio mode, int fd = -1);
  void setStandardOutput(Stdio mode, int fd = -1);
  void setStandardError(Stdio mode, int fd = -1);

  // Starts the child. Fails (and starts nothing) when no arguments were set,
  // the program cannot be found or executed, the working folder does not
  // exist, or the pipes cannot be made; the error is in the POSIX domain
  // with the errno of the failure. REQUIRES: not launched before.
  [[nodiscard]] bool launch(Error* error = nullptr);
  bool isLaunched() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

  // Writes all of `data` to the child's input pipe, waiting as needed (up to
  // `timeout` when given). Fails with EPIPE when the child closed its input,
  // ETIMEDOUT on timeout, EBADF when there is no input pipe.
  [[nodiscard]] bool writeStandardInput(const void* data, size_t length,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                        Error* error = nullptr);
  [[nodiscard]] bool writeStandardInput(const std::string& data, Error* error = nullptr) {
    return writeStandardInput(data.data(), data.size(), std::nullopt, error);
  }
  // Closes the input pipe; the child then reads end of file.
  void closeStandardInput();

  // Reads the output and error pipes (those that exist; a null target
  // discards that stream's data) until both reached end of file, that is
  // until the child and every process it passed them to closed them.
  // With `input`, writes it to the input pipe meanwhile and closes the pipe
  // after. Fails with ETIMEDOUT when `timeout` ran out first (what was read
  // so far is kept; the child is left running).
  [[nodiscard]] bool readToEnd(std::string* standardOutput, std::string* standardError,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt, Error* error = nullptr,
                               const std::string* input = nullptr);

  enum class ReadStatus { Data, NoData, EndOfFile, Failed };
  // Appends what can be read from the output (or, with `fromError`, the
  // error) pipe right now without waiting.
  ReadStatus readAvailable(std::string* appendTo, bool fromError = false);

  // Descriptors of the parent's pipe ends (-1 when there is no such pipe),
  // for callers that poll them themselves. They stay owned by this object.
  int standardInputFd() const { return m_stdinPipe; }
  int standardOutputFd() const { return m_stdoutPipe; }
  int standardErrorFd() const { return m_stderrPipe; }

  // Waits for the child to end and reaps it. Returns false only when
  // `timeout` ran out first (the child then still runs) or nothing was
  // launched.
  bool waitUntilExit(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Reaps the child if it has ended; true while it runs.
  bool isRunning();

  // Valid once waitUntilExit() succeeded or isRunning() returned false.
  TerminationReason terminationReason() const { return m_reason; }
  // The exit status (0-255) for Exit; the signal number for UncaughtSignal.
  int terminationStatus() const { return m_status; }
  // Ended by exiting (not by a signal) with status 0.
  bool exitedSuccessfully() const { return m_reason == TerminationReason::Exit && m_status == 0; }

  // Sends `signal` to a child that has not been reaped; false otherwise.
  bool sendSignal(int signal);
  bool terminate();  // SIGTERM
  bool interrupt();  // SIGINT
  bool kill();       // SIGKILL

  struct Result {
    TerminationReason reason = TerminationReason::NotExited;
    int status = 0;
    std::string standardOutput;
    std::string standardError;
    bool timedOut = false;  // the child was killed after `timeout`
  };
  // Runs `arguments` to the end with `input` on its standard input and both
  // outputs collected. After `timeout` the child is killed and the result
  // says timedOut. Empty only when the child could not be started.
  static std::optional<Result> run(const std::vector<std::string>& arguments, const std::string& input = std::string(),
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                   Error* error = nullptr);

 private:
  struct StdioSpec {
    Stdio mode = Stdio::Inherit;
    int fd = -1;
  };
  bool reapLocked(bool block);
  void closePipes();
  static void closeFd(int& fd);

  std::vector<std::string> m_arguments;
  std::optional<std::map<std::string, std::string>> m_environment;
  std::optional<std::filesystem::path> m_workingDirectory;
  StdioSpec m_stdio[3];

  pid_t m_pid = -1;
  int m_stdinPipe = -1;
  int m_stdoutPipe = -1;
  int m_stderrPipe = -1;
  // Process id handle (pidfd) to wait on with poll; -1 where unavailable.
  int m_pidfd = -1;
  // Guards reaping against signalling from another thread.
  std::mutex m_reapMutex;
  std::atomic<bool> m_reaped{false};
  TerminationReason m_reason = TerminationReason::NotExited;
  int m_status = 0;
};

}  // namespace qs
