// The quayside-service command line: account administration in-process, and
// the real executable serving on a free port until SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "service/ServiceCommandLine.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

// The exit status and the text written to each stream by one in-process run.
struct Outcome {
  int status;
  std::string out, err;
};

// The command line runs in this process, writing into string streams instead of the real stdout
// and stderr.
Outcome runCommand(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  int status = ServiceCommandLine::run(arguments, out, err);
  return {status, out.str(), err.str()};
}

TEST(ServiceCommandLineTest, AccountAdministration) {
  qs::test::TempDir dir;
  const std::string data = (dir.path() / "data").string();
  struct Step {
    std::vector<std::string> arguments;
    int status;
  };
  // Status 0 means success. 1 means the request was refused: the account exists, the name or
  // password is not allowed, or the account is unknown. 2 means the command line itself is wrong:
  // a missing argument, an unknown option or command, or an out-of-range or unparsable value.
  const Step steps[] = {
      {{"--data", data, "account", "add", "alice", "pw1"}, 0},
      {{"--data", data, "account", "add", "bob", "pw2", "--status", "Suspended", "--entity", "Acme Backup", "--server",
        "backup2.example:8470"},
       0},
      {{"--data", data, "account", "add", "alice", "other"}, 1},  // exists
      {{"--data", data, "account", "add", "a\\b", "pw"}, 1},      // invalid name
      {{"--data", data, "account", "add", "..", "pw"}, 1},
      {{"--data", data, "account", "add", "carol", ""}, 1},  // empty password
      {{"--data", data, "account", "set", "nobody", "--status", "Active"}, 1},
      {{"--data", data, "account", "set", "alice", "--password", "pw3", "--status", "Expired"}, 0},
      {{"--data", data, "account", "add", "carol"}, 2},
      {{"--data", data, "account", "set", "alice", "--colour", "red"}, 2},
      {{"--data", data, "account", "remove", "alice"}, 2},
      {{"--data", data, "--listen", "nowhere"}, 2},
      {{"--data", data, "--threads", "0"}, 2},
      {{"--data", data, "--header-timeout", "0.25", "--request-timeout", "90", "--idle-timeout", "2",
        "--max-connections", "10", "--max-workers-per-address", "1", "account", "list"},
       0},
      {{"--data", data, "--header-timeout", "0"}, 2},
      {{"--data", data, "--request-timeout", "soon"}, 2},
      {{"--data", data, "--idle-timeout", "-1"}, 2},
      {{"--data", data, "--max-connections", "0"}, 2},
      {{"--data", data, "--max-workers-per-address", "0"}, 2},
      {{"--data", data, "--max-unpack-bytes", "0"}, 2},
      {{"--data", data, "--max-unpack-bytes", "lots"}, 2},
      {{"--bogus"}, 2},
  };
  for (const Step& step : steps) {
    std::string line;
    for (const auto& a : step.arguments) line += a + " ";
    SCOPED_TRACE(line);
    Outcome o = runCommand(step.arguments);
    EXPECT_EQ(o.status, step.status) << o.err;
    // Every failure, whether status 1 or 2, must explain itself on the error stream.
    if (step.status != 0) {
      EXPECT_FALSE(o.err.empty());
    }
  }
  Outcome list = runCommand({"--data", data, "account", "list"});
  EXPECT_EQ(list.status, 0);
  // Each line gives name, status, entity and server, separated by tabs. alice shows "default" and
  // "-" because she was added without --entity or --server. Her status is Expired from the later
  // set step.
  EXPECT_EQ(list.out, "alice\tExpired\tdefault\t-\nbob\tSuspended\tAcme Backup\tbackup2.example:8470\n");

  Error error;
  std::unique_ptr<ServiceStore> store = ServiceStore::open(data, &error);
  ASSERT_TRUE(store) << error.description;
  std::optional<AccountRecord> alice = store->accountNamed("alice");
  std::optional<AccountRecord> bob = store->accountNamed("bob");
  ASSERT_TRUE(alice && bob);
  // The set step replaced pw1 with pw3. Salts and encryption keys must differ between the two
  // accounts.
  EXPECT_TRUE(alice->password.matches("pw3"));
  EXPECT_FALSE(alice->password.matches("pw1"));
  EXPECT_NE(alice->password.salt, bob->password.salt);
  EXPECT_NE(alice->encryptionKey, bob->encryptionKey);
  // No password is kept as text anywhere in the store.
  std::string raw = qs::test::readFile(dir.path() / "data" / "service.sqlite") +
                    qs::test::readFile(dir.path() / "data" / "service.sqlite-wal");
  EXPECT_EQ(raw.find("pw3"), std::string::npos);
  EXPECT_EQ(raw.find("pw2"), std::string::npos);
}

TEST(ServiceCommandLineTest, ExecutableServesOnAFreePortAndStopsOnSigterm) {
  qs::test::TempDir dir;
  const std::string binary = QS_BINARY_DIR "/bin/quayside-service";
  const std::string data = (dir.path() / "data").string();
  ASSERT_EQ(runCommand({"--data", data, "account", "add", "alice", "pw"}).status, 0);

  // Both SIGTERM and SIGINT must make the executable exit normally with status 0.
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child's stdout goes into the pipe. Status 127 marks a failed exec.
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      close(pipeFds[1]);
      // Port 0 lets the system pick a free port. The executable's first output line is expected to
      // be the address it actually bound.
      execl(binary.c_str(), binary.c_str(), "--data", data.c_str(), "--listen", "127.0.0.1:0", nullptr);
      _exit(127);
    }
    // The parent closes its write end, so the read loop sees end of file if the child dies before
    // printing a line.
    close(pipeFds[1]);
    std::string firstLine;
    char c;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') firstLine += c;
    close(pipeFds[0]);
    ASSERT_EQ(firstLine.rfind("127.0.0.1:", 0), 0u) << firstLine;
    int port = std::stoi(firstLine.substr(10));
    ASSERT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    auto res =
        client.Post("/soap/account", test::soapEnvelope("Authenticate", {{"userName", "alice"}, {"password", "pw"}}),
                    "text/xml; charset=utf-8");
    ASSERT_TRUE(res);
    // The running executable reports its listening address as the backup server.
    EXPECT_EQ(test::elementText(res->body, "backupServerName"), firstLine);

    ASSERT_EQ(kill(pid, signalNumber), 0);
    int status = -1;
    // The test polls with WNOHANG every 20 ms for up to 10 seconds. If the child never exits,
    // status stays -1, and the assertion below reports it as still running or killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << "still running or killed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace qs::service
