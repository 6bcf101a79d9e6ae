/*
 * Checks the application's first set-up: a folder under the XDG state home, named after the
 * executable, is created, and a random identifier is stored in the user defaults under the GUID
 * key. The identifier must stay the same across later set-ups, including ones in a new process.
 * Stored values that are empty or not text are replaced, while any other text is kept. A folder
 * that cannot be made is logged and set-up still stores the identifier, and fresh unique strings
 * must not repeat over a thousand draws.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "app/SetupController.h"
#include "common/TempDir.h"
#include "config/ConfigurationKeys.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

const char* const kGuidKey = DefaultsKeys::ResTransferPhysicalPathGuidComponent;

TEST(SetupControllerTest, FirstSetUpMakesTheFolderAndAnIdentifierThatNeverChanges) {
  test::TempDir dir;
  const auto path = dir / "defaults.plist";
  // Copied out of the inner scope so that its UserDefaults is destroyed before the loop below
  // reopens the same file, as a fresh process would.
  std::string first;
  {
    UserDefaults defaults(path);
    SetupController(defaults).setUpApplication();
    const auto guid = defaults.stringForKey(kGuidKey);
    ASSERT_TRUE(guid);
    first = *guid;
  }
  // The pattern is an upper-case version-4 UUID: groups of 8-4-4-4-12 hex digits, with the third
  // group starting with 4 and the fourth with 8, 9, A or B.
  EXPECT_TRUE(
      std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << first;
  // The application-support folder is named after the executable.
  EXPECT_TRUE(std::filesystem::is_directory(XdgPaths::stateHome() / "Quayside"));

  // Any number of later set-ups, in this or a new process, keep it.
  for (int i = 0; i < 3; ++i) {
    UserDefaults defaults(path);
    SetupController(defaults).setUpApplication();
    EXPECT_EQ(defaults.stringForKey(kGuidKey), first);
  }
}

TEST(SetupControllerTest, UnusableIdentifiersAreReplacedUsableOnesKept) {
  const std::pair<const char*, PlistValue> cases[] = {
      {"empty text", ""},
      {"a number", 7},
      {"a list", PlistValue::Array{"x"}},
  };
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.plist");
    ASSERT_TRUE(defaults.setObject(stored, kGuidKey));
    SetupController(defaults).setUpApplication();
    const auto guid = defaults.objectForKey(kGuidKey);
    ASSERT_TRUE(guid && guid->isString());
    // 36 is the length of UUID text: 32 hex digits plus four hyphens.
    EXPECT_EQ(guid->asString()->size(), 36u);
  }
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  ASSERT_TRUE(defaults.setObject("made-by-an-older-version", kGuidKey));
  SetupController(defaults).setUpApplication();
  // Any non-empty string survives as is, even one that is not in UUID form.
  EXPECT_EQ(defaults.stringForKey(kGuidKey), "made-by-an-older-version");
}

TEST(SetupControllerTest, FolderFailureIsLoggedAndSetUpGoesOn) {
  test::TempDir dir;
  test::writeFile(dir / "state-is-a-file", "x");
  const std::string oldState = std::getenv("XDG_STATE_HOME");
  // Pointing the state home at a regular file makes creating the folder beneath it fail. The old
  // value is restored right after the call so later tests get their own folder again.
  setenv("XDG_STATE_HOME", (dir / "state-is-a-file").c_str(), 1);
  UserDefaults defaults(dir / "defaults.plist");
  testing::internal::CaptureStderr();
  SetupController(defaults).setUpApplication();
  const std::string log = testing::internal::GetCapturedStderr();
  setenv("XDG_STATE_HOME", oldState.c_str(), 1);

  EXPECT_NE(log.find("SetupController.setUpApplication. Failed to create main application support directory: "),
            std::string::npos)
      << log;
  // The identifier is still written after the folder failure.
  EXPECT_TRUE(defaults.stringForKey(kGuidKey));
}

TEST(SetupControllerTest, GloballyUniqueStringsDoNotRepeat) {
  std::set<std::string> seen;
  // A set keeps only distinct values, so any repeat among the thousand draws leaves fewer than
  // 1000 entries.
  for (int i = 0; i < 1000; ++i) seen.insert(SetupController::newGloballyUniqueString());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qs
