/*
 * Exercises PackageController against a temporary folder. The first test adds and removes URIs in
 * memory and saves them to PackageInfo.plist with savePkgInfoFile. A second controller on the same
 * folder then reads that file back, and reset is checked for issuing a fresh zip name. The second
 * test feeds loadPkgInfo missing, malformed or unsafe files. isPackageZipName checks the shape of
 * the generated zip names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "engine/PackageController.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// XML property-list header prefixed to the hand-written files in the load cases.
const char* kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

// "__" + an upper-case UUID (8-4-4-4-12) + ".zip".
bool isPackageZipName(const std::string& name) {
  // 42 = 2 for "__", 36 for the UUID and 4 for ".zip". rfind at position 0 tests only the prefix,
  // and substr(38) is the last four characters.
  if (name.size() != 2 + 36 + 4 || name.rfind("__", 0) != 0 || name.substr(38) != ".zip") return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = name[2 + i];
    // Offsets 8, 13, 18 and 23 of the UUID must be dashes. Every other character must be a digit
    // or upper-case A–F, so a lower-case hex name fails.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(PackageControllerTest, BookkeepingSurvivesAReload) {
  TempDir dir;
  PackageController package(dir.path().string());
  EXPECT_EQ(package.count(), 0u);
  EXPECT_FALSE(package.isPreparedOnServer());

  const std::string name = package.zipFileName();
  EXPECT_TRUE(isPackageZipName(name)) << name;
  EXPECT_EQ(package.zipFileName(), name);  // kept once made
  EXPECT_EQ(package.pkgZipPath(), (dir / name).string());
  // p2 is added twice. Removing it drops the first copy, leaving p1, p3, p2: three entries, hence
  // "3 files package" and the order expected after the reload.
  for (const char* uri :
       {"x-store://S/Update/p1", "x-store://S/Update/p2", "x-store://S/Update/p3", "x-store://S/Update/p2"})
    package.addUpdateURI(uri);
  package.removeUpdateURI("x-store://S/Update/p2");       // the first occurrence only
  package.removeUpdateURI("x-store://S/Update/missing");  // nothing
  package.setIsPreparedOnServer();
  EXPECT_EQ(package.generalName(), "3 files package");
  ASSERT_TRUE(package.savePkgInfoFile());

  // Changes after the save stay in memory until the next save.
  package.addUpdateURI("x-store://S/Update/unsaved");

  // A fresh controller on the same folder sees only what was saved, so the URI added after the
  // save is absent.
  PackageController reloaded(dir.path().string());
  EXPECT_EQ(reloaded.zipFileName(), name);
  EXPECT_EQ(reloaded.updateURIs(),
            (std::vector<std::string>{"x-store://S/Update/p1", "x-store://S/Update/p3", "x-store://S/Update/p2"}));
  EXPECT_TRUE(reloaded.hasUpdateURI("x-store://S/Update/p3"));
  EXPECT_FALSE(reloaded.hasUpdateURI("x-store://S/Update/unsaved"));
  EXPECT_EQ(reloaded.updateURIAtIndex(2), "x-store://S/Update/p2");
  // Index 3 is one past the three saved URIs and yields nullopt.
  EXPECT_EQ(reloaded.updateURIAtIndex(3), std::nullopt);
  EXPECT_TRUE(reloaded.isPreparedOnServer());

  // Emptying: the next package gets a new name.
  reloaded.reset();
  EXPECT_EQ(reloaded.count(), 0u);
  EXPECT_FALSE(reloaded.isPreparedOnServer());
  EXPECT_NE(reloaded.zipFileName(), name);
}

TEST(PackageControllerTest, FilesWithoutAUsableZipNameMeanNoPackage) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool isPackage;
    size_t count;
  } cases[] = {
      {"no file", "", false, 0},
      {"entries but no zip name",
       std::string(kPlistHead) + "<dict><key>kUpdateURIsKey</key><array><string>u1</string></array></dict></plist>",
       false, 0},
      {"zip name leading out of the folder",
       std::string(kPlistHead) + "<dict><key>kZipFileNameKey</key><string>../../victim</string></dict></plist>", false,
       0},
      {"not a property list", "garbage", false, 0},
      {"zip name only",
       std::string(kPlistHead) + "<dict><key>kZipFileNameKey</key><string>__A.zip</string></dict></plist>", true, 0},
      {"non-string entries are dropped",
       std::string(kPlistHead) +
           "<dict><key>kZipFileNameKey</key><string>__A.zip</string><key>kUpdateURIsKey</key>"
           "<array><string>u1</string><integer>5</integer><string>u2</string></array></dict></plist>",
       true, 2},
  };
  // Each case gets its own TempDir, so no file written by one case is seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.content.empty()) writeFile(dir / "PackageInfo.plist", c.content);
    PackageController package(dir.path().string());
    // A package is recognised only when the file carries a usable zip name. Entries without a
    // name, a name leading out of the folder, and text that is not a property list all give false
    // and count 0. The integer in the last case's array is dropped, so three items give count 2.
    EXPECT_EQ(package.loadPkgInfo(), c.isPackage);
    EXPECT_EQ(package.count(), c.count);
    // When no package is loaded, the controller still offers a "__" zip name whose path lies
    // directly in the folder, so the rejected "../../victim" is not used.
    if (!c.isPackage) {
      EXPECT_EQ(package.zipFileName().rfind("__", 0), 0u);
      EXPECT_EQ(fs::path(package.pkgZipPath()).parent_path(), dir.path());
    }
  }
}

}  // namespace
}  // namespace qs
