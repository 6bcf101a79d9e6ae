// Test support for the delta encoder: generated file contents, edits, and an
// independent reader of ZELD delta files that walks the block chains and
// inflates the streams with zlib directly, so encoder tests do not depend on
// the library's own decoder.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qs::test::zeld {

// Pseudo-random bytes (xorshift64*), reproducible from the seed.
inline std::string randomBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t v = x * 0x2545F4914F6CDD1Dull;
    memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    out[i] = static_cast<char>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

// Compressible text-like content: lines of words from a small vocabulary and
// numbers, the kind of data source files and logs hold.
inline std::string textBytes(size_t n, uint64_t seed) {
  static const char* const kWords[] = {"int",   "return", "if",   "else",  "struct", "const",  "char", "void",
                                       "while", "for",    "size", "count", "offset", "buffer", "data", "length",
                                       "=",     "+",      "{",    "}",     "(",      ")",      ";",    "0"};
  std::string out;
  out.reserve(n + 64);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  while (out.size() < n) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t r = x * 0x2545F4914F6CDD1Dull;
    out += kWords[r % 24];
    out += ((r >> 8) % 9 == 0) ? '\n' : ' ';
    if ((r >> 16) % 7 == 0) out += std::to_string((r >> 24) % 100000);
  }
  out.resize(n);
  return out;
}

// Edits used to derive updated files.
inline std::string insertAt(std::string s, size_t at, const std::string& what) { return s.insert(at, what); }
inline std::string eraseAt(std::string s, size_t at, size_t n) { return s.erase(at, n); }
// Moves the n bytes at `from` so that they start at `to` in the result.
inline std::string moveBlock(const std::string& s, size_t from, size_t n, size_t to) {
  std::string piece = s.substr(from, n);
  std::string rest = s.substr(0, from) + s.substr(from + n);
  return rest.insert(to, piece);
}
// Overwrites `count` scattered single bytes, spread evenly.
inline std::string scatterEdits(std::string s, size_t count, uint64_t seed) {
  if (s.empty()) return s;
  const std::string noise = randomBytes(count, seed);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = (s.size() / (count + 1)) * (i + 1) + (i * 7919) % 97;
    s[at % s.size()] ^= static_cast<char>(noise[i] | 1);
  }
  return s;
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline uint64_t le(const std::string& s, size_t at, int bytes) {
  if (at + bytes > s.size()) throw std::runtime_error("field past the end of the delta");
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Block {
  int64_t offset;
  int64_t next;
  uint32_t payload;
};

struct Stream {
  int64_t first = -1;
  std::vector<Block> blocks;
  std::string content;  // inflated
  std::string md5;      // from the header, 16 bytes
};

struct Delta {
  std::string origName, updName;
  uint32_t version = 0;
  std::string origMd5, updMd5;
  int64_t origLen = 0, updLen = 0;
  size_t headerEnd = 0;  // 136 + N1 + N2
  Stream data, inst, offset;
};

// Walks one stream's chain from its first block and inflates the payloads.
inline void readStream(const std::string& file, Stream& st) {
  std::string compressed;
  int64_t at = st.first;
  while (at != -1) {
    if (at < 0 || static_cast<size_t>(at) + 12 > file.size()) throw std::runtime_error("block outside the file");
    Block b{at, static_cast<int64_t>(le(file, at, 8)), static_cast<uint32_t>(le(file, at + 8, 4))};
    if (b.payload > 65524 || static_cast<size_t>(at) + 12 + b.payload > file.size())
      throw std::runtime_error("block payload too long");
    st.blocks.push_back(b);
    compressed.append(file, at + 12, b.payload);
    if (st.blocks.size() > file.size() / 12) throw std::runtime_error("block chain loops");
    at = b.next;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit");
  zs.next_in = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::vector<char> buf(1 << 16);
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("stream does not inflate");
    }
    st.content.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc != Z_STREAM_END);
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) throw std::runtime_error("bytes after the end of a stream");
}

// Parses a whole delta file. Throws std::runtime_error on a malformed file.
inline Delta parseDelta(const std::string& file) {
  Delta d;
  if (file.size() < 152 || file.compare(0, 4, "ZELD") != 0) throw std::runtime_error("no ZELD magic");
  d.version = static_cast<uint32_t>(le(file, 4, 4));
  const size_t n1 = le(file, 8, 2);
  d.origName = file.substr(10, n1);
  const size_t n2 = le(file, 10 + n1, 2);
  d.updName = file.substr(12 + n1, n2);
  const size_t b = 12 + n1 + n2;
  d.origMd5 = file.substr(b + 4, 16);
  d.updMd5 = file.substr(b + 20, 16);
  d.origLen = static_cast<int64_t>(le(file, b + 36, 8));
  d.updLen = static_cast<int64_t>(le(file, b + 44, 8));
  d.data.first = static_cast<int64_t>(le(file, b + 52, 8));
  d.inst.first = static_cast<int64_t>(le(file, b + 60, 8));
  d.offset.first = static_cast<int64_t>(le(file, b + 68, 8));
  d.inst.md5 = file.substr(b + 76, 16);
  d.offset.md5 = file.substr(b + 92, 16);
  d.data.md5 = file.substr(b + 108, 16);
  d.headerEnd = b + 124;
  readStream(file, d.data);
  readStream(file, d.inst);
  readStream(file, d.offset);
  return d;
}

struct Instruction {
  bool copy;
  uint64_t length;
  uint64_t origOffset;  // copies only
};

// Decodes the instruction and offset streams. Throws on a malformed stream.
inline std::vector<Instruction> instructions(const Delta& d) {
  std::vector<Instruction> out;
  const std::string& in = d.inst.content;
  size_t at = 0, off = 0;
  while (at < in.size()) {
    const unsigned char code = static_cast<unsigned char>(in[at++]);
    if (code == 1) {
      out.push_back({true, le(in, at, 4), le(d.offset.content, off, 8)});
      at += 4;
      off += 8;
    } else if (code == 0) {
      out.push_back({false, le(in, at, 8), 0});
      at += 8;
    } else {
      throw std::runtime_error("unknown instruction code");
    }
  }
  if (off != d.offset.content.size()) throw std::runtime_error("offsets left over");
  return out;
}

// Rebuilds the updated file from the original and the parsed delta.
inline std::string applyInstructions(const std::string& orig, const Delta& d) {
  std::string out;
  size_t data = 0;
  for (const Instruction& i : instructions(d)) {
    if (i.copy) {
      if (i.origOffset + i.length > orig.size()) throw std::runtime_error("copy past the end of the original");
      out.append(orig, i.origOffset, i.length);
    } else {
      if (data + i.length > d.data.content.size()) throw std::runtime_error("insert data missing");
      out.append(d.data.content, data, i.length);
      data += i.length;
    }
  }
  if (data != d.data.content.size()) throw std::runtime_error("insert data left over");
  return out;
}

}  // namespace qs::test::zeld
