/*
 * Converts record values between their in-memory PlistValue form and the SQLite stored form, and
 * gives predicates evaluated in memory the same conversions and ordering that SQL uses.
 * normalizeValue coerces a value to its column's attribute type before it is kept or bound.
 * storageValue turns booleans and dates into integers, bindValue binds that stored form, and
 * readColumn turns it back by the column's type. compareValues follows SQLite's ordering of stored
 * forms, and foldText prepares text for case- and diacritic-insensitive matching.
 */
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "model/ValueCoding_p.h"

namespace qs::model_internal {

namespace {

using Clock = std::chrono::system_clock;

// Dates are stored as whole nanoseconds since the clock's epoch; a signed 64-bit count covers
// about 292 years on either side of it.
int64_t dateToNanoseconds(const PlistValue::Date& date) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

// duration_cast truncates toward zero to the system clock's tick length.
PlistValue::Date nanosecondsToDate(int64_t ns) {
  return PlistValue::Date(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Raised as std::logic_error, not as a StoreException; the message names the column.
[[noreturn]] void badValue(const ColumnDescription& column) {
  throw std::logic_error("Value of the wrong type for " + column.name);
}

// The ranks follow SQLite's order of storage classes: null, then numbers, then text, then
// everything else. Booleans and dates rank as numbers because they are stored as integers.
int typeRank(const PlistValue& v) {
  switch (v.type()) {
    case PlistValue::Type::Null:
      return 0;
    case PlistValue::Type::Integer:
    case PlistValue::Type::Real:
    case PlistValue::Type::Boolean:
    case PlistValue::Type::Date:
      return 1;
    case PlistValue::Type::String:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

// Relationship columns hold the destination's integer key, so only integers pass. Each case either
// returns the value in the column's type or throws; badValue never returns, so no case falls into
// the next. Example: for an Integer column true becomes 1, for a Double column 3 becomes 3.0, and
// for a Boolean column 2 becomes true.
PlistValue normalizeValue(const ColumnDescription& column, PlistValue value) {
  if (value.isNull()) return value;
  if (column.relationship) {
    if (!value.isInteger()) badValue(column);
    return value;
  }
  switch (column.attribute->type) {
    case AttributeType::String:
      if (!value.isString()) badValue(column);
      return value;
    case AttributeType::Integer:
      if (value.isInteger()) return value;
      if (const bool* b = value.asBoolean()) return PlistValue(static_cast<int64_t>(*b));
      badValue(column);
    case AttributeType::Double:
    case AttributeType::Decimal:
      if (value.isReal()) return value;
      if (const int64_t* i = value.asInteger()) return PlistValue(static_cast<double>(*i));
      badValue(column);
    case AttributeType::Boolean:
      if (value.isBoolean()) return value;
      if (const int64_t* i = value.asInteger()) return PlistValue(*i != 0);
      badValue(column);
    case AttributeType::Date:
      if (!value.isDate()) badValue(column);
      return value;
    case AttributeType::Binary:
      if (!value.isData()) badValue(column);
      return value;
  }
  // Reached only for an attribute type that the switch does not list.
  badValue(column);
}

PlistValue comparisonValue(const ColumnDescription& column, PlistValue value) {
  if (column.attribute && (value.isInteger() || value.isReal())) {
    switch (column.attribute->type) {
      case AttributeType::Integer:
      case AttributeType::Double:
      case AttributeType::Decimal:
      case AttributeType::Boolean:
        return value;
      default:
        break;
    }
  }
  return normalizeValue(column, std::move(value));
}

// Only booleans and dates change: true becomes 1 and a date becomes its nanosecond count. Every
// other value, null included, is returned as it is.
PlistValue storageValue(const PlistValue& value) {
  if (const bool* b = value.asBoolean()) return PlistValue(static_cast<int64_t>(*b));
  if (const PlistValue::Date* d = value.asDate()) return PlistValue(dateToNanoseconds(*d));
  return value;
}

// SQL NULL reads as null whatever the column type. Otherwise the value is read by the column's
// declared type, not SQLite's storage class, so an INTEGER 0/1 comes back as a boolean and an
// INTEGER nanosecond count as a date.
PlistValue readColumn(sqlite3_stmt* stmt, int index, const ColumnDescription& column) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) return PlistValue();
  if (column.relationship) return PlistValue(static_cast<int64_t>(sqlite3_column_int64(stmt, index)));
  switch (column.attribute->type) {
    case AttributeType::String: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      // Built with the byte count, so text containing NUL bytes is kept whole; a null text pointer
      // gives an empty string.
      return PlistValue(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, index))));
    }
    case AttributeType::Integer:
      return PlistValue(static_cast<int64_t>(sqlite3_column_int64(stmt, index)));
    case AttributeType::Double:
    case AttributeType::Decimal:
      return PlistValue(sqlite3_column_double(stmt, index));
    case AttributeType::Boolean:
      return PlistValue(sqlite3_column_int64(stmt, index) != 0);
    case AttributeType::Date:
      return PlistValue(nanosecondsToDate(sqlite3_column_int64(stmt, index)));
    case AttributeType::Binary: {
      // A zero-length blob yields an empty Data.
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, index));
      const int length = sqlite3_column_bytes(stmt, index);
      return PlistValue(PlistValue::Data(bytes, bytes + length));
    }
  }
  // Reached only for an attribute type that the switch does not list.
  return PlistValue();
}

// SQLITE_STATIC tells SQLite not to copy text or blob bytes, so the caller's buffer must stay
// unchanged until the statement is stepped or rebound. SQLITE_TRANSIENT makes SQLite take its own
// copy. Returns the bind's result code, or SQLITE_MISMATCH for types that have no stored form,
// such as dictionaries.
int bindValue(sqlite3_stmt* stmt, int index, const PlistValue& storage, bool copy) {
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  switch (storage.type()) {
    case PlistValue::Type::Null:
      return sqlite3_bind_null(stmt, index);
    case PlistValue::Type::Integer:
      return sqlite3_bind_int64(stmt, index, *storage.asInteger());
    case PlistValue::Type::Real:
      return sqlite3_bind_double(stmt, index, *storage.asReal());
    case PlistValue::Type::String: {
      const std::string& s = *storage.asString();
      return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), lifetime);
    }
    case PlistValue::Type::Data: {
      const PlistValue::Data& d = *storage.asData();
      return sqlite3_bind_blob(stmt, index, d.data(), static_cast<int>(d.size()), lifetime);
    }
    case PlistValue::Type::Boolean:
    case PlistValue::Type::Date:
      // Booleans and dates are bound as their integer stored form, 1/0 or a count of nanoseconds.
      return bindValue(stmt, index, storageValue(storage));
    default:
      return SQLITE_MISMATCH;
  }
}

// Column type used in table definitions. Relationships and Integer, Boolean and Date attributes
// are INTEGER, which matches their stored forms.
const char* sqlTypeName(const ColumnDescription& column) {
  if (column.relationship) return "INTEGER";
  switch (column.attribute->type) {
    case AttributeType::String:
      return "TEXT";
    case AttributeType::Double:
    case AttributeType::Decimal:
      return "REAL";
    case AttributeType::Binary:
      return "BLOB";
    default:
      return "INTEGER";
  }
}

// Values of different ranks order by rank alone, so null precedes 5 and 5 precedes any string.
// Numbers compare exactly as integers when both stored forms are integers, and as doubles
// otherwise; example: true against 2 compares 1 with 2 and gives -1. Text compares bytewise. Two
// data values compare by their common prefix and then by length, so {1,2} precedes {1,2,0}. Any
// other pair of rank-3 values compares equal.
int compareValues(const PlistValue& a, const PlistValue& b) {
  const int ra = typeRank(a), rb = typeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    const PlistValue sa = storageValue(a), sb = storageValue(b);
    if (sa.isInteger() && sb.isInteger()) {
      const int64_t x = *sa.asInteger(), y = *sb.asInteger();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = sa.isInteger() ? static_cast<double>(*sa.asInteger()) : *sa.asReal();
    const double y = sb.isInteger() ? static_cast<double>(*sb.asInteger()) : *sb.asReal();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ra == 2) {
    const int c = a.asString()->compare(*b.asString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const PlistValue::Data* da = a.asData();
  const PlistValue::Data* db = b.asData();
  if (!da || !db) return 0;
  const size_t n = std::min(da->size(), db->size());
  const int c = n ? std::memcmp(da->data(), db->data(), n) : 0;
  if (c) return c < 0 ? -1 : 1;
  return da->size() < db->size() ? -1 : (da->size() > db->size() ? 1 : 0);
}

namespace {

// Decodes one UTF-8 sequence; invalid bytes pass through as themselves.
char32_t decodeUtf8(std::string_view s, size_t& i) {
  // The lead byte picks the sequence length, and each continuation byte must match 10xxxxxx.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and advances i by 2.
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    char32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    i += 2;
    return cp;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                  (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    i += 3;
    return cp;
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                  ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    i += 4;
    return cp;
  }
  // A byte that starts no complete sequence is consumed on its own. Because it is at least 0x80,
  // 0xDC00 | c lies in 0xDC80..0xDCFF.
  i += 1;
  return 0xDC00 | c;  // lone byte, kept distinguishable and re-encoded below
}

// Inverse of decodeUtf8. The 0xDC80..0xDCFF range is written back as the single raw byte it came
// from, so invalid input passes through folding byte for byte. Other code points get their UTF-8
// form of 1 to 4 bytes.
void encodeUtf8(char32_t cp, std::string& out) {
  if (cp >= 0xDC80 && cp <= 0xDCFF) {
    out.push_back(static_cast<char>(cp & 0xFF));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lowers one code point at a time by ranges. ASCII and Latin-1 capitals (skipping 0xD7) add 32. In
// Latin Extended-A the capital sits on the even or odd code point of each pair, and adding 1 gives
// the small letter. Greek and the main Cyrillic capitals add 32, and the first Cyrillic block adds
// 80. Example: 'Q' (0x51) becomes 0x71. Any other code point is returned unchanged.
char32_t lowerCase(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp >= 0x100 && cp <= 0x137 && (cp % 2) == 0) return cp + 1;
  if (cp >= 0x139 && cp <= 0x148 && (cp % 2) == 1) return cp + 1;
  if (cp >= 0x14A && cp <= 0x177 && (cp % 2) == 0) return cp + 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E && (cp % 2) == 1) return cp + 1;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

// Base letters of U+00C0..U+017F ('\0' where the character is no letter with
// a diacritic and stays as it is).
constexpr const char* kLatinBase =
    "AAAAAA\0CEEEEIIII"    // C0
    "DNOOOOO\0OUUUUY\0\0"  // D0
    "aaaaaa\0ceeeeiiii"    // E0
    "dnooooo\0ouuuuy\0y"   // F0
    "AaAaAaCcCcCcCcDd"     // 100
    "DdEeEeEeEeEeGgGg"     // 110
    "GgGgHhHhIiIiIiIi"     // 120
    "Ii\0\0JjKkkLlLlLlL"   // 130
    "lLlNnNnNnnNnOoOo"     // 140
    "Oo\0\0RrRrRrSsSsSs"   // 150
    "SsTtTtTtUuUuUuUu"     // 160
    "UuUuWwYyYZzZzZzs";    // 170

// The table must hold exactly 12 rows of 16 entries, one for each code point from 0xC0 to 0x17F,
// plus the terminating NUL. A missing or extra character would shift every later base letter.
static_assert(sizeof("AAAAAA\0CEEEEIIII"
                     "DNOOOOO\0OUUUUY\0\0"
                     "aaaaaa\0ceeeeiiii"
                     "dnooooo\0ouuuuy\0y"
                     "AaAaAaCcCcCcCcDd"
                     "DdEeEeEeEeEeGgGg"
                     "GgGgHhHhIiIiIiIi"
                     "Ii\0\0JjKkkLlLlLlL"
                     "lLlNnNnNnnNnOoOo"
                     "Oo\0\0RrRrRrSsSsSs"
                     "SsTtTtTtUuUuUuUu"
                     "UuUuWwYyYZzZzZzs") == 12 * 16 + 1);

// Indexes the table by cp - 0xC0; a zero entry leaves the character as it is.
char32_t stripDiacritic(char32_t cp) {
  if (cp >= 0xC0 && cp <= 0x17F) {
    const char base = kLatinBase[cp - 0xC0];
    if (base) return static_cast<unsigned char>(base);
  }
  return cp;
}

}  // namespace

// Works one code point at a time: decode, then, when asked, drop combining marks and strip
// diacritics, then lower-case when asked, then re-encode. Stripping comes before lowering, so an
// accented capital reduces to a capital base letter that is then lowered.
std::string foldText(std::string_view text, bool caseInsensitive, bool diacriticInsensitive) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decodeUtf8(text, i);
    if (diacriticInsensitive) {
      if (cp >= 0x300 && cp <= 0x36F) continue;  // combining marks
      cp = stripDiacritic(cp);
    }
    if (caseInsensitive) cp = lowerCase(cp);
    encodeUtf8(cp, out);
  }
  return out;
}

// Each embedded double quote is doubled, as SQL requires inside a quoted identifier; example: a"b
// becomes "a""b".
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace qs::model_internal
