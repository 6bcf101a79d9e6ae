/*
 * Checks the property-list value type: round trips through the XML and binary encodings, reading
 * hand-written XML and hand-built binary objects, and rejecting malformed, truncated, over-deep
 * and self-multiplying input with a domain and code. It also covers lenient scalar conversions,
 * dictionary subscripting, file writes that replace the old file, and the text description.
 * sampleValue builds one nested dictionary holding every value kind. binaryPlist assembles a
 * binary file from raw object byte strings plus an offset table and trailer, and nested builds
 * deeply nested XML for the depth limit. Each test builds its own values, so no test depends on
 * another having run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/TempDir.h"
#include "platform/PlistValue.h"

namespace qs {

// gtest finds this overload by argument-dependent lookup in namespace qs, so a failed EXPECT_EQ on
// two PlistValues prints their descriptions rather than raw object bytes.
void PrintTo(const PlistValue& value, std::ostream* os) { *os << value.description(); }

namespace {

using namespace std::chrono;

// Adds the microseconds to the seconds, then converts the sum to the system clock's tick with
// duration_cast, which truncates if that clock is coarser than a microsecond.
PlistValue::Date unixDate(int64_t seconds, int64_t micros = 0) {
  return PlistValue::Date(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + microseconds(micros)));
}

// One value of every type, nested, with the awkward cases of each.
PlistValue sampleValue(bool wholeSecondDates) {
  PlistValue::Dictionary dict;
  // Markup characters and both quote kinds must be escaped in XML, and the trailing non-ASCII
  // UTF-8 sequences of differing lengths must come back byte for byte.
  dict["text"] = "a < b & c > \"d\" 'e' \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80";
  dict["empty text"] = "";
  dict["zero"] = 0;
  dict["negative"] = -42;
  // Both int64 extremes check that the encoders keep the full signed range, including the minimum,
  // which has no positive counterpart.
  dict["int64 max"] = std::numeric_limits<int64_t>::max();
  dict["int64 min"] = std::numeric_limits<int64_t>::min();
  dict["real"] = 0.1;
  // A negative value near the bottom of the double range must read back equal under EXPECT_EQ, so
  // reals have to be written with enough digits.
  dict["tiny real"] = -1.5e-300;
  dict["yes"] = true;
  dict["no"] = false;
  // With wholeSecondDates false, the fractions are 0.25 s and 0.750001 s, and the second needs
  // microsecond precision. The second date is 946684800 - 978307200 = -31622400 s from the
  // reference date, so it is negative in that epoch.
  dict["date after 2001"] = unixDate(1700000000, wholeSecondDates ? 0 : 250000);
  dict["date before 2001"] = unixDate(946684800, wholeSecondDates ? 0 : 750001);
  // Zero bytes and bytes with the high bit set check that data is kept as raw bytes, not as a
  // terminated or signed string.
  dict["data"] = PlistValue::Data{0, 1, 2, 0xFF, 0, 0x80};
  dict["empty data"] = PlistValue::Data{};
  // An empty array and an empty dictionary inside an array must survive as their own types rather
  // than vanish.
  dict["array"] = PlistValue::Array{1, "two", PlistValue::Array{}, PlistValue::Dictionary{}};
  dict["nested"] = PlistValue::Dictionary{{"inner", PlistValue::Dictionary{{"k", "v"}}}};
  return PlistValue(dict);
}

TEST(PlistValueTest, RoundTripsEveryTypeThroughBothFormats) {
  // XML dates carry whole seconds only; binary dates keep the fraction.
  const PlistValue xmlSample = sampleValue(true);
  // toXml returns text that goes through the string overload of fromBytes, while the binary path
  // below uses the pointer-and-size overload.
  const auto fromXml = PlistValue::fromBytes(xmlSample.toXml());
  ASSERT_TRUE(fromXml);
  EXPECT_EQ(*fromXml, xmlSample);

  const PlistValue binSample = sampleValue(false);
  const auto bin = binSample.toBinary();
  // Requiring 8 bytes first keeps the six-byte magic comparison and the two version bytes within
  // the buffer.
  ASSERT_GE(bin.size(), 8u);
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 6), "bplist");
  const auto fromBin = PlistValue::fromBytes(bin.data(), bin.size());
  ASSERT_TRUE(fromBin);
  EXPECT_EQ(*fromBin, binSample);
}

TEST(PlistValueTest, ReadsHandWrittenXmlWithReferenceDateEpoch) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>when</key><date>2001-01-01T00:01:40Z</date>
  <key>flag</key><true/>
  <key>ratio</key><real>2.5</real>
  <key>count</key><integer>-7</integer>
  <key>blob</key><data>AAEC/w==</data>
  <key>name</key><string>Tom &amp; Jerry</string>
</dict>
</plist>)";
  Error error;
  const auto value = PlistValue::fromBytes(xml, &error);
  ASSERT_TRUE(value) << error.description;
  ASSERT_TRUE(value->get("when") && value->get("when")->isDate());
  // 978307200 is the reference date in Unix seconds, so this assertion and the next check the same
  // instant in both epochs.
  EXPECT_DOUBLE_EQ(PlistValue::secondsSinceReferenceDate(*value->get("when")->asDate()), 100.0);
  EXPECT_EQ(*value->get("when")->asDate(), unixDate(978307200 + 100));
  EXPECT_EQ(*value->get("flag"), PlistValue(true));
  EXPECT_EQ(*value->get("ratio"), PlistValue(2.5));
  EXPECT_EQ(*value->get("count"), PlistValue(-7));
  EXPECT_EQ(*value->get("blob"), PlistValue(PlistValue::Data{0, 1, 2, 0xFF}));
  // The &amp; entity must be unescaped to a single ampersand.
  EXPECT_EQ(*value->get("name"), PlistValue("Tom & Jerry"));
}

TEST(PlistValueTest, NullsAreDroppedWhenSerialised) {
  PlistValue value;
  value["kept"] = 1;
  // A default PlistValue is null. The test expects a null dictionary entry to vanish, and a null
  // array element to be removed so that the array shrinks from two items to one.
  value["dropped"] = PlistValue();
  value["list"] = PlistValue::Array{PlistValue(), "x"};
  const auto back = PlistValue::fromBytes(value.toXml());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PlistValue(PlistValue::Dictionary{{"kept", 1}, {"list", PlistValue::Array{"x"}}}));

  // A null root has no plist form, yet it is expected to serialise as an empty dictionary rather
  // than fail.
  const auto emptyRoot = PlistValue::fromBytes(PlistValue().toXml());
  ASSERT_TRUE(emptyRoot);
  EXPECT_EQ(*emptyRoot, PlistValue(PlistValue::Dictionary{}));
}

// A binary property list from hand-made objects (one-byte offsets and
// references), for shapes no writer produces.
std::string binaryPlist(const std::vector<std::string>& objects, uint8_t top = 0) {
  // Each object's start offset is recorded as a single byte, so everything before the offset table
  // must stay under 256 bytes or the offsets wrap.
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    offsets += static_cast<char>(out.size());
    out += object;
  }
  // The offset table follows the objects, and its start is stored in one byte as well.
  const auto tableOffset = static_cast<uint8_t>(out.size());
  out += offsets;
  // Trailer: six unused bytes, then offset size 1 and reference size 1, then the object count, the
  // top object index and the table offset, each as an eight-byte big-endian number whose upper
  // seven bytes are zero.
  out += std::string(6, '\0') + '\1' + '\1';
  out += std::string(7, '\0') + static_cast<char>(objects.size());
  out += std::string(7, '\0') + static_cast<char>(top);
  out += std::string(7, '\0') + static_cast<char>(tableOffset);
  return out;
}

TEST(PlistValueTest, ReadsHandMadeBinaryObjects) {
  // { "k": "\u00e9" as UTF-16, "l": [ Latin-1 0xE9, 0.5 as float32, 300 ] }
  const auto bytes = binaryPlist({std::string("\xD2\x01\x03\x02\x04", 5), "\x51k", std::string("\x61\x00\xE9", 3),
                                  "\x51l", std::string("\xA3\x05\x06\x07", 4), "\x51\xE9",
                                  std::string("\x22\x3F\x00\x00\x00", 5), std::string("\x11\x01\x2C", 3)});
  Error error;
  // Binary content goes through the string overload; objects that contain a zero byte are built
  // with an explicit length so that byte is not lost.
  const auto value = PlistValue::fromBytes(bytes, &error);
  ASSERT_TRUE(value) << error.description;
  // The UTF-16 string and the one-byte string must both come out as the same UTF-8 text, the
  // float32 must widen to 0.5, and the two-byte integer must read as 300.
  EXPECT_EQ(*value,
            PlistValue(PlistValue::Dictionary{{"k", "\xC3\xA9"}, {"l", PlistValue::Array{"\xC3\xA9", 0.5, 300}}}));
}

// Puts depth copies of open and then depth copies of close inside a plist element. With depth 3
// and array tags, that gives three arrays nested one inside another.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s = "<plist>";
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s + "</plist>";
}

TEST(PlistValueTest, RejectsMalformedInputWithAnError) {
  // A valid encoding whose first half becomes the truncated-XML case.
  const std::string xml = PlistValue(PlistValue::Dictionary{{"k", "v"}}).toXml();
  struct Case {
    const char* name;
    std::string bytes;
    // The PlistValue error code each input must produce.
    int code;
  } cases[] = {
      {"empty", "", PlistValue::kErrorMalformed},
      {"plain text", "hello world", PlistValue::kErrorMalformed},
      {"html error page", "<html><body>502 Bad Gateway</body></html>", PlistValue::kErrorMalformed},
      {"unclosed element", "<plist><dict><key>a</key><string>x</plist>", PlistValue::kErrorMalformed},
      {"xml cut in half", xml.substr(0, xml.size() / 2), PlistValue::kErrorMalformed},
      {"binary header only", "bplist00", PlistValue::kErrorMalformed},
      {"binary garbage", std::string("bplist00\xD1\x01\x02\x53\xFF\xFF\xFF", 15), PlistValue::kErrorMalformed},
      {"nested too deep", nested("<array>", "</array>", PlistValue::kMaxDepth + 5), PlistValue::kErrorTooDeep},
      {"array containing itself", binaryPlist({std::string("\xA1\x00", 2)}), PlistValue::kErrorMalformed},
      {"reference out of range", binaryPlist({"\xA1\x05"}), PlistValue::kErrorMalformed},
      {"non-string key", binaryPlist({"\xD1\x01\x02", std::string("\x10\x05"), "\x10\x06"}),
       PlistValue::kErrorMalformed},
      {"string longer than file",
       binaryPlist({"\x5F\x10\x7F"
                    "abc"}),
       PlistValue::kErrorMalformed},
      {"top object out of range", binaryPlist({"\x09"}, 3), PlistValue::kErrorMalformed},
      // 40 levels of arrays that each hold the next one twice: 2^40 values
      // from a few hundred bytes must be refused, not expanded.
      {"shared containers multiplying",
       [] {
         // Object i holds two references to object i + 1 and the last object ends the chain. Each
         // level adds three bytes but doubles the values reachable, and the 41 objects keep every
         // one-byte offset in range.
         std::vector<std::string> objects;
         for (int i = 0; i < 40; ++i) {
           objects.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
         }
         objects.push_back("\x09");
         return binaryPlist(objects);
       }(),
       PlistValue::kErrorMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a code left by an earlier case cannot make a later case
    // pass.
    Error error;
    EXPECT_FALSE(PlistValue::fromBytes(c.bytes, &error));
    EXPECT_EQ(error.domain, PlistValue::kErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.description.empty());
  }
  // Nesting within the limit is fine.
  EXPECT_TRUE(PlistValue::fromBytes(nested("<array>", "</array>", 100)));
}

TEST(PlistValueTest, DamagedBytesNeverCrashTheReader) {
  // A truncated file is never taken for a valid one, and random corruptions
  // of both encodings either parse or fail cleanly (the sanitizer build
  // catches overruns).
  const PlistValue sample = sampleValue(false);
  const auto binData = sample.toBinary();
  const std::string encodings[] = {std::string(binData.begin(), binData.end()), sample.toXml()};
  // A fixed seed makes the corruptions the same on every run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (const auto& good : encodings) {
    // XML is complete once the root dictionary closes.
    const size_t end = good.rfind("</dict>");
    const size_t limit = end == std::string::npos ? good.size() : end;
    for (size_t n = 0; n < limit; ++n) {
      Error error;
      EXPECT_FALSE(PlistValue::fromBytes(good.data(), n, &error)) << "prefix of " << n << " bytes";
    }
    for (int round = 0; round < 2000; ++round) {
      std::string bad = good;
      // Each round overwrites one to four randomly chosen positions with random bytes. The parse
      // result is discarded, because only crashes and overruns matter here.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = static_cast<char>(rng());
      (void)PlistValue::fromBytes(bad);
    }
  }
}

TEST(PlistValueTest, LenientConversions) {
  // Each row gives a value and what the four accessors must return with the fallbacks -9, -9.5,
  // true and "fb". For example, -2.75 truncates toward zero to -2, 1e30 saturates to the int64
  // maximum, and "12abc" reads its leading 12.
  struct Case {
    const char* name;
    PlistValue value;
    int64_t integer;
    double real;
    bool boolean;
    std::string text;
  } cases[] = {
      {"integer", 12, 12, 12.0, true, "12"},
      {"zero", 0, 0, 0.0, false, "0"},
      {"negative real truncates", -2.75, -2, -2.75, true, "-2.75"},
      {"huge real saturates", 1e30, std::numeric_limits<int64_t>::max(), 1e30, true, "1e+30"},
      {"true", true, 1, 1.0, true, "1"},
      {"false", false, 0, 0.0, false, "0"},
      {"leading number", "12abc", 12, 12.0, true, "12abc"},
      {"spaced signed", "  -7 days", -7, -7.0, true, "  -7 days"},
      {"real text", "3.5", 3, 3.5, true, "3.5"},
      {"word", "abc", 0, 0.0, false, "abc"},
      {"YES", "YES", 0, 0.0, true, "YES"},
      {"true text", "true", 0, 0.0, true, "true"},
      {"NO", "NO", 0, 0.0, false, "NO"},
      {"padded one", " 001", 1, 1.0, true, " 001"},
      {"overlong digits saturate", "99999999999999999999", std::numeric_limits<int64_t>::max(), 1e20, true,
       "99999999999999999999"},
      {"array uses fallback", PlistValue::Array{1}, -9, -9.5, true, "fb"},
      {"null uses fallback", PlistValue(), -9, -9.5, true, "fb"},
  };
  // Strings never fall back: "abc" gives 0 and 0.0, "YES" and "true" are true for boolValue but
  // read as the number 0, and " 001" reads as 1. In these rows only the array and null take the
  // fallbacks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.integerValue(-9), c.integer);
    EXPECT_DOUBLE_EQ(c.value.realValue(-9.5), c.real);
    EXPECT_EQ(c.value.boolValue(true), c.boolean);
    EXPECT_EQ(c.value.stringValue("fb"), c.text);
  }
}

TEST(PlistValueTest, SubscriptMakesDictionariesAndGetFindsKeys) {
  PlistValue value = 5;
  // Subscripting the integer is expected to replace it with a dictionary, and the chained
  // subscript creates the missing inner dictionary under "a".
  value["a"]["b"] = "c";
  ASSERT_TRUE(value.isDictionary());
  ASSERT_NE(value.get("a"), nullptr);
  EXPECT_EQ(value.get("a")->get("b")->stringValue(), "c");
  EXPECT_EQ(value.get("missing"), nullptr);
  // get on a non-dictionary returns nullptr instead of converting the value.
  EXPECT_EQ(PlistValue("text").get("a"), nullptr);
}

TEST(PlistValueTest, WriteFileReplacesAtomicallyAndReportsFailures) {
  test::TempDir dir;
  const auto path = dir / "settings.plist";
  const PlistValue first(PlistValue::Dictionary{{"v", 1}});
  const PlistValue second(PlistValue::Dictionary{{"v", 2}});
  // Each format writes twice to the same path, so the second write must replace an existing file.
  for (auto format : {PlistValue::Format::Xml, PlistValue::Format::Binary}) {
    SCOPED_TRACE(format == PlistValue::Format::Xml ? "xml" : "binary");
    ASSERT_TRUE(first.writeFile(path, format));
    ASSERT_TRUE(second.writeFile(path, format));
    const auto back = PlistValue::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, second);
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A folder that cannot exist: the write fails with a POSIX error.
  test::writeFile(dir / "file", "x");
  Error error;
  // dir/file is a regular file, so creating sub.plist beneath it must fail with the system's
  // ENOTDIR.
  EXPECT_FALSE(first.writeFile(dir / "file" / "sub.plist", PlistValue::Format::Xml, &error));
  EXPECT_TRUE(error.isPosix());
  EXPECT_EQ(error.code, ENOTDIR);

  // Reading a missing file is "not found"; reading garbage names the file.
  EXPECT_FALSE(PlistValue::readFile(dir / "absent.plist", &error));
  EXPECT_TRUE(error.isNotFound());
  test::writeFile(dir / "junk.plist", "junk");
  EXPECT_FALSE(PlistValue::readFile(dir / "junk.plist", &error));
  EXPECT_EQ(error.domain, PlistValue::kErrorDomain);
  // A parse failure from readFile must name the file in its description so the bad path can be
  // found.
  EXPECT_NE(error.description.find("junk.plist"), std::string::npos);
}

TEST(PlistValueTest, DescriptionShowsNestedValues) {
  const PlistValue value(PlistValue::Dictionary{{"list", PlistValue::Array{"/home/a b", 3}}, {"n", -1}});
  // Each level is indented four spaces. The string holding a space and a slash is quoted while
  // keys and numbers stay bare, dictionary entries end with ';' and array items are separated by
  // ','.
  EXPECT_EQ(value.description(), "{\n    list = (\n        \"/home/a b\",\n        3\n    );\n    n = -1;\n}");
}

}  // namespace
}  // namespace qs
