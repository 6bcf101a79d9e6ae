// A protect run killed with SIGKILL at random moments, many times over, must
// leave nothing that a later run cannot finish: in the end the service holds
// exactly the backup set, every file once, with its original bytes.
//
// The killed runs are child processes: this test executable started again
// with only ProtectKillTest.ChildRun selected and the store's path in
// QS_PROTECT_CHILD_STORE; they share the parent's service (on loopback),
// bundle (QS_BUNDLE_DIR) and store file.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "engine/ProtectTestSupport.h"

extern char** environ;

namespace qs {
namespace {

constexpr const char* kChildStoreVariable = "QS_PROTECT_CHILD_STORE";
// How many confirmations the child keeps in flight.
constexpr const char* kChildWindowVariable = "QS_PROTECT_CHILD_WINDOW";

TEST(ProtectKillTest, ChildRun) {
  const char* store = getenv(kChildStoreVariable);
  if (!store) GTEST_SKIP() << "runs only as the child of ProtectKilledRunsTest";
  UserDefaults::standardUserDefaults().setObject(PlistValue(std::string("6F2A-TEST-REG")),
                                                 DefaultsKeys::ResTransferPhysicalPathGuidComponent);
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), store, &error);
  ASSERT_TRUE(coordinator) << error.description;
  ProtectOperation::Options options = ProtectOperation::Options::fromConfiguration();
  if (const char* window = getenv(kChildWindowVariable)) options.confirmationsInFlight = std::stoul(window);
  auto run = std::make_shared<ProtectOperation>(test::kUser, coordinator, false, options);
  run->setPasswordProvider([](const std::string&) { return std::optional<std::string>(test::kPassword); });
  ASSERT_TRUE(run->start());
}

pid_t spawnChild(const std::string& storePath, size_t window) {
  setenv(kChildStoreVariable, storePath.c_str(), 1);
  setenv(kChildWindowVariable, std::to_string(window).c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ProtectKillTest.ChildRun";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  unsetenv(kChildStoreVariable);
  unsetenv(kChildWindowVariable);
  return rc == 0 ? pid : -1;
}

// Confirmations one at a time, and several in flight (a kill then catches a
// whole window of files uploaded but not yet recorded as confirmed).
class ProtectKilledRunsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ProtectKilledRunsTest, KilledRunsNeverLoseOrDuplicateFiles) {
  const size_t window = GetParam();
  test::ProtectWorld world(256 * 1024);
  std::mt19937 random(std::random_device{}());
  const uint32_t seed = random();
  SCOPED_TRACE(stringWithFormat("seed %u", seed));
  random.seed(seed);
  // Small files in several packages (each closes above 10 MiB), and files
  // that go alone in many parts. Every small file is confirmed by a call of
  // its own, so a run lasts well over a second even on a fast machine.
  for (int i = 0; i < 150; ++i)
    world.addFile(stringWithFormat("small%03d.txt", i), test::randomBytes(500 + random() % 3000, seed + i));
  for (int i = 0; i < 16; ++i)
    world.addFile(stringWithFormat("mid%02d.bin", i), test::randomBytes(600000 + random() % 400000, seed + 200 + i));
  for (int i = 0; i < 3; ++i)
    world.addFile(stringWithFormat("large%d.dat", i), test::randomBytes(2000000 + random() % 500000, seed + 300 + i));
  const std::string storePath = (world.workingDirectory().parent_path() / "q.storedata").string();

  // The first kills come early (while the run starts and prepares), later
  // ones later and later, so that the killed runs also get into uploads and
  // confirmations and each one leaves some progress; the work ends with a
  // run that finishes before its kill.
  int killed = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = spawnChild(storePath, window);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % (150 + 120 * round)));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child run failed on its own";
      break;  // the run finished before the kill
    }
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ++killed;
  }
  EXPECT_GE(killed, 3);
  const size_t confirmedByKilledRuns = world.service().store().versions(world.serviceAccountId()).size();
  std::printf("killed %d runs; they confirmed %zu of %zu files\n", killed, confirmedByKilledRuns,
              world.expectedFiles().size());

  // A last run, left alone, finishes the work.
  auto last = world.makeRun();
  world.runProtect(last);
  EXPECT_TRUE(world.account().updates().empty());
  world.expectServiceHoldsExactlyTheFiles();
}

INSTANTIATE_TEST_SUITE_P(Windows, ProtectKilledRunsTest, ::testing::Values(size_t{1}, size_t{8}));

}  // namespace
}  // namespace qs
