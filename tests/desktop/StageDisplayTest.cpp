/*
 * Checks the pure display rules that turn a window state into stage markers, stage colours,
 * per-tab guidance texts and the look of the status area, with no widgets involved. Each test
 * calls a static StageDisplay function with a state constant and compares the whole returned
 * value, so a changed rule or text shows up as one failing expectation naming its state.
 */
#include <gtest/gtest.h>

#include "desktop/StageDisplay.h"
#include "session/SessionProgressModel.h"

namespace qs {
namespace {

using S = StageDisplay::Stage;
using I = StageDisplay::Indicator;

// Each expected Stages holds three stage markers followed by an indicator; kWindowProtecting is
// the only state given a non-empty ProtectRun, and its two flags choose between nothing running
// yet (Done, Waiting, Waiting), preparing and protecting.
TEST(StageDisplayTest, StagesFollowTheWindowState) {
  struct Case {
    int32_t state;
    StageDisplay::ProtectRun run;
    StageDisplay::Stages expected;
  } cases[] = {
      {kWindowNoUser, {}, {S::Idle, S::Idle, S::Idle, I::None}},
      {kWindowSignedIn, {}, {S::Idle, S::Idle, S::Idle, I::None}},
      {kWindowIdle, {}, {S::Idle, S::Idle, S::Idle, I::None}},
      {kWindowScanStopped, {}, {S::Idle, S::Idle, S::Idle, I::None}},
      {kWindowAccountNotActive, {}, {S::Idle, S::Idle, S::Idle, I::None}},
      {kWindowScanning, {}, {S::Processing, S::Waiting, S::Waiting, I::Scanning}},
      {kWindowScanComplete, {}, {S::Processing, S::Waiting, S::Waiting, I::Scanning}},
      {kWindowScanStopping, {}, {S::Processing, S::Waiting, S::Waiting, I::Scanning}},
      {kWindowProtecting, {false, false}, {S::Done, S::Waiting, S::Waiting, I::None}},
      {kWindowProtecting, {true, true}, {S::Done, S::Processing, S::Waiting, I::Preparing}},
      {kWindowProtecting, {true, false}, {S::Done, S::Done, S::Processing, I::Protecting}},
      {kWindowProtectionFinished, {}, {S::Done, S::Done, S::Done, I::None}},
      {kWindowRunCompleted, {}, {S::Done, S::Done, S::Done, I::None}},
      {kWindowProtectionPausing, {}, {S::Done, S::Waiting, S::Waiting, I::None}},
      {kWindowProtectionPaused, {}, {S::Done, S::Waiting, S::Waiting, I::None}},
  };
  for (const Case& c : cases) {
    // The rows carry no names, so SCOPED_TRACE adds the state number to any failure raised inside
    // this iteration.
    SCOPED_TRACE("window state " + std::to_string(c.state));
    EXPECT_EQ(StageDisplay::stagesForWindowState(c.state, c.run), c.expected);
  }
  // The Color braces sit inside extra parentheses because EXPECT_EQ is a macro and would otherwise
  // split its arguments at the commas of the RGB triple.
  EXPECT_EQ(StageDisplay::colorForStage(S::Processing), (StageDisplay::Color{254, 209, 71}));
  EXPECT_EQ(StageDisplay::colorForStage(S::Done), (StageDisplay::Color{88, 151, 205}));
  EXPECT_EQ(StageDisplay::colorForStage(S::Waiting), (StageDisplay::Color{195, 195, 195}));
}

// Guidance is optional per tab: a set home or backup text replaces what that tab shows and an
// unset one leaves it as it was. rfind(prefix, 0) == 0 is the usual check that a text starts with
// prefix.
TEST(StageDisplayTest, GuidanceTextsByWindowState) {
  const StageDisplay::Brand brand{"Harbour Backup Ltd", "Harbour"};
  const std::string welcome = "Welcome to Harbour Backup Ltd! With Harbour, you can back up any data";
  const std::string restoreHint = "Click on the “Restore” tab to download or delete any files";
  const std::string backingUp = "Your data is currently being backed up.";
  const std::string downloadHint = "Download or delete protected files by clicking on the “Restore” tab.";

  auto signedIn = StageDisplay::guidanceForWindowState(kWindowSignedIn, brand, "Active");
  ASSERT_TRUE(signedIn.home && signedIn.backup);
  EXPECT_EQ(signedIn.home->rfind(welcome, 0), 0u) << *signedIn.home;
  EXPECT_EQ(signedIn.backup->rfind(restoreHint, 0), 0u);

  // While protecting, pausing or paused, both tabs show the same backing-up text.
  for (int32_t state : {kWindowProtecting, kWindowProtectionPausing, kWindowProtectionPaused}) {
    auto g = StageDisplay::guidanceForWindowState(state, brand, "Active");
    ASSERT_TRUE(g.home && g.backup);
    EXPECT_EQ(g.home->rfind(backingUp, 0), 0u);
    EXPECT_EQ(*g.home, *g.backup);
  }

  auto finished = StageDisplay::guidanceForWindowState(kWindowProtectionFinished, brand, "Active");
  EXPECT_EQ(*finished.home, downloadHint + "\n\nClick on the “Backup” tab to manage your backups.");
  EXPECT_EQ(*finished.backup, downloadHint);

  // The account status passed in is quoted into the inactive warning, and both tabs carry that
  // same warning.
  auto inactive = StageDisplay::guidanceForWindowState(kWindowAccountNotActive, brand, "Suspended");
  ASSERT_TRUE(inactive.home);
  EXPECT_NE(inactive.home->find("inactive with status \"Suspended\""), std::string::npos);
  EXPECT_EQ(*inactive.home, *inactive.backup);

  for (int32_t state : {kWindowNoUser, kWindowSigningIn, kWindowScanning, kWindowScanComplete, kWindowScanStopping,
                        kWindowScanStopped, kWindowRunCompleted}) {
    auto g = StageDisplay::guidanceForWindowState(state, brand, "Active");
    EXPECT_FALSE(g.home || g.backup) << "state " << state << " keeps the texts as they were";
  }
  // A state the table does not name shows the welcome text.
  EXPECT_EQ(StageDisplay::guidanceForWindowState(7, brand, "").home->rfind(welcome, 0), 0u);
}

// statusArea takes two flags and a window state. Each gradient stop pairs a colour with a position
// from 0 to 1. Here (true, false) gives the red problem look and (true, true) with a completed run
// gives the Backed Up look.
TEST(StageDisplayTest, StatusAreaForAnAccountProblemAndACompletedRun) {
  auto problem = StageDisplay::statusArea(true, false, kWindowRunCompleted);
  ASSERT_EQ(problem.gradient.size(), 4u);
  EXPECT_EQ(problem.gradient[0], (StageDisplay::GradientStop{{151, 7, 7}, 0}));
  EXPECT_EQ(problem.gradient[3], (StageDisplay::GradientStop{{220, 1, 1}, 1}));
  EXPECT_EQ(problem.title, "There is a problem with your Account");
  EXPECT_TRUE(problem.whiteText);

  auto done = StageDisplay::statusArea(true, true, kWindowRunCompleted);
  ASSERT_EQ(done.gradient.size(), 4u);
  EXPECT_EQ(done.gradient[2], (StageDisplay::GradientStop{{53, 136, 53}, 0.8325}));
  EXPECT_EQ(done.title, "Backed Up");
  EXPECT_TRUE(done.whiteText);

  // Neither an idle window nor a pair of false flags gets a gradient, a title or white text.
  for (auto area : {StageDisplay::statusArea(true, true, kWindowIdle), StageDisplay::statusArea(false, false, 24)}) {
    EXPECT_TRUE(area.gradient.empty());
    EXPECT_FALSE(area.title);
    EXPECT_FALSE(area.whiteText);
  }
}

}  // namespace
}  // namespace qs
