// Base64 encoding with optional line breaks and forgiving decoding.
//
// Both directions write into a buffer sized up front (no per-character
// appends): the encoder computes the exact output length including the line
// breaks, the decoder allocates the largest possible output and trims it.
#include "util/Base64.h"

#include <algorithm>
#include <cstring>

namespace qs::Base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kSkip = -1;
constexpr int8_t kEnd = -2;

struct DecodeTable {
  int8_t v[256];
};

constexpr DecodeTable makeDecodeTable() {
  DecodeTable t{};
  for (int i = 0; i < 256; ++i) t.v[i] = kSkip;
  for (int i = 0; i < 64; ++i) t.v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  t.v[static_cast<uint8_t>('=')] = kEnd;
  return t;
}

constexpr DecodeTable kDecode = makeDecodeTable();

// The fast decoding path looks a quartet up in four tables that hold each
// character's six bits already in place; any character outside the alphabet
// sets bit 24, so one test rejects the quartet.
constexpr uint32_t kBad = 0x01000000;

struct ShiftedDecodeTables {
  uint32_t d[4][256];
};

constexpr ShiftedDecodeTables makeShiftedDecodeTables() {
  ShiftedDecodeTables t{};
  for (int i = 0; i < 256; ++i) {
    const int8_t v = kDecode.v[i];
    for (int k = 0; k < 4; ++k) t.d[k][i] = v < 0 ? kBad : uint32_t(v) << (6 * (3 - k));
  }
  return t;
}

constexpr ShiftedDecodeTables kShifted = makeShiftedDecodeTables();

// Two output characters for every 12-bit value, so a group of three bytes is
// written with two table loads.
struct PairTable {
  char c[4096][2];
};

constexpr PairTable makePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.c[i][0] = kAlphabet[i >> 6];
    t.c[i][1] = kAlphabet[i & 63];
  }
  return t;
}

constexpr PairTable kPairs = makePairTable();

inline void encodeGroup(const uint8_t* in, char* out) {
  const uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | uint32_t(in[2]);
  std::memcpy(out, kPairs.c[v >> 12], 2);
  std::memcpy(out + 2, kPairs.c[v & 0xFFF], 2);
}

}  // namespace

std::string base64EncodingWithLineLength(const void* bytes, size_t length, uint32_t lineLength) {
  if (length == 0) return std::string();
  const auto* in = static_cast<const uint8_t*>(bytes);
  const size_t groups = (length + 2) / 3;
  const size_t chars = groups * 4;
  // A line ends after the group that brings its count to lineLength or more,
  // i.e. after lineLength rounded up to a multiple of four characters.
  const uint64_t groupsPerLine = lineLength == 0 ? 0 : (uint64_t(lineLength) + 3) / 4;
  const size_t breaks = groupsPerLine == 0 ? 0 : static_cast<size_t>(groups / groupsPerLine);

  std::string out(chars + breaks, '\0');
  char* o = out.data();
  const size_t fullGroups = length / 3;
  size_t g = 0;
  while (g < fullGroups) {
    // Encode up to the end of the current line without a per-group check.
    size_t lineEnd = fullGroups;
    if (groupsPerLine) lineEnd = std::min<uint64_t>(fullGroups, (g / groupsPerLine + 1) * groupsPerLine);
    for (; g < lineEnd; ++g, in += 3, o += 4) encodeGroup(in, o);
    if (groupsPerLine && g % groupsPerLine == 0) *o++ = '\n';
  }
  const size_t rest = length - fullGroups * 3;
  if (rest) {
    uint8_t tail[3] = {in[0], rest > 1 ? in[1] : uint8_t(0), 0};
    encodeGroup(tail, o);
    o[3] = '=';
    if (rest == 1) o[2] = '=';
    o += 4;
    ++g;
    if (groupsPerLine && g % groupsPerLine == 0) *o++ = '\n';
  }
  return out;
}

std::vector<uint8_t> dataWithBase64EncodedString(const char* text) {
  if (!text) return {};
  return dataWithBase64EncodedString(std::string_view(text));
}

std::vector<uint8_t> dataWithBase64EncodedString(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = p + text.size();
  uint32_t acc = 0;
  int count = 0;  // characters of the current quartet seen so far
  while (p < end) {
    // Fast path: whole quartets of alphabet characters at a quartet boundary.
    if (count == 0) {
      while (end - p >= 4) {
        const uint32_t v = kShifted.d[0][p[0]] | kShifted.d[1][p[1]] | kShifted.d[2][p[2]] | kShifted.d[3][p[3]];
        if (v & kBad) break;
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const int8_t v = kDecode.v[*p++];
    if (v == kSkip) continue;
    if (v == kEnd) {
      // Nothing after the first "=" is read; a partial quartet yields one
      // byte after one or two characters and two bytes after three.
      acc <<= 6 * (4 - count);
      if (count == 1 || count == 2) {
        *o++ = uint8_t(acc >> 16);
      } else if (count == 3) {
        *o++ = uint8_t(acc >> 16);
        *o++ = uint8_t(acc >> 8);
      }
      count = 0;
      break;
    }
    acc = (acc << 6) | uint32_t(v);
    if (++count == 4) {
      o[0] = uint8_t(acc >> 16);
      o[1] = uint8_t(acc >> 8);
      o[2] = uint8_t(acc);
      o += 3;
      acc = 0;
      count = 0;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace qs::Base64
