// The service going away in the middle of a backup: the real Quayside
// executable backs up to a real quayside-service process that is stopped
// while the protect run is under way and started again on the same port.
// The run pauses, resumes by itself when the service is back, completes, and
// the service ends up holding the backup set exactly: every file once, with
// its bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli/CliTestSupport.h"
#include "common/ServiceProcess.h"
#include "common/TempDir.h"
#include "service/ServiceCommandLine.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// The number of files the service holds for `user` and their versions.
struct Holding {
  long files = -1;
  long versions = -1;
};

Holding holding(const std::filesystem::path& data, const std::string& user, const std::string& extractInto = "") {
  std::vector<std::string> args{"--data", data.string(), "files", user};
  if (!extractInto.empty()) args.insert(args.end(), {"--extract", extractInto});
  std::ostringstream out, err;
  Holding result;
  if (service::ServiceCommandLine::run(args, out, err) != 0) return result;
  const std::string text = out.str();
  const size_t totals = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  std::sscanf(text.c_str() + (totals == std::string::npos ? 0 : totals + 1), "%ld files, %ld versions", &result.files,
              &result.versions);
  return result;
}

TEST(ServiceOutage, ARunPausesWhileTheServiceIsAwayThenResumesAndCompletes) {
  test::TempDir dir;
  const std::filesystem::path data = dir.path() / "service";
  ASSERT_EQ(test::ServiceProcess::run(data, {"account", "add", "dana", "harbour99"}), 0);
  // Slow answers give the test time to stop the service mid-run.
  auto service = std::make_unique<test::ServiceProcess>(data, std::vector<std::string>{"--fault-delay", "250"});
  const std::string address = service->address();

  // Small files travel in one package; files above 1 MiB one by one.
  const std::filesystem::path sample = dir.path() / "sample";
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("small/note" + std::to_string(i) + ".txt");
    test::writeFile(sample / names.back(), "note " + std::to_string(i) + "\n");
  }
  for (int i = 0; i < 8; ++i) {
    names.push_back("large/clip" + std::to_string(i) + ".mp4");
    test::writeFile(sample / names.back(), test::randomBytes((1 << 20) + 4096 * (i + 1), 40 + i));
  }

  test::ClientHome client(address);
  test::CommandRun signin = client.run({"signin", "dana"}, "harbour99\n");
  ASSERT_EQ(signin.code, 0) << signin.err;
  ASSERT_EQ(client.run({"settings", "include", "remove", (client.folder() / "home").string()}).code, 0);
  ASSERT_EQ(client.run({"settings", "include", "add", sample.string()}).code, 0);

  test::ClientHome::Background backup(client, {"backup"}, dir.path() / "backup.out", dir.path() / "backup.err");
  // Stop the service once it holds part of the backup set.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  Holding before;
  while (std::chrono::steady_clock::now() < deadline) {
    before = holding(data, "dana");
    if (before.files > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(before.files, 0) << backup.out() << backup.err();
  EXPECT_EQ(service->stop(), 0);
  const auto stoppedAt = std::chrono::steady_clock::now();
  const Holding atStop = holding(data, "dana");
  ASSERT_LT(atStop.files, static_cast<long>(names.size())) << "the run ended before the service was stopped";

  // The run notices and waits, paused.
  ASSERT_TRUE(backup.waitForError("the service cannot be reached", 60s)) << backup.out() << backup.err();
  RecordProperty("millisecondsToNoticeTheOutage",
                 static_cast<int>((std::chrono::steady_clock::now() - stoppedAt) / 1ms));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(holding(data, "dana").files, atStop.files);

  // Back on the same port, without the delay: the run resumes by itself.
  service = std::make_unique<test::ServiceProcess>(data, std::vector<std::string>{"--listen", address});
  ASSERT_EQ(service->address(), address);
  const auto restartedAt = std::chrono::steady_clock::now();
  const int code = backup.wait(180s);
  RecordProperty("millisecondsFromRestartToCompletion",
                 static_cast<int>((std::chrono::steady_clock::now() - restartedAt) / 1ms));
  const std::string out = backup.out();
  EXPECT_EQ(code, 0) << out << backup.err();
  EXPECT_NE(out.find("Protection paused"), std::string::npos) << out;
  EXPECT_NE(out.find("Backup completed."), std::string::npos) << out;

  // Exactly the backup set, once each, byte for byte.
  const std::filesystem::path restored = dir.path() / "restored";
  const Holding after = holding(data, "dana", restored.string());
  EXPECT_EQ(after.files, static_cast<long>(names.size()));
  EXPECT_EQ(after.versions, static_cast<long>(names.size()));
  const std::filesystem::path copy = restored / ("Root" + sample.string());
  for (const std::string& name : names)
    EXPECT_TRUE(test::readFile(copy / name) == test::readFile(sample / name)) << name;
  test::CommandRun status = client.run({"status"});
  EXPECT_NE(status.out.find("Awaiting upload:  0 files"), std::string::npos) << status.out;
}

// A service that stays away is waited for only as long as the settings say:
// then the command gives up (status 1, saying why), the run stays paused in
// the store, and the next backup, once the service is back, resumes it and
// completes with exactly the backup set.
TEST(ServiceOutage, AServiceThatStaysAwayIsWaitedForOnlyUpToTheBound) {
  test::TempDir dir;
  const std::filesystem::path data = dir.path() / "service";
  ASSERT_EQ(test::ServiceProcess::run(data, {"account", "add", "dana", "harbour99"}), 0);
  auto service = std::make_unique<test::ServiceProcess>(data, std::vector<std::string>{"--fault-delay", "250"});
  const std::string address = service->address();
  const std::filesystem::path sample = dir.path() / "sample";
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("clip" + std::to_string(i) + ".mp4");
    test::writeFile(sample / names.back(), test::randomBytes((1 << 20) + 4096 * (i + 1), 60 + i));
  }
  test::ClientHome client(address);
  client.setInfoValue("SK_ADM_HoursToWaitForService", PlistValue(2.0 / 3600));  // two seconds
  ASSERT_EQ(client.run({"signin", "dana"}, "harbour99\n").code, 0);
  ASSERT_EQ(client.run({"settings", "include", "remove", (client.folder() / "home").string()}).code, 0);
  ASSERT_EQ(client.run({"settings", "include", "add", sample.string()}).code, 0);

  test::ClientHome::Background backup(client, {"backup"}, dir.path() / "backup.out", dir.path() / "backup.err");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline && holding(data, "dana").files <= 0)
    std::this_thread::sleep_for(100ms);
  ASSERT_GT(holding(data, "dana").files, 0) << backup.out() << backup.err();
  EXPECT_EQ(service->stop(), 0);
  ASSERT_LT(holding(data, "dana").files, static_cast<long>(names.size())) << "the run ended before the stop";

  EXPECT_EQ(backup.wait(90s), 1) << backup.out() << backup.err();
  EXPECT_NE(backup.err().find("the service could not be reached for"), std::string::npos) << backup.err();
  EXPECT_EQ(backup.out().find("Backup completed."), std::string::npos) << backup.out();

  service = std::make_unique<test::ServiceProcess>(data, std::vector<std::string>{"--listen", address});
  const test::CommandRun again = client.run({"backup"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  const Holding after = holding(data, "dana");
  EXPECT_EQ(after.files, static_cast<long>(names.size()));
  EXPECT_EQ(after.versions, static_cast<long>(names.size()));
}

}  // namespace
}  // namespace qs
