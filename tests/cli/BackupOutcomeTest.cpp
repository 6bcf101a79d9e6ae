// What `quayside backup` says and returns when a run leaves selected files
// behind: never "Backup completed." and status 0, but how many files were
// left and why, and status 3 (partly done) or 1 (nothing backed up).

#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "service/ServiceTestSupport.h"

namespace qs {
namespace {

TEST(BackupOutcomeTest, FilesLeftBehindAreReportedWithTheirReasonAndAStatusThatIsNotSuccess) {
  struct Case {
    const char* name;
    int failedConfirmations;  // "protect2" calls the service refuses
    int code;
    const char* summary;
  };
  const Case cases[] = {
      {"every file backed up", 0, 0, "Backup completed."},
      {"one of three left behind", 1, 3, "Backup incomplete: 1 file was not backed up (2 backed up in this run):"},
      {"none backed up", 1000, 1, "Backup incomplete: 3 files were not backed up:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::ServiceOptions options;
    if (c.failedConfirmations > 0) options.faults.failMethods["protect2"] = c.failedConfirmations;
    service::test::RunningService service(options);
    service.addAccount("dana", "harbour99");
    test::ClientHome client(service.address());
    const std::filesystem::path sample = client.folder() / "sample";
    // Larger than a package member may be, so each file is confirmed alone.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::writeFile(sample / name, test::randomBytes(1100000, 7));
    ASSERT_EQ(client.run({"signin", "dana"}, "harbour99\n").code, 0);
    ASSERT_EQ(client.run({"settings", "include", "remove", (client.folder() / "home").string()}).code, 0);
    ASSERT_EQ(client.run({"settings", "include", "add", sample.string()}).code, 0);

    const test::CommandRun backup = client.run({"backup"});
    EXPECT_EQ(backup.code, c.code) << backup.out << backup.err;
    EXPECT_NE(backup.out.find(c.summary), std::string::npos) << backup.out;
    if (c.code != 0) {
      EXPECT_EQ(backup.out.find("Backup completed."), std::string::npos) << backup.out;
      EXPECT_NE(backup.out.find("Could not confirm upload. Will retry next run."), std::string::npos) << backup.out;
    }
  }
}

}  // namespace
}  // namespace qs
