// Golden-output tests of the qs-delta command line: usage text, exit codes,
// the error text on standard error and a successful patch.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "delta_test_support.h"

namespace fs = std::filesystem;
using namespace qs::test;

namespace {

// The built command-line binary; each test is skipped in SetUp when it is absent.
const fs::path kTool = fs::path(QS_BINARY_DIR) / "bin" / "qs-delta";

struct ToolRun {
  int status;
  std::string out, err;
};

// Runs the tool through the shell with its path quoted and both outputs redirected into dir.
// Callers quote their own path arguments, since args is pasted in as shell text. The status is the
// exit code, or -1 when the process did not exit normally.
ToolRun runTool(const std::string& args, const TempDir& dir) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  std::string cmd = "'" + kTool.string() + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out), readFile(err)};
}

std::string usage() {
  // The program name appears exactly as the tool was invoked, here its full path.
  return "Usage: " + kTool.string() +
         " <command> [command options]\n"
         "Valid commands are:\n"
         "delta <orig> <updated> <delta>     - Create a delta\n"
         "patch <delta> <orig> <updated>     - Apply a delta\n"
         "help                               - Display this screen\n";
}

class QsDeltaCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTool)) GTEST_SKIP() << "qs-delta is not built at " << kTool;
  }
  TempDir dir_;
};

TEST_F(QsDeltaCli, UsageAndExitCodes) {
  struct Case {
    const char* args;
    int status;
  } cases[] = {{"", 1}, {"help", 0}, {"frobnicate", 1}, {"patch only-two args", 1}, {"delta a b", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = runTool(c.args, dir_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, usage());
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(QsDeltaCli, PatchAppliesOrReportsTheLibraryError) {
  const std::string orig(300000, 'o');
  ZeldSpec spec;
  std::string expected;
  // expected receives the bytes the spec builds from orig, which the patched output must match.
  spec.add({zcopy(10, 200000), zinsert("new tail")}, orig, &expected);
  writeFile(dir_ / "orig", orig);
  // The original without its first byte, so its checksum differs and the patch must be refused.
  writeFile(dir_ / "other", orig.substr(1));
  writeZeld(dir_ / "delta", spec, orig, expected);

  ToolRun ok = runTool(
      "patch '" + (dir_ / "delta").string() + "' '" + (dir_ / "orig").string() + "' '" + (dir_ / "out").string() + "'",
      dir_);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  // Standard output starts with a progress line ended by a carriage return and ends with "Done."
  // padded with spaces.
  EXPECT_EQ(ok.out.rfind("Progress: 1.0%\r", 0), 0u) << ok.out.substr(0, 40);
  const std::string done = "Done.                              \n";
  ASSERT_GE(ok.out.size(), done.size());
  EXPECT_EQ(ok.out.substr(ok.out.size() - done.size()), done);
  EXPECT_TRUE(readFile(dir_ / "out") == expected);

  ToolRun bad = runTool("patch '" + (dir_ / "delta").string() + "' '" + (dir_ / "other").string() + "' '" +
                            (dir_ / "out2").string() + "'",
                        dir_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "The checksum of the original file does not match.\n");
  EXPECT_FALSE(fs::exists(dir_ / "out2")) << "a failed patch leaves no unverified output behind";

  ToolRun missing = runTool(
      "patch '" + (dir_ / "nope").string() + "' '" + (dir_ / "orig").string() + "' '" + (dir_ / "out3").string() + "'",
      dir_);
  EXPECT_EQ(missing.status, 1);
  // A missing delta file is reported with the system's error text and exit status 1.
  EXPECT_EQ(missing.err, "Could not open '" + (dir_ / "nope").string() + "' (error: No such file or directory)\n");
}

TEST_F(QsDeltaCli, DeltaThenPatchRebuildsTheFile) {
  std::string orig, updated;
  for (int i = 0; i < 40000; i++) orig += "line " + std::to_string(i) + "\n";
  // Keeps the first 100000 bytes, puts 8 new bytes in place of the next 20000 and keeps the rest.
  updated = orig.substr(0, 100000) + "an edit\n" + orig.substr(120000);
  writeFile(dir_ / "orig", orig);
  writeFile(dir_ / "updated", updated);
  ToolRun d = runTool(
      "delta '" + (dir_ / "orig").string() + "' '" + (dir_ / "updated").string() + "' '" + (dir_ / "d").string() + "'",
      dir_);
  ASSERT_EQ(d.status, 0) << d.err;
  ToolRun p = runTool(
      "patch '" + (dir_ / "d").string() + "' '" + (dir_ / "orig").string() + "' '" + (dir_ / "out").string() + "'",
      dir_);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(readFile(dir_ / "out") == updated);
}

}  // namespace
