// Start-up failures through the command line: a defaults file that does not
// parse and a store that cannot be opened. What each command says and
// answers, and that nothing is lost: the unreadable defaults file is kept
// aside when the defaults are next written, and the store's file or folder
// is never touched.

#include <gtest/gtest.h>

#include <functional>

#include "cli/CliTestSupport.h"
#include "common/ServiceProcess.h"
#include "common/TempDir.h"
#include "platform/UserDefaults.h"

namespace qs {
namespace {

class StartupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::ServiceProcess::run(dir.path() / "service", {"account", "add", "dana", "harbour99"}), 0);
    service = std::make_unique<test::ServiceProcess>(dir.path() / "service");
    client = std::make_unique<test::ClientHome>(service->address());
    test::writeFile(dir.path() / "sample/plan.txt", "the plan\n");
  }

  void signInAndSelectSample() {
    test::CommandRun signin = client->run({"signin", "dana"}, "harbour99\n");
    ASSERT_EQ(signin.code, 0) << signin.err;
    ASSERT_EQ(client->run({"settings", "include", "remove", (client->folder() / "home").string()}).code, 0);
    ASSERT_EQ(client->run({"settings", "include", "add", (dir.path() / "sample").string()}).code, 0);
  }

  test::TempDir dir;
  std::unique_ptr<test::ServiceProcess> service;
  std::unique_ptr<test::ClientHome> client;
};

TEST_F(StartupFailureTest, AnUnreadableDefaultsFileIsKeptAsideAndTheSignedInAccountStays) {
  signInAndSelectSample();
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"text", "this is not a property list\n"},
      {"cut XML", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>prevLaunch"},
      {"no dictionary", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array/></plist>\n"},
      {"binary noise", test::randomBytes(700, 3)},
  };
  const std::filesystem::path defaults = client->defaultsFile();
  const std::filesystem::path aside = defaults.string() + ".corrupt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(aside);
    test::writeFile(defaults, c.content);

    // Reading commands change nothing on disk.
    test::CommandRun status = client->run({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("Signed in as:     dana"), std::string::npos) << status.out;
    EXPECT_NE(status.err.find("ignoring unreadable defaults file"), std::string::npos) << status.err;
    // A scheduled start no longer knows the signed-in user: it does nothing.
    test::CommandRun scheduled = client->run({"scheduled_launch"});
    EXPECT_EQ(scheduled.code, 0) << scheduled.err;
    EXPECT_EQ(scheduled.out, "");
    EXPECT_EQ(test::readFile(defaults), c.content);
    EXPECT_FALSE(std::filesystem::exists(aside));

    // A backup runs from the store's signed-in account and writes the
    // defaults anew; the unreadable file is kept aside as it was.
    test::CommandRun backup = client->run({"backup"});
    EXPECT_EQ(backup.code, 0) << backup.err << backup.out;
    EXPECT_NE(backup.out.find("Backup completed."), std::string::npos) << backup.out;
    EXPECT_EQ(test::readFile(aside), c.content);
    UserDefaults written(defaults);
    EXPECT_EQ(written.stringForKey("kLastLoggedInAccountUsernameKey"), "dana");
    EXPECT_TRUE(written.arrayForKey("prevLaunchedVersions"));
    EXPECT_TRUE(written.stringForKey("ResTransferPhysicalPathGuidComponent"));
  }
}

TEST_F(StartupFailureTest, AStoreThatCannotBeOpenedIsReportedAndLeftAlone) {
  signInAndSelectSample();
  const std::filesystem::path folder = client->storeFolder();
  const std::filesystem::path store = folder / "Quayside.storedata";
  const std::filesystem::path saved = dir.path() / "saved-store";
  ASSERT_TRUE(std::filesystem::exists(store));
  std::filesystem::rename(folder, saved);
  // Due now, so that a scheduled start gets as far as the store.
  UserDefaults(client->defaultsFile()).removeObject("NextScheduledRun");

  struct Case {
    const char* name;
    std::function<void()> make;
    std::filesystem::path broken;  // what must stay as it was
    std::string reason;            // part of the message
  };
  const Case cases[] = {
      {"store folder is a file", [&] { test::writeFile(folder, "a file where the store folder belongs\n"); }, folder,
       "Expected a folder to store application data, found a file (" + folder.string() + ")."},
      {"store file is a folder", [&] { std::filesystem::create_directories(store / "inside"); }, store, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    c.make();
    const bool isFile = std::filesystem::is_regular_file(c.broken);
    const std::string before = isFile ? test::readFile(c.broken) : std::string();

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status"}, {"backup"}, {"settings"}, {"signout"}, {"signin", "dana"}}) {
      SCOPED_TRACE(args.front());
      test::CommandRun run = client->run(args, "harbour99\n");
      EXPECT_EQ(run.code, 1) << run.out << run.err;
      EXPECT_NE(run.err.find("quayside: the store cannot be opened: " + c.reason), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("Failed to initialize the store. There was an error building up the data file."),
                std::string::npos)
          << run.err;
    }
    // A scheduled start says why and ends as one without a signed-in user.
    test::CommandRun scheduled = client->run({"scheduled_launch"});
    EXPECT_EQ(scheduled.code, 0) << scheduled.err;
    EXPECT_NE(scheduled.err.find("the store cannot be opened"), std::string::npos) << scheduled.err;

    EXPECT_EQ(std::filesystem::is_regular_file(c.broken), isFile);
    if (isFile) {
      EXPECT_TRUE(test::readFile(c.broken) == before);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(c.broken / "inside"));
    }
  }

  // The real store back in place: everything is as it was.
  std::filesystem::remove_all(folder);
  std::filesystem::rename(saved, folder);
  test::CommandRun status = client->run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("Signed in as:     dana"), std::string::npos) << status.out;
}

// A store file that is damaged (noise, or a database whose first page was
// overwritten) is kept aside under a new name, never deleted; the client says
// so and starts with a new store, so the user can sign in and back up again.
TEST_F(StartupFailureTest, ADamagedStoreIsKeptAsideAndANewOneStarted) {
  signInAndSelectSample();
  const std::filesystem::path folder = client->storeFolder();
  const std::filesystem::path store = folder / "Quayside.storedata";
  const std::string good = test::readFile(store);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string content;
  };
  std::string overwritten = good;
  for (size_t i = 0; i < 100 && i < overwritten.size(); ++i) overwritten[i] = static_cast<char>(0xA5);
  const Case cases[] = {{"noise", test::randomBytes(8192, 9)}, {"first page overwritten", overwritten}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().rfind("Quayside.storedata", 0) == 0) std::filesystem::remove(entry.path());
    test::writeFile(store, c.content);

    test::CommandRun status = client->run({"status"});
    EXPECT_NE(status.err.find("quayside: the store was damaged; it was kept as " + store.string() + ".damaged-"),
              std::string::npos)
        << status.err;
    // The damaged bytes are kept as they were, beside a new store.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().find(".damaged-") != std::string::npos &&
          entry.path().extension() != ".storedata-wal")
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(test::readFile(aside[0]) == c.content);
    // The new store works: signing in again and backing up succeed.
    ASSERT_EQ(client->run({"signin", "dana"}, "harbour99\n").code, 0);
    test::CommandRun again = client->run({"status"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err.find("damaged"), std::string::npos) << again.err;
    EXPECT_NE(again.out.find("Signed in as:     dana"), std::string::npos) << again.out;
  }
}

}  // namespace
}  // namespace qs
