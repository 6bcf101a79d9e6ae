// The report commands as a user runs them: report settings with the address
// check, the report e-mail a backup leaves in the service's outbox, `report`
// and `report --send`, the events the service kept, and the brand `about`
// shows with the account's own links.

#include <gtest/gtest.h>

#include <map>

#include "app/AppTestSupport.h"
#include "platform/Process.h"
#include "service/ServiceCommandLine.h"
#include "util/Base64.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// code stays -1 when the process could not be launched.
struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Members are built in declaration order. The service comes first, so the bundle copy can take its
// address. Each test gets its own service, bundle and temporary folder.
class ReportCommandsTest : public ::testing::Test {
 protected:
  // The two sample files are the only ones a backup should find. The report checks below count on
  // exactly two.
  void SetUp() override {
    service.addAccount("dana", "harbour99");
    for (const char* sub : {"home", "home/.config", "home/.local/share", "home/.local/state", "sample"})
      std::filesystem::create_directories(dir.path() / sub);
    test::writeFile(dir.path() / "sample/plan.txt", "the plan\n");
    test::writeFile(dir.path() / "sample/notes.md", "notes\n");
  }

  // Runs the built Quayside executable as a child process. `input` is passed to readToEnd as the
  // standard input, for example a password followed by a newline. Output is read for up to 120 s,
  // then the exit status is returned.
  CommandRun quayside(const std::vector<std::string>& args, const std::string& input = "") {
    const std::filesystem::path home = dir.path() / "home";
    Process process;
    std::vector<std::string> argv{QS_BINARY_DIR "/bin/Quayside"};
    argv.insert(argv.end(), args.begin(), args.end());
    process.setArguments(argv);
    // HOME and the XDG folders point inside the temporary folder, so settings, data and state from
    // one test never reach another.
    process.setEnvironment({{"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                            {"XDG_DATA_HOME", (home / ".local/share").string()},
                            {"XDG_STATE_HOME", (home / ".local/state").string()},
                            {"QS_BUNDLE_DIR", bundle.path().string()},
                            {"QS_KEYCHAIN_BACKEND", "file"},
                            {"QS_SYSTEMCTL", "true"},
                            {"PATH", "/usr/bin:/bin"}});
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

  // Lists the `.eml` files in the service's outbox. The error_code overload makes a missing outbox
  // give an empty list instead of throwing.
  std::vector<std::filesystem::path> outbox() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(service.dataDirectory() / "outbox", ec))
      if (entry.path().extension() == ".eml") files.push_back(entry.path());
    return files;
  }

  service::test::RunningService service;
  test::AppBundleCopy bundle{service.address()};
  test::TempDir dir;
};

TEST_F(ReportCommandsTest, ABackupMailsItsReportAndTheCommandsShowAndResendIt) {
  ASSERT_EQ(quayside({"signin", "dana"}, "harbour99\n").code, 0);
  // The default home include is removed and the sample folder added, so the backup covers only the
  // two sample files.
  ASSERT_EQ(quayside({"settings", "include", "remove", (dir.path() / "home").string()}).code, 0);
  ASSERT_EQ(quayside({"settings", "include", "add", (dir.path() / "sample").string()}).code, 0);

  // Before any run there is nothing to report.
  EXPECT_EQ(quayside({"report"}).code, 1);

  // Addresses are checked; nothing is stored for a refused one.
  for (const char* bad : {"dana@example.c", "dana", "dana@exa mple.org"}) {
    // Each malformed address exits with 2 and prints the format message.
    CommandRun refused = quayside({"settings", "report", "email", bad});
    EXPECT_EQ(refused.code, 2) << bad;
    EXPECT_NE(refused.err.find("Invalid email address format"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(quayside({"settings", "email", "x@y.z"}).code, 2);
  // Reports cannot be turned on before an address is stored.
  EXPECT_EQ(quayside({"settings", "report", "on"}).code, 2) << "no address to send to yet";
  ASSERT_EQ(quayside({"settings", "report", "email", "dana.doe@harbour-mail.example.org"}).code, 0);
  ASSERT_EQ(quayside({"settings", "report", "on"}).code, 0);
  const std::string shown = quayside({"settings", "report"}).out;
  EXPECT_NE(shown.find("E-mail reports:    on"), std::string::npos) << shown;
  EXPECT_NE(shown.find("dana.doe@harbour-mail.example.org"), std::string::npos) << shown;

  CommandRun backup = quayside({"backup"});
  ASSERT_EQ(backup.code, 0) << backup.err << backup.out;
  ASSERT_EQ(outbox().size(), 1u);
  const std::string eml = test::readFile(outbox()[0]);
  EXPECT_NE(eml.find("To: dana.doe@harbour-mail.example.org\r\n"), std::string::npos);
  // The body after the blank line ending the headers, that is after "\r\n\r\n", is decoded from
  // Base64 to get the HTML report.
  std::vector<uint8_t> bytes = Base64::dataWithBase64EncodedString(eml.substr(eml.find("\r\n\r\n") + 4));
  const std::string html(bytes.begin(), bytes.end());
  EXPECT_NE(html.find(">dana<"), std::string::npos);
  EXPECT_NE(html.find(">2</td>"), std::string::npos) << "two files processed";
  EXPECT_EQ(html.find("||"), std::string::npos);

  CommandRun report = quayside({"report"});
  ASSERT_EQ(report.code, 0) << report.err;
  EXPECT_NE(report.out.find("Quayside - Backup Report for "), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Files processed:    2"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Failed:             0"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("on, to dana.doe@harbour-mail.example.org"), std::string::npos) << report.out;
  // Resending adds a second message to the outbox rather than replacing the first.
  CommandRun send = quayside({"report", "--send"});
  ASSERT_EQ(send.code, 0) << send.err;
  EXPECT_EQ(outbox().size(), 2u);
  CommandRun history = quayside({"report", "--history"});
  EXPECT_NE(history.out.find("Found 2 files"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("Processed 2 files"), std::string::npos) << history.out;
  // `--send` and `--history` together are a usage error.
  EXPECT_EQ(quayside({"report", "--send", "--history"}).code, 2);

  // The backup's monitoring events reached the service before it exited.
  const std::vector<service::MonitoringEventRecord> events =
      service.store().events(service.store().accountNamed("dana")->id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().eventType, "BackupStarted");
  EXPECT_EQ(events.back().eventType, "BackupCompleted");
  EXPECT_EQ(events.back().uploadedFilesCount, 2u);

  // The brand, with the account's own portal link (its encrypted password,
  // never the password itself).
  CommandRun about = quayside({"about"});
  ASSERT_EQ(about.code, 0) << about.err;
  EXPECT_NE(about.out.find("Company:       Quayside Backup (Quayside)"), std::string::npos) << about.out;
  // The user and key parameters are looked for only after the "My Account" link begins.
  const size_t portal = about.out.find("My Account: http://");
  ASSERT_NE(portal, std::string::npos) << about.out;
  EXPECT_NE(about.out.find("/portal?user=dana&key=", portal), std::string::npos) << about.out;
  // The plain password must not appear anywhere in the `about` output.
  EXPECT_EQ(about.out.find("harbour99"), std::string::npos);
}

}  // namespace
}  // namespace qs
