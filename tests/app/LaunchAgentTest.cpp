/*
 * Checks LaunchAgent's install of a systemd user service, a timer and a journal service. It covers
 * the exact systemctl calls and their order, the file modes and ExecStart quoting, and that an
 * unchanged install rewrites and reloads nothing. It also checks that a change to only the timer
 * leaves the journal service running. QS_SYSTEMCTL points at a script that records each call, and
 * install returns whether anything changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/LaunchAgent.h"
#include "common/TempDir.h"

namespace qs {
namespace {

// Records every service-manager call (one line per call) instead of
// touching the machine's user services.
class LaunchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = dir.path() / "systemctl";
    // Each call appends its arguments as one line. The variable below includes " --user", so every
    // recorded line starts with it.
    test::writeFile(script, "#!/bin/sh\necho \"$*\" >> \"" + (dir.path() / "calls").string() + "\"\n");
    // owner_all gives mode 0700, which makes the script executable by its owner.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("QS_SYSTEMCTL", (script.string() + " --user").c_str(), 1);
  }
  void TearDown() override { unsetenv("QS_SYSTEMCTL"); }

  // Deleting the file after reading it means each check sees only the calls since the previous
  // check.
  std::string takeCalls() {
    std::string calls = std::filesystem::exists(dir.path() / "calls") ? test::readFile(dir.path() / "calls") : "";
    std::filesystem::remove(dir.path() / "calls");
    return calls;
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
    // bits.
    return st.st_mode & 07777;
  }

  test::TempDir dir;
  std::filesystem::path script;
};

TEST_F(LaunchAgentTest, WritesOnlyWhatDiffersAndReloadsOnlyThen) {
  // The executable path has a space, a double quote and a percent sign, which exercises the
  // quoting.
  LaunchAgent agent("com.Quayside.Quayside.LaunchAgent", "/opt/my apps/Quay\"side%1");
  EXPECT_TRUE(agent.install());
  // A first install stops the timer, reloads the daemon, then enables and starts the timer. It
  // then enables and restarts the journal service.
  EXPECT_EQ(takeCalls(),
            "--user stop com.Quayside.Quayside.LaunchAgent.timer\n--user daemon-reload\n"
            "--user enable --now com.Quayside.Quayside.LaunchAgent.timer\n"
            "--user enable com.Quayside.Quayside.Journal.service\n"
            "--user restart com.Quayside.Quayside.Journal.service\n");
  EXPECT_EQ(mode(agent.serviceFilePath()), 0644u);
  EXPECT_EQ(mode(agent.timerFilePath()), 0644u);
  EXPECT_EQ(mode(agent.journalServiceFilePath()), 0644u);
  EXPECT_EQ(agent.journalServiceFilePath().filename(), "com.Quayside.Quayside.Journal.service");
  // The recorder lies next to the executable, quoted the same way.
  const std::string journal = test::readFile(agent.journalServiceFilePath());
  EXPECT_NE(journal.find("ExecStart=\"/opt/my apps/quayside-journal\"\n"), std::string::npos);
  EXPECT_NE(journal.find("WantedBy=default.target\n"), std::string::npos);
  const std::string service = test::readFile(agent.serviceFilePath());
  // Quoted for systemd: spaces kept, quote escaped, "%" doubled.
  EXPECT_NE(service.find("ExecStart=\"/opt/my apps/Quay\\\"side%%1\" scheduled_launch\n"), std::string::npos);
  const std::string timer = test::readFile(agent.timerFilePath());
  EXPECT_NE(timer.find("OnUnitActiveSec=900\n"), std::string::npos);
  EXPECT_NE(timer.find("Unit=com.Quayside.Quayside.LaunchAgent.service\n"), std::string::npos);

  // Same content: nothing rewritten, nothing reloaded, but permissions mended.
  std::filesystem::permissions(agent.timerFilePath(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto stamp = std::filesystem::last_write_time(agent.serviceFilePath());
  EXPECT_FALSE(agent.install());
  EXPECT_EQ(takeCalls(), "");
  EXPECT_EQ(mode(agent.timerFilePath()), 0644u);
  EXPECT_EQ(std::filesystem::last_write_time(agent.serviceFilePath()), stamp);

  // Another executable (a moved installation): rewritten and reloaded.
  LaunchAgent moved("com.Quayside.Quayside.LaunchAgent", "/usr/bin/Quayside");
  EXPECT_TRUE(moved.install());
  EXPECT_NE(takeCalls().find("restart com.Quayside.Quayside.Journal.service"), std::string::npos);

  // Only the timer's unit changed: the recorder keeps running (a restart
  // would cost the next run a full rescan).
  test::writeFile(moved.timerFilePath(), "changed by hand");
  EXPECT_TRUE(moved.install());
  const std::string calls = takeCalls();
  EXPECT_NE(calls.find("enable --now com.Quayside.Quayside.LaunchAgent.timer"), std::string::npos);
  EXPECT_EQ(calls.find("Journal"), std::string::npos);
  EXPECT_NE(test::readFile(moved.serviceFilePath()).find("ExecStart=\"/usr/bin/Quayside\" scheduled_launch"),
            std::string::npos);
}

TEST_F(LaunchAgentTest, AMissingServiceManagerDoesNotStopTheInstall) {
  // This overrides the script set in SetUp. The install still succeeds and writes the timer when
  // the command cannot be run.
  setenv("QS_SYSTEMCTL", (dir.path() / "no-such-program").c_str(), 1);
  LaunchAgent agent("x.LaunchAgent", "/usr/bin/Quayside");
  EXPECT_TRUE(agent.install());
  EXPECT_TRUE(std::filesystem::exists(agent.timerFilePath()));
}

}  // namespace
}  // namespace qs
