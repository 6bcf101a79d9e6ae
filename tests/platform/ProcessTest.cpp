/*
 * Checks the child-process wrapper: how exits and signals are reported, launch failures that leave
 * no child and no pipe, and large two-way transfers without deadlock. It also covers a
 * reply-then-acknowledge exchange, EPIPE instead of SIGPIPE, environment, working folder and
 * descriptor redirection, descriptor isolation between children, timeouts, interrupting from
 * another thread, reaping on destruction, incremental reads and concurrent runs. Process::run is
 * the one-call form: arguments, input bytes and a time limit in, and a result with reason, status,
 * timedOut and both outputs back. The Process object form is configured with setters before
 * launch, then written, read and waited on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "platform/Process.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A generous limit for every wait so that slow machines do not fail tests; tests that need a short
// deadline pass their own.
constexpr auto kPatience = 10000ms;

// Runs the script under /bin/sh -c so tests can use shell exit codes, redirections and signals.
std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Process::TerminationReason reason;
    int status;
  };
  // 254 is above 127, so that case checks the status byte is not read as a negative number. In the
  // last case $$ is the shell itself, so it dies of SIGTERM and the status holds the signal number
  // instead of an exit code.
  const Case cases[] = {
      {"success", {"true"}, Process::TerminationReason::Exit, 0},
      {"exit status", shell("exit 3"), Process::TerminationReason::Exit, 3},
      {"status modulo 256", shell("exit 254"), Process::TerminationReason::Exit, 254},
      {"killed by a signal", shell("kill -TERM $$"), Process::TerminationReason::UncaughtSignal, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    // A true result only means the child ran to its end; how it ended is in reason and status.
    auto result = Process::run(c.arguments, "", kPatience, &error);
    ASSERT_TRUE(result) << error.description;
    EXPECT_EQ(result->reason, c.reason);
    EXPECT_EQ(result->status, c.status);
    EXPECT_FALSE(result->timedOut);
  }
}

TEST(ProcessTest, LaunchFailuresAreErrorsAndStartNothing) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> workingDirectory;
    int code;
  };
  // The folder itself is used as the "not executable" program, which exec refuses with EACCES. An
  // empty argument list is expected to fail with EINVAL before anything is started.
  const Case cases[] = {
      {"missing program", {(dir / "SoapRelay").string()}, std::nullopt, ENOENT},
      {"program not in PATH", {"no-such-program-here"}, std::nullopt, ENOENT},
      {"not executable", {dir.path().string()}, std::nullopt, EACCES},
      {"missing working folder", {"true"}, dir / "gone", ENOENT},
      {"no arguments", {}, std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process;
    process.setArguments(c.arguments);
    if (c.workingDirectory) process.setWorkingDirectory(*c.workingDirectory);
    // Output is piped so the test can check that a failed launch leaves no pipe descriptor behind.
    process.setStandardOutput(Process::Stdio::Pipe);
    Error error;
    EXPECT_FALSE(process.launch(&error));
    EXPECT_EQ(error.code, c.code) << error.description;
    EXPECT_FALSE(process.isLaunched());
    EXPECT_EQ(process.standardOutputFd(), -1);
  }
}

TEST(ProcessTest, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // Several megabytes on standard error first: a reader that only drained
  // standard output would wait for ever with the child blocked on a full pipe.
  auto result = Process::run(
      shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 4000000 /dev/zero | tr '\\0' o"), "", kPatience);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->reason == Process::TerminationReason::Exit && result->status == 0);
  EXPECT_EQ(result->standardError, std::string(3000000, 'e'));
  EXPECT_EQ(result->standardOutput, std::string(4000000, 'o'));

  std::string input(5 * 1024 * 1024, '\0');
  // Multiplying each index by 7919 modulo 251 varies the bytes, so a dropped or reordered chunk
  // changes the result. At 5 MiB the input is far larger than a typical pipe buffer, so writing
  // and reading must overlap.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7919 % 251);
  auto echoed = Process::run({"cat"}, input, kPatience);
  ASSERT_TRUE(echoed);
  // EXPECT_TRUE instead of EXPECT_EQ so a failure does not print five megabytes.
  EXPECT_TRUE(echoed->standardOutput == input);
}

TEST(ProcessTest, ReplyThenAcknowledgementExchange) {
  // The helper writes its reply, closes its output, then waits for four
  // bytes of acknowledgement before it exits.
  test::TempDir dir;
  const auto ackFile = dir / "ack";
  Process helper;
  // $0 is the acknowledgement path, passed as the argument after the script. exec 1>&- closes the
  // output so the parent sees end of file while the child is still alive.
  helper.setArguments({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' r; exec 1>&-; head -c 4 > \"$0\"; exit 7",
                       ackFile.string()});
  helper.setStandardInput(Process::Stdio::Pipe);
  helper.setStandardOutput(Process::Stdio::Pipe);
  Error error;
  ASSERT_TRUE(helper.launch(&error)) << error.description;
  std::string reply;
  // readToEnd must return at end of file rather than at exit, because the child does not exit
  // until the acknowledgement arrives.
  ASSERT_TRUE(helper.readToEnd(&reply, nullptr, kPatience, &error)) << error.description;
  EXPECT_EQ(reply.size(), 100000u);
  const uint32_t received = static_cast<uint32_t>(reply.size());
  // The four bytes are the reply size in host byte order; they are read back from the file with
  // memcpy and compared below.
  ASSERT_TRUE(helper.writeStandardInput(&received, sizeof received, kPatience, &error)) << error.description;
  ASSERT_TRUE(helper.waitUntilExit(kPatience));
  EXPECT_EQ(helper.terminationReason(), Process::TerminationReason::Exit);
  EXPECT_EQ(helper.terminationStatus(), 7);
  const std::string ack = test::readFile(ackFile);
  ASSERT_EQ(ack.size(), 4u);
  uint32_t stored = 0;
  std::memcpy(&stored, ack.data(), 4);
  EXPECT_EQ(stored, 100000u);
}

TEST(ProcessTest, WritingToAChildThatClosedItsInputFailsWithoutSigpipe) {
  Process child;
  // The child closes its input and exits, so the pipe has no reader by the time the test writes.
  child.setArguments(shell("exec 0<&-; exit 0"));
  child.setStandardInput(Process::Stdio::Pipe);
  ASSERT_TRUE(child.launch());
  ASSERT_TRUE(child.waitUntilExit(kPatience));
  Error error;
  const std::string data(100000, 'x');
  // Unless SIGPIPE is ignored or blocked for this write, the test process would be killed before
  // EPIPE could be checked.
  EXPECT_FALSE(child.writeStandardInput(data, &error));
  EXPECT_EQ(error.code, EPIPE);
  // Still alive: the test process was not killed by SIGPIPE.
}

TEST(ProcessTest, EnvironmentWorkingFolderAndDescriptorTargets) {
  test::TempDir dir;
  const auto outPath = dir / "out.txt";
  // O_CLOEXEC on the test's own descriptor: the child gets the file only because setStandardOutput
  // names it as the target.
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  Process process;
  process.setArguments(shell("printf '%s|%s|%s|' \"$FOO\" \"$PWD\" \"${HOME:-unset}\"; cat"));
  // The test expects this environment to replace the parent's, so HOME is absent in the child and
  // prints as "unset".
  process.setEnvironment({{"FOO", "bar baz"}});
  process.setWorkingDirectory(dir.path());
  // Null input lets cat end at once, so the output holds only the printf fields.
  process.setStandardInput(Process::Stdio::Null);
  process.setStandardOutput(Process::Stdio::Fd, outFd);
  ASSERT_TRUE(process.launch());
  ::close(outFd);  // the child has its own copy
  ASSERT_TRUE(process.waitUntilExit(kPatience));
  EXPECT_TRUE(process.exitedSuccessfully());
  // The shell's PWD holds the resolved folder, so the temporary path is canonicalised before
  // comparing.
  EXPECT_EQ(test::readFile(outPath), "bar baz|" + std::filesystem::canonical(dir.path()).string() + "|unset|");
}

TEST(ProcessTest, ChildrenInheritNoOtherDescriptors) {
  // A descriptor opened without close-on-exec elsewhere in the application.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would mean a standard stream had been closed; at 3 or above it is a plain
  // extra descriptor.
  ASSERT_GE(leaky, 3);
  // /proc/$$/fd lists the shell's own open descriptors, so this check relies on a Linux-style
  // /proc.
  auto result = Process::run(shell("test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo open || echo closed"));
  ::close(leaky);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standardOutput, "closed\n");

  // A long-lived child started while another child's pipes exist must not
  // hold them open: the first child's reader would then wait for it.
  Process shortLived;
  shortLived.setArguments(shell("sleep 0.1; echo done"));
  shortLived.setStandardOutput(Process::Stdio::Pipe);
  ASSERT_TRUE(shortLived.launch());
  // shortLived's pipe exists when longLived is started. If longLived kept a copy of that write
  // end, shortLived's reader would not see end of file until the 30 s sleep finished.
  Process longLived;
  longLived.setArguments({"sleep", "30"});
  longLived.setStandardOutput(Process::Stdio::Pipe);
  ASSERT_TRUE(longLived.launch());
  std::string out;
  Error error;
  const auto start = Steady::now();
  EXPECT_TRUE(shortLived.readToEnd(&out, nullptr, 5000ms, &error)) << error.description;
  // Finishing well under 5 s shows that end of file came from shortLived's exit alone.
  EXPECT_LT(Steady::now() - start, 5000ms);
  EXPECT_EQ(out, "done\n");
  EXPECT_TRUE(longLived.isRunning());
}  // longLived is killed and reaped here

TEST(ProcessTest, TimeoutsKillAndDestructionReaps) {
  const auto start = Steady::now();
  // A 100 ms limit on a 30 s sleep: the child is killed with SIGKILL, and run still returns a
  // result with timedOut set rather than failing.
  auto result = Process::run({"sleep", "30"}, "", 100ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  EXPECT_EQ(result->reason, Process::TerminationReason::UncaughtSignal);
  EXPECT_EQ(result->status, SIGKILL);
  EXPECT_LT(Steady::now() - start, kPatience);

  Process sleeper;
  sleeper.setArguments({"sleep", "30"});
  ASSERT_TRUE(sleeper.launch());
  EXPECT_FALSE(sleeper.waitUntilExit(20ms));
  EXPECT_TRUE(sleeper.isRunning());
  std::thread killer([&] { EXPECT_TRUE(sleeper.interrupt()); });  // from another thread, while we wait
  EXPECT_TRUE(sleeper.waitUntilExit(kPatience));
  killer.join();
  EXPECT_EQ(sleeper.terminationReason(), Process::TerminationReason::UncaughtSignal);
  EXPECT_EQ(sleeper.terminationStatus(), SIGINT);
  EXPECT_FALSE(sleeper.kill());  // reaped: its id may belong to someone else now

  pid_t orphan;
  {
    Process abandoned;
    abandoned.setArguments({"sleep", "30"});
    ASSERT_TRUE(abandoned.launch());
    // The pid is kept past the object's lifetime only so it can be probed after destruction.
    orphan = abandoned.pid();
  }
  EXPECT_EQ(::kill(orphan, 0), -1);  // killed and reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, ReadAvailableStreamsOutputAsItComes) {
  Process process;
  // The 50 ms pause splits the output into two bursts, so at least one poll should find the pipe
  // empty.
  process.setArguments(shell("printf first; sleep 0.05; printf second"));
  process.setStandardOutput(Process::Stdio::Pipe);
  ASSERT_TRUE(process.launch());
  std::string out;
  Process::ReadStatus status;
  bool sawNoData = false;
  const auto deadline = Steady::now() + kPatience;
  // readAvailable appends whatever is ready without blocking. The loop sleeps briefly on NoData
  // and ends at EndOfFile or at the deadline.
  while ((status = process.readAvailable(&out)) != Process::ReadStatus::EndOfFile && Steady::now() < deadline) {
    ASSERT_NE(status, Process::ReadStatus::Failed);
    if (status == Process::ReadStatus::NoData) {
      sawNoData = true;
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(out, "firstsecond");
  EXPECT_TRUE(sawNoData);
  EXPECT_TRUE(process.waitUntilExit(kPatience));
}

TEST(ProcessTest, ManyThreadsRunChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(6);
  for (int t = 0; t < 6; ++t) {
    // Each thread runs five cat children in sequence and writes only its own outputs slot, so no
    // lock is needed. A failed run or another thread's output shows up as a mismatch below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto result =
            Process::run({"cat"}, "thread " + std::to_string(t) + " call " + std::to_string(i) + "\n", kPatience);
        if (result) outputs[t] += result->standardOutput;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 6; ++t) {
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "thread " + std::to_string(t) + " call " + std::to_string(i) + "\n";
    EXPECT_EQ(outputs[t], expected);
  }
}

}  // namespace
}  // namespace qs
