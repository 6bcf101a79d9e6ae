// `quayside restore` as a user runs it: the real Quayside executable backs
// up a tree to a real quayside-service (keeping changed versions as deltas,
// and some files in the AES-128 mode) over several runs, then browses and
// gets every version back, compared byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "cli/CliTestSupport.h"
#include "service/ServiceTestSupport.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

service::ServiceOptions restoreServiceOptions() {
  service::ServiceOptions options;
  options.deltaVersions = true;
  options.aes128Patterns = {"ledger*"};
  return options;
}

std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    names.push_back(fs::relative(it->path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

class RestoreEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.addAccount("dana", "harbour99");
    test::CommandRun signin = home.run({"signin", "dana"}, "harbour99\n");
    ASSERT_EQ(signin.code, 0) << signin.err;
    ASSERT_EQ(home.run({"settings", "include", "remove", home.path("").string()}).code, 0);
    ASSERT_EQ(home.run({"settings", "include", "add", sample().string()}).code, 0);
  }
  fs::path sample() const { return home.folder() / "sample"; }
  void backUp() {
    test::CommandRun run = home.run({"backup"});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
  }

  service::test::RunningService service{restoreServiceOptions()};
  test::ClientHome home{service.address()};
};

TEST_F(RestoreEndToEndTest, EveryVersionOfChangedFilesComesBackByteForByte) {
  // Two files change over three runs: one in the default mode, one kept in
  // the AES-128 mode; both large enough that a change is kept as a delta.
  const fs::path report = sample() / "docs/report.txt";
  const fs::path ledger = sample() / "ledger.aes128.txt";
  std::vector<std::string> reportVersions, ledgerVersions;
  std::string r = test::randomBytes(300000, 1), l = test::randomBytes(200000, 2);
  test::writeFile(sample() / "docs/plain.txt", "unchanged\n");
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      r.replace(1000 * run, 64, test::randomBytes(64, 10 + run));
      l += test::randomBytes(100, 20 + run);
    }
    test::writeFile(report, r);
    test::writeFile(ledger, l);
    reportVersions.insert(reportVersions.begin(), r);  // newest first, as listed
    ledgerVersions.insert(ledgerVersions.begin(), l);
    backUp();
  }
  // The ledger's versions are kept in the AES-128 mode.
  int aes128 = 0;
  for (const auto& v : service.store().versions(service.store().accountNamed("dana")->id))
    aes128 +=
        v.encryptedFileName.size() > 4 && v.encryptedFileName.compare(v.encryptedFileName.size() - 4, 4, ".aec") == 0;
  EXPECT_EQ(aes128, 3);
  // Listings.
  test::CommandRun systems = home.run({"restore", "ls"});
  ASSERT_EQ(systems.code, 0) << systems.err;
  test::CommandRun folder = home.run({"restore", "ls", (sample() / "docs").string()});
  ASSERT_EQ(folder.code, 0) << folder.err;
  EXPECT_NE(folder.out.find("plain.txt"), std::string::npos) << folder.out;
  EXPECT_NE(folder.out.find("report.txt"), std::string::npos) << folder.out;
  test::CommandRun hits = home.run({"restore", "search", "LEDGER"});
  ASSERT_EQ(hits.code, 0) << hits.err;
  EXPECT_NE(hits.out.find("ledger.aes128.txt"), std::string::npos) << hits.out;

  for (const auto& [file, versions] : {std::pair{report, reportVersions}, std::pair{ledger, ledgerVersions}}) {
    SCOPED_TRACE(file.filename().string());
    test::CommandRun listed = home.run({"restore", "versions", file.string()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3) << listed.out;
    EXPECT_NE(listed.out.find("kept as a change"), std::string::npos) << listed.out;
    for (size_t n = 1; n <= versions.size(); ++n) {
      const fs::path into = home.folder() / ("v" + std::to_string(n));
      test::CommandRun got =
          home.run({"restore", "get", file.string(), "--to", into.string(), "--version", std::to_string(n)});
      ASSERT_EQ(got.code, 0) << got.err << got.out;
      EXPECT_NE(got.out.find("1 restored, 0 failed"), std::string::npos) << got.out;
      EXPECT_TRUE(test::readFile(into / file.filename()) == versions[n - 1]) << "version " << n;
    }
  }

  // A folder, twice into the same place: nothing is replaced.
  const fs::path into = home.folder() / "whole";
  for (int i = 0; i < 2; ++i) {
    test::CommandRun got = home.run({"restore", "get", sample().string(), "--to", into.string()});
    ASSERT_EQ(got.code, 0) << got.err << got.out;
  }
  EXPECT_EQ(tree(into / "sample"),
            (std::vector<std::string>{"docs", "docs/plain (2).txt", "docs/plain.txt", "docs/report (2).txt",
                                      "docs/report.txt", "ledger.aes128 (2).txt", "ledger.aes128.txt"}));
  EXPECT_TRUE(test::readFile(into / "sample/docs/report (2).txt") == reportVersions[0]);
  EXPECT_TRUE(test::readFile(into / "sample/ledger.aes128.txt") == ledgerVersions[0]);
  // No scratch file stays behind in the client's folders.
  for (const std::string& name : tree(home.path("")))
    EXPECT_EQ(name.find("RecoveryDownloads/"), std::string::npos) << name;
}

TEST_F(RestoreEndToEndTest, ExitStatusesTellDoneFailedPartlyDoneAndUsage) {
  test::writeFile(sample() / "a.txt", "A\n");
  backUp();
  const fs::path into = home.folder() / "out";
  const std::string missing = (sample() / "never-backed-up.txt").string();
  test::CommandRun partly = home.run({"restore", "get", (sample() / "a.txt").string(), missing, "--to", into.string()});
  EXPECT_EQ(partly.code, 3) << partly.err << partly.out;
  EXPECT_NE(partly.out.find("1 restored, 1 failed"), std::string::npos) << partly.out;
  EXPECT_NE(partly.err.find("never-backed-up.txt: not found on the service"), std::string::npos) << partly.err;
  EXPECT_EQ(test::readFile(into / "a.txt"), "A\n");
  EXPECT_EQ(home.run({"restore", "get", missing, "--to", into.string()}).code, 1);
  EXPECT_EQ(home.run({"restore", "get", (sample() / "a.txt").string(), "--to", into.string(), "--version", "2"}).code,
            1);
  for (const std::vector<std::string>& usage : {std::vector<std::string>{"restore"},
                                                {"restore", "get", "x"},
                                                {"restore", "get", "--to", "d"},
                                                {"restore", "get", "a", "b", "--to", "d", "--version", "1"},
                                                {"restore", "get", "a", "--to", "d", "--version", "0"},
                                                {"restore", "versions"}}) {
    EXPECT_EQ(home.run(usage).code, 2) << usage.size();
  }
  EXPECT_EQ(tree(into), std::vector<std::string>{"a.txt"});
}

TEST_F(RestoreEndToEndTest, CtrlCStopsARestoreWithExit130AndOnlyWholeFilesInTheTarget) {
  // Twelve files; every answer of the service then comes 150 ms late, so
  // that the restore is still busy when it is interrupted.
  std::map<std::string, std::string> originals;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "part" + std::to_string(10 + i) + ".txt";
    originals[name] = test::randomBytes(200000 + 1000 * i, 40 + i);
    test::writeFile(sample() / "big" / name, originals[name]);
  }
  backUp();
  service::ServiceOptions slow = restoreServiceOptions();
  slow.faults.delay = std::chrono::milliseconds(150);
  service.restart(slow);

  const fs::path into = home.folder() / "out";
  test::ClientHome::Background get(home, {"restore", "get", (sample() / "big").string(), "--to", into.string()},
                                   home.folder() / "get.out", home.folder() / "get.err");
  // Interrupted once the first file is in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (tree(into / "big").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(tree(into / "big").empty()) << get.err();
  ASSERT_TRUE(get.interrupt());
  EXPECT_EQ(get.wait(std::chrono::seconds(30)), 130) << get.err() << get.out();
  EXPECT_NE(get.out().find(", interrupted"), std::string::npos) << get.out();

  // What is there is whole; the rest is not there at all, not even under
  // a hidden or temporary name.
  const std::vector<std::string> restored = tree(into / "big");
  EXPECT_LT(restored.size(), originals.size());
  for (const std::string& name : restored) {
    ASSERT_TRUE(originals.count(name)) << name;
    EXPECT_TRUE(test::readFile(into / "big" / name) == originals[name]) << name;
  }
  EXPECT_EQ(tree(into), [&] {
    std::vector<std::string> all{"big"};
    for (const std::string& name : restored) all.push_back("big/" + name);
    return all;
  }());
  for (const std::string& name : tree(home.path("")))
    EXPECT_EQ(name.find("RecoveryDownloads/"), std::string::npos) << name;
}

TEST_F(RestoreEndToEndTest, CtrlCStopsWaitingForAFolderDeletionAndCancelsItOnTheService) {
  for (int i = 0; i < 4; ++i)
    test::writeFile(sample() / "dir" / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  backUp();
  // The service takes a minute between two files of a deletion: longer than
  // anyone waits here.
  service::ServiceOptions slow = restoreServiceOptions();
  slow.deletionPause = std::chrono::seconds(60);
  service.restart(slow);
  const int64_t account = service.store().accountNamed("dana")->id;

  test::ClientHome::Background remove(home, {"delete", (sample() / "dir").string(), "--yes"},
                                      home.folder() / "delete.out", home.folder() / "delete.err");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service.store().runningDeletionJobs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(service.store().runningDeletionJobs().size(), 1u) << remove.err();
  const std::string guid = service.store().runningDeletionJobs().front().guid;
  ASSERT_TRUE(remove.interrupt());
  EXPECT_EQ(remove.wait(std::chrono::seconds(20)), 130) << remove.err() << remove.out();
  EXPECT_NE(remove.out().find("0 deleted, 0 failed, interrupted"), std::string::npos) << remove.out();
  // The service was told: the deletion is cancelled, not left running.
  std::optional<service::DeletionJob> job = service.store().deletionJob(account, guid);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, service::DeletionState::Cancelled);
}

TEST_F(RestoreEndToEndTest, DeletedItemsAreSentAgainByTheNextBackup) {
  test::writeFile(sample() / "keep.txt", "keep\n");
  test::writeFile(sample() / "gone.txt", "gone\n");
  test::writeFile(sample() / "dir/a.txt", "a\n");
  test::writeFile(sample() / "dir/b.txt", "b\n");
  backUp();
  auto listed = [&] { return home.run({"restore", "ls", sample().string()}).out; };
  ASSERT_NE(listed().find("gone.txt"), std::string::npos);

  // Asked and declined: nothing is deleted.
  test::CommandRun declined = home.run({"delete", (sample() / "gone.txt").string()}, "n\n");
  EXPECT_EQ(declined.code, 1);
  EXPECT_NE(declined.err.find("Are you sure you want to permanently delete the items from cloud?"), std::string::npos);
  EXPECT_NE(listed().find("gone.txt"), std::string::npos);

  test::CommandRun deleted =
      home.run({"delete", (sample() / "gone.txt").string(), (sample() / "dir").string(), "--yes"});
  ASSERT_EQ(deleted.code, 0) << deleted.err << deleted.out;
  EXPECT_NE(deleted.out.find("2 deleted, 0 failed"), std::string::npos) << deleted.out;
  std::string now = listed();
  EXPECT_EQ(now.find("gone.txt"), std::string::npos) << now;
  EXPECT_EQ(now.find("dir/"), std::string::npos) << now;
  EXPECT_NE(now.find("keep.txt"), std::string::npos) << now;

  // They still exist here: the next backup sends them again.
  backUp();
  now = listed();
  EXPECT_NE(now.find("gone.txt"), std::string::npos) << now;
  EXPECT_NE(now.find("dir/"), std::string::npos) << now;
  const fs::path into = home.folder() / "back";
  test::CommandRun got = home.run({"restore", "get", (sample() / "dir").string(), "--to", into.string()});
  ASSERT_EQ(got.code, 0) << got.err << got.out;
  EXPECT_EQ(test::readFile(into / "dir/b.txt"), "b\n");
}

// The client sends every version of a file whole and leaves deltas to the
// service, so a baseline the service no longer has (its version deleted, or
// its stored bytes lost) costs nothing: the next change is kept whole and
// restores, and the one after it is a delta against that again.
TEST_F(RestoreEndToEndTest, AChangeAfterTheServiceLostItsBaselineIsKeptWholeAndRestores) {
  enum class Loss { VersionDeleted, BytesLost };
  for (Loss loss : {Loss::VersionDeleted, Loss::BytesLost}) {
    SCOPED_TRACE(loss == Loss::VersionDeleted ? "version deleted" : "stored bytes lost");
    const std::string name = loss == Loss::VersionDeleted ? "deleted.txt" : "lost.txt";
    const fs::path file = sample() / name;
    const int64_t account = service.store().accountNamed("dana")->id;
    auto versionsOfFile = [&] {
      std::vector<service::VersionRecord> found;
      for (const service::VersionRecord& v : service.store().versions(account))
        if (v.actualFilePath.size() >= name.size() &&
            v.actualFilePath.compare(v.actualFilePath.size() - name.size(), name.size(), name) == 0)
          found.push_back(v);
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      return found;
    };
    std::string content = test::randomBytes(300000, loss == Loss::VersionDeleted ? 31 : 32);
    test::writeFile(file, content);
    backUp();
    std::vector<service::VersionRecord> first = versionsOfFile();
    ASSERT_EQ(first.size(), 1u);
    if (loss == Loss::VersionDeleted)
      ASSERT_TRUE(service.store().deleteVersion(account, first[0].id));
    else
      ASSERT_TRUE(fs::remove(first[0].blobPath));

    // Changed: the service has nothing to make a delta against.
    content.replace(5000, 64, test::randomBytes(64, 40));
    test::writeFile(file, content);
    test::CommandRun second = home.run({"backup"});
    ASSERT_EQ(second.code, 0) << second.err << second.out;
    std::vector<service::VersionRecord> now = versionsOfFile();
    ASSERT_FALSE(now.empty());
    EXPECT_FALSE(now.back().isDelta);
    const fs::path into = home.folder() / ("after-" + name);
    test::CommandRun got = home.run({"restore", "get", file.string(), "--to", into.string()});
    ASSERT_EQ(got.code, 0) << got.err << got.out;
    EXPECT_TRUE(test::readFile(into / name) == content);

    // Changed again: a delta against the version kept whole, which restores.
    content.replace(9000, 64, test::randomBytes(64, 41));
    test::writeFile(file, content);
    backUp();
    now = versionsOfFile();
    ASSERT_GE(now.size(), 2u);
    EXPECT_TRUE(now.back().isDelta);
    EXPECT_EQ(now.back().baselineId, now[now.size() - 2].id);
    const fs::path again = home.folder() / ("again-" + name);
    got = home.run({"restore", "get", file.string(), "--to", again.string()});
    ASSERT_EQ(got.code, 0) << got.err << got.out;
    EXPECT_TRUE(test::readFile(again / name) == content);
  }
}

}  // namespace
}  // namespace qs
