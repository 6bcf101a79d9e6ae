// The command line as a user runs it: the real Quayside executable in its
// own home folder, talking through SoapRelay to a real quayside-service on a
// free loopback port.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/AppTestSupport.h"
#include "platform/FileLock.h"
#include "platform/PlistValue.h"
#include "platform/Process.h"
#include "platform/UserDefaults.h"
#include "service/ServiceCommandLine.h"
#include "util/FileMethods.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

class ClientEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.addAccount("dana", "harbour99");
    service.addAccount("ezra", "harbour99", "Suspended");
    for (const char* sub : {"home", "home/.config", "home/.local/share", "home/.local/state", "sample/docs"})
      std::filesystem::create_directories(dir.path() / sub);
    test::writeFile(dir.path() / "sample/docs/plan.txt", "the plan\n");
    test::writeFile(dir.path() / "sample/notes.md", "notes\n");
  }

  std::map<std::string, std::string> environment() const {
    const std::filesystem::path home = dir.path() / "home";
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"QS_BUNDLE_DIR", bundle.path().string()},
            {"QS_KEYCHAIN_BACKEND", "file"},
            {"QS_SYSTEMCTL", "true"},
            {"PATH", "/usr/bin:/bin"}};
  }

  CommandRun quayside(const std::vector<std::string>& args, const std::string& input = "") {
    Process process;
    std::vector<std::string> argv{QS_BINARY_DIR "/bin/Quayside"};
    argv.insert(argv.end(), args.begin(), args.end());
    process.setArguments(argv);
    process.setEnvironment(environment());
    process.setStandardInput(Process::Stdio::Pipe);
    process.setStandardOutput(Process::Stdio::Pipe);
    process.setStandardError(Process::Stdio::Pipe);
    CommandRun run;
    Error error;
    if (!process.launch(&error)) {
      ADD_FAILURE() << error.description;
      return run;
    }
    EXPECT_TRUE(process.readToEnd(&run.out, &run.err, 120000ms, &error, &input)) << error.description;
    process.waitUntilExit();
    run.code = process.terminationStatus();
    return run;
  }

  // The child's files as this process sees them.
  std::filesystem::path childPath(const std::string& relative) const { return dir.path() / "home" / relative; }
  UserDefaults childDefaults() const { return UserDefaults(childPath(".config/Quayside/defaults.plist")); }

  void signInAndSelectSample() {
    CommandRun signin = quayside({"signin", "dana"}, "harbour99\n");
    ASSERT_EQ(signin.code, 0) << signin.err;
    ASSERT_EQ(quayside({"settings", "include", "remove", (dir.path() / "home").string()}).code, 0);
    ASSERT_EQ(quayside({"settings", "include", "add", (dir.path() / "sample").string()}).code, 0);
  }

  service::test::RunningService service;
  test::AppBundleCopy bundle{service.address()};
  test::TempDir dir;
};

TEST_F(ClientEndToEndTest, SignInRefusalsAndTheBackupSet) {
  CommandRun wrong = quayside({"signin", "dana"}, "harbour98\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("The username and password combination entered is not correct"), std::string::npos);
  CommandRun format = quayside({"signin", "dana"}, "x\n");
  EXPECT_EQ(format.code, 1);
  EXPECT_NE(format.err.find("Password must contain 6-20"), std::string::npos);

  CommandRun inactive = quayside({"signin", "ezra"}, "harbour99\n");
  EXPECT_EQ(inactive.code, 0) << inactive.err;
  EXPECT_NE(inactive.out.find("not active"), std::string::npos);
  CommandRun refused = quayside({"backup"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Account not active!"), std::string::npos);

  signInAndSelectSample();
  CommandRun settings = quayside({"settings"});
  EXPECT_EQ(settings.code, 0);
  EXPECT_NE(settings.out.find((dir.path() / "sample").string()), std::string::npos);
  EXPECT_EQ(quayside({"settings", "schedule", "daily", "25:00"}).code, 2);
  EXPECT_EQ(quayside({"settings", "schedule", "weekly", "Sunday", "10:00", "until", "12:30"}).code, 0);
  EXPECT_NE(quayside({"settings"}).out.find("Weekly on Sunday at 10:00 until 12:30"), std::string::npos);
  // Numbers are whole and unsigned; nothing of a refused edit is saved.
  for (const std::vector<std::string>& edit :
       std::vector<std::vector<std::string>>{{"settings", "size-min", ""},
                                             {"settings", "size-min", "-1"},
                                             {"settings", "size-max", "12k"},
                                             {"settings", "schedule", "hourly", "3x"},
                                             {"settings", "schedule", "hourly", "0"}}) {
    EXPECT_EQ(quayside(edit).code, 2) << edit.back();
  }
  EXPECT_NE(quayside({"settings"}).out.find("Weekly on Sunday at 10:00 until 12:30"), std::string::npos);
  // A smallest size above the largest would leave every file out; a largest
  // of 0 sets no limit.
  ASSERT_EQ(quayside({"settings", "size-max", "1000"}).code, 0);
  CommandRun crossed = quayside({"settings", "size-min", "2000"});
  EXPECT_EQ(crossed.code, 1);
  EXPECT_NE(crossed.err.find("must not be above the largest"), std::string::npos) << crossed.err;
  ASSERT_EQ(quayside({"settings", "size-max", "0"}).code, 0);
  EXPECT_EQ(quayside({"settings", "size-min", "2000"}).code, 0);
  // A folder that is not there (yet) is kept, with a note.
  CommandRun missing = quayside({"settings", "include", "add", (dir.path() / "not-yet").string()});
  EXPECT_EQ(missing.code, 0);
  EXPECT_NE(missing.out.find("does not exist now"), std::string::npos) << missing.out;
  CommandRun missingExclusion = quayside({"settings", "exclude", "add", (dir.path() / "not-yet").string()});
  EXPECT_EQ(missingExclusion.code, 0);
  EXPECT_EQ(missingExclusion.out.find("does not exist now"), std::string::npos) << missingExclusion.out;

  CommandRun status = quayside({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("Signed in as:     dana (Active)"), std::string::npos);

  CommandRun signout = quayside({"signout"});
  EXPECT_EQ(signout.code, 0);
  EXPECT_NE(quayside({"status"}).out.find("No user signed in"), std::string::npos);
  EXPECT_EQ(quayside({"backup"}).code, 1);
}

TEST_F(ClientEndToEndTest, ASecondInstanceIsRefusedButStatusWorks) {
  signInAndSelectSample();
  // Another instance: this process holds the child's single-instance lock.
  FileLock other(childPath(".local/state/Quayside") / FileMethods::kSingleInstanceLockFileName);
  std::filesystem::create_directories(other.path().parent_path());
  ASSERT_TRUE(other.tryLock());
  CommandRun backup = quayside({"backup"});
  EXPECT_EQ(backup.code, 1);
  EXPECT_NE(backup.err.find("another instance of Quayside is running"), std::string::npos);
  EXPECT_EQ(quayside({"scheduled_launch"}).code, 1);
  CommandRun status = quayside({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("a backup is running in another instance"), std::string::npos);
  // The log is read-only too: the header and the newest two lines.
  CommandRun log = quayside({"log", "2"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(log.out.rfind("==> ", 0), 0u) << log.out;
  EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 3) << log.out;
  other.unlock();
  EXPECT_EQ(quayside({"backup"}).code, 0);
}

TEST_F(ClientEndToEndTest, ScheduledStartRunsOnlyWhenDue) {
  signInAndSelectSample();
  UserDefaults defaults = childDefaults();
  defaults.setObject(PlistValue(std::chrono::system_clock::now() + 3600s), "NextScheduledRun");
  CommandRun early = quayside({"scheduled_launch"});
  EXPECT_EQ(early.code, 0);
  EXPECT_EQ(early.out, "");  // nothing shown, nothing run
  EXPECT_NE(quayside({"status"}).out.find("Backup never performed"), std::string::npos);

  defaults.setObject(PlistValue(std::chrono::system_clock::now() - 1s), "NextScheduledRun");
  CommandRun due = quayside({"scheduled_launch"});
  EXPECT_EQ(due.code, 0) << due.err << due.out;
  EXPECT_NE(quayside({"status"}).out.find("Last state:       18 First-time process completed"), std::string::npos);
  // Each scheduled run closes its process before the application ends: after
  // the one baseline refresh the set-up's settings change asked for, the
  // next due start is an update.
  for (int run = 0; run < 2; ++run) {
    defaults.setObject(PlistValue(std::chrono::system_clock::now() - 1s), "NextScheduledRun");
    CommandRun again = quayside({"scheduled_launch"});
    EXPECT_EQ(again.code, 0) << again.err << again.out;
  }
  const std::string status = quayside({"status"}).out;
  EXPECT_NE(status.find("Last state:       50 Update-run process completed"), std::string::npos) << status;
  // The launch agent was installed for the executable.
  EXPECT_TRUE(std::filesystem::exists(childPath(".config/systemd/user/org.quayside.Quayside.LaunchAgent.timer")));
}

TEST_F(ClientEndToEndTest, BackupsSendTheBackupSetThenOnlyItsChanges) {
  signInAndSelectSample();
  test::writeFile(dir.path() / "home/outside.txt", "not in the backup set\n");
  test::writeFile(dir.path() / "sample/unlisted.xyz", "no content type takes this extension\n");
  test::writeFile(dir.path() / "sample/media/big.mp4", test::randomBytes(3 << 20, 5));
  CommandRun first = quayside({"backup"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  EXPECT_NE(first.out.find("Backup completed."), std::string::npos);

  // What the service holds, rebuilt from its stored copies: exactly the
  // backup set, byte for byte.
  auto restore = [&](const std::string& into) {
    std::ostringstream out, err;
    const int code = service::ServiceCommandLine::run(
        {"--data", service.dataDirectory().string(), "files", "dana", "--extract", into}, out, err);
    EXPECT_EQ(code, 0) << err.str();
    return out.str();
  };
  const std::filesystem::path restored = dir.path() / "restored";
  std::string listing = restore(restored.string());
  EXPECT_NE(listing.find("3 files, 3 versions"), std::string::npos) << listing;
  const std::filesystem::path copy = restored / ("Root" + (dir.path() / "sample").string());
  for (const char* name : {"docs/plan.txt", "notes.md", "media/big.mp4"})
    EXPECT_TRUE(test::readFile(copy / name) == test::readFile(dir.path() / "sample" / name)) << name;
  EXPECT_EQ(listing.find("outside.txt"), std::string::npos);
  EXPECT_EQ(listing.find("unlisted.xyz"), std::string::npos);

  // Change one file, add one: the next run sends exactly those.
  test::writeFile(dir.path() / "sample/notes.md", "notes, changed\n");
  test::writeFile(dir.path() / "sample/docs/added.txt", "added\n");
  CommandRun second = quayside({"backup"});
  ASSERT_EQ(second.code, 0) << second.err << second.out;
  listing = restore((dir.path() / "restored2").string());
  EXPECT_NE(listing.find("4 files, 5 versions"), std::string::npos) << listing;
  const std::filesystem::path copy2 = dir.path() / "restored2" / ("Root" + (dir.path() / "sample").string());
  EXPECT_EQ(test::readFile(copy2 / "notes.md"), "notes, changed\n");
  EXPECT_EQ(test::readFile(copy2 / "docs/added.txt"), "added\n");
  EXPECT_NE(quayside({"status"}).out.find("Awaiting upload:  0 files"), std::string::npos);

  // Every run closed its process before the command returned, so the
  // baseline refresh that the set-up's settings change asked for ran once
  // (the second run) and the next run is an update.
  CommandRun third = quayside({"backup"});
  ASSERT_EQ(third.code, 0) << third.err << third.out;
  const std::string status = quayside({"status"}).out;
  EXPECT_NE(status.find("Last state:       50 Update-run process completed"), std::string::npos) << status;
}

// Neither the account's password (nor its Basic form) nor its file-encryption
// key reaches any file the client writes during sign-in and a backup (its
// logs, the helper's logs, the store, the defaults), nor what `quayside log`
// shows. The keychain file, whose job is to keep the password (owner-only),
// is the one exception.
TEST_F(ClientEndToEndTest, NoSecretIsWrittenToAnyFileOrLog) {
  signInAndSelectSample();
  CommandRun backup = quayside({"backup"});
  ASSERT_EQ(backup.code, 0) << backup.err << backup.out;
  const std::string key = service.store().accountNamed("dana")->encryptionKey;
  ASSERT_FALSE(key.empty());
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"password", "harbour99"},
      {"Basic credential", service::test::basicAuthorization("dana", "harbour99").substr(6)},
      {"encryption key", key}};
  const std::filesystem::path keychain = childPath(".local/share/Quayside/keychain.plist");
  size_t filesRead = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "home")) {
    if (!entry.is_regular_file() || entry.path() == keychain) continue;
    ++filesRead;
    const std::string content = test::readFile(entry.path());
    for (const auto& [what, secret] : secrets)
      EXPECT_EQ(content.find(secret), std::string::npos) << what << " in " << entry.path();
  }
  EXPECT_GT(filesRead, 3u);  // the logs and the store were read
  const CommandRun log = quayside({"log", "100000"});
  for (const auto& [what, secret] : secrets)
    EXPECT_EQ(log.out.find(secret), std::string::npos) << what << " shown by quayside log";
}

}  // namespace
}  // namespace qs
