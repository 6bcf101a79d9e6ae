#pragma once

// Hand-made zip archives for tests of readers: every field can be set to a
// value no honest writer produces (names of any bytes, sizes and CRC-32s
// that lie, links, other methods).

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qs::test {

struct CraftedEntry {
  CraftedEntry(std::string entryName, std::string entryContent, bool deflated = false)
      : name(std::move(entryName)), content(std::move(entryContent)), deflate(deflated) {}

  std::string name;
  std::string content;  // the bytes the entry holds (before compression)
  bool deflate = false;
  // What the directory and the local header claim; none: the truth.
  std::optional<uint64_t> declaredSize;
  std::optional<uint32_t> declaredCrc;
  uint16_t method = 0xFFFF;  // 0xFFFF: 8 when deflated, else 0
  uint16_t flags = 0;
  uint16_t madeBy = (3 << 8) | 30;  // unix
  uint32_t mode = S_IFREG | 0644;
};

inline void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Raw deflate of `data` at level 6.
inline std::string rawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The archive's bytes: local headers with the data, the central directory,
// the end record (32-bit fields only).
inline std::string craftZip(const std::vector<CraftedEntry>& entries) {
  std::string out, central;
  for (const CraftedEntry& e : entries) {
    const std::string data = e.deflate ? rawDeflate(e.content) : e.content;
    const uint32_t crc = e.declaredCrc.value_or(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size())));
    const uint64_t size = e.declaredSize.value_or(e.content.size());
    const uint16_t method = e.method != 0xFFFF ? e.method : (e.deflate ? 8 : 0);
    const uint64_t offset = out.size();
    auto common = [&](std::string& s) {
      putLE(s, 20, 2);
      putLE(s, e.flags, 2);
      putLE(s, method, 2);
      putLE(s, 0, 2);       // time
      putLE(s, 0x5821, 2);  // date: 2024-01-01
      putLE(s, crc, 4);
      putLE(s, data.size(), 4);
      putLE(s, size, 4);
      putLE(s, e.name.size(), 2);
      putLE(s, 0, 2);  // extra
    };
    putLE(out, 0x04034b50, 4);
    common(out);
    out += e.name + data;
    putLE(central, 0x02014b50, 4);
    putLE(central, e.madeBy, 2);
    common(central);
    putLE(central, 0, 2);  // comment
    putLE(central, 0, 2);  // disk
    putLE(central, 0, 2);  // internal attributes
    putLE(central, static_cast<uint64_t>(e.mode) << 16, 4);
    putLE(central, offset, 4);
    central += e.name;
  }
  std::string end;
  putLE(end, 0x06054b50, 4);
  putLE(end, 0, 4);
  putLE(end, entries.size(), 2);
  putLE(end, entries.size(), 2);
  putLE(end, central.size(), 4);
  putLE(end, out.size(), 4);
  putLE(end, 0, 2);
  return out + central + end;
}

}  // namespace qs::test
