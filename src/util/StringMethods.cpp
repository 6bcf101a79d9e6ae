/*
 * Implements the UTF-8 string helpers. Most of them walk the text one code point at a time through
 * forEachCodePoint, so a multi-byte character is kept or dropped whole, and a malformed byte is
 * treated as a one-byte character of its own. The date parser checks the fixed layout byte by
 * byte, then validates the calendar, then converts through the local time zone with mktime. The
 * service-path pair swaps ":" and "\" for three-byte private-use sequences and swaps them back.
 */
#include "util/StringMethods.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <unordered_set>

namespace qs::StringMethods {

namespace {

// Walks UTF-8 text one code point at a time. A malformed byte comes back as a
// negative code point spanning that one byte.
template <typename F>
void forEachCodePoint(std::string_view s, F&& f) {
  // U8_NEXT moves i past one code point, always at least one byte, so the loop ends; the slice
  // from start to i is exactly that character's bytes, which callers copy or compare.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    f(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

// The lengths must match first, then each byte is compared after toupper; SK_parseBool uses this
// so "Yes", "yes" and "YES" all match.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Letters, marks and numbers of every script.
bool isAlphanumeric(UChar32 c) {
  // Malformed bytes arrive as negative values and count as not alphanumeric, so
  // SK_stripAlphaNumeric keeps them.
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool parseDigits(std::string_view s, size_t pos, size_t count, int* out) {
  // Fails when the field would run past the end or holds a non-digit; `out` is written only on
  // success.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kDays is indexed by m - 1, so m must be 1 to 12; the date parser checks the month before
  // calling this.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool SK_parseBool(std::string_view s) {
  if (equalsIgnoringAsciiCase(s, "TRUE") || equalsIgnoringAsciiCase(s, "YES")) return true;
  if (equalsIgnoringAsciiCase(s, "FALSE") || equalsIgnoringAsciiCase(s, "NO")) return false;
  // Leading integer value: optional white space and sign, then digits.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // A sign is only skipped, so "-3" is true. Only the first run of digits counts and it stops at
  // the first non-digit: "  -0" and "0x5" give false, while "007" gives true at the "7".
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') return true;
  }
  return false;
}

bool SK_hasSpaces(std::string_view s) { return s.find(' ') != std::string_view::npos; }

std::string SK_stripAlphaNumeric(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](UChar32 c, std::string_view bytes) {
    if (!isAlphanumeric(c)) out.append(bytes);
  });
  return out;
}

std::string SK_stripCharacters(std::string_view s, std::string_view characters) {
  std::unordered_set<std::string_view> remove;
  // The set holds views into `characters`, keyed by each character's bytes, so a multi-byte
  // character is removed only when all its bytes match.
  forEachCodePoint(characters, [&](UChar32, std::string_view bytes) { remove.insert(bytes); });
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](UChar32, std::string_view bytes) {
    if (!remove.count(bytes)) out.append(bytes);
  });
  return out;
}

std::string SK_FirstLetters(std::string_view s, size_t n) {
  size_t count = 0;
  size_t cut = s.size();
  bool cutFound = false;
  forEachCodePoint(s, [&](UChar32, std::string_view bytes) {
    // Records the byte offset where character n + 1 begins. For "héllo" with n = 2, the cut falls
    // at byte 3 ("h" is one byte, "é" two), giving "hé".
    if (count == n && !cutFound) {
      cut = static_cast<size_t>(bytes.data() - s.data());
      cutFound = true;
    }
    ++count;
  });
  // The n >= count case also covers a string that ends before any cut was recorded.
  if (count < 2 || n >= count) return std::string(s);
  return std::string(s.substr(0, cut));
}

std::string SK_escapeXMLEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // One pass gives the same text as replacing "&", then "<", then ">": the
  // entities introduced for "<" and ">" hold no further "&", "<" or ">".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> SK_dateFromISO8601DateTime(std::string_view s) {
  // yyyy-MM-ddTHH:mm:ss.S...
  int year, month, day, hour, minute, second;
  // Requiring at least 21 bytes guarantees at least one fraction digit after the "." at offset 19.
  if (s.size() < 21 || !parseDigits(s, 0, 4, &year) || s[4] != '-' || !parseDigits(s, 5, 2, &month) || s[7] != '-' ||
      !parseDigits(s, 8, 2, &day) || s[10] != 'T' || !parseDigits(s, 11, 2, &hour) || s[13] != ':' ||
      !parseDigits(s, 14, 2, &minute) || s[16] != ':' || !parseDigits(s, 17, 2, &second) || s[19] != '.')
    return std::nullopt;
  const std::string_view fraction = s.substr(20);
  if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  int64_t nanos = 0;
  // Pads the fraction to nine digits: ".25" becomes 250000000 ns and ".5" becomes 500000000.
  for (size_t i = 0; i < 9; ++i) {
    int digit = 0;
    if (i < fraction.size()) {
      if (fraction[i] < '0' || fraction[i] > '9') return std::nullopt;
      digit = fraction[i] - '0';
    }
    nanos = nanos * 10 + digit;
  }
  // The month is checked before daysInMonth runs, because that function indexes its table by month
  // - 1. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the time zone decide
  errno = 0;
  const time_t t = mktime(&tm);
  // mktime also returns -1 for one second before the epoch, so only -1 together with errno set
  // counts as failure.
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t) + nanoseconds(nanos)));
}

namespace {

// U+F03A and U+F05C in UTF-8.
constexpr std::string_view kServiceColon = "\xEF\x80\xBA";
constexpr std::string_view kServiceBackslash = "\xEF\x81\x9C";

}  // namespace

std::string SK_servicePathComponent(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ':')
      out += kServiceColon;
    else if (c == '\\')
      out += kServiceBackslash;
    else
      out += c;
  }
  return out;
}

std::string SK_localNameFromServicePathComponent(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (size_t i = 0; i < component.size();) {
    // substr clamps at the end, so a trailing remainder of one or two bytes just fails the
    // comparison and is copied byte by byte.
    if (component.substr(i, 3) == kServiceColon) {
      out += ':';
      i += 3;
    } else if (component.substr(i, 3) == kServiceBackslash) {
      out += '\\';
      i += 3;
    } else {
      out += component[i++];
    }
  }
  return out;
}

}  // namespace qs::StringMethods
