/*
 * Tests Bundle. It parses .strings text into a key-to-value table, handling comments, escapes,
 * byte-order marks and errors that name a line. It reads Info.plist and resources from a bundle
 * directory, looks up localized strings with fallback to the key, and finds and swaps the
 * process-wide main bundle. Tests that need files write them into their own temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/TempDir.h"
#include "platform/Bundle.h"

namespace qs {
namespace {

TEST(BundleTest, ParsesStringsFileSyntax) {
  // Covers block and line comments (an entry inside a line comment is ignored), escaped quotes and
  // backslashes, tab and newline escapes, and Unicode escapes in both letter cases. Also covered:
  // free spacing, two entries on one line, a key with no value, and an unquoted key.
  const std::string text =
      "/* Greeting\n   over two lines */\n"
      "\"Hello\" = \"Bonjour\";\n"
      "// a line comment \"Not\" = \"this\";\n"
      "\"Quote \\\"q\\\" and \\\\\" = \"Tab\\there\\nnext\";\n"
      "\"Escaped\" = \"\\U00e9t\\u00E9 \\UD83D\\UDE00\";\n"
      "  \"Spaced\"   =\t\"out\"  ;\"Same line\"=\"ok\";\n"
      "\"Lone key\";\n"
      "BareKey = \"bare\";\n"
      "\"Hello\" = \"Salut\";\n";  // a later entry wins
  Error error;
  const auto table = Bundle::parseStringsFile(text, &error);
  ASSERT_TRUE(table) << error.description;
  // A key with no value maps to itself, and the repeated Hello keeps its later value.
  const Bundle::StringTable expected = {
      {"Hello", "Salut"},
      {"Quote \"q\" and \\", "Tab\there\nnext"},
      {"Escaped", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"Spaced", "out"},
      {"Same line", "ok"},
      {"Lone key", "Lone key"},
      {"BareKey", "bare"},
  };
  EXPECT_EQ(*table, expected);
}

TEST(BundleTest, ReadsUtf16AndUtf8WithByteOrderMarks) {
  const std::string entry = "\"Key\" = \"Valu\xC3\xA9\";";
  // The same entry in UTF-16 of both byte orders and UTF-8 with a BOM.
  auto utf16 = [&](bool big) {
    // Writes the byte-order mark, then each 16-bit unit as two bytes in the chosen order.
    std::string out = big ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    const std::u16string units = u"\"Key\" = \"Valu\u00e9\";";
    for (char16_t u : units) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big ? hi : lo;
      out += big ? lo : hi;
    }
    return out;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"utf-16 little endian", utf16(false)},
      {"utf-16 big endian", utf16(true)},
      {"utf-8 with bom", "\xEF\xBB\xBF" + entry},
  };
  // All three encodings must give the same UTF-8 value as the plain entry.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto table = Bundle::parseStringsFile(bytes);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("Key"), "Valu\xC3\xA9");
  }
}

TEST(BundleTest, RejectsBrokenStringsFilesNamingTheLine) {
  // Every broken input must fail and put a line number in the error text.
  const std::pair<const char*, std::string> cases[] = {
      {"missing semicolon", "\"a\" = \"b\";\n\"c\" = \"d\"\n"}, {"unterminated text", "\"a\" = \"b\";\n\"c\" = \"d;\n"},
      {"unterminated comment", "\"a\" = \"b\";\n/* open\n"},    {"missing value", "\"a\" = ;\n"},
      {"bad unicode escape", "\"a\" = \"\\u12G4\";\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Error error;
    EXPECT_FALSE(Bundle::parseStringsFile(text, &error));
    EXPECT_NE(error.description.find("line "), std::string::npos) << error.description;
  }
  Error error;
  ASSERT_FALSE(Bundle::parseStringsFile("\"a\" = \"b\";\n\n\"c\" \"d\";\n", &error));
  EXPECT_NE(error.description.find("line 3"), std::string::npos) << error.description;
}

TEST(BundleTest, InfoDictionaryResourcesAndLocalizedStrings) {
  test::TempDir dir;
  PlistValue info(PlistValue::Dictionary{{"CFBundleName", "Quayside"}, {"SK_ADM_NbrSessionRecsToRetain", 30}});
  ASSERT_TRUE(info.writeFile(dir / "Info.plist", PlistValue::Format::Xml));
  test::writeFile(dir / "Resources" / "Localizable.strings", "\"Signed in\" = \"Angemeldet\";\n");
  test::writeFile(dir / "Resources" / "backupReportEmailTemplate.html", "<html/>");
  test::writeFile(dir / "secret.txt", "outside the resources");

  const Bundle bundle(dir.path());
  EXPECT_TRUE(bundle.hasInfoDictionary());
  ASSERT_NE(bundle.objectForInfoDictionaryKey("CFBundleName"), nullptr);
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleName")->stringValue(), "Quayside");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("SK_Missing"), nullptr);

  EXPECT_EQ(bundle.pathForResource("backupReportEmailTemplate", "html"),
            dir / "Resources" / "backupReportEmailTemplate.html");
  EXPECT_EQ(bundle.pathForResource("absent", "html"), std::nullopt);
  // Names that leave Resources, whether by '..' or by an absolute path, are refused even though
  // secret.txt exists.
  EXPECT_EQ(bundle.pathForResource("../secret", "txt"), std::nullopt);
  EXPECT_EQ(bundle.pathForResource((dir / "secret").string(), "txt"), std::nullopt);

  EXPECT_EQ(bundle.localizedString("Signed in"), "Angemeldet");
  // A missing key, or a table that does not exist, returns the key itself.
  EXPECT_EQ(bundle.localizedString("No user signed in"), "No user signed in");
  EXPECT_EQ(bundle.localizedString("Signed in", "NoSuchTable"), "Signed in");
}

TEST(BundleTest, MissingOrBrokenFilesLeaveEmptyTablesInsteadOfFailing) {
  const std::pair<const char*, std::string> cases[] = {
      {"missing Info.plist", ""},
      {"malformed Info.plist", "<plist><dict><key>a</key>"},
      {"Info.plist not a dictionary", PlistValue(PlistValue::Array{1, 2}).toXml()},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    if (!content.empty()) test::writeFile(dir / "Info.plist", content);
    // Every case also gets a truncated Localizable.strings. The bundle still builds, reports no
    // info dictionary, and returns keys unchanged.
    test::writeFile(dir / "Resources" / "Localizable.strings", "\"broken\" = ");
    const Bundle bundle(dir.path());
    EXPECT_FALSE(bundle.hasInfoDictionary());
    EXPECT_TRUE(bundle.infoDictionary().empty());
    EXPECT_EQ(bundle.localizedString("broken"), "broken");
  }
}

// Checks the real table in the source tree: it must parse, hold more than 50 entries, and agree
// with the bundle's own lookup.
TEST(BundleTest, ShippedStringTableParses) {
  const Bundle shipped(std::filesystem::path(QS_SOURCE_DIR) / "bundle");
  const auto path = shipped.pathForResource("Localizable", "strings");
  ASSERT_TRUE(path);
  Error error;
  const auto table = Bundle::parseStringsFile(test::readFile(*path), &error);
  ASSERT_TRUE(table) << error.description;
  EXPECT_GT(table->size(), 50u);
  EXPECT_EQ(shipped.localizedString("No user signed in"), table->at("No user signed in"));
}

TEST(BundleTest, MainBundleCanBeReplacedAndIsFoundNextToTheExecutable) {
  // The build copies bundle/ next to the test executables.
  const std::filesystem::path shipped = std::filesystem::path(QS_BINARY_DIR) / "bin" / "bundle";
  EXPECT_EQ(Bundle::mainBundle().bundlePath(), shipped);
  EXPECT_EQ(Bundle::defaultBundlePath(), shipped);
  // The environment variable overrides the default path. It is unset again so later tests see the
  // default.
  setenv("QS_BUNDLE_DIR", "/opt/quayside/bundle", 1);
  EXPECT_EQ(Bundle::defaultBundlePath(), std::filesystem::path("/opt/quayside/bundle"));
  unsetenv("QS_BUNDLE_DIR");

  test::TempDir dir;
  ASSERT_TRUE(PlistValue(PlistValue::Dictionary{{"CFBundleName", "Test"}})
                  .writeFile(dir / "Info.plist", PlistValue::Format::Xml));
  test::writeFile(dir / "Resources" / "Localizable.strings", "\"Start\" = \"Los\";");
  const Bundle& before = Bundle::mainBundle();
  // Replaces the process-wide main bundle; QSLocalizedString then reads from the new one.
  Bundle::TEST_setMainBundle(dir.path());
  EXPECT_EQ(Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleName")->stringValue(), "Test");
  EXPECT_EQ(QSLocalizedString("Start"), "Los");
  // A reference taken before the switch stays usable.
  EXPECT_EQ(before.bundlePath(), shipped);
  // Puts the shipped bundle back so later tests in the same process are unaffected.
  Bundle::TEST_setMainBundle(shipped);
}

}  // namespace
}  // namespace qs
