/*
 * Checks the string helpers and the ISO 8601 date conversions by feeding each one a table of
 * inputs with expected outputs. Table cases run under SCOPED_TRACE, so a failure names its input.
 * The date tests run in a fixture that switches the process time zone through TZ. The fixture
 * saves TZ first and restores it afterwards, so the zone a test picks never reaches later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/DateMethods.h"
#include "util/StringMethods.h"

namespace qs {
namespace {

using namespace StringMethods;

// Words match only exactly: "yes " fails because of its trailing space. Otherwise a leading whole
// number decides the result, so " 12abc" and "-3" are true. "0.9" and "00" read as zero and are
// false.
TEST(StringMethodsTest, ParseBool) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"yes", true},    {"True", true},   {"TRUE", true}, {"YES", true},    {"7", true},     {"1", true},
      {"-3", true},     {" 12abc", true}, {"no", false},  {"FALSE", false}, {"0", false},    {"", false},
      {"maybe", false}, {"00", false},    {"0.9", false}, {"abc1", false},  {"yes ", false}, {"-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SK_parseBool(c.text), c.expected);
  }
}

TEST(StringMethodsTest, EscapeXMLEntities) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"&lt;", "&amp;lt;"},  // existing entities are escaped again, not kept
      {"\"quoted\" 'x'", "\"quoted\" 'x'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SK_escapeXMLEntities(c.text), c.expected);
  }
}

TEST(StringMethodsTest, CharacterHelpers) {
  EXPECT_TRUE(SK_hasSpaces("a b"));
  EXPECT_FALSE(SK_hasSpaces("a\tb\n"));
  EXPECT_FALSE(SK_hasSpaces("a\u00a0b"));  // no-break space is not U+0020

  // Letters, marks and digits of any script go; punctuation and symbols stay.
  EXPECT_EQ(SK_stripAlphaNumeric("ab-12_C.d!"), "-_.!");
  EXPECT_EQ(SK_stripAlphaNumeric("Ünïcödé: ж٣ 漢字 e\u0301"), ":   ");
  // The digit 5 and the fraction sign ¼ are both removed, but the euro sign stays as a symbol.
  EXPECT_EQ(SK_stripAlphaNumeric("€ 5 ¼"), "€  ");

  EXPECT_EQ(SK_stripCharacters("a-b c/d", " -/"), "abcd");
  // Characters to strip are matched as whole characters, not bytes, so multibyte "ï" and "é" are
  // removed cleanly.
  EXPECT_EQ(SK_stripCharacters("naïve café", "ïé"), "nave caf");
  EXPECT_EQ(SK_stripCharacters("abc", ""), "abc");

  struct Case {
    const char* text;
    size_t n;
    const char* expected;
  } cases[] = {
      {"abcdef", 3, "abc"}, {"abcdef", 6, "abcdef"}, {"abcdef", 99, "abcdef"}, {"abcdef", 0, ""}, {"a", 0, "a"},
      {"", 0, ""},          {"ééé", 2, "éé"},        {"漢字テスト", 1, "漢"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.n));
    EXPECT_EQ(SK_FirstLetters(c.text, c.n), c.expected);
  }
}

class IsoDateTest : public ::testing::Test {
 protected:
  // Saves TZ, including whether it was set at all, so TearDown can restore it exactly.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    m_savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (m_savedTz)
      setenv("TZ", m_savedTz->c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library read TZ again; without it, later local-time calls would still use
    // the zone this test set.
    tzset();
  }
  static void useZone(const char* tz) {
    // "UTC0" and the CET rule string are POSIX TZ forms, and tzset applies them right away.
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> m_savedTz;
};

TEST_F(IsoDateTest, FormatsLocalTimeWithTwoFractionDigits) {
  using namespace std::chrono;
  useZone("UTC0");
  const auto date = sys_days{2026y / 3 / 1} + 14h + 5min + 9s + 257ms;
  // The fraction is cut, not rounded: 257 ms prints as ".25". Dates before 1970 work as well.
  EXPECT_EQ(DateMethods::SK_ISO8601DateTimeFromDate(date), "2026-03-01T14:05:09.25");
  EXPECT_EQ(DateMethods::SK_ISO8601DateTimeFromDate(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 990ms),
            "1969-12-31T23:59:59.99");

  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // This zone is UTC+1 on 1 March, so 14:05 UTC prints as 15:05. On 1 July summer time gives +2,
  // so midnight UTC prints as 02:00.
  EXPECT_EQ(DateMethods::SK_ISO8601DateTimeFromDate(date), "2026-03-01T15:05:09.25");
  EXPECT_EQ(DateMethods::SK_ISO8601DateTimeFromDate(sys_days{2026y / 7 / 1}), "2026-07-01T02:00:00.00");
  // Log descriptions stay in UTC whatever the zone.
  EXPECT_EQ(DateMethods::description(date), "2026-03-01 14:05:09 +0000");
}

TEST_F(IsoDateTest, ParsesItsOwnFormAndRejectsOthers) {
  using namespace std::chrono;
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The text is read as local time: 02:00:00.50 in summer CET is 00:00:00.5 UTC.
  const auto parsed = SK_dateFromISO8601DateTime("2026-07-01T02:00:00.50");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sys_days{2026y / 7 / 1} + 500ms);

  // Round trip through the formatter.
  const auto date = sys_days{2024y / 2 / 29} + 10h + 11min + 12s + 340ms;
  // The round trip is exact only because 340 ms fits in two fraction digits; 257 ms would come
  // back as 250 ms.
  EXPECT_EQ(SK_dateFromISO8601DateTime(DateMethods::SK_ISO8601DateTimeFromDate(date)), date);

  // Each input is refused for one reason: a missing or short fraction, a space in place of T,
  // month 13, 29 February in 2026 (not a leap year), hour 24, a stray letter, a one-digit month,
  // or a trailing zone designator.
  for (const char* bad : {"", "2026-07-01", "2026-07-01T02:00:00", "2026-07-01 02:00:00.00", "2026-13-01T02:00:00.00",
                          "2026-02-29T02:00:00.00", "2026-07-01T24:00:00.00", "2026-07-01T02:00:00.5x",
                          "2026-7-01T02:00:00.00", "2026-07-01T02:00:00.00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SK_dateFromISO8601DateTime(bad));
  }
}

}  // namespace
}  // namespace qs
