/*
 * Tests the ScanSettings model object. It covers encoding and decoding of separator-led path
 * lists, and the single include-path string that holds both scanned folders and individually
 * chosen items. It also covers how scan filters map file extensions to content types, the
 * save-time check on size limits, and whether an Update falls inside the settings. The fixture
 * gives each test a fresh store in a temporary directory, with one Account linked to one
 * ScanSettings. addFilter attaches new filters to that same settings object.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Update.h"

namespace qs {
namespace {

using Paths = std::vector<std::string>;
// Each encoded entry is this separator, then a kind letter ('d' for type 0, 'f' for type 1, as the
// cases show), then the path. Expected strings are built from it rather than written as literals.
const std::string kSep = ScanSettings::stringsSeparator();

class ScanSettingsTest : public ::testing::Test {
 protected:
  // Opens a new store file inside this test's temporary directory. If the coordinator cannot be
  // opened, the fatal assertion stops SetUp and gtest skips the test body.
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    settings = ctx->insertNewObject<ScanSettings>("ScanSettings");
    // settings is the object every test below changes; the account owns it through this link.
    account->setScanSettings(settings.get());
  }
  // Creates the filter in the fixture's context and attaches it to settings. The returned pointer
  // lets a test inspect how the extensions string was parsed.
  std::shared_ptr<ScanFilter> addFilter(const std::string& type, const std::string& extensions) {
    auto filter = ScanFilter::createScanFilter(*ctx);
    filter->setContentType(type);
    filter->setExtensions(extensions);
    settings->addScanFiltersObject(*filter);
    return filter;
  }
  // Declared first, so it is destroyed last, after the context and coordinator that use the store
  // file inside it.
  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
  std::shared_ptr<ScanSettings> settings;
};

TEST_F(ScanSettingsTest, PathListsDecodeAndEncode) {
  const std::string folder = (dir / "folder").string();
  const std::string file = (dir / "file.txt").string();
  std::filesystem::create_directories(folder);
  test::writeFile(file, "x");
  // text nullopt means no stored value, and expected nullopt means no list at all. type picks
  // which kind of entry is returned.
  struct Case {
    const char* label;
    std::optional<std::string> text;
    int type;
    std::optional<Paths> expected;
  };
  // The separator-led strings hold 'd/a' twice and 'f/b/c.txt'. Type 0 returns only folders, each
  // once; type 1 returns only files; type 2 matches neither. A kind letter with no path is
  // skipped. The colon-joined strings without kind letters are checked against disk: type 0 keeps
  // only the existing folder, type 1 keeps both the folder and the file, and the missing 'gone'
  // path is dropped in both.
  const std::vector<Case> cases = {
      {"nil", std::nullopt, 0, std::nullopt},
      {"empty", "", 0, Paths{}},
      {"folders, duplicate dropped", kSep + "d/a" + kSep + "f/b/c.txt" + kSep + "d/a", 0, Paths{"/a"}},
      {"items", kSep + "d/a" + kSep + "f/b/c.txt" + kSep + "d/a", 1, Paths{"/b/c.txt"}},
      {"unknown type", kSep + "d/a", 2, Paths{}},
      {"kind letter without path", kSep + "d" + kSep + "d/a", 0, Paths{"/a"}},
      {"older encoding, folders", folder + ":" + (dir / "gone").string() + ":" + file, 0, Paths{folder}},
      {"older encoding, items", folder + ":" + (dir / "gone").string() + ":" + file, 1, Paths{folder, file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ScanSettings::pathsFromString(c.text, c.type), c.expected);
  }
  // Encoding drops empty paths and uses the type to choose the kind letter. An empty list encodes
  // to an empty string, while nullopt stays nullopt.
  EXPECT_EQ(ScanSettings::stringFromPaths(Paths{"/x", ""}, 1), kSep + "f/x");
  EXPECT_EQ(ScanSettings::stringFromPaths(Paths{"/x", "/y"}, 0), kSep + "d/x" + kSep + "d/y");
  EXPECT_EQ(ScanSettings::stringFromPaths(Paths{}, 0), "");
  EXPECT_EQ(ScanSettings::stringFromPaths(std::nullopt, 0), std::nullopt);
}

TEST_F(ScanSettingsTest, FolderAndItemListsShareIncludePathsWithoutDisturbingEachOther) {
  settings->setIncludePathsArray({"/home/ann"});
  settings->setIndividuallySelectedPathsArray({"/tmp/tax.pdf"});
  settings->setIncludePathsArray({"/home/ann", "/srv"});
  EXPECT_EQ(settings->includePathsArray(), (Paths{"/home/ann", "/srv"}));
  EXPECT_EQ(settings->individuallySelectedPathsArray(), (Paths{"/tmp/tax.pdf"}));
  // Both lists live in one string, folders first and then the selected files, each entry with its
  // own kind letter.
  EXPECT_EQ(settings->includePaths(), kSep + "d/home/ann" + kSep + "d/srv" + kSep + "f/tmp/tax.pdf");
  // With type 5 the folder list read back is unchanged.
  settings->setIncludePathsArray({"/ignored"}, 5);
  EXPECT_EQ(settings->includePathsArray(), (Paths{"/home/ann", "/srv"}));
  settings->setExcludePathsArray({"/home/ann/cache"});
  EXPECT_EQ(settings->excludePathsArray(), (Paths{"/home/ann/cache"}));
}

TEST_F(ScanSettingsTest, FiltersNameContentTypesByExtension) {
  // The pieces are split on spaces, commas and semicolons, trimmed, and lower-cased; empty pieces
  // are dropped.
  auto docs = addFilter("Documents", "  PDF, doc;;TXT \n");
  EXPECT_EQ(docs->extensionsArray(), (Paths{"pdf", "doc", "txt"}));
  addFilter("Photos", "jpg jpeg,png");
  // Lookup ignores case. An extension no filter names falls back to 'Previously Protected Files',
  // and the empty extension falls back to 'Files Without Extensions'.
  EXPECT_EQ(settings->contentTypeByFileExtension("PDF"), "Documents");
  EXPECT_EQ(settings->contentTypeByFileExtension("mov"), "Previously Protected Files");
  EXPECT_EQ(settings->contentTypeByFileExtension(""), "Files Without Extensions");
  // The set is the union of every filter's parsed extensions, with no duplicates.
  EXPECT_EQ(settings->allExtensionsSet(), (std::set<std::string>{"doc", "jpeg", "jpg", "pdf", "png", "txt"}));

  EXPECT_FALSE(settings->shouldProtectFilesWithoutExtensions());  // creates the extensionless filter
  settings->setShouldProtectFilesWithoutExtensions(true);
  EXPECT_TRUE(settings->shouldProtectFilesWithoutExtensions());
  // Once protection is on, the marker ':noext:' joins the extension set.
  EXPECT_TRUE(settings->allExtensionsSet().count(":noext:"));
  EXPECT_EQ(settings->scanFilters().size(), 3u);  // made once
  EXPECT_EQ(settings->extensionlessFilter()->contentType(), "Files Without Extensions");
  // Turning protection off clears the filter's extensions to nullopt but keeps the filter itself.
  settings->setShouldProtectFilesWithoutExtensions(false);
  EXPECT_EQ(settings->extensionlessFilter()->extensions(), std::nullopt);
}

// validateFileSize accepts zero and rejects -1. A negative limit stored on the object is only
// caught when the context saves, with kFileSizeInvalid and the offending value in the description.
TEST_F(ScanSettingsTest, NegativeSizeLimitsAreRefusedAtSave) {
  Error error;
  EXPECT_TRUE(ScanSettings::validateFileSize(PlistValue(int64_t(0)), &error));
  EXPECT_FALSE(ScanSettings::validateFileSize(PlistValue(int64_t(-1)), &error));
  settings->setMinFileSize(-5);
  EXPECT_FALSE(ctx->save(&error));
  EXPECT_EQ(error.description, "The value -5 is invalid");
  EXPECT_EQ(error.code, ScanSettings::kFileSizeInvalid);
  settings->setMinFileSize(0);
  // Each limit is checked on its own: with the minimum fixed, a negative maximum still blocks the
  // save.
  settings->setMaxFileSize(-1);
  EXPECT_FALSE(ctx->save(&error));
  settings->setMaxFileSize(0);
  EXPECT_TRUE(ctx->save(&error)) << error.description;
}

TEST_F(ScanSettingsTest, BackupSetMembership) {
  const auto root = dir / "home";
  const auto write = [&](const std::string& relative, size_t size) {
    test::writeFile(root / relative, std::string(size, 'x'));
    return (root / relative).string();
  };
  write("docs/a.jpg", 10);
  write("docs/big.jpg", 1000);
  write("docs/.hidden.jpg", 10);
  write("docs/README", 10);
  write("docs/notes.txt", 10);
  write("docs/cache/b.jpg", 10);
  write("docs/Tool.app/c.jpg", 10);
  write("other/d.jpg", 10);
  write("picked/.movie.MOV", 5000);
  write("docs/empty.jpg", 0);
  // Scans docs but not docs/cache, hand-picks one hidden movie outside docs, and caps the size at
  // 1000 bytes. minFileSize keeps its default, which the empty.jpg case expects to admit 0 bytes.
  settings->setIncludePathsArray({(root / "docs").string()});
  settings->setExcludePathsArray({(root / "docs/cache").string()});
  settings->setIndividuallySelectedPathsArray({(root / "picked/.movie.MOV").string()});
  settings->setMaxFileSize(1000);
  addFilter("Photos", "jpg");

  struct Case {
    const char* file;
    uint64_t size;
    const char* ext;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"docs/a.jpg", 10, "jpg", true},
      {"docs/big.jpg", 1000, "JPG", true},   // exactly the maximum, extension in any case
      {"docs/big.jpg", 1001, "jpg", false},  // over the maximum
      {"docs/empty.jpg", 0, "jpg", true},    // minFileSize 0
      {"docs/.hidden.jpg", 10, "jpg", false},
      {"docs/notes.txt", 10, "txt", false},  // no filter names it
      {"docs/README", 10, "", false},        // no extension, extensionless files not protected
      {"docs/cache/b.jpg", 10, "jpg", false},
      {"docs/Tool.app/c.jpg", 10, "jpg", false},
      {"other/d.jpg", 10, "jpg", false},         // outside every scanned folder
      {"picked/.movie.MOV", 5000, "MOV", true},  // individually selected: hidden, too big, no filter
  };
  // Builds a throwaway Update from the case's path, size and extension, asks whether it passes,
  // then deletes it so records do not pile up between checks.
  auto check = [&](const Case& c) {
    auto update = ctx->insertNewObject<Update>("Update");
    update->setPath((root / c.file).string());
    update->setSizeBytes(c.size);
    update->setFileExt(c.ext);
    const bool passes = update->passesScanSettings(*settings);
    ctx->deleteObject(*update);
    return passes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(check(c), c.passes);
  }
  // Each following setting changes one rule. Extensionless protection admits README, and the
  // hidden and package switches admit .hidden.jpg and Tool.app/c.jpg.
  settings->setShouldProtectFilesWithoutExtensions(true);
  EXPECT_TRUE(check({"docs/README", 10, "", true}));
  settings->setScanHiddenFiles(true);
  settings->setScanPackages(true);
  EXPECT_TRUE(check({"docs/.hidden.jpg", 10, "jpg", true}));
  EXPECT_TRUE(check({"docs/Tool.app/c.jpg", 10, "jpg", true}));
  // A minimum of 11 rejects the 10-byte file. With no include folders left, even a 100-byte jpg
  // inside docs fails.
  settings->setMinFileSize(11);
  EXPECT_FALSE(check({"docs/a.jpg", 10, "jpg", false}));
  settings->setIncludePathsArray({});
  EXPECT_FALSE(check({"docs/a.jpg", 100, "jpg", false}));
}

}  // namespace
}  // namespace qs
