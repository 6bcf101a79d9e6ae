// What `quayside backup` says and returns when a run leaves selected files
// behind: never "Backup completed." and status 0, but how many files were
// left and why, and status 3 (partly done) or 1 (nothing backed up). The
// run's history record (shown by `quayside status` as "Last run:") says the
// same.

#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "service/ServiceTestSupport.h"

namespace qs {
namespace {

TEST(BackupOutcomeTest, FilesLeftBehindAreReportedWithTheirReasonAndAStatusThatIsNotSuccess) {
  struct Case {
    const char* name;
    int failedConfirmations;  // "protect2" calls the service refuses
    bool invalidName;         // a selected file whose name is not UTF-8
    int code;
    const char* summary;
    const char* reason;
    const char* history;  // the run's record, as `quayside status` shows it
  };
  const Case cases[] = {
      {"every file backed up", 0, false, 0, "Backup completed.", "",
       "Last run:         Completed: every selected file is backed up.\n"},
      {"one of three left behind", 1, false, 3,
       "Backup incomplete: 1 file was not backed up (2 backed up in this run):",
       "Could not confirm upload. Will retry next run.",
       "Last run:         Incomplete: 1 file was not backed up.\n  1  Could not confirm upload. Will retry next "
       "run.\n"},
      {"none backed up", 1000, false, 1,
       "Backup incomplete: 3 files were not backed up:", "Could not confirm upload. Will retry next run.",
       "Last run:         Incomplete: 3 files were not backed up.\n  3  Could not confirm upload. Will retry next "
       "run.\n"},
      {"a name that is not UTF-8", 0, true, 3, "Backup incomplete: the scan could not look at everything selected:",
       "1  item was skipped: the name is not valid UTF-8",
       "Last run:         Incomplete: the scan could not look at everything selected.\n  1  item was skipped: the "
       "name is not valid UTF-8\n"},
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
    if (c.invalidName) test::writeFile(sample / "odd\xfe.txt", "bytes");
    ASSERT_EQ(client.run({"signin", "dana"}, "harbour99\n").code, 0);
    ASSERT_EQ(client.run({"settings", "include", "remove", (client.folder() / "home").string()}).code, 0);
    ASSERT_EQ(client.run({"settings", "include", "add", sample.string()}).code, 0);

    const test::CommandRun backup = client.run({"backup"});
    EXPECT_EQ(backup.code, c.code) << backup.out << backup.err;
    EXPECT_NE(backup.out.find(c.summary), std::string::npos) << backup.out;
    if (c.code != 0) {
      EXPECT_EQ(backup.out.find("Backup completed."), std::string::npos) << backup.out;
      EXPECT_NE(backup.out.find(c.reason), std::string::npos) << backup.out;
    }
    const test::CommandRun status = client.run({"status"});
    EXPECT_NE(status.out.find(c.history), std::string::npos) << status.out;
    if (c.invalidName) {
      EXPECT_NE(status.out.find("Skipped by the last scan:"), std::string::npos) << status.out;
      EXPECT_NE(status.out.find("odd\\xFE.txt"), std::string::npos) << status.out;
    }
  }
}

}  // namespace
}  // namespace qs
