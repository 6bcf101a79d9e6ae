// Test support for the delta decoders: writes ZELD deltas from explicit stream
// contents (so malformed deltas can be made on purpose, independently of the
// encoder), and small helpers for MD5 and running an application to the end.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "delta/delta_if.h"
#include "delta/stream_linux.h"
#include "delta/z_io.h"

namespace qs::test {

inline std::string md5Of(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// MD5 of a file's 1 MiB pages fed from the last page to the first.
inline std::string backwardPageMd5(const std::string& bytes) {
  const size_t kPage = 1048576;
  std::string reordered;
  reordered.reserve(bytes.size());
  size_t pages = (bytes.size() + kPage - 1) / kPage;
  for (size_t i = pages; i-- > 0;) reordered.append(bytes, i * kPage, kPage);
  return md5Of(reordered);
}

inline void putLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// One instruction of a ZELD delta.
struct ZeldInst {
  bool copy;
  uint64_t offset;   // copy: offset in the original
  uint64_t length;   // copy and insert
  std::string data;  // insert: its bytes (length is taken from here when set)
};
inline ZeldInst zcopy(uint64_t offset, uint64_t length) { return {true, offset, length, {}}; }
inline ZeldInst zinsert(const std::string& data) { return {false, 0, data.size(), data}; }

// The three logical streams and header fields of a ZELD delta. Anything left
// unset is derived so that the delta is valid.
struct ZeldSpec {
  std::string inst, offs, data;  // logical (uncompressed) stream contents
  std::string orig_name = "orig", updated_name = "updated";
  uint32_t version = 0;
  std::optional<std::string> orig_md5, updated_md5, inst_md5, offs_md5, data_md5;
  std::optional<int64_t> orig_len, updated_len;
  int level = 6;

  // Appends instructions, computing `expected` (the output they produce).
  void add(const std::vector<ZeldInst>& insts, const std::string& orig, std::string* expected) {
    for (const ZeldInst& i : insts) {
      if (i.copy) {
        inst.push_back(1);
        putLe(inst, i.length, 4);
        putLe(offs, i.offset, 8);
        if (expected) expected->append(orig, i.offset, i.length);
      } else {
        inst.push_back(0);
        putLe(inst, i.data.size(), 8);
        data += i.data;
        if (expected) expected->append(i.data);
      }
    }
  }
};

// Writes a ZELD delta file through the library's framed writers: header
// space, then the three streams' blocks interleaved as they fill, then the
// header. `orig` and `expected` supply the default digests and lengths.
inline void writeZeld(const std::filesystem::path& path, const ZeldSpec& spec, const std::string& orig,
                      const std::string& expected) {
  stream_t* fs = stream_open(path.c_str(), 1);
  if (!fs) throw std::runtime_error("cannot create " + path.string());
  const size_t n1 = spec.orig_name.size(), n2 = spec.updated_name.size();
  stream_grow(fs, static_cast<int64_t>(152 + n1 + n2));
  zio_t* w[3] = {z_open_write(fs, 0, spec.level), z_open_write(fs, 0, spec.level), z_open_write(fs, 0, spec.level)};
  const std::string* content[3] = {&spec.offs, &spec.inst, &spec.data};
  // Interleave the writes in small pieces so blocks of the streams alternate.
  size_t pos[3] = {0, 0, 0};
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < 3; i++) {
      size_t n = std::min<size_t>(40000, content[i]->size() - pos[i]);
      if (n > 0) z_write(w[i], content[i]->data() + pos[i], n);
      pos[i] += n;
      more = more || pos[i] < content[i]->size();
    }
  }
  int64_t first[3];
  unsigned char md5[3][16];
  for (int i = 0; i < 3; i++) z_close(w[i], &first[i], nullptr, md5[i]);
  auto md5s = [&](int i) { return std::string(reinterpret_cast<char*>(md5[i]), 16); };

  std::string h = "ZELD";
  putLe(h, spec.version, 4);
  putLe(h, n1, 2);
  h += spec.orig_name;
  putLe(h, n2, 2);
  h += spec.updated_name;
  putLe(h, 0, 4);
  h += spec.orig_md5.value_or(backwardPageMd5(orig));
  h += spec.updated_md5.value_or(md5Of(expected));
  putLe(h, static_cast<uint64_t>(spec.orig_len.value_or(static_cast<int64_t>(orig.size()))), 8);
  putLe(h, static_cast<uint64_t>(spec.updated_len.value_or(static_cast<int64_t>(expected.size()))), 8);
  putLe(h, static_cast<uint64_t>(first[2]), 8);  // data
  putLe(h, static_cast<uint64_t>(first[1]), 8);  // instructions
  putLe(h, static_cast<uint64_t>(first[0]), 8);  // offsets
  h += spec.inst_md5.value_or(md5s(1));
  h += spec.offs_md5.value_or(md5s(0));
  h += spec.data_md5.value_or(md5s(2));
  h.append(16, '\0');
  stream_lseek(fs, 0, 0);
  stream_write(fs, h.data(), h.size());
  stream_close(fs);
}

// Outcome of applying a delta with work calls of `units` each.
struct ApplyResult {
  bool begun = false;
  int last = -1;  // last work result (0 finished, -1 failed)
  int end = -1;   // result of the end call
  std::string error;
  std::vector<int> progress;  // every work result
};

// Replaces a file's content by writing a new file (see applyDelta).
inline void replaceFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::remove(path);
  writeFile(path, content);
}

inline std::string deltaError() {
  char buf[8192];
  qs_delta_get_error(buf, sizeof(buf));
  return buf;
}

inline ApplyResult applyDelta(const std::filesystem::path& orig, const std::filesystem::path& delta,
                              const std::filesystem::path& out, int units = 101) {
  ApplyResult r;
  // A fresh output file: ext4 flushes a truncated file on close, which makes
  // loops over many small applications slow.
  std::filesystem::remove(out);
  qs_delta_init(QS_DELTA_VERSION);
  qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(orig.c_str(), delta.c_str(), out.c_str());
  if (!ctx) {
    r.error = deltaError();
    return r;
  }
  r.begun = true;
  for (int guard = 0; guard < 10000000; guard++) {
    r.last = qs_delta_applydelta_work(ctx, units);
    r.progress.push_back(r.last);
    if (r.last <= 0) break;
  }
  if (r.last < 0) r.error = deltaError();
  r.end = qs_delta_applydelta_end(ctx, 0);
  if (r.last == 0 && r.end != 0) r.error = deltaError();
  return r;
}

}  // namespace qs::test
