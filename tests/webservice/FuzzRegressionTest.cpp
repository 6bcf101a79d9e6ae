// Inputs the property-list fuzz target once crashed on
// (fuzz/regressions/plist_value/), read in the ordinary test build: each must
// now give an error, not end the process.

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(FuzzRegressionTest, PropertyListsWithANulByteInXmlAreRefused) {
  std::vector<std::filesystem::path> files = regressions("plist_value");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    Error error;
    EXPECT_FALSE(PlistValue::fromBytes(test::readFile(file), &error));
    EXPECT_EQ(error.domain, PlistValue::kErrorDomain);
    EXPECT_EQ(error.code, PlistValue::kErrorMalformed);
  }
  // The same document without the NUL byte reads.
  std::string clean =
      test::readFile(std::filesystem::path(QS_SOURCE_DIR) / "fuzz/regressions/plist_value/nul-in-string.xml");
  clean.erase(clean.find('\0'), 1);
  std::optional<PlistValue> value = PlistValue::fromBytes(clean);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get("a")->stringValue(), "xy");
}

}  // namespace
}  // namespace qs
