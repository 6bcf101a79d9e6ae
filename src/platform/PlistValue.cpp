/*
 * Converts property lists between raw bytes, files and PlistValue trees, and turns a single
 * PlistValue into an integer, real, bool, text or an indented description. Reading chooses a path
 * by the first bytes: binary lists go to BinaryReader, and XML lists go to libplist, whose node
 * tree fromNode then copies. Writing runs the other way, through toNode into libplist's XML or
 * binary writer. Both readers stop at kMaxDepth levels of nesting and report failure as an empty
 * optional plus the Error out-parameter. writeFile puts the serialised bytes in a temporary file
 * beside the target and renames it into place.
 */
#include "platform/PlistValue.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "platform/Utf8.h"

namespace qs {

namespace {

// Owns a libplist node tree.
struct PlistDeleter {
  void operator()(void* node) const {
    if (node) plist_free(static_cast<plist_t>(node));
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Every parse failure other than too-deep nesting or oversize input shares kErrorMalformed; only
// the text after the fixed prefix tells them apart.
Error malformed(const std::string& what) {
  return Error::make(PlistValue::kErrorDomain, PlistValue::kErrorMalformed, "Malformed property list: " + what);
}

// Stops at the first NUL, so it is safe on any c_str(), but it also stops at a NUL embedded in the
// string.
const char* skipSpaces(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Leading integer of a text in the manner of the platform's string scanner:
// optional white space, optional sign, digits; 0 when no digit follows.
// Saturates instead of overflowing.
int64_t leadingInteger(const std::string& text) {
  // Examples: " -12abc" gives -12, "3.9" gives 3 because the scan stops at '.', and "abc" or ""
  // give 0.
  const char* p = skipSpaces(text.c_str());
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const int digit = *p - '0';
    // Checks before multiplying whether value * 10 + digit would pass INT64_MAX. With value
    // 922337203685477580 and digit 8, the bound is (INT64_MAX - 8) / 10 = 922337203685477579, so
    // "9223372036854775808" saturates to the maximum and its negative form to the minimum.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

double leadingReal(const std::string& text) {
  const char* begin = skipSpaces(text.c_str());
  char* end = nullptr;
  // strtod sets end to begin when no number can be read, and that is the only case mapped to 0.0.
  // "2.5kg" gives 2.5.
  const double value = std::strtod(begin, &end);
  return end == begin ? 0.0 : value;
}

// "YES", "true", "1", " +02" are true; "NO", "0", "" and other words false.
bool leadingBool(const std::string& text) {
  const char* p = skipSpaces(text.c_str());
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  // After the sign and leading zeros, only the next character decides: "007" is true from '7', "0"
  // is false from the terminating NUL, and "-1" is true.
  const char c = *p;
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

int64_t realToInteger(double v) {
  // 9.2233720368547758e18 is 2^63, the first double above INT64_MAX. From there on static_cast has
  // no defined result, so both ends saturate and NaN becomes 0. Inside the range the cast
  // truncates toward zero, so -3.9 gives -3.
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string realText(double v) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double: 0.1
  // gives "0.1" and 1e300 gives "1e+300". 64 bytes hold any such form.
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

// --- libplist -> PlistValue -------------------------------------------------

std::optional<PlistValue> fromNode(plist_t node, int depth, Error* error) {
  // Depth counts levels from the root (0). Arrays and dictionaries pass depth + 1 to their items,
  // so a failure deep inside returns empty all the way up.
  if (depth > PlistValue::kMaxDepth) {
    setError(error, Error::make(PlistValue::kErrorDomain, PlistValue::kErrorTooDeep,
                                "Property list nested more than " + std::to_string(PlistValue::kMaxDepth) + " levels"));
    return std::nullopt;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return PlistValue(v != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 bits; negative values come back
      // in two's complement.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return PlistValue(static_cast<int64_t>(v));
    }
    case PLIST_UID: {
      uint64_t v = 0;
      // A UID comes back as a plain integer, so it cannot be told apart from an integer after
      // reading.
      plist_get_uid_val(node, &v);
      return PlistValue(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return PlistValue(v);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* v = nullptr;
      // Keys and strings share this branch. libplist hands out a malloc'ed copy, which is freed
      // once copied into text; a null copy becomes "".
      if (plist_get_node_type(node) == PLIST_KEY) {
        plist_get_key_val(node, &v);
      } else {
        plist_get_string_val(node, &v);
      }
      std::string text = v ? v : "";
      std::free(v);
      return PlistValue(std::move(text));
    }
    case PLIST_DATE: {
      // libplist hands out the whole seconds truncated towards zero and the
      // magnitude of the fraction, so a date before the reference date has
      // its fraction below the seconds.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Example: sec = -1 and usec = 500000 give -1.5, not -0.5.
      const double seconds = sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6;
      return PlistValue(PlistValue::dateWithSecondsSinceReferenceDate(seconds));
    }
    case PLIST_DATA: {
      char* v = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &v, &length);
      // A null buffer gives empty data whatever length says.
      PlistValue::Data bytes(v, v + (v ? length : 0));
      std::free(v);
      return PlistValue(std::move(bytes));
    }
    case PLIST_ARRAY: {
      PlistValue::Array array;
      const uint32_t count = plist_array_get_size(node);
      array.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1, error);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
      PlistValue::Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // Without an iterator the dictionary is returned empty rather than failing.
      if (!it) return PlistValue(std::move(dict));
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null key marks the end of the iteration.
        if (!key) break;
        std::string name = key;
        std::free(key);
        // An entry without a value is skipped, so it never appears in the result.
        if (!value) continue;
        auto item = fromNode(value, depth + 1, error);
        if (!item) {
          // The iterator is freed on this early return as well as after the loop.
          std::free(it);
          return std::nullopt;
        }
        // If the same key comes twice, the later value wins.
        dict.insert_or_assign(std::move(name), std::move(*item));
      }
      std::free(it);
      return PlistValue(std::move(dict));
    }
    default:
      // Any node type not handled above fails the whole read.
      setError(error, malformed("unknown value type"));
      return std::nullopt;
  }
}

// --- binary property lists -> PlistValue ---------------------------------------
//
// Binary property lists are read here rather than by libplist, whose reader
// aborts the process on some damaged inputs (a key holding a NUL byte). The
// layout: "bplist00", the objects, a table of object offsets, and a 32-byte
// trailer giving the width of offsets and object references, the object
// count, the top object and where the offset table starts. Every read is
// bounds-checked; a reference cycle, nesting beyond kMaxDepth, or more
// values than the input could describe as a tree is rejected.
class BinaryReader {
 public:
  // Only the pointer is kept, so the bytes must outlive the reader and every parse() call.
  BinaryReader(const uint8_t* data, size_t size, Error* error) : m_data(data), m_size(size), m_error(error) {}

  std::optional<PlistValue> parse() {
    constexpr size_t kHeader = 8, kTrailer = 32;
    // 41 bytes is the smallest input that holds the header, the trailer and one object byte; only
    // version "00" is accepted.
    if (m_size < kHeader + kTrailer + 1 || std::memcmp(m_data, "bplist00", kHeader) != 0) {
      return fail("binary property list too short or of an unknown version");
    }
    // In the trailer, byte 6 is the offset width and byte 7 the reference width; the last 24 bytes
    // hold three big-endian 8-byte numbers: object count, top object and offset-table start.
    const uint8_t* trailer = m_data + m_size - kTrailer;
    m_offsetSize = trailer[6];
    m_refSize = trailer[7];
    uint64_t top = 0;
    if (!readUInt(m_size - 24, 8, m_numObjects) || !readUInt(m_size - 16, 8, top) ||
        !readUInt(m_size - 8, 8, m_tableOffset)) {
      return fail("binary property list trailer unreadable");
    }
    const uint64_t tableLimit = m_size - kTrailer;
    // These checks keep the whole offset table between the header and the trailer. The division
    // avoids overflow. Example: size 100 gives tableLimit 68; with tableOffset 60 and offsetSize
    // 2, at most 4 objects are allowed.
    if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8 || m_numObjects == 0 ||
        top >= m_numObjects || m_tableOffset < kHeader || m_tableOffset > tableLimit ||
        m_numObjects > (tableLimit - m_tableOffset) / m_offsetSize) {
      return fail("binary property list trailer inconsistent");
    }
    // One flag per object, indexed by object reference.
    m_onPath.assign(m_numObjects, false);
    return readObject(top, 0);
  }

 private:
  // Returning nullopt_t lets every optional-returning member write `return fail(...)`.
  std::nullopt_t fail(const std::string& what) {
    setError(m_error, malformed(what));
    return std::nullopt;
  }

  // Big-endian unsigned integer of `width` bytes at `pos`.
  bool readUInt(uint64_t pos, size_t width, uint64_t& out) const {
    // Bounds are compared as width > m_size - pos only after pos <= m_size holds, so no sum can
    // wrap.
    if (width == 0 || width > 8 || pos > m_size || width > m_size - pos) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) out = out << 8 | m_data[pos + i];
    return true;
  }

  bool objectOffset(uint64_t ref, uint64_t& offset) const {
    if (ref >= m_numObjects) return false;
    if (!readUInt(m_tableOffset + ref * m_offsetSize, m_offsetSize, offset)) return false;
    // An offset must point past the header and before the offset table. That makes the marker byte
    // read in readObject always in range.
    return offset >= 8 && offset < m_tableOffset;
  }

  // The element count of a marker: its low nibble, or an integer object
  // following it when the nibble is 0xF. `pos` moves past the marker.
  bool readCount(uint64_t& pos, uint8_t marker, uint64_t& count) const {
    // Example: bytes 0x5F 0x11 0x01 0x2C. The nibble is 0xF, so 0x11 marks a 2-byte integer (1 <<
    // 1), the count is 0x012C = 300, and pos ends four bytes past the marker.
    ++pos;
    count = marker & 0x0F;
    if (count != 0x0F) return true;
    if (pos >= m_size || (m_data[pos] & 0xF0) != 0x10) return false;
    const size_t width = size_t{1} << (m_data[pos] & 0x0F);
    if (width > 8 || !readUInt(pos + 1, width, count)) return false;
    pos += 1 + width;
    return true;
  }

  // True when `count` items of `width` bytes fit from `pos` on.
  bool fits(uint64_t pos, uint64_t count, uint64_t width) const {
    // Items must end at or before the offset table. The division keeps count * width from
    // overflowing, and width 0 always fits.
    return pos <= m_tableOffset && (width == 0 || count <= (m_tableOffset - pos) / width);
  }

  std::optional<PlistValue> readObject(uint64_t ref, int depth) {
    if (depth > PlistValue::kMaxDepth) {
      setError(m_error,
               Error::make(PlistValue::kErrorDomain, PlistValue::kErrorTooDeep,
                           "Property list nested more than " + std::to_string(PlistValue::kMaxDepth) + " levels"));
      return std::nullopt;
    }
    // A tree stored in n bytes holds fewer than n values; more can only come
    // from shared containers multiplying themselves.
    if (++m_produced > m_size) return fail("binary property list expands beyond its size");
    uint64_t pos = 0;
    if (!objectOffset(ref, pos)) return fail("object reference out of range");
    const uint8_t marker = m_data[pos];
    const uint8_t low = marker & 0x0F;
    // The high nibble picks the type; the low nibble holds a width or a count.
    switch (marker >> 4) {
      case 0x0:
        // Of the 0x0 markers, only the two booleans are read; null, fill and the rest fail.
        if (marker == 0x08) return PlistValue(false);
        if (marker == 0x09) return PlistValue(true);
        return fail("unsupported object marker");
      case 0x1: {
        // Width is 1 << low: nibbles 0 to 3 give 1, 2, 4 or 8 bytes and 4 gives 16. Any larger
        // nibble fails.
        const size_t width = size_t{1} << low;
        uint64_t v = 0;
        if (width == 16) {
          // 128-bit integers: the low 64 bits hold every value we write.
          if (!readUInt(pos + 9, 8, v)) return fail("integer truncated");
        } else if (width > 8 || !readUInt(pos + 1, width, v)) {
          return fail("integer truncated");
        }
        // Narrower widths are zero-extended and so come out non-negative. An 8-byte
        // 0xFFFFFFFFFFFFFFFF comes out as -1.
        return PlistValue(static_cast<int64_t>(v));
      }
      case 0x2: {
        uint64_t bits = 0;
        // A 4-byte real is a float, widened to double; a width of 8 is a double; any other width
        // fails.
        if (low == 2 && readUInt(pos + 1, 4, bits)) {
          float f;
          const auto b32 = static_cast<uint32_t>(bits);
          std::memcpy(&f, &b32, sizeof f);
          return PlistValue(static_cast<double>(f));
        }
        if (low == 3 && readUInt(pos + 1, 8, bits)) {
          double d;
          std::memcpy(&d, &bits, sizeof d);
          return PlistValue(d);
        }
        return fail("real truncated or of an unknown width");
      }
      case 0x3: {
        uint64_t bits = 0;
        if (marker != 0x33 || !readUInt(pos + 1, 8, bits)) return fail("date truncated");
        double seconds;
        std::memcpy(&seconds, &bits, sizeof seconds);
        // Dates beyond about 31,700 years (1e12 seconds) either way from the reference date, and
        // NaN or infinity, are rejected before conversion.
        if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return fail("date out of range");
        return PlistValue(PlistValue::dateWithSecondsSinceReferenceDate(seconds));
      }
      case 0x4: {
        uint64_t count = 0;
        if (!readCount(pos, marker, count) || !fits(pos, count, 1)) return fail("data truncated");
        // The count is in bytes, and the bytes are copied out of the input.
        return PlistValue(PlistValue::Data(m_data + pos, m_data + pos + count));
      }
      case 0x5: {
        uint64_t count = 0;
        if (!readCount(pos, marker, count) || !fits(pos, count, 1)) return fail("string truncated");
        // ASCII by definition; bytes above 0x7F are taken as Latin-1.
        std::string text;
        text.reserve(count);
        // Each byte becomes one code point: 0xE9 becomes U+00E9, written as two UTF-8 bytes.
        for (uint64_t i = 0; i < count; ++i) appendUtf8(text, m_data[pos + i]);
        return PlistValue(std::move(text));
      }
      case 0x6: {
        uint64_t count = 0;
        // The count is in UTF-16 code units of two big-endian bytes each, hence a width of 2.
        if (!readCount(pos, marker, count) || !fits(pos, count, 2)) return fail("string truncated");
        std::string text;
        text.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          uint32_t cp = static_cast<uint32_t>(m_data[pos + 2 * i]) << 8 | m_data[pos + 2 * i + 1];
          // A high surrogate combines with the next unit only when that unit is a low surrogate.
          // Otherwise each unit goes to appendUtf8 alone.
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count) {
            const uint32_t lo = static_cast<uint32_t>(m_data[pos + 2 * i + 2]) << 8 | m_data[pos + 2 * i + 3];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              ++i;
            }
          }
          appendUtf8(text, cp);
        }
        return PlistValue(std::move(text));
      }
      case 0x8: {
        uint64_t v = 0;
        // A UID stores low + 1 bytes: marker 0x80 reads 1 byte and 0x83 reads 4.
        if (!readUInt(pos + 1, size_t{low} + 1, v)) return fail("UID truncated");
        return PlistValue(static_cast<int64_t>(v));
      }
      case 0xA:
      case 0xC:
      // 0xA is an array, 0xC a set read into an array, and 0xD a dictionary.
      case 0xD: {
        const bool isDict = (marker >> 4) == 0xD;
        uint64_t count = 0;
        if (!readCount(pos, marker, count) || !fits(pos, isDict ? 2 * count : count, m_refSize) ||
            (isDict && count > m_tableOffset)) {
          return fail("container truncated");
        }
        // Only a container that is its own ancestor is rejected. A subtree shared by siblings is
        // read again each time, limited by m_produced.
        if (m_onPath[ref]) return fail("container contains itself");
        m_onPath[ref] = true;
        std::optional<PlistValue> result = isDict ? readDictionary(pos, count, depth) : readArray(pos, count, depth);
        // The flag is cleared on failure as well as success, so a sibling may still reach this
        // container.
        m_onPath[ref] = false;
        return result;
      }
      default:
        return fail("unsupported object marker");
    }
  }

  std::optional<PlistValue> readArray(uint64_t pos, uint64_t count, int depth) {
    PlistValue::Array array;
    array.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t ref = 0;
      // References are m_refSize-byte big-endian indices into the offset table; readObject checks
      // their range.
      if (!readUInt(pos + i * m_refSize, m_refSize, ref)) return fail("array truncated");
      auto item = readObject(ref, depth + 1);
      if (!item) return std::nullopt;
      array.push_back(std::move(*item));
    }
    return PlistValue(std::move(array));
  }

  // The key references come first, all count of them, followed by the count value references.
  std::optional<PlistValue> readDictionary(uint64_t pos, uint64_t count, int depth) {
    PlistValue::Dictionary dict;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t keyRef = 0, valueRef = 0;
      if (!readUInt(pos + i * m_refSize, m_refSize, keyRef) ||
          !readUInt(pos + (count + i) * m_refSize, m_refSize, valueRef)) {
        return fail("dictionary truncated");
      }
      auto key = readObject(keyRef, depth + 1);
      if (!key) return std::nullopt;
      // A key that is not a string fails the whole list rather than dropping the entry.
      if (!key->isString()) return fail("dictionary key is not a string");
      auto value = readObject(valueRef, depth + 1);
      if (!value) return std::nullopt;
      // If two entries share a key, the later one wins.
      dict.insert_or_assign(std::move(*key->asString()), std::move(*value));
    }
    return PlistValue(std::move(dict));
  }

  const uint8_t* m_data;
  size_t m_size;
  Error* m_error;
  size_t m_offsetSize = 0;
  size_t m_refSize = 0;
  uint64_t m_numObjects = 0;
  uint64_t m_tableOffset = 0;
  uint64_t m_produced = 0;
  std::vector<bool> m_onPath;  // containers being read on the current path
};

// --- PlistValue -> libplist -------------------------------------------------

plist_t toNode(const PlistValue& value) {
  // Null has no node; containers skip it and rootNode puts an empty dictionary in its place.
  switch (value.type()) {
    case PlistValue::Type::Null:
      return nullptr;
    case PlistValue::Type::String:
      return plist_new_string(value.asString()->c_str());
    case PlistValue::Type::Integer:
      // Negative integers go out as their two's-complement bit pattern (-1 as 0xFFFFFFFFFFFFFFFF),
      // which fromNode casts back.
      return plist_new_uint(static_cast<uint64_t>(*value.asInteger()));
    case PlistValue::Type::Real:
      return plist_new_real(*value.asReal());
    case PlistValue::Type::Boolean:
      return plist_new_bool(*value.asBoolean() ? 1 : 0);
    case PlistValue::Type::Date: {
      const double seconds = PlistValue::secondsSinceReferenceDate(*value.asDate());
      // floor keeps the fraction non-negative: -1.5 becomes -2 seconds plus 500000 microseconds.
      const double whole = std::floor(seconds);
      // Dates outside what libplist's 32-bit seconds hold are clamped.
      const double clamped = std::clamp(whole, -2147483648.0, 2147483647.0);
      // A clamped date loses its fraction. The min guards rounding up: 10.9999996 gives
      // lround(999999.6) = 1000000, which is cut to 999999.
      const auto usec = clamped == whole ? static_cast<int32_t>(std::lround((seconds - whole) * 1e6)) : 0;
      return plist_new_date(static_cast<int32_t>(clamped), std::min(usec, 999999));
    }
    case PlistValue::Type::Data: {
      const auto& bytes = *value.asData();
      return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case PlistValue::Type::Array: {
      plist_t array = plist_new_array();
      for (const auto& item : *value.asArray()) {
        // A Null item has no node and is left out, so the written array can be shorter.
        if (plist_t node = toNode(item)) plist_array_append_item(array, node);
      }
      return array;
    }
    case PlistValue::Type::Dictionary: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : *value.asDictionary()) {
        // Null values are left out together with their keys.
        if (plist_t node = toNode(item)) plist_dict_set_item(dict, key.c_str(), node);
      }
      return dict;
    }
  }
  return nullptr;
}

// A Null top value still serialises, as an empty dictionary.
PlistPtr rootNode(const PlistValue& value) {
  plist_t node = toNode(value);
  return PlistPtr(node ? node : plist_new_dict());
}

void appendDescription(const PlistValue& value, int indent, std::string& out) {
  // Each level indents by four spaces; inner is one level deeper than pad.
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  const std::string inner(static_cast<size_t>(indent + 1) * 4, ' ');
  auto quoted = [](const std::string& text) {
    bool plain = !text.empty();
    // Only a non-empty text made of letters, digits, '_', '.' and '/' stays unquoted. "a b", ""
    // and "x\"y" are quoted, with '"' and '\\' escaped and newlines written as \n.
    for (unsigned char c : text) plain = plain && (std::isalnum(c) || c == '_' || c == '.' || c == '/');
    if (plain) return text;
    std::string q = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') q += '\\';
      if (c == '\n') {
        q += "\\n";
        continue;
      }
      q += c;
    }
    return q + "\"";
  };
  switch (value.type()) {
    case PlistValue::Type::Null:
      out += "(null)";
      break;
    case PlistValue::Type::String:
      out += quoted(*value.asString());
      break;
    case PlistValue::Type::Date: {
      // The time is truncated to whole seconds and shown in UTC.
      const auto t = std::chrono::system_clock::to_time_t(*value.asDate());
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
      out += buf;
      break;
    }
    case PlistValue::Type::Data: {
      out += '<';
      static const char* hex = "0123456789abcdef";
      const auto& bytes = *value.asData();
      for (size_t i = 0; i < bytes.size(); ++i) {
        // A space follows every fourth byte: {1, 2, 3, 4, 5} prints as <01020304 05>.
        if (i && i % 4 == 0) out += ' ';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
      }
      out += '>';
      break;
    }
    case PlistValue::Type::Array: {
      out += "(\n";
      const auto& array = *value.asArray();
      for (size_t i = 0; i < array.size(); ++i) {
        out += inner;
        appendDescription(array[i], indent + 1, out);
        // Only the last element has no trailing comma; every dictionary entry below ends with ';'.
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      break;
    }
    case PlistValue::Type::Dictionary: {
      out += "{\n";
      for (const auto& [key, item] : *value.asDictionary()) {
        out += inner + quoted(key) + " = ";
        appendDescription(item, indent + 1, out);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
    default:
      // Integer, Real and Boolean values print through stringValue, so true shows as 1.
      out += value.stringValue();
      break;
  }
}

}  // namespace

double PlistValue::secondsSinceReferenceDate(Date date) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<duration<double>>(date.time_since_epoch()).count();
  // The double loses sub-microsecond precision for dates far from the epoch.
  return sinceEpoch - static_cast<double>(kReferenceDateUnixSeconds);
}

PlistValue::Date PlistValue::dateWithSecondsSinceReferenceDate(double seconds) {
  using namespace std::chrono;
  // Round to microseconds, the finest step the binary format keeps reliably.
  // A date beyond what the clock can hold (about the years 1678 to 2261)
  // is held at the clock's end, and one that is not a number reads as the
  // reference date: a stored or received file can carry any double.
  static const double kLimitMicros =
      0.999 * static_cast<double>(duration_cast<microseconds>(system_clock::duration::max()).count());
  // NaN maps to the reference date itself; other values are shifted to the Unix epoch and scaled
  // to microseconds.
  double micros = std::isnan(seconds) ? kReferenceDateUnixSeconds * 1e6 : (seconds + kReferenceDateUnixSeconds) * 1e6;
  micros = std::clamp(micros, -kLimitMicros, kLimitMicros);
  // llround brings the value to whole microseconds before the clock's own duration is built.
  return Date(duration_cast<system_clock::duration>(microseconds(std::llround(micros))));
}

// Examples: Real -3.9 gives -3, true gives 1, " 42x" gives 42; containers, data, dates and Null
// give fallback.
int64_t PlistValue::integerValue(int64_t fallback) const {
  switch (type()) {
    case Type::Integer:
      return *asInteger();
    case Type::Real:
      return realToInteger(*asReal());
    case Type::Boolean:
      return *asBoolean() ? 1 : 0;
    case Type::String:
      return leadingInteger(*asString());
    default:
      return fallback;
  }
}

// Strings go through strtod: "2.5kg" gives 2.5 and "abc" gives 0.0, not fallback.
double PlistValue::realValue(double fallback) const {
  switch (type()) {
    case Type::Integer:
      return static_cast<double>(*asInteger());
    case Type::Real:
      return *asReal();
    case Type::Boolean:
      return *asBoolean() ? 1.0 : 0.0;
    case Type::String:
      return leadingReal(*asString());
    default:
      return fallback;
  }
}

bool PlistValue::boolValue(bool fallback) const {
  switch (type()) {
    case Type::Integer:
      return *asInteger() != 0;
    case Type::Real:
      return *asReal() != 0.0;
    case Type::Boolean:
      return *asBoolean();
    case Type::String:
      return leadingBool(*asString());
    default:
      return fallback;
  }
}

// Reals use realText, so 0.1 gives "0.1"; containers, data, dates and Null give fallback.
std::string PlistValue::stringValue(const std::string& fallback) const {
  switch (type()) {
    case Type::String:
      return *asString();
    case Type::Integer:
      return std::to_string(*asInteger());
    case Type::Real:
      return realText(*asReal());
    case Type::Boolean:
      return *asBoolean() ? "1" : "0";
    default:
      return fallback;
  }
}

std::string PlistValue::description() const {
  std::string out;
  appendDescription(*this, 0, out);
  return out;
}

// The pointer points into this dictionary and becomes invalid once the dictionary changes.
const PlistValue* PlistValue::get(const std::string& key) const {
  const Dictionary* dict = asDictionary();
  if (!dict) return nullptr;
  const auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

PlistValue& PlistValue::operator[](const std::string& key) {
  // Any non-dictionary value, a string for instance, is discarded and replaced by an empty
  // dictionary; a missing key is then inserted.
  if (!isDictionary()) m_value = Dictionary();
  return (*asDictionary())[key];
}

std::optional<PlistValue> PlistValue::fromBytes(const void* bytes, size_t length, Error* error) {
  if (!bytes || length == 0) {
    setError(error, malformed("no data"));
    return std::nullopt;
  }
  // plist_from_xml takes a 32-bit length, so larger inputs are refused here, which also makes the
  // cast below exact.
  if (length > std::numeric_limits<uint32_t>::max()) {
    setError(error, Error::make(kErrorDomain, kErrorTooLarge, "Property list larger than 4 GiB"));
    return std::nullopt;
  }
  const char* text = static_cast<const char*>(bytes);
  // Only the prefix is checked here; parse() then requires the full "bplist00" header.
  if (length >= 6 && std::memcmp(text, "bplist", 6) == 0) {
    return BinaryReader(static_cast<const uint8_t*>(bytes), length, error).parse();
  }
  // The XML reader wants to see the document element; anything else (a text
  // file, an HTML error page) is rejected before it is parsed.
  if (std::string_view(text, length).find("<plist") == std::string_view::npos) {
    setError(error, malformed("neither a binary nor an XML property list"));
    return std::nullopt;
  }
  // XML has no NUL character; libplist keeps a raw NUL byte inside a string
  // element and then aborts the process when the string is read.
  if (std::memchr(text, '\0', length) != nullptr) {
    setError(error, malformed("XML property list holds a NUL byte"));
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_xml(text, static_cast<uint32_t>(length), &root);
  // The owner frees the libplist tree on every return path, after fromNode has copied it.
  PlistPtr owner(root);
  if (!root) {
    setError(error, malformed("XML property list does not parse"));
    return std::nullopt;
  }
  return fromNode(root, 0, error);
}

std::optional<PlistValue> PlistValue::fromBytes(const std::string& bytes, Error* error) {
  return fromBytes(bytes.data(), bytes.size(), error);
}

std::optional<PlistValue> PlistValue::readFile(const std::filesystem::path& path, Error* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ifstream does not always set errno; 0 is reported as ENOENT.
    setError(error, Error::fromErrno(errno ? errno : ENOENT, path.string()));
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() means a read error; reaching end of file only sets eof and fail.
  if (in.bad()) {
    setError(error, Error::fromErrno(EIO, path.string()));
    return std::nullopt;
  }
  Error parseError;
  auto value = fromBytes(bytes, &parseError);
  if (!value) {
    // The path is put in front so a failure names the file.
    parseError.description = path.string() + ": " + parseError.description;
    setError(error, std::move(parseError));
  }
  return value;
}

std::string PlistValue::toXml() const {
  PlistPtr root = rootNode(*this);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  // The returned length is used rather than a terminating NUL.
  std::string text = xml ? std::string(xml, length) : std::string();
  if (xml) plist_to_xml_free(xml);
  return text;
}

PlistValue::Data PlistValue::toBinary() const {
  PlistPtr root = rootNode(*this);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bin, &length);
  Data bytes(bin, bin + (bin ? length : 0));
  if (bin) plist_to_bin_free(bin);
  return bytes;
}

bool PlistValue::writeFile(const std::filesystem::path& path, Format format, Error* error) const {
  std::string bytes;
  // Any format other than Xml writes the binary form.
  if (format == Format::Xml) {
    bytes = toXml();
  } else {
    const Data bin = toBinary();
    bytes.assign(bin.begin(), bin.end());
  }
  // libplist signals a failed serialisation with an empty buffer, so no file is touched.
  if (bytes.empty()) {
    setError(error, Error::make(kErrorDomain, kErrorMalformed, "Property list could not be serialised"));
    return false;
  }

  // Write a sibling temporary file, flush it to disk, then rename it over the
  // target: a reader sees the old or the new file, never a partial one.
  std::filesystem::path tmp = path;
  // The process id plus a random number keeps concurrent writers apart; O_EXCL fails instead of
  // reusing an existing file of that name.
  tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    setError(error, Error::fromErrno(errno, tmp.string()));
    return false;
  }
  // On failure the temporary file is closed and removed, so only the target or nothing remains.
  auto fail = [&](int errnum, const std::filesystem::path& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    setError(error, Error::fromErrno(errnum, what.string()));
    return false;
  };
  size_t written = 0;
  while (written < bytes.size()) {
    // write may store fewer bytes than asked; the loop resumes at the gap and retries calls
    // interrupted by a signal.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, tmp);
    }
    written += static_cast<size_t>(n);
  }
  // Flushing before the rename means the new name never points at data still unwritten.
  if (::fsync(fd) != 0) return fail(errno, tmp);
  // A failing close still counts as a write failure; fd is not closed again.
  if (::close(fd) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    setError(error, Error::fromErrno(errnum, tmp.string()));
    return false;
  }
  // rename replaces the target in one step because the temporary file sits in the same directory,
  // and so on the same file system.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    setError(error, Error::fromErrno(errnum, path.string()));
    return false;
  }
  // Make the rename itself durable.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Syncing the directory is best effort; its failure does not change the result.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace qs
