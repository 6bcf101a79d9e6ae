/*
 * Tests XdgPaths. User directories are read from user-dirs.dirs in XDG_CONFIG_HOME, with $HOME
 * expanded, fallback folder names for missing entries and nullopt for unknown names. A relative
 * XDG_DATA_HOME is ignored in favour of the default under home. Each test sets a variable with
 * setenv and then restores the old value.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/TempDir.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

TEST(XdgPathsTest, UserDirectoriesComeFromUserDirsFileElseDefaults) {
  test::TempDir dir;
  const std::string oldConfig = std::getenv("XDG_CONFIG_HOME");
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  test::writeFile(dir / "user-dirs.dirs",
                  "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"/srv/music\"\n");
  const auto home = XdgPaths::homeDirectory();
  EXPECT_EQ(XdgPaths::userDirectory("DOCUMENTS"), home / "Dokumente");
  EXPECT_EQ(XdgPaths::userDirectory("MUSIC"), std::filesystem::path("/srv/music"));
  // DOWNLOAD is not in the file, so the default Downloads folder under home is used.
  EXPECT_EQ(XdgPaths::userDirectory("DOWNLOAD"), home / "Downloads");
  EXPECT_EQ(XdgPaths::userDirectory("NOSUCH"), std::nullopt);
  setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
}

TEST(XdgPathsTest, RelativeXdgValuesAreIgnored) {
  const std::string old = std::getenv("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(XdgPaths::dataHome(), XdgPaths::homeDirectory() / ".local/share");
  setenv("XDG_DATA_HOME", old.c_str(), 1);
  // The name of the running test binary.
  EXPECT_EQ(XdgPaths::executableName(), "platform_tests");
}

}  // namespace
}  // namespace qs
