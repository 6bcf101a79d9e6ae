/*
 * Checks MyDefaults, which turns the bundle's factory configuration into the values a user starts
 * with. Folder lists are resolved to absolute paths, size limits are scanned as integers and
 * schedule defaults are read, and the resolved set is registered into UserDefaults. Bundles come
 * from TestBundle dictionaries, except in one test that points the main bundle at the shipped
 * folder. Expected paths are built through XdgPaths, so they follow the per-process HOME that the
 * shared test entry sets up.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TestBundle.h"
#include "common/TempDir.h"
#include "config/ConfigurationKeys.h"
#include "config/MyDefaults.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

using Dict = PlistValue::Dictionary;
using Strings = std::vector<std::string>;
using test::TestBundle;

// Expected paths use the actual home folder, because HOME points at a per-process temporary folder
// rather than a fixed place.
std::string home() { return XdgPaths::homeDirectory().string(); }

// The resolved lists drop blank and whitespace-only entries, keep their order and normalise the
// remaining paths. "Documents" becomes home/Documents and "~/Work/../Projects" becomes
// home/Projects. "TRASH" becomes home/.Trash, "library" becomes the XDG data home, "/var//tmp/"
// becomes /var/tmp, and "home directory" becomes home itself.
TEST(MyDefaultsTest, FolderListsResolveAndDropBlankEntriesInOrder) {
  const TestBundle bundle({
      {"SK_DirectoryInclusions", PlistValue::Array{"Documents", "  ", "~/Work/../Projects"}},
      {"SK_DirectoryExclusions", PlistValue::Array{"TRASH", "", "library", "/var//tmp/"}},
      {"SK_MailInclusions", PlistValue::Array{"\t", "home directory"}},
  });
  const MyDefaults defaults(bundle.bundle());

  // The raw lists keep every entry as written.
  EXPECT_EQ(defaults.getFactoryFilterDirInclusions(), (Strings{"Documents", "  ", "~/Work/../Projects"}));
  EXPECT_EQ(defaults.getFactoryFilterDirExclusions().size(), 4u);
  EXPECT_EQ(defaults.getFactoryFilterMailInclusions().size(), 2u);

  EXPECT_EQ(defaults.getFactoryFilterDirInclusionPaths(), (Strings{home() + "/Documents", home() + "/Projects"}));
  EXPECT_EQ(defaults.getFactoryFilterDirExclusionPaths(),
            (Strings{home() + "/.Trash", XdgPaths::dataHome().string(), "/var/tmp"}));
  EXPECT_EQ(defaults.getFactoryFilterMailInclusionPaths(), (Strings{home()}));
}

// Min and max are read the same way. Zero and negative numbers are kept as they are, numeric text
// is scanned up to the first non-digit, and anything that is not a number, including a missing
// key, gives -1 and logs an error.
TEST(MyDefaultsTest, SizeLimitsScanAsIntegersElseMinusOne) {
  struct Case {
    const char* name;
    PlistValue value;  // null: key missing
    int64_t expected;
    bool logged;
  } cases[] = {
      {"zero", 0, 0, false},
      {"five gibibytes", int64_t{5368709120}, 5368709120, false},
      {"text", "1024", 1024, false},
      {"text with trailing words", "2048 bytes", 2048, false},
      {"negative", -10, -10, false},
      {"not a number", "lots", -1, true},
      {"a list", PlistValue::Array{1}, -1, true},
      {"missing", PlistValue(), -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dict info;
    if (!c.value.isNull()) {
      info[ConfigKeys::SK_FileSizeBytesMinInclusionFilter] = c.value;
      info[ConfigKeys::SK_FileSizeBytesMaxInclusionFilter] = c.value;
    }
    const TestBundle bundle(info);
    const MyDefaults defaults(bundle.bundle());
    // Capture starts after construction, so only logging done by the two getters counts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(defaults.getFactoryFilterFileSizBytesMin(), c.expected);
    EXPECT_EQ(defaults.getFactoryFilterFileSizBytesMax(), c.expected);
    const std::string log = testing::internal::GetCapturedStderr();
    // Compares whether the error text is present with the case's flag, so logging for a valid
    // value fails as well.
    EXPECT_EQ(log.find("Error: configuration value is NOT integer") != std::string::npos, c.logged) << log;
  }
}

TEST(MyDefaultsTest, ScheduleDefaults) {
  // The number of hours is clamped to 1..23. 0 and -5 give 1, while 24 and 2^40 give 23. Text "6"
  // is scanned to 6, and a missing key gives 1.
  const std::pair<PlistValue, int64_t> hours[] = {
      {0, 1}, {24, 23}, {12, 12}, {-5, 1}, {"6", 6}, {PlistValue(), 1}, {int64_t{1} << 40, 23},
  };
  for (const auto& [value, expected] : hours) {
    SCOPED_TRACE(value.description());
    Dict info;
    if (!value.isNull()) info[ConfigKeys::SK_ScheduleDefaultNumberOfHours] = value;
    const TestBundle bundle(info);
    EXPECT_EQ(MyDefaults(bundle.bundle()).getFactoryScheduleNumberOfHours(), expected);
  }

  const TestBundle configured({{"SK_ScheduleDefaultFrequency", "weekly"},
                               {"SK_ScheduleDefaultDayOfWeek", "Friday"},
                               {"SK_ScheduleDefaultDailyTimeOfDay", "02:30"},
                               {"SK_ScheduleDefaultWeeklyTimeOfDay", "23:05"}});
  const MyDefaults defaults(configured.bundle());
  EXPECT_EQ(defaults.getFactoryScheduleFrequency(), "weekly");  // raw; the schedule compares case-insensitively
  EXPECT_EQ(defaults.getFactoryScheduleDayOfWeek(), "Friday");
  EXPECT_EQ(defaults.getFactoryScheduleDailyTimeOfDay(), "02:30");
  EXPECT_EQ(defaults.getFactoryScheduleWeeklyTimeOfDay(), "23:05");

  // With no keys, the string schedule defaults come back empty rather than as built-in values.
  const TestBundle empty({});
  EXPECT_EQ(MyDefaults(empty.bundle()).getFactoryScheduleFrequency(), "");
  EXPECT_EQ(MyDefaults(empty.bundle()).getFactoryScheduleWeeklyTimeOfDay(), "");
}

// loadFactoryDefaults registers the resolved factory values in the volatile domain of
// UserDefaults. The whitespace entry is dropped, "trash" is resolved in lower case, "12x" is
// scanned to 12 and "none" becomes -1.
TEST(MyDefaultsTest, FactoryDefaultsAreWhatTheUserSeesUntilChanged) {
  const Dict filters = {{"Photos", "jpg jpeg, png"}, {"Documents", "pdf;odt"}};
  const TestBundle bundle({
      {"SK_DirectoryInclusions", PlistValue::Array{"home directory", " "}},
      {"SK_DirectoryExclusions", PlistValue::Array{"trash"}},
      {"SK_MailInclusions", PlistValue::Array{"~/.thunderbird"}},
      {"SK_FileExtensionInclusionFilters", filters},
      {"SK_FileSizeBytesMinInclusionFilter", "12x"},
      {"SK_FileSizeBytesMaxInclusionFilter", "none"},
      {"SK_ScheduleDefaultFrequency", "Daily"},  // schedule keys are not registered
  });
  test::TempDir dir;
  UserDefaults userDefaults(dir / "defaults.plist");
  MyDefaults(bundle.bundle()).loadFactoryDefaults(userDefaults);

  EXPECT_EQ(userDefaults.arrayForKey("SK_DirectoryInclusions"), (PlistValue::Array{home()}));
  EXPECT_EQ(userDefaults.arrayForKey("SK_DirectoryExclusions"), (PlistValue::Array{home() + "/.Trash"}));
  EXPECT_EQ(userDefaults.arrayForKey("SK_MailInclusions"), (PlistValue::Array{home() + "/.thunderbird"}));
  EXPECT_EQ(userDefaults.dictionaryForKey("SK_FileExtensionInclusionFilters"), filters);
  EXPECT_EQ(userDefaults.objectForKey("SK_FileSizeBytesMinInclusionFilter"), PlistValue(12));
  EXPECT_EQ(userDefaults.objectForKey("SK_FileSizeBytesMaxInclusionFilter"), PlistValue(-1));
  // Six keys: three folder lists, the extension filters and the two size limits; the configured
  // schedule frequency is not among them.
  EXPECT_EQ(userDefaults.volatileDomain().size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(userDefaults.path()));  // registered, never written

  // A user's own value wins and survives; removing it shows the factory value again.
  ASSERT_TRUE(userDefaults.setObject(PlistValue::Array{"/srv/data"}, "SK_DirectoryInclusions"));
  EXPECT_EQ(userDefaults.arrayForKey("SK_DirectoryInclusions"), (PlistValue::Array{"/srv/data"}));
  ASSERT_TRUE(userDefaults.removeObject("SK_DirectoryInclusions"));
  EXPECT_EQ(userDefaults.arrayForKey("SK_DirectoryInclusions"), (PlistValue::Array{home()}));
}

// Even with no keys, factoryDefaults holds all six entries: empty lists, an empty filter
// dictionary and -1 for both size limits.
TEST(MyDefaultsTest, MissingKeysGiveEmptyFactoryDefaults) {
  const TestBundle bundle({});
  const Dict factory = MyDefaults(bundle.bundle()).factoryDefaults();
  const Dict expected = {
      {"SK_DirectoryInclusions", PlistValue::Array{}}, {"SK_DirectoryExclusions", PlistValue::Array{}},
      {"SK_MailInclusions", PlistValue::Array{}},      {"SK_FileExtensionInclusionFilters", Dict{}},
      {"SK_FileSizeBytesMinInclusionFilter", -1},      {"SK_FileSizeBytesMaxInclusionFilter", -1},
  };
  EXPECT_EQ(factory, expected);
}

TEST(MyDefaultsTest, ShippedFactoryDefaultsThroughTheMainBundle) {
  // The default constructor reads the main bundle; point it at the shipped one.
  Bundle::TEST_setMainBundle(std::filesystem::path(QS_SOURCE_DIR) / "bundle");
  // The default constructor reads the main bundle at the moment it runs, while it points at the
  // shipped folder.
  const MyDefaults defaults;
  const Dict factory = defaults.factoryDefaults();
  // Restored before any ASSERT below can return early, so later tests in this process see the
  // build's bundle again.
  Bundle::TEST_setMainBundle(std::filesystem::path(QS_BINARY_DIR) / "bin" / "bundle");

  EXPECT_EQ(factory.at("SK_DirectoryInclusions"), PlistValue(PlistValue::Array{home()}));
  const auto* exclusions = factory.at("SK_DirectoryExclusions").asArray();
  ASSERT_NE(exclusions, nullptr);
  for (const std::string& expected : {home() + "/.Trash", XdgPaths::dataHome().string()}) {
    EXPECT_NE(std::find(exclusions->begin(), exclusions->end(), PlistValue(expected)), exclusions->end()) << expected;
  }
  // Every resolved exclusion must be an absolute path.
  for (const auto& path : *exclusions) EXPECT_EQ(path.asString()->front(), '/') << path.description();
  // The shipped minimum 0 and a positive maximum show that both limits were scanned rather than
  // replaced by -1.
  EXPECT_EQ(factory.at("SK_FileSizeBytesMinInclusionFilter").integerValue(), 0);
  EXPECT_GT(factory.at("SK_FileSizeBytesMaxInclusionFilter").integerValue(), 0);
  EXPECT_GE(factory.at("SK_FileExtensionInclusionFilters").asDictionary()->size(), 4u);
}

}  // namespace
}  // namespace qs
