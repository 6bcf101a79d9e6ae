// A save killed at a random moment leaves the store with all of it or none
// of it, and the store always opens again.
//
// The writer is this test binary started again on the disabled test
// SaveCrashWriter.DISABLED_OneLargeSave: it inserts one account and
// kRecords updates and saves them in one save, telling the parent through a
// pipe when the save starts ('S') and when it returned ('D'). The parent
// kills it with SIGKILL at a random moment of the save, then opens the store
// and checks every account written so far.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/Update.h"

extern char** environ;

namespace qs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRecords = 200000;
constexpr int kMarkerFd = 3;
constexpr const char* kStoreVariable = "QS_SAVE_CRASH_STORE";
constexpr const char* kRunVariable = "QS_SAVE_CRASH_RUN";

std::string runAccountName(int run) { return "run" + std::to_string(run); }

TEST(SaveCrashWriter, DISABLED_OneLargeSave) {
  const char* store = std::getenv(kStoreVariable);
  const char* run = std::getenv(kRunVariable);
  ASSERT_TRUE(store && run);
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), store, &error);
  ASSERT_TRUE(coordinator) << error.description;
  ManagedObjectContext ctx(coordinator);
  auto account = ctx.insertNewObject<Account>("Account");
  account->setUsername(runAccountName(std::atoi(run)));
  for (size_t i = 0; i < kRecords; ++i) {
    auto update = ctx.insertNewObject<Update>("Update");
    update->setPath("/home/user/Documents/folder" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt");
    update->setFileExt("txt");
    update->setSizeBytes(i);
    update->setForAccount(account.get());
  }
  ASSERT_EQ(write(kMarkerFd, "S", 1), 1);
  ASSERT_TRUE(ctx.save(&error)) << error.description;
  ASSERT_EQ(write(kMarkerFd, "D", 1), 1);
}

class SaveCrashTest : public ::testing::Test {
 protected:
  struct Outcome {
    bool started = false;
    bool finished = false;  // the save returned before the kill
    Clock::duration saveTime{};
  };

  // Runs one writer; kills it `killAfter` into its save (never, when null).
  Outcome runWriter(int run, std::optional<Clock::duration> killAfter) {
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);  // before the dup2, which may land on its number
    posix_spawn_file_actions_adddup2(&actions, fds[1], kMarkerFd);
    const std::string log = (dir / "writer.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setenv(kStoreVariable, storePath.c_str(), 1);
    setenv(kRunVariable, std::to_string(run).c_str(), 1);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SaveCrashWriter.DISABLED_OneLargeSave";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    unsetenv(kStoreVariable);
    unsetenv(kRunVariable);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      ADD_FAILURE() << "posix_spawn: " << rc;
      return outcome;
    }
    auto readMarker = [&](int timeoutMs) {
      pollfd p{fds[0], POLLIN, 0};
      char c = 0;
      if (poll(&p, 1, timeoutMs) == 1 && read(fds[0], &c, 1) == 1) return c;
      return '\0';
    };
    outcome.started = readMarker(120000) == 'S';
    const Clock::time_point start = Clock::now();
    if (outcome.started && killAfter) {
      // Kill at the chosen moment unless the save has returned by then.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAfter);
      if (readMarker(static_cast<int>(left.count())) == 'D') outcome.finished = true;
      kill(pid, SIGKILL);
    } else if (outcome.started) {
      outcome.finished = readMarker(120000) == 'D';
      outcome.saveTime = Clock::now() - start;
    } else {
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    if (!killAfter) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "writer status " << status << ":\n"
          << test::readFile(log);
    }
    return outcome;
  }

  // Opens the store and checks that each run's account holds all its
  // updates, or that neither the account nor any of its updates is there.
  // Returns the runs that were stored.
  std::set<int> checkStore(int runs) {
    Error error;
    auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), storePath, &error);
    EXPECT_TRUE(coordinator) << "the store must always open: " << error.description;
    std::set<int> stored;
    if (!coordinator) return stored;
    ManagedObjectContext ctx(coordinator);
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(runAccountName(run));
      auto account = Account::accountWithUsername(runAccountName(run), ctx);
      if (!account) continue;
      stored.insert(run);
      EXPECT_EQ(ctx.SK_countForEntityForName("Update", Predicate::equalsObject("forAccount", account.get())), kRecords);
    }
    EXPECT_EQ(ctx.SK_countForEntityForName("Update", Predicate()), kRecords * stored.size());
    EXPECT_EQ(ctx.SK_countForEntityForName("Account", Predicate()), stored.size());
    return stored;
  }

  test::TempDir dir;
  std::filesystem::path storePath = dir / "Quayside.storedata";
};

TEST_F(SaveCrashTest, AKilledLargeSaveLeavesAllOfItOrNone) {
  // One whole save first: it creates the store and times a save.
  Outcome whole = runWriter(0, std::nullopt);
  ASSERT_TRUE(whole.started && whole.finished);
  ASSERT_EQ(checkStore(1), std::set<int>{0});

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Moments spread over the whole save, the commit at its end included.
  std::uniform_real_distribution<double> fraction(0.0, 1.1);
  constexpr int kKills = 6;
  int killedMidSave = 0;
  for (int run = 1; run <= kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto delay = std::chrono::duration_cast<Clock::duration>(whole.saveTime * fraction(random));
    Outcome outcome = runWriter(run, delay);
    ASSERT_TRUE(outcome.started);
    killedMidSave += !outcome.finished;
    const std::set<int> stored = checkStore(run + 1);
    if (HasFailure()) return;
    // Earlier whole saves stay, and a save that returned before the kill is durable.
    EXPECT_TRUE(stored.count(0));
    if (outcome.finished) {
      EXPECT_TRUE(stored.count(run));
    }
  }
  // Most moments fall inside the save; if none did, the test proved nothing.
  EXPECT_GT(killedMidSave, 0);
}

}  // namespace
}  // namespace qs
