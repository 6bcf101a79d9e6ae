#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "common/TempDir.h"
#include "platform/FileLock.h"
#include "platform/Process.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Whether another process can take the lock right now (util-linux flock).
bool otherProcessCanLock(const std::filesystem::path& path) {
  auto result = Process::run({"flock", "-n", path.string(), "true"}, "", 10000ms);
  return result && result->reason == Process::TerminationReason::Exit && result->status == 0;
}

TEST(FileLockTest, HoldersExcludeEachOtherWithinAndAcrossProcesses) {
  test::TempDir dir;
  const auto path = dir / ".single_instance";
  {
    FileLock first(path);
    ASSERT_TRUE(first.tryLock());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(first.tryLock());  // already ours

    FileLock second(path);
    Error error;
    EXPECT_FALSE(second.tryLock(&error));
    EXPECT_TRUE(FileLock::isHeldElsewhere(error)) << error.description;
    EXPECT_FALSE(otherProcessCanLock(path));

    first.unlock();
    EXPECT_FALSE(first.isLocked());
    EXPECT_TRUE(second.tryLock());
    EXPECT_FALSE(otherProcessCanLock(path));
  }
  // Released with the objects.
  EXPECT_TRUE(otherProcessCanLock(path));

  // Held by another process: refused until that process is gone.
  Process holder;
  // One process: the shell takes the lock on descriptor 9 and becomes sleep.
  holder.setArguments({"/bin/sh", "-c", "exec 9>\"$0\" && flock -n 9 && echo locked && exec sleep 30", path.string()});
  holder.setStandardOutput(Process::Stdio::Pipe);
  ASSERT_TRUE(holder.launch());
  std::string line;
  while (line.empty() && holder.readAvailable(&line) != Process::ReadStatus::EndOfFile) usleep(1000);
  ASSERT_EQ(line, "locked\n");
  FileLock mine(path);
  Error error;
  EXPECT_FALSE(mine.tryLock(&error));
  EXPECT_TRUE(FileLock::isHeldElsewhere(error));
  holder.kill();
  ASSERT_TRUE(holder.waitUntilExit(10000ms));
  EXPECT_TRUE(mine.tryLock());
}

// Waits until `pid` runs /bin/sleep (its exec happened), at most ten seconds.
bool waitForExec(pid_t pid) {
  const auto exe = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 10000; ++i) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(exe, ec);
    if (!ec && target.filename() == "sleep") return true;
    usleep(1000);
  }
  return false;
}

TEST(FileLockTest, AChildOutlivingTheHolderDoesNotKeepTheLock) {
  // The holder starts a long-lived child with plain fork and exec (closing
  // nothing itself) and then dies without unlocking, as a crashed instance
  // would. Only close-on-exec keeps the lock from living on in the child.
  test::TempDir dir;
  const auto path = dir / "lock";
  FileLock lock(path);
  int pidPipe[2];
  ASSERT_EQ(pipe(pidPipe), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (!lock.tryLock()) _exit(2);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (write(pidPipe[1], &sleeper, sizeof sleeper) != sizeof sleeper) _exit(3);
    _exit(0);
  }
  ::close(pidPipe[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(pidPipe[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(pidPipe[0]);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(waitForExec(sleeper));

  // The exec may still be closing descriptors for a moment; a lock leaked
  // into the child would last as long as the child (thirty seconds).
  bool released = false;
  for (int attempt = 0; attempt < 50 && !released; ++attempt) {
    released = otherProcessCanLock(path);
    if (!released) usleep(100 * 1000);
  }
  EXPECT_TRUE(released);
  ::kill(sleeper, SIGKILL);  // not our child: reaped by whoever adopted it
}

TEST(FileLockTest, MissingFolderIsAnError) {
  test::TempDir dir;
  FileLock lock(dir / "no" / "such" / "lock");
  Error error;
  EXPECT_FALSE(lock.tryLock(&error));
  EXPECT_TRUE(error.isNotFound()) << error.description;
  EXPECT_FALSE(FileLock::isHeldElsewhere(error));
}

}  // namespace
}  // namespace qs
