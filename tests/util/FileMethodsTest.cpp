/*
 * Tests FileMethods folder helpers. They resolve search-path folders onto XDG base directories,
 * create sub-folders under them, and report failures either as POSIX errors or in the branded
 * error domain. They also refuse sub-folder names that would leave the application folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/TempDir.h"
#include "platform/XdgPaths.h"
#include "util/ErrorDomains.h"
#include "util/FileMethods.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace FileMethods;

TEST(FileMethodsTest, FindOrCreateDirectory) {
  Error error;
  // The Caches/User pair maps to the XDG cache home, with the relative sub-path joined beneath it
  // and created.
  const auto path = SK_findOrCreateDirectory(SearchPathDirectory::Caches, SearchPathDomain::User, "x/y", &error);
  ASSERT_TRUE(path) << error.description;
  EXPECT_EQ(*path, (XdgPaths::cacheHome() / "x/y").string());
  EXPECT_TRUE(fs::is_directory(*path));
  // Existing folders are fine.
  EXPECT_TRUE(SK_findOrCreateDirectory(SearchPathDirectory::Caches, SearchPathDomain::User, "x/y", nullptr));

  // No such folder in another domain: code 150 with both identifiers.
  EXPECT_FALSE(SK_findOrCreateDirectory(SearchPathDirectory::Library, SearchPathDomain::System, "", &error));
  EXPECT_EQ(error.domain, ErrorDomains::brandedErrorDomain());
  EXPECT_EQ(error.domain, "com.Quayside.Quayside.ErrorDomain");
  EXPECT_EQ(error.code, 150);
  // The description is checked verbatim, including the numeric identifiers of the folder and
  // domain asked for.
  EXPECT_EQ(error.description, "Path 5 not found for domain 8. Cannot proceed to create specified directory.");

  // A file in the way.
  test::writeFile(XdgPaths::cacheHome() / "blocked", "file");
  // Creation over an existing file fails with a POSIX error, not the branded domain.
  EXPECT_FALSE(SK_findOrCreateDirectory(SearchPathDirectory::Caches, SearchPathDomain::User, "blocked", &error));
  EXPECT_TRUE(error.isPosix());
}

TEST(FileMethodsTest, AppSupportFolders) {
  Error error;
  const auto base = SK_appSupportDirectory(&error);
  ASSERT_TRUE(base) << error.description;
  EXPECT_EQ(fs::path(*base).parent_path(), XdgPaths::stateHome());
  EXPECT_FALSE(fs::path(*base).filename().empty());
  EXPECT_TRUE(fs::is_directory(*base));

  // The sub-folder name is joined as given, directly under the base folder.
  const auto sub = SK_appSupportDirectoryWithSubDirectory("someone@example.com", &error);
  ASSERT_TRUE(sub) << error.description;
  EXPECT_EQ(*sub, (fs::path(*base) / "someone@example.com").string());
  EXPECT_TRUE(fs::is_directory(*sub));

  // Names that would leave the folder are refused and create nothing.
  for (const char* bad : {"../escape", "a/../../escape", "/tmp/escape", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SK_appSupportDirectoryWithSubDirectory(bad, &error));
    EXPECT_EQ(error.domain, ErrorDomains::brandedErrorDomain());
  }
  // Confirms that no refused name created anything outside the folder.
  EXPECT_FALSE(fs::exists(XdgPaths::stateHome() / "escape"));
}

}  // namespace
}  // namespace qs
