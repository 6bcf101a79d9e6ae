// Inputs the property-list fuzz target once failed on
// (fuzz/regressions/plist_value/), read in the ordinary test build: each must
// now give a value or an error, as listed, not end the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "common/TempDir.h"
#include "platform/PlistValue.h"

namespace qs {
namespace {

std::vector<std::filesystem::path> regressions(const char* target) {
  std::vector<std::filesystem::path> files;
  std::filesystem::path dir = std::filesystem::path(QS_SOURCE_DIR) / "fuzz/regressions" / target;
  if (std::filesystem::is_directory(dir))
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// Every input of the folder, with whether it must now read.
struct Regression {
  const char* file;
  bool reads;
};
const Regression kPropertyLists[] = {
    {"crash-436e8acbfe190de41d8d97ead87910998939a66e", false},  // a NUL byte in an XML string
    {"nul-in-string.xml", false},
    {"crash-fc9af721598479a6e94c0d2f09f16a12922afdec", true},  // a date far past the clock's end
    {"dates-beyond-the-clock.bplist", true},
};

TEST(FuzzRegressionTest, PropertyListsFromFuzzingReadOrAreRefused) {
  std::vector<std::filesystem::path> files = regressions("plist_value");
  ASSERT_EQ(files.size(), std::size(kPropertyLists));
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto listed = std::find_if(std::begin(kPropertyLists), std::end(kPropertyLists),
                               [&](const Regression& r) { return file.filename() == r.file; });
    ASSERT_NE(listed, std::end(kPropertyLists)) << "an input without an expectation";
    Error error;
    std::optional<PlistValue> value = PlistValue::fromBytes(test::readFile(file), &error);
    EXPECT_EQ(value.has_value(), listed->reads) << error.description;
    if (!listed->reads) {
      EXPECT_EQ(error.domain, PlistValue::kErrorDomain);
      EXPECT_EQ(error.code, PlistValue::kErrorMalformed);
    }
  }
  // The same document without the NUL byte reads.
  std::string clean =
      test::readFile(std::filesystem::path(QS_SOURCE_DIR) / "fuzz/regressions/plist_value/nul-in-string.xml");
  clean.erase(clean.find('\0'), 1);
  std::optional<PlistValue> value = PlistValue::fromBytes(clean);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get("a")->stringValue(), "xy");
}

// Dates the clock cannot hold (years 9999 and 1) read as its latest and
// earliest dates instead of overflowing the clock's count.
TEST(FuzzRegressionTest, DatesBeyondTheClockAreHeldAtItsEnds) {
  std::optional<PlistValue> value = PlistValue::fromBytes(test::readFile(
      std::filesystem::path(QS_SOURCE_DIR) / "fuzz/regressions/plist_value/dates-beyond-the-clock.bplist"));
  ASSERT_TRUE(value);
  auto seconds = [&](const char* key) {
    const PlistValue* date = value->get(key);
    return date && date->asDate() ? PlistValue::secondsSinceReferenceDate(*date->asDate()) : -1.0;
  };
  EXPECT_GT(seconds("late"), 8.0e9);  // after 2254
  EXPECT_LT(seconds("late"), 8.3e9);
  EXPECT_LT(seconds("early"), -1.0e10);  // before 1684
  EXPECT_GT(seconds("early"), -1.1e10);
}

}  // namespace
}  // namespace qs
