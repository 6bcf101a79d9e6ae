/*
 * Runs a child program through posix_spawn and exchanges data with it over non-blocking pipes.
 * launch() turns each standard-stream setting into a spawn file action, keeps the parent's pipe
 * ends and, where the kernel offers it, opens a pidfd; the read and write calls then multiplex
 * those ends with poll() against an optional steady-clock deadline. waitUntilExit() waits for the
 * end without reaping, and the real waitpid runs in reapLocked() under m_reapMutex, which
 * sendSignal() also takes, so a signal never reaches a reaped id. run() chains launch, readToEnd
 * and waitUntilExit and kills the child when they fail.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

// The parent's environment, handed to the child when no environment was set.
extern char** environ;

namespace qs {

namespace {

using Steady = std::chrono::steady_clock;

// Bytes per read() call; readAvailable() repeats reads until the pipe would block, so this bounds
// one call, not one drain.
constexpr size_t kReadChunk = 64 * 1024;

// Milliseconds left until `deadline` for poll(): -1 waits for ever.
int pollTimeout(const std::optional<Steady::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now()).count();
  // Adds one so that truncation to whole milliseconds never wakes poll() before the deadline
  // (250.4 ms left truncates to 250 and polls 251). A past deadline clamps to 0 for an immediate
  // check, and waits are capped at 60 s; every caller loops and recomputes after waking.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

std::optional<Steady::time_point> deadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
  // No timeout means no deadline, which pollTimeout() turns into an endless wait.
  if (!timeout) return std::nullopt;
  return Steady::now() + *timeout;
}

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // Used only on the parent's pipe ends; the child's ends keep blocking behaviour.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Blocks SIGPIPE on this thread for the lifetime of the guard, so that a
// write into a pipe whose reader has gone fails with EPIPE instead of ending
// the process; a SIGPIPE raised meanwhile is taken off the thread again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipeSet);
    sigaddset(&m_pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers whether SIGPIPE was already pending before this guard, so the destructor takes
    // away only a SIGPIPE raised during its lifetime.
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipeSet, &m_oldMask);
  }
  ~SigpipeGuard() {
    if (!m_wasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        // A zero timeout consumes the pending signal without waiting; it must happen before the
        // old mask is restored, or the signal would be delivered at that moment.
        sigtimedwait(&m_pipeSet, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t m_pipeSet;
  sigset_t m_oldMask;
  bool m_wasPending = false;
};

}  // namespace

Process::Process() = default;

Process::~Process() {
  // The kill comes first because waitUntilExit() without a timeout would otherwise block for as
  // long as the child runs.
  if (isLaunched() && !m_reaped) {
    kill();
    waitUntilExit();
  }
  closePipes();
  closeFd(m_pidfd);
}

void Process::closeFd(int& fd) {
  // Resetting to -1 makes a second close of the same member do nothing.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Process::closePipes() {
  closeFd(m_stdinPipe);
  closeFd(m_stdoutPipe);
  closeFd(m_stderrPipe);
}

void Process::setArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }

void Process::setEnvironment(std::map<std::string, std::string> environment) { m_environment = std::move(environment); }

void Process::setWorkingDirectory(std::filesystem::path directory) { m_workingDirectory = std::move(directory); }

void Process::setStandardInput(Stdio mode, int fd) { m_stdio[0] = {mode, fd}; }
void Process::setStandardOutput(Stdio mode, int fd) { m_stdio[1] = {mode, fd}; }
void Process::setStandardError(Stdio mode, int fd) { m_stdio[2] = {mode, fd}; }

bool Process::launch(Error* error) {
  if (isLaunched()) {
    setError(error, Error::fromErrno(EALREADY, "Process already launched"));
    return false;
  }
  if (m_arguments.empty()) {
    setError(error, Error::fromErrno(EINVAL, "Process has no program to launch"));
    return false;
  }
  const std::string& program = m_arguments[0];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Indexed by target descriptor 0, 1 or 2: childEnds are duplicated into the child, parentEnds
  // stay here; -1 marks a stream with no pipe.
  int childEnds[3] = {-1, -1, -1};
  int parentEnds[3] = {-1, -1, -1};
  // The first non-zero errno value stops the loop; failedStep names that step in the error text.
  int failure = 0;
  std::string failedStep;

  for (int target = 0; target < 3 && failure == 0; ++target) {
    const StdioSpec& spec = m_stdio[target];
    switch (spec.mode) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        // Input reads /dev/null; output and error write into it.
        failure = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        failedStep = "/dev/null";
        break;
      case Stdio::Fd:
        if (spec.fd < 0) {
          failure = EBADF;
          failedStep = "standard descriptor";
          break;
        }
        // The dup2 copy made in the child has no close-on-exec flag, so it survives exec even when
        // the source descriptor has one.
        failure = posix_spawn_file_actions_adddup2(&actions, spec.fd, target);
        failedStep = "standard descriptor";
        break;
      case Stdio::Pipe: {
        int ends[2];
        // O_CLOEXEC keeps both ends out of children spawned elsewhere meanwhile; only the dup2
        // copy reaches this child.
        if (pipe2(ends, O_CLOEXEC) != 0) {
          failure = errno;
          failedStep = "pipe";
          break;
        }
        // ends[0] reads, ends[1] writes; the child reads its input.
        childEnds[target] = target == 0 ? ends[0] : ends[1];
        parentEnds[target] = target == 0 ? ends[1] : ends[0];
        // Only the parent's end turns non-blocking, so the poll loops never stall inside read() or
        // write().
        if (!setNonBlocking(parentEnds[target])) {
          failure = errno;
          failedStep = "pipe";
          break;
        }
        failure = posix_spawn_file_actions_adddup2(&actions, childEnds[target], target);
        failedStep = "pipe";
        break;
      }
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing but the three standard descriptors reaches the child, also not
  // descriptors other code opened without close-on-exec.
  if (failure == 0) failure = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // Adding the action only records it; a folder that cannot be entered makes posix_spawn itself
  // fail, and the launch error text then names the folder.
  if (failure == 0 && m_workingDirectory) {
    failure = posix_spawn_file_actions_addchdir_np(&actions, m_workingDirectory->c_str());
    failedStep = "working directory";
  }
  if (failure == 0) {
    // The child starts with default signal handling and nothing blocked,
    // whatever this thread had set (SIGPIPE ignored, signals masked).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the default and mask sets above are not applied.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // argv borrows the strings in m_arguments; the const_cast only matches the spawn signature.
    for (auto& argument : m_arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environmentLines;
    std::vector<char*> envp;
    if (m_environment) {
      // environmentLines owns the KEY=value strings and envp points into them, so both must live
      // until the spawn call returns.
      for (const auto& [key, value] : *m_environment) environmentLines.push_back(key + "=" + value);
      for (auto& line : environmentLines) envp.push_back(line.data());
      envp.push_back(nullptr);
    }
    char** environment = m_environment ? envp.data() : environ;
    pid_t pid = -1;
    // A name without '/' is looked up in PATH by posix_spawnp; anything with a slash, even ./tool,
    // is used as given.
    failure = program.find('/') == std::string::npos
                  ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environment)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment);
    failedStep =
        m_workingDirectory ? "launch of " + program + " in " + m_workingDirectory->string() : "launch of " + program;
    // m_pid is set only on success, so isLaunched() stays false after a failed launch.
    if (failure == 0) m_pid = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends are closed here in every case; a parent still holding the write end of an
  // output pipe would never read end of file.
  for (int& fd : childEnds) closeFd(fd);

  if (failure != 0) {
    // No pipe end survives a failure and m_pid stays -1, so nothing is left to clean up.
    for (int& fd : parentEnds) closeFd(fd);
    setError(error, Error::fromErrno(failure, failedStep));
    return false;
  }
  m_stdinPipe = parentEnds[0];
  m_stdoutPipe = parentEnds[1];
  m_stderrPipe = parentEnds[2];
#ifdef SYS_pidfd_open
  m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));  // close-on-exec by itself
  // Without pidfd support the member stays -1 and waitUntilExit() falls back to polling waitid.
  if (m_pidfd < 0) m_pidfd = -1;
#endif
  return true;
}

bool Process::writeStandardInput(const void* data, size_t length, std::optional<std::chrono::milliseconds> timeout,
                                 Error* error) {
  if (m_stdinPipe < 0) {
    setError(error, Error::fromErrno(EBADF, "Process standard input"));
    return false;
  }
  const auto deadline = deadlineAfter(timeout);
  SigpipeGuard guard;
  const char* bytes = static_cast<const char*>(data);
  // On EAGAIN the loop polls for room and writes again; a poll interrupted or failing just leads
  // to another write, which reports a lasting error.
  while (length > 0) {
    const ssize_t written = ::write(m_stdinPipe, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // A reader that has gone gives EPIPE here, because SigpipeGuard turned the signal into an
    // error.
    if (written < 0 && errno != EAGAIN) {
      setError(error, Error::fromErrno(errno, "Process standard input"));
      return false;
    }
    pollfd pfd{m_stdinPipe, POLLOUT, 0};
    const int ready = poll(&pfd, 1, pollTimeout(deadline));
    // A poll that returns 0 before the deadline (waits are capped at 60 s) simply loops.
    if (ready == 0 && deadline && Steady::now() >= *deadline) {
      setError(error, Error::fromErrno(ETIMEDOUT, "Process standard input"));
      return false;
    }
  }
  return true;
}

void Process::closeStandardInput() { closeFd(m_stdinPipe); }

Process::ReadStatus Process::readAvailable(std::string* appendTo, bool fromError) {
  int& fd = fromError ? m_stderrPipe : m_stdoutPipe;
  if (fd < 0) return ReadStatus::EndOfFile;
  char buffer[kReadChunk];
  bool gotData = false;
  for (;;) {
    // Drains the pipe until it would block: with 100 KB waiting it reads 64 KB, then 36 KB, then
    // gets EAGAIN and returns Data.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (appendTo) appendTo->append(buffer, static_cast<size_t>(n));
      gotData = true;
      continue;
    }
    if (n == 0) {
      // Closing at end of file sets the member to -1, so later calls and readToEnd's poll set skip
      // this stream.
      closeFd(fd);
      return gotData ? ReadStatus::Data : ReadStatus::EndOfFile;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return gotData ? ReadStatus::Data : ReadStatus::NoData;
    // Data read before a failure takes precedence; errno still holds the failure for the caller.
    return gotData ? ReadStatus::Data : ReadStatus::Failed;
  }
}

bool Process::readToEnd(std::string* standardOutput, std::string* standardError,
                        std::optional<std::chrono::milliseconds> timeout, Error* error, const std::string* input) {
  const auto deadline = deadlineAfter(timeout);
  size_t inputOffset = 0;
  const bool feeding = input != nullptr;
  if (feeding && m_stdinPipe < 0) {
    setError(error, Error::fromErrno(EBADF, "Process standard input"));
    return false;
  }
  // Empty input closes the pipe at once, so the child reads end of file and no write is ever
  // polled.
  if (feeding && input->empty()) closeStandardInput();
  SigpipeGuard guard;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    const bool writing = feeding && m_stdinPipe >= 0;
    // The poll set is rebuilt on each pass because streams drop out as they close.
    if (writing) fds[count++] = {m_stdinPipe, POLLOUT, 0};
    if (m_stdoutPipe >= 0) fds[count++] = {m_stdoutPipe, POLLIN, 0};
    if (m_stderrPipe >= 0) fds[count++] = {m_stderrPipe, POLLIN, 0};
    if (count == 0 || (count == 1 && writing)) {
      // Both outputs are at end of file. Input not taken by now is not
      // wanted: the child closed its outputs, so it is done reading.
      if (writing) closeStandardInput();
      return true;
    }
    const int ready = poll(fds, count, pollTimeout(deadline));
    if (ready < 0 && errno != EINTR) {
      setError(error, Error::fromErrno(errno, "Process output"));
      return false;
    }
    if (ready == 0 && deadline && Steady::now() >= *deadline) {
      setError(error, Error::fromErrno(ETIMEDOUT, "Process output"));
      return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Matched by descriptor rather than index, since the indices shift when a stream is absent.
      if (fds[i].fd == m_stdinPipe) {
        // Writes only what the pipe takes now; the rest goes out on a later POLLOUT.
        const ssize_t written = ::write(m_stdinPipe, input->data() + inputOffset, input->size() - inputOffset);
        if (written > 0) inputOffset += static_cast<size_t>(written);
        // A child that stops reading (EPIPE) simply gets no more input.
        if ((written < 0 && errno != EAGAIN && errno != EINTR) || inputOffset == input->size()) closeStandardInput();
      } else {
        const bool fromError = fds[i].fd == m_stderrPipe;
        // POLLHUP with no data also arrives here; readAvailable() then reports end of file and
        // closes the stream.
        if (readAvailable(fromError ? standardError : standardOutput, fromError) == ReadStatus::Failed) {
          setError(error, Error::fromErrno(errno, fromError ? "Process standard error" : "Process standard output"));
          return false;
        }
      }
    }
  }
}

// True once the child is reaped, now or earlier; false only when a non-blocking wait finds it
// still running. Callers hold m_reapMutex, so sendSignal() cannot run between waitpid and setting
// m_reaped.
bool Process::reapLocked(bool block) {
  if (m_reaped) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(m_pid, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  if (result == m_pid) {
    if (WIFEXITED(status)) {
      m_reason = TerminationReason::Exit;
      m_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      m_reason = TerminationReason::UncaughtSignal;
      m_status = WTERMSIG(status);
    }
  }
  // Also on ECHILD (reaped elsewhere, e.g. with SIGCHLD ignored): the status
  // is unknown and stays NotExited.
  m_reaped = true;
  // The pidfd is of no further use once the child is reaped.
  closeFd(m_pidfd);
  return true;
}

bool Process::waitUntilExit(std::optional<std::chrono::milliseconds> timeout) {
  if (!isLaunched()) return false;
  if (m_reaped) return true;
  const auto deadline = deadlineAfter(timeout);
  // Wait for the end without reaping (WNOWAIT), so that the process id stays
  // ours while sendSignal() may run on another thread; reap under the lock.
  if (m_pidfd >= 0) {
    for (;;) {
      pollfd pfd{m_pidfd, POLLIN, 0};
      const int ready = poll(&pfd, 1, pollTimeout(deadline));
      // POLLIN on a pidfd means the child has ended.
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;  // fall back to waitid below
      if (deadline && Steady::now() >= *deadline) return false;
    }
  }
  if (!deadline) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its id cannot be reused before reapLocked() runs under
    // the lock.
    while (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  } else {
    // Polls with WNOHANG, pausing 1, 2, 4 ms and so on up to 50 ms between tries, and never sleeps
    // past the deadline.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      siginfo_t info{};
      info.si_pid = 0;
      const int rc = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | WNOHANG);
      if (rc < 0 && errno == EINTR) continue;
      // si_pid stays 0 while the child runs; a non-zero pid or an error such as ECHILD ends the
      // wait.
      if (rc < 0 || info.si_pid != 0) break;
      if (Steady::now() >= *deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - Steady::now()));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  std::lock_guard lock(m_reapMutex);
  // The child has ended here (or waitid failed, such as with ECHILD), so the blocking reap does
  // not wait on a running child.
  return reapLocked(true);
}

bool Process::isRunning() {
  if (!isLaunched()) return false;
  std::lock_guard lock(m_reapMutex);
  // A non-blocking reap; false from reapLocked() means the child still runs.
  return !reapLocked(false);
}

bool Process::sendSignal(int signal) {
  if (!isLaunched()) return false;
  std::lock_guard lock(m_reapMutex);
  // The reaped check and the kill happen under the lock that reaping takes, so the id still
  // belongs to this child.
  if (m_reaped) return false;
  return ::kill(m_pid, signal) == 0;
}

bool Process::terminate() { return sendSignal(SIGTERM); }
bool Process::interrupt() { return sendSignal(SIGINT); }
bool Process::kill() { return sendSignal(SIGKILL); }

std::optional<Process::Result> Process::run(const std::vector<std::string>& arguments, const std::string& input,
                                            std::optional<std::chrono::milliseconds> timeout, Error* error) {
  Process process;
  process.setArguments(arguments);
  // Without input, standard input is /dev/null, so the child reads end of file at once instead of
  // the parent's own input.
  process.setStandardInput(input.empty() ? Stdio::Null : Stdio::Pipe);
  process.setStandardOutput(Stdio::Pipe);
  process.setStandardError(Stdio::Pipe);
  if (!process.launch(error)) return std::nullopt;
  const auto start = Steady::now();
  Result result;
  Error readError;
  bool finished = process.readToEnd(&result.standardOutput, &result.standardError, timeout, &readError,
                                    input.empty() ? nullptr : &input);
  if (finished) {
    // The wait gets what remains of the one timeout: with 5000 ms and 4200 ms spent reading it
    // waits 800 ms; past the limit it gets 0, a single check.
    std::optional<std::chrono::milliseconds> left;
    if (timeout)
      left = std::max(std::chrono::milliseconds(0),
                      *timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start));
    finished = process.waitUntilExit(left);
  }
  if (!finished) {
    // Either the read or the wait ran out of time, or reading failed.
    result.timedOut = readError.code == ETIMEDOUT || readError.code == 0;
    if (!result.timedOut) setError(error, readError);
    // Killing and then waiting without a timeout ensures the child is reaped and its termination
    // recorded before returning.
    process.kill();
    process.waitUntilExit();
  }
  // After a timeout this is normally UncaughtSignal with SIGKILL's number, unless the child ended
  // on its own first.
  result.reason = process.terminationReason();
  result.status = process.terminationStatus();
  return result;
}

}  // namespace qs
