/*
 * Checks how Configuration reads a bundle's information dictionary. The shipped bundle must define
 * every key the readers use, with the expected plist type and values they accept unchanged. Test
 * bundles built from hand-made dictionaries exercise the fallbacks and the lenient parsing. Each
 * test builds a Bundle, either the shipped folder or a TestBundle, wraps it in a Configuration and
 * compares the typed getters with expected results. Fallback cases also capture stderr, because
 * replacing a value with its minimum is logged together with the configured value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "TestBundle.h"
#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"

namespace qs {
namespace {

using Dict = PlistValue::Dictionary;

using test::TestBundle;

// True only for exactly five characters shaped HH:MM with hour below 24 and minute below 60. For
// example "02:30" passes, "2:30" fails on length and "24:00" fails on the hour. The digit checks
// come first and && short-circuits, so std::stoi only ever sees digits and cannot throw.
bool isTimeText(const std::string& text) {
  return text.size() == 5 && std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::isdigit(static_cast<unsigned char>(text[1])) && text[2] == ':' &&
         std::isdigit(static_cast<unsigned char>(text[3])) && std::isdigit(static_cast<unsigned char>(text[4])) &&
         std::stoi(text.substr(0, 2)) < 24 && std::stoi(text.substr(3)) < 60;
}

// Reads the real bundle folder from the source tree, so an edit to the shipped information
// dictionary fails here if it drops a key, changes a key's type or leaves a string empty.
TEST(ConfigurationTest, ShippedInfoPlistConfiguresEveryKeyWithUsableValues) {
  const Bundle shipped(std::filesystem::path(QS_SOURCE_DIR) / "bundle");
  ASSERT_TRUE(shipped.hasInfoDictionary());
  const Configuration config(shipped);

  using T = PlistValue::Type;
  // Each key paired with the plist type its value must have; a mismatch is reported under the
  // key's name through the scoped trace below.
  const std::pair<const char*, T> keys[] = {
      {"CFBundleName", T::String},
      {"CFBundleExecutable", T::String},
      {"CFBundleIdentifier", T::String},
      {"CFBundleVersion", T::String},
      {"CFBundleShortVersionString", T::String},
      {ConfigKeys::SK_DirectoryInclusions, T::Array},
      {ConfigKeys::SK_DirectoryExclusions, T::Array},
      {ConfigKeys::SK_MailInclusions, T::Array},
      {ConfigKeys::SK_FileExtensionInclusionFilters, T::Dictionary},
      {ConfigKeys::SK_FileSizeBytesMinInclusionFilter, T::Integer},
      {ConfigKeys::SK_FileSizeBytesMaxInclusionFilter, T::Integer},
      {ConfigKeys::SK_ScheduleDefaultFrequency, T::String},
      {ConfigKeys::SK_ScheduleDefaultDayOfWeek, T::String},
      {ConfigKeys::SK_ScheduleDefaultNumberOfHours, T::Integer},
      {ConfigKeys::SK_ScheduleDefaultDailyTimeOfDay, T::String},
      {ConfigKeys::SK_ScheduleDefaultWeeklyTimeOfDay, T::String},
      {ConfigKeys::SK_ADM_SecondsAppScheduleCheck, T::Integer},
      {ConfigKeys::SK_ADM_DaysBeforeBaselineRefresh, T::Integer},
      {ConfigKeys::SK_ADM_NbrHistoryRecsToRetain, T::Integer},
      {ConfigKeys::SK_ADM_NbrSessionRecsToRetain, T::Integer},
      {ConfigKeys::SK_ADM_NbrFilesToScanBeforeSave, T::Integer},
      {ConfigKeys::SK_ResTransferPartSizeBytes, T::Integer},
      {ConfigKeys::SK_DisableCentralMonitoring, T::Boolean},
      {ConfigKeys::SK_EmailReportsFromAddress, T::String},
      {ConfigKeys::SK_WebServicesSettingsFilename, T::String},
      {ConfigKeys::SK_CompanyName, T::String},
      {ConfigKeys::SK_CompanyShortName, T::String},
      {ConfigKeys::SK_ProductName, T::String},
      {ConfigKeys::SK_UseDynamicRebranding, T::Boolean},
      {ConfigKeys::SK_MyAccountLinkName, T::String},
      {ConfigKeys::SK_SupportLinkName, T::String},
      {ConfigKeys::SK_SupportKbLinkName, T::String},
      {ConfigKeys::SK_SupportChatLinkName, T::String},
      {ConfigKeys::SK_SupportCreateTicketLinkName, T::String},
      {ConfigKeys::SK_ForgotUnamePwdLinkName, T::String},
      {ConfigKeys::SK_ForgotUsrPwdUrl, T::String},
  };
  for (const auto& [key, type] : keys) {
    SCOPED_TRACE(key);
    const PlistValue* value = config.objectForKey(key);
    // ASSERT returns from the whole test, not just this iteration, so the keys after the first
    // missing one go unchecked until it is added.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type(), type);
    // asString is null for non-string values, so only strings are checked for emptiness.
    if (const std::string* text = value->asString()) {
      EXPECT_FALSE(text->empty());
    }
  }
  EXPECT_EQ(config.stringForKey("CFBundleName"), "Quayside");
  EXPECT_EQ(config.stringForKey("CFBundleExecutable"), "Quayside");
  EXPECT_EQ(config.stringForKey("CFBundleShortVersionString"), "0.1.0");

  // The values are ones the readers accept without falling back.
  EXPECT_EQ(config.nbrFilesToScanBeforeSave(), config.integerForKey(ConfigKeys::SK_ADM_NbrFilesToScanBeforeSave));
  // Equality with the raw integer shows the reader kept the shipped value; the fallback test shows
  // that values below 1000 would be replaced.
  EXPECT_EQ(config.resTransferPartSizeBytes(), config.integerForKey(ConfigKeys::SK_ResTransferPartSizeBytes));
  EXPECT_GT(config.secondsAppScheduleCheck(), 0);
  EXPECT_GT(config.daysBeforeBaselineRefresh(), 0);
  EXPECT_GT(config.nbrHistoryRecsToRetain(), 0);
  EXPECT_GT(config.nbrSessionRecsToRetain(), 0);
  // The frequency must match one of these spellings exactly; std::find compares case-sensitively.
  const std::vector<std::string> frequencies = {"Hourly", "Daily", "Weekly", "Off"};
  EXPECT_NE(
      std::find(frequencies.begin(), frequencies.end(), config.stringForKey(ConfigKeys::SK_ScheduleDefaultFrequency)),
      frequencies.end());
  const auto hours = config.integerForKey(ConfigKeys::SK_ScheduleDefaultNumberOfHours);
  // The shipped hours must already lie within 1..23, the range that MyDefaults clamps to, so no
  // clamping is involved.
  EXPECT_TRUE(hours >= 1 && hours <= 23);
  EXPECT_TRUE(isTimeText(config.stringForKey(ConfigKeys::SK_ScheduleDefaultDailyTimeOfDay)));
  EXPECT_TRUE(isTimeText(config.stringForKey(ConfigKeys::SK_ScheduleDefaultWeeklyTimeOfDay)));
  // The settings file name is joined to the bundle's resource folder and must name a file that
  // exists there.
  EXPECT_TRUE(std::filesystem::exists(shipped.resourcePath() / config.webServicesSettingsFilename()));

  // Every content type lists real extensions, and the common kinds are there.
  const Dict filters = config.dictionaryForKey(ConfigKeys::SK_FileExtensionInclusionFilters);
  // count yields 0 or 1 for a key, and the streamed type name tells which content type is missing.
  for (const char* type : {"Documents", "Photos", "Music", "Movies"}) EXPECT_TRUE(filters.count(type)) << type;
  for (const auto& [type, extensions] : filters) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(extensions.isString());
    // Each content type maps to a single string of extensions, at least three characters long,
    // which is the length of one short extension.
    EXPECT_GE(extensions.asString()->size(), 3u);
  }
  EXPECT_NE(filters.at("Photos").asString()->find("jpg"), std::string::npos);
  EXPECT_NE(filters.at("Documents").asString()->find("pdf"), std::string::npos);
}

// Table-driven: each case builds its own bundle and lists the three values the readers must
// return. Missing, non-numeric, zero, negative and below-minimum values give the fallbacks 100,
// 1000 and 60.0. Numeric text is parsed as a number, and a part size above the 32-bit range is
// capped instead of wrapping.
TEST(ConfigurationTest, TuningValuesFallBackWhenMissingOrOutOfRange) {
  // 5000000000 exceeds 4294967295, so the expected part size is this maximum and not 705032704,
  // the low 32 bits a plain cast would keep.
  const auto maxPart = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* name;
    Dict info;
    int64_t filesBeforeSave;
    uint32_t partSize;
    double scheduleCheck;
  } cases[] = {
      {"all missing", {}, 100, 1000, 60.0},
      {"usable values",
       {{"SK_ADM_NbrFilesToScanBeforeSave", 250},
        {"SK_ResTransferPartSizeBytes", 4194304},
        {"SK_ADM_SecondsAppScheduleCheck", 30.5}},
       250,
       4194304,
       30.5},
      {"below the minimum",
       {{"SK_ADM_NbrFilesToScanBeforeSave", 0},
        {"SK_ResTransferPartSizeBytes", 999},
        {"SK_ADM_SecondsAppScheduleCheck", 0}},
       100,
       1000,
       60.0},
      {"negative",
       {{"SK_ADM_NbrFilesToScanBeforeSave", -5},
        {"SK_ResTransferPartSizeBytes", -1},
        {"SK_ADM_SecondsAppScheduleCheck", -3}},
       100,
       1000,
       60.0},
      {"numbers as text",
       {{"SK_ADM_NbrFilesToScanBeforeSave", "300"},
        {"SK_ResTransferPartSizeBytes", "2048"},
        {"SK_ADM_SecondsAppScheduleCheck", "45"}},
       300,
       2048,
       45.0},
      {"not numbers",
       {{"SK_ADM_NbrFilesToScanBeforeSave", "many"},
        {"SK_ResTransferPartSizeBytes", PlistValue::Array{}},
        {"SK_ADM_SecondsAppScheduleCheck", "often"}},
       100,
       1000,
       60.0},
      {"part size beyond 32 bits", {{"SK_ResTransferPartSizeBytes", int64_t{5000000000}}}, 100, maxPart, 60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary bundle for each case, so no case sees another case's keys.
    const TestBundle bundle(c.info);
    const Configuration config(bundle.bundle());
    EXPECT_EQ(config.nbrFilesToScanBeforeSave(), c.filesBeforeSave);
    EXPECT_EQ(config.resTransferPartSizeBytes(), c.partSize);
    // DOUBLE_EQ because the check interval is a real number; 30.5 must come back unrounded.
    EXPECT_DOUBLE_EQ(config.secondsAppScheduleCheck(), c.scheduleCheck);
  }
}

// A reader that falls back writes a line to stderr naming the key and the configured value: 12 for
// the part size, and "(null)" for the file count, which is missing. The expected text has no space
// after the period, so it must match the logged format exactly.
TEST(ConfigurationTest, FallbacksAreLoggedWithTheConfiguredValue) {
  const TestBundle bundle({{"SK_ResTransferPartSizeBytes", 12}});
  const Configuration config(bundle.bundle());
  // Capture starts after the Configuration is built, so the log lines must come from the getter
  // calls themselves and not from construction.
  testing::internal::CaptureStderr();
  EXPECT_EQ(config.resTransferPartSizeBytes(), 1000u);
  EXPECT_EQ(config.nbrFilesToScanBeforeSave(), 100);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SK_ResTransferPartSizeBytes set to 12.Now resetting to minimum of 1000."), std::string::npos)
      << log;
  EXPECT_NE(log.find("SK_ADM_NbrFilesToScanBeforeSave set to (null).Now resetting to minimum of 100."),
            std::string::npos)
      << log;
}

// scannedIntegerForKey takes a leading integer. It accepts leading blanks and a sign and ignores
// trailing text, so " -7 bytes" gives -7. Reals are truncated (1.9 gives 1) and true gives 1.
// Words, arrays and missing keys give no value, and text beyond the int64 range saturates to its
// maximum.
TEST(ConfigurationTest, ScannedIntegersAndListsReadLeniently) {
  const TestBundle bundle({
      {"int", 12},
      {"text", "12"},
      {"signed text with tail", " -7 bytes"},
      {"word", "abc"},
      {"real", 1.9},
      {"true", true},
      {"list", PlistValue::Array{"a", 3, "b"}},
      {"huge", "99999999999999999999"},
  });
  const Configuration config(bundle.bundle());
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"int", 12},
      {"text", 12},
      {"signed text with tail", -7},
      {"word", std::nullopt},
      {"real", 1},
      {"true", 1},
      {"list", std::nullopt},
      {"missing", std::nullopt},
      {"huge", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(config.scannedIntegerForKey(key), expected);
  }
  // Only the string elements of the array are kept, so the integer 3 is dropped. A non-array or
  // missing key gives an empty list, and dictionaryForKey likewise gives an empty dictionary for
  // an array.
  EXPECT_EQ(config.stringArrayForKey("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(config.stringArrayForKey("text").empty());
  EXPECT_TRUE(config.stringArrayForKey("missing").empty());
  EXPECT_TRUE(config.dictionaryForKey("list").empty());
  // An integer value is returned as its decimal text, and a missing key gives an empty string.
  EXPECT_EQ(config.stringForKey("int"), "12");
  EXPECT_EQ(config.stringForKey("missing"), "");
}

}  // namespace
}  // namespace qs
