// Base64 encoding with optional line breaks and forgiving decoding.
//
// Both directions write into a buffer sized up front (no per-character
// appends): the encoder computes the exact output length including the line
// breaks, the decoder allocates the largest possible output and trims it.
#include "util/Base64.h"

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

inline void encodeGroup(const uint8_t* in, char* out) {
  const uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | uint32_t(in[2]);
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = kAlphabet[(v >> 6) & 63];
  out[3] = kAlphabet[v & 63];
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
    // Fast path: four alphabet characters in a row at a quartet boundary.
    if (count == 0 && end - p >= 4) {
      const int8_t a = kDecode.v[p[0]], b = kDecode.v[p[1]], c = kDecode.v[p[2]], d = kDecode.v[p[3]];
      if ((a | b | c | d) >= 0) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
        o += 3;
        p += 4;
        continue;
      }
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
