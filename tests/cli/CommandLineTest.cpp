/*
 * Runs CommandLine::run in the same process, collecting its exit code and both output streams into
 * strings. The tests check usage errors and the `about` command's text. The about test points the
 * main bundle at a temporary Info.plist and then sets it back to the build's bundle.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/CommandLine.h"
#include "common/TempDir.h"
#include "platform/Bundle.h"

namespace qs {
namespace {

struct CommandResult {
  int code;
  std::string out;
  std::string err;
};

// Both streams are read only after run returns, so the result holds everything the command
// printed.
CommandResult runCommand(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = CommandLine::run(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(CommandLineTest, UsageErrorsExitWithTwoAndPrintUsageOnStderr) {
  // An empty argument list and an unknown command are both usage errors, with nothing on stdout.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"frobnicate"}}) {
    const CommandResult r = runCommand(args);
    EXPECT_EQ(r.code, CommandLine::kExitUsage);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("usage: quayside <command>"), std::string::npos);
  }
  EXPECT_EQ(runCommand({"help"}).code, CommandLine::kExitSuccess);
  // A line count that is not a positive number is refused, not read as 1.
  for (const char* count : {"abc", "-5", "0", "3x", ""}) {
    const CommandResult r = runCommand({"log", count});
    EXPECT_EQ(r.code, CommandLine::kExitUsage) << count;
    EXPECT_NE(r.err.find("usage: quayside log [N]"), std::string::npos) << count;
  }
  // A second count after a valid one is also a usage error.
  EXPECT_EQ(runCommand({"log", "5", "6"}).code, CommandLine::kExitUsage);
}

TEST(CommandLineTest, AboutShowsTheConfiguredBackupSetResolved) {
  test::TempDir dir;
  // The minimum size is the string "abc", so the output should show it as not a number. The
  // maximum, 1073741824 bytes (2^30), should show as "1 GB".
  test::writeFile(dir / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Quayside</string>
<key>CFBundleShortVersionString</key><string>9.8.7</string>
<key>SK_DirectoryInclusions</key><array><string>Documents</string><string>/srv/data</string></array>
<key>SK_DirectoryExclusions</key><array><string>trash</string></array>
<key>SK_FileExtensionInclusionFilters</key><dict><key>Photos</key><string>jpg png</string></dict>
<key>SK_FileSizeBytesMinInclusionFilter</key><string>abc</string>
<key>SK_FileSizeBytesMaxInclusionFilter</key><integer>1073741824</integer>
</dict></plist>)");
  Bundle::TEST_setMainBundle(dir.path());
  const CommandResult r = runCommand({"about"});
  // The bundle is set back right after the run and before any check, so the temporary directory is
  // never left as the main bundle.
  Bundle::TEST_setMainBundle(std::filesystem::path(QS_BINARY_DIR) / "bin/bundle");

  EXPECT_EQ(r.code, CommandLine::kExitSuccess);
  const char* home = std::getenv("HOME");
  // Relative entries are expected under HOME, with "trash" mapped to HOME/.Trash. The absolute
  // /srv/data is expected as it stands, with no arrow.
  for (const std::string& expected :
       {std::string("Quayside 9.8.7 (user agent Mac/9.8.7)"), "Documents -> " + std::string(home) + "/Documents",
        std::string("/srv/data\n"), "trash -> " + std::string(home) + "/.Trash", std::string("Photos: jpg png"),
        std::string("file size from not a number in the configuration to 1 GB")}) {
    SCOPED_TRACE(expected);
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace qs
