// Applying xdelta 1.1 patches: patches made at run time by the real `xdelta`
// tool must rebuild the updated file byte for byte (including gzip originals
// and gzip output), and damaged or hand-made bad patches must fail cleanly.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "common/TempDir.h"
#include "delta/delta_if.h"
#include "delta_test_support.h"

namespace fs = std::filesystem;
using namespace qs::test;

namespace {

using qs::test::randomBytes;

// Text-like data: compressible, with repeats, so xdelta finds many copies.
std::string textBytes(size_t n, uint32_t seed) {
  // The eight entries match the `% 8` below; whole words are appended until the string reaches n,
  // then it is cut to exactly n bytes, so it may end mid-word.
  static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo\n", "foxtrot ", "golf ", "hotel\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}

// `command -v` exits 0 only when the shell finds the tool; both output streams are discarded so
// the probe prints nothing.
bool haveXdelta() { return std::system("command -v xdelta >/dev/null 2>&1") == 0; }

// Expands to a bare if statement, so it is used as a full statement at the top of a test;
// GTEST_SKIP returns from the test body before any file is written.
#define REQUIRE_XDELTA() \
  if (!haveXdelta()) GTEST_SKIP() << "the xdelta 1.1 tool is not installed (Debian package xdelta)"

// Runs `xdelta delta [opts] from to patch` (exit 0 or 1: 1 only says the files differ).
void makePatch(const std::string& opts, const fs::path& from, const fs::path& to, const fs::path& patch) {
  // Paths are single-quoted for the shell, while opts goes in unquoted so that an empty string
  // adds nothing and "-0" or "-9" reach the tool as flags.
  std::string cmd = "xdelta delta " + opts + " '" + from.string() + "' '" + to.string() + "' '" + patch.string() + "'";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, so it is unpacked with WIFEXITED and WEXITSTATUS; a tool
  // stopped by a signal fails here because WIFEXITED is false.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << cmd;
  ASSERT_TRUE(fs::exists(patch));
}

std::string gzipBytes(const std::string& in) {
  z_stream zs{};
  // windowBits 31 is 15 plus 16, which asks zlib for a gzip wrapper instead of a zlib one, so the
  // result is a real gzip file for the tool to recognise.
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin leaves room for the whole stream, so the single Z_FINISH call below
  // completes it and total_out gives the length to keep.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gunzipBytes(const std::string& in) {
  z_stream zs{};
  // windowBits 47 is 15 plus 32, which makes inflate detect a zlib or gzip header by itself.
  inflateInit2(&zs, 47);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Each pass drains up to 64 KiB into buf and appends what was produced; the loop stops as soon
  // as inflate reports anything but Z_OK.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Only a stream that reached its end counts; anything else returns a marker instead of a partial
  // result, so a comparison with the expected text fails.
  return rc == Z_STREAM_END ? out : std::string("<not gzip>");
}

// Every instance makes its own temporary directory; dir is declared before the paths, so it is
// built before the initialisers that use it.
struct Files {
  TempDir dir;
  fs::path orig = dir / "orig", updated = dir / "updated", patch = dir / "patch", out = dir / "out";
};

TEST(XdeltaDecode, AppliesPatchesMadeByXdelta) {
  REQUIRE_XDELTA();
  // Just over 2 MiB, so the file spans more than one of the tool's 1 MiB windows.
  const std::string text = textBytes(2 * 1048576 + 77, 1);
  // Keeps the first 500000 bytes, inserts a marker, moves 900000 bytes from offset 900000 forward,
  // repeats 70000 bytes from near the start, adds 30000 random bytes and ends with the last 197229
  // bytes: 1697237 bytes in all.
  std::string edited = text.substr(0, 500000) + "INSERTED" + text.substr(900000, 900000) + text.substr(100, 70000) +
                       randomBytes(30000, 2) + text.substr(1900000);
  struct Case {
    const char* name;
    std::string orig, updated, opts;
  } cases[] = {
      {"edits and moves over 1 MiB windows", text, edited, ""},
      {"the same without compression", text, edited, "-0"},
      {"the same at level 9", text, edited, "-9"},
      {"identical files", text.substr(0, 200000), text.substr(0, 200000), ""},
      {"unrelated data only", randomBytes(5000, 3), randomBytes(90000, 4), ""},
      {"empty updated file", text.substr(0, 1000), "", ""},
      {"empty original", "", text.substr(0, 5000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Files per case gives each case its own directory, so no output from an earlier case
    // can satisfy a later one.
    Files f;
    writeFile(f.orig, c.orig);
    writeFile(f.updated, c.updated);
    makePatch(c.opts, f.orig, f.updated, f.patch);
    ApplyResult r = applyDelta(f.orig, f.patch, f.out);
    // ASSERT because the results below mean nothing when the apply never started.
    ASSERT_TRUE(r.begun) << r.error;
    EXPECT_EQ(r.last, 0) << r.error;
    EXPECT_EQ(r.end, 0) << r.error;
    // EXPECT_TRUE on the comparison avoids EXPECT_EQ printing both multi-megabyte strings on a
    // failure.
    EXPECT_TRUE(readFile(f.out) == c.updated);
  }
}

TEST(XdeltaDecode, GzipOriginalAndGzipOutput) {
  REQUIRE_XDELTA();
  const std::string text = textBytes(600000, 5);
  // Replaces the 100000 bytes at offset 300000 with "changed".
  const std::string updated = text.substr(0, 300000) + "changed" + text.substr(400000);
  struct Case {
    const char* name;
    bool gzip_orig, gzip_updated;
  } cases[] = {{"gzip original", true, false}, {"gzip updated", false, true}, {"both gzip", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, c.gzip_orig ? gzipBytes(text) : text);
    writeFile(f.updated, c.gzip_updated ? gzipBytes(updated) : updated);
    makePatch("", f.orig, f.updated, f.patch);
    const std::string patch = readFile(f.patch);
    // Bytes 8 to 11 follow the eight-byte magic and hold the flags, most significant byte first as
    // patchFile writes them, so byte 11 holds the low bits checked here.
    const unsigned flags = static_cast<unsigned char>(patch[11]);
    EXPECT_EQ((flags & 2) != 0, c.gzip_orig) << "the tool marks a gzip original";
    EXPECT_EQ((flags & 4) != 0, c.gzip_updated) << "the tool marks gzip output";

    // The library is set up with version 0, the only value the interface test shows it accepting.
    qs_delta_init(0);
    qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.patch.c_str(), f.out.c_str());
    ASSERT_NE(ctx, nullptr) << deltaError();
    int v;
    // A positive return is the work still outstanding; the loop ends on 0 (done) or -1 (failed),
    // and only 0 passes the check below.
    while ((v = qs_delta_applydelta_work(ctx, 500)) > 0) {
    }
    EXPECT_EQ(v, 0) << deltaError();
    // Passing 0 ends without aborting, so the output file is kept.
    EXPECT_EQ(qs_delta_applydelta_end(ctx, 0), 0) << deltaError();
    const std::string out = readFile(f.out);
    // A gzip output is compared after decompression, so the compressed bytes themselves need not
    // match.
    EXPECT_TRUE((c.gzip_updated ? gunzipBytes(out) : out) == updated);
    if (c.gzip_updated) {
      // The tool's own patch gives the same gzip file.
      fs::path theirs = f.dir / "theirs";
      std::string cmd = "xdelta patch '" + f.patch.string() + "' '" + f.orig.string() + "' '" + theirs.string() + "'";
      // The tool itself must rebuild the file from the same patch, and its gzip output must
      // decompress to the same text.
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_TRUE(gunzipBytes(readFile(theirs)) == updated);
    }
  }
}

TEST(XdeltaDecode, DamagedRealPatchesFail) {
  REQUIRE_XDELTA();
  Files f;
  const std::string text = textBytes(12000, 6);
  const std::string updated = text.substr(0, 5000) + randomBytes(300, 7) + text.substr(7000);
  writeFile(f.orig, text);
  writeFile(f.updated, updated);
  makePatch("", f.orig, f.updated, f.patch);
  const std::string good = readFile(f.patch);

  // Every prefix, down to the empty file, must fail at some step; 10000 units lets one work call
  // do all the work.
  for (size_t len = 0; len < good.size(); len++) {
    replaceFile(f.patch, good.substr(0, len));
    ApplyResult r = applyDelta(f.orig, f.patch, f.out, 10000);
    ASSERT_FALSE(r.last == 0 && r.end == 0) << "prefix of " << len << " bytes was accepted";
  }
  // Each byte is flipped in turn with XOR 0x21; a flip in a byte the decoder ignores may still
  // apply, but then the output must be exactly right.
  for (size_t at = 0; at < good.size(); at++) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x21);
    replaceFile(f.patch, bad);
    ApplyResult r = applyDelta(f.orig, f.patch, f.out, 10000);
    if (r.last == 0 && r.end == 0) {
      ASSERT_TRUE(readFile(f.out) == updated) << "flip at " << at;
    }
  }

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  } cases[] = {
      {"trailer magic", [](std::string& p) { p[p.size() - 1] = 'X'; },
       "Xdelta patch file is missing a valid trailer (invalid magic).\n"},
      {"magic and three bytes", [](std::string& p) { p = "%XDZ004%abc"; },
       "Xdelta patch file is missing a valid trailer.\n"},
      {"control offset past the end", [](std::string& p) { p[p.size() - 12] = '\x7f'; },
       "Invalid xdelta patch file (invalid control structure).\n"},
      {"first name longer than the file",
       [](std::string& p) {
         // Bytes 12 and 13 hold the first name's length, high byte first (patchFile writes 1 there
         // for its one-byte name); 0x03ff is 1023, which this case relies on being more than the
         // small patch holds.
         p[12] = '\x03';
         p[13] = '\xff';
       },
       "Invalid xdelta patch file (header truncated).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    replaceFile(f.patch, bad);
    ApplyResult r = applyDelta(f.orig, f.patch, f.out);
    // These damages are all caught while the patch is opened, so begin itself fails with the exact
    // message.
    EXPECT_FALSE(r.begun);
    EXPECT_EQ(r.error, c.message);
  }

  {
    SCOPED_TRACE("a different original");
    // Dropping one byte changes the original's digest while the patch stays as made for the full
    // text.
    writeFile(f.orig, text.substr(1));
    // The loops above left a damaged patch on disk, so the good one is written back first.
    writeFile(f.patch, good);
    ApplyResult r = applyDelta(f.orig, f.patch, f.out);
    EXPECT_EQ(r.error, "The checksum of the original file does not match.\n");
    // The output exists but is empty: the original is checked before anything is written.
    EXPECT_EQ(fs::file_size(f.out), 0u);
  }
}

// Hand-made patches for control structures the tool never writes.
std::string varint(uint32_t v) {
  // Seven bits per byte, lowest group first, high bit set on every byte but the last: 300 gives
  // 0xAC then 0x02. The do-while makes 0 a single zero byte.
  std::string s;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}

// md5 is the 16-byte digest the control holds for the source; data marks the source that is the
// patch's own data segment.
struct XdSource {
  std::string md5;
  bool data;
};

// declared_count, when not negative, replaces the real source count, so a case can claim sources
// it never writes.
std::string control(const std::string& out_md5, uint32_t out_len, const std::vector<XdSource>& sources,
                    const std::string& insts, int declared_count = -1) {
  std::string c("\x00\x00\x80\x03", 4);
  // After four zero bytes come the output digest, the output length as a varint and a zero byte.
  c += std::string(4, '\0') + out_md5 + varint(out_len) + '\0';
  c += varint(declared_count >= 0 ? declared_count : static_cast<uint32_t>(sources.size()));
  // Each source is written as a three-byte name, its digest, a zero varint, the data flag and a
  // zero byte.
  for (const XdSource& s : sources) c += varint(3) + "abc" + s.md5 + varint(0) + (s.data ? '\x01' : '\x00') + '\0';
  // The instruction bytes are appended as given, so a case can cut them short or add bad ones.
  return c + varint(0) + insts;
}

std::string zlibBytes(const std::string& in) {
  // compressBound is the most compress can produce, so the buffer always fits; n comes back as the
  // real length.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
  out.resize(n);
  return out;
}

std::string patchFile(const std::string& data, const std::string& ctl) {
  std::string p = "%XDZ004%";
  p += std::string("\x00\x00\x00\x08", 4);  // compressed segments
  p += std::string("\x00\x01\x00\x01", 4) + std::string(16, '\0') + "ab";
  p += zlibBytes(data);
  // Taken before the control is appended, so it is the byte offset where the compressed control
  // starts.
  const uint32_t ctl_off = static_cast<uint32_t>(p.size());
  p += zlibBytes(ctl);
  // Written high byte first just before the closing magic, so p.size() - 12 is its top byte; the
  // "control offset past the end" case sets that byte to 0x7f, pushing the offset far past the
  // file.
  for (int i = 3; i >= 0; i--) p.push_back(static_cast<char>(ctl_off >> (8 * i)));
  return p + "%XDZ004%";
}

std::string inst(uint32_t source, uint32_t offset, uint32_t len) {
  // Source index, offset and length, each a varint; data_src is listed first in every case, so
  // index 0 is the data segment and 1 the original.
  return varint(source) + varint(offset) + varint(len);
}

TEST(XdeltaDecode, HandMadeControlStructures) {
  const std::string orig = randomBytes(3000, 8);
  const std::string data = "inserted bytes";
  // 100 + 14 + 10 = 124 bytes, the output length the good cases declare.
  const std::string want = orig.substr(10, 100) + data + orig.substr(2990, 10);
  const XdSource data_src{md5Of(data), true}, orig_src{md5Of(orig), false};
  // The last copy takes bytes 2990 to 2999, the end of the 3000-byte original; the failing cases
  // shift it to 2995 (five bytes past the end), cut the declared output to 50 or give only 5 of
  // the 14 data bytes.
  const std::string good_insts = inst(1, 10, 100) + inst(0, 0, 14) + inst(1, 2990, 10);
  struct Case {
    const char* name;
    std::string patch;
    std::string message;  // empty: applies and gives `expected`
    std::string expected;
  } cases[] = {
      {"data and original", patchFile(data, control(md5Of(want), 124, {data_src, orig_src}, good_insts)), "", want},
      {"data alone, no original source", patchFile(data, control(md5Of(data), 14, {data_src}, inst(0, 0, 14))), "",
       data},
      {"three sources", patchFile(data, control(md5Of(want), 124, {data_src, orig_src, orig_src}, good_insts)),
       "Invalid xdelta patch file (invalid control structure).\n", ""},
      {"source index equal to the count",
       patchFile(data, control(md5Of(want), 124, {data_src, orig_src}, inst(2, 0, 5))),
       "Invalid source index 2 in xdelta control structure.\n", ""},
      {"instructions cut short",
       patchFile(data, control(md5Of(want), 124, {data_src, orig_src}, inst(1, 10, 100) + varint(0))),
       "Unexpected end of file (varint).\n", ""},
      {"control cut inside the sources", patchFile(data, control(md5Of(want), 124, {data_src}, "", 2)),
       "Invalid xdelta patch file (invalid control structure).\n", ""},
      {"copy past the end of the original",
       patchFile(data, control(md5Of(want), 124, {data_src, orig_src}, inst(1, 2995, 10))),
       "Corrupted delta file (copy of 10 bytes at offset 2995 past the end of the original)\n", ""},
      {"copy longer than the output", patchFile(data, control(md5Of(want), 50, {data_src, orig_src}, good_insts)),
       "Corrupted delta file (output longer than the 50 bytes in its header)\n", ""},
      {"insert data missing", patchFile("short", control(md5Of(want), 124, {data_src, orig_src}, good_insts)),
       "Corrupted delta file (insert data missing)\n", ""},
      {"wrong output digest", patchFile(data, control(md5Of("x"), 124, {data_src, orig_src}, good_insts)),
       "The checksum of the updated (output) file does not match.\n", ""},
      {"wrong original digest",
       patchFile(data, control(md5Of(want), 124, {data_src, XdSource{md5Of("y"), false}}, good_insts)),
       "The checksum of the original file does not match.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    writeFile(f.patch, c.patch);
    // One unit per work call, so each outcome has to surface across many small calls.
    ApplyResult r = applyDelta(f.orig, f.patch, f.out, 1);
    // An empty message marks a case that must apply and give the expected bytes.
    if (c.message.empty()) {
      EXPECT_EQ(r.last, 0) << r.error;
      EXPECT_EQ(r.end, 0) << r.error;
      EXPECT_EQ(readFile(f.out), c.expected);
    } else {
      EXPECT_FALSE(r.last == 0 && r.end == 0);
      EXPECT_EQ(r.error, c.message);
    }
  }
}

}  // namespace
