#include "delta/zeld_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/TempDir.h"
#include "delta/cache.h"
#include "delta/delta_if.h"
#include "delta/stream_linux.h"
#include "delta/zeld_encode_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace qs::test::zeld;

constexpr int64_t kMiB = 1048576;

std::string errorText() {
  char buf[8192];
  qs_delta_get_error(buf, sizeof(buf));
  return buf;
}

// Runs a whole construction with `units` per work call and returns the end
// operation's result; `returned` receives every value the work calls gave.
int encode(const fs::path& orig, const fs::path& upd, const fs::path& delta, int units = 101,
           std::vector<int>* returned = nullptr, int64_t hint = -1) {
  qs_delta_make_ctx* ctx = qs_delta_makedelta_begin(orig.c_str(), upd.c_str(), delta.c_str(), 6, hint);
  if (!ctx) return -2;
  int rc;
  do {
    rc = qs_delta_makedelta_work(ctx, units);
    if (returned) returned->push_back(rc);
  } while (rc > 0);
  const int end = qs_delta_makedelta_end(ctx, 0);
  return rc < 0 ? rc : end;
}

// md5sum's hexadecimal digest of a file.
std::string md5sumOf(const fs::path& p) {
  const std::string cmd = "md5sum '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[64] = {0};
  const size_t n = fread(buf, 1, 32, f);
  pclose(f);
  return std::string(buf, n);
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ZeldEncode, BlockLengthGrowsWithTheOriginalPastTheMemoryBound) {
  struct Case {
    int64_t size;
    int64_t hint;
    int k;
  } cases[] = {
      {0, -1, 4},           {128 * kMiB - 1, -1, 4},
      {128 * kMiB, -1, 5},  {256 * kMiB - 1, -1, 5},
      {256 * kMiB, -1, 6},  {384 * kMiB, -1, 6},
      {512 * kMiB, -1, 7},  {int64_t{1} << 40, -1, 12},  // capped at 4096-byte blocks
      {4 * kMiB, 1000, 5},                               // a hint below 4 MiB counts as 4 MiB
      {4 * kMiB - 1, 0, 4}, {1024 * kMiB - 1, 1024 * kMiB, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " hint " + std::to_string(c.hint));
    EXPECT_EQ(zeld_log_block_len(c.size, c.hint), c.k);
  }
}

// Original A; updated = 100 other bytes, A[1000, 2001000), 500 other bytes. So
// original offset c and updated offset c - 900 hold the same bytes for c in
// [1000, 2001000), and the bytes on either side of that run differ.
class MatchQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_orig = randomBytes(2 * kMiB + 500000, 1);
    std::string upd = randomBytes(100, 2) + m_orig.substr(1000, 2000000) + randomBytes(500, 3);
    upd[99] = static_cast<char>(m_orig[999] ^ 0x5A);
    upd[100 + 2000000] = static_cast<char>(m_orig[2001000] ^ 0x5A);
    writeAll(m_dir / "orig", m_orig);
    writeAll(m_dir / "upd", upd);
    m_origStream = stream_open((m_dir / "orig").c_str(), 0);
    m_updStream = stream_open((m_dir / "upd").c_str(), 0);
    ASSERT_TRUE(m_origStream && m_updStream);
    // One slot each: a query that kept a window referenced would make the
    // next lookup of another window fail.
    m_origCache = cache_init(1, m_origStream);
    m_updCache = cache_init(1, m_updStream);
  }
  void TearDown() override {
    cache_free(m_origCache);
    cache_free(m_updCache);
    stream_close(m_origStream);
    stream_close(m_updStream);
  }

  qs::test::TempDir m_dir;
  std::string m_orig;
  stream_t* m_origStream = nullptr;
  stream_t* m_updStream = nullptr;
  cache_t* m_origCache = nullptr;
  cache_t* m_updCache = nullptr;
};

TEST_F(MatchQueryTest, ExtendsAcrossWindowsWithinTheLimits) {
  struct Case {
    const char* name;
    int64_t c;
    int64_t backLimit, fwdLimit, minLen;
    int rc;
    int64_t f, g;
  } cases[] = {
      {"forward run crosses window ends at different places", kMiB - 3, 2000000, 2000000000, 16, 1,
       2001000 - (kMiB - 3), kMiB - 3 - 1000},
      {"backward run crosses window starts", 1500000, 1000000, 2000000000, 16, 1, 501000, 1000000},
      {"backward limit", 1500000, 10, 2000000000, 16, 1, 501000, 10},
      {"no backward extension", 1500000, 0, 2000000000, 16, 1, 501000, 0},
      {"negative backward limit", 1500000, -5, 2000000000, 16, 1, 501000, 0},
      {"forward limit", 5000, 1000000, 3000, 16, 1, 3000, 4000},
      {"run shorter than the minimum", 2001000 - 15, 1000000, 2000000000, 16, 0, 0, 0},
      {"run of exactly the minimum", 2001000 - 16, 1000000, 2000000000, 16, 1, 16, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t f = -1, g = -1;
    const int rc = match_query(m_origCache, c.c, m_updCache, c.c - 900, c.backLimit, c.fwdLimit, c.minLen, &f, &g);
    ASSERT_EQ(rc, c.rc);
    if (rc == 1) {
      EXPECT_EQ(f, c.f);
      EXPECT_EQ(g, c.g);
    }
  }
}

TEST_F(MatchQueryTest, StopsAtTheEndOfEitherFile) {
  // Updated offset p compared with the original's last bytes: the original
  // ends first. The backward run is cut by the start of the updated file.
  int64_t f = -1, g = -1;
  const int64_t origSize = static_cast<int64_t>(m_orig.size());
  ASSERT_EQ(match_query(m_origCache, origSize - 40, m_origCache, origSize - 40, 5, 2000000000, 16, &f, &g), 1);
  EXPECT_EQ(f, 40);
  EXPECT_EQ(g, 5);
  ASSERT_EQ(match_query(m_origCache, 1100, m_updCache, 200, 1000000, 2000000000, 16, &f, &g), 1);
  EXPECT_EQ(g, 100);  // the 100 equal bytes before updated offset 200
  // Every window looked up was released.
  for (cache_t* c : {m_origCache, m_updCache}) {
    const int slot = cache_get_page(c, 0);
    ASSERT_GE(slot, 0);
    cache_release_page(c, slot);
  }
}

// The shapes the encoder must produce for the simple cases, read back from the
// delta file without the library's decoder.
TEST(ZeldEncode, ProducesTheExpectedInstructions) {
  const std::string random3 = randomBytes(3 * kMiB + 123, 4);
  const std::string block = randomBytes(64, 5);
  // `block` twice in the original at block-aligned offsets; the updated file
  // starts with it.
  const std::string dupOrig = randomBytes(992, 6) + block + randomBytes(2000, 7) + block + randomBytes(100, 8);
  const std::string dupUpd = block + randomBytes(40, 9);
  struct Case {
    const char* name;
    std::string orig, upd;
    std::vector<Instruction> expected;
  } cases[] = {
      {"identical files: one copy", random3, random3, {{true, random3.size(), 0}}},
      {"updated of one block: one insert", random3, random3.substr(100, 16), {{false, 16, 0}}},
      {"updated shorter than a block", random3, "abc", {{false, 3, 0}}},
      {"empty updated: no instructions", random3, "", {}},
      {"empty original", "", random3.substr(0, 5000), {{false, 5000, 0}}},
      {"both empty", "", "", {}},
      {"duplicated block resolves to its first occurrence", dupOrig, dupUpd, {{true, 64, 992}, {false, 40, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qs::test::TempDir dir;
    writeAll(dir / "orig", c.orig);
    writeAll(dir / "upd", c.upd);
    ASSERT_EQ(encode(dir / "orig", dir / "upd", dir / "delta"), 0) << errorText();
    const Delta d = parseDelta(readAll(dir / "delta"));
    const std::vector<Instruction> got = instructions(d);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].copy, c.expected[i].copy) << i;
      EXPECT_EQ(got[i].length, c.expected[i].length) << i;
      EXPECT_EQ(got[i].origOffset, c.expected[i].origOffset) << i;
    }
    EXPECT_EQ(applyInstructions(c.orig, d), c.upd);
    EXPECT_EQ(d.origLen, static_cast<int64_t>(c.orig.size()));
    EXPECT_EQ(d.updLen, static_cast<int64_t>(c.upd.size()));
  }
}

// Reads the delta block by block: the header, the zero gap, three chains of
// blocks that tile the rest of the file exactly, and digests that agree with
// md5sum over the files and over the inflated streams.
TEST(ZeldEncode, HeaderFramingAndDigestsAgreeWithMd5sum) {
  qs::test::TempDir dir;
  // The updated file is pieces of the original from scattered places, each
  // followed by one new byte: long instruction and offset streams of little
  // redundancy. A large random insert gives a data stream of many blocks. The
  // original spans three pages, so its digest depends on the page order.
  const std::string orig = randomBytes(2 * kMiB + 300000, 10);
  const std::string noise = randomBytes(3 * 60000, 11);
  std::string upd;
  for (size_t i = 0; i < 60000; ++i) {
    const uint64_t r = le(noise, 3 * i, 3);
    upd += orig.substr((r * 37) % (orig.size() - 200), 40 + r % 90);
    upd += noise[3 * i];
  }
  upd = insertAt(upd, 1000000, randomBytes(300000, 12));
  const fs::path origPath = dir / "original file.txt";
  const fs::path updPath = dir / "updated.txt";
  writeAll(origPath, orig);
  writeAll(updPath, upd);
  ASSERT_EQ(encode(origPath, updPath, dir / "d.zeld"), 0) << errorText();
  const std::string file = readAll(dir / "d.zeld");
  const Delta d = parseDelta(file);

  EXPECT_EQ(d.version, 0u);
  EXPECT_EQ(d.origName, origPath.string());
  EXPECT_EQ(d.updName, updPath.string());
  EXPECT_EQ(d.headerEnd, 136 + origPath.string().size() + updPath.string().size());
  EXPECT_EQ(file.substr(d.headerEnd, 16), std::string(16, '\0'));

  std::vector<Block> all;
  for (const Stream* s : {&d.data, &d.inst, &d.offset}) {
    all.insert(all.end(), s->blocks.begin(), s->blocks.end());
    EXPECT_GT(s->blocks.size(), 1u) << "each stream should span several blocks here: " << s->content.size();
  }
  std::sort(all.begin(), all.end(), [](const Block& a, const Block& b) { return a.offset < b.offset; });
  int64_t expectedAt = static_cast<int64_t>(d.headerEnd) + 16;
  for (const Block& b : all) {
    EXPECT_EQ(b.offset, expectedAt) << "blocks must follow each other without gaps or overlaps";
    EXPECT_TRUE(b.next == -1 || b.next > b.offset);
    expectedAt = b.offset + 12 + b.payload;
  }
  EXPECT_EQ(expectedAt, static_cast<int64_t>(file.size()));

  // Stream digests against md5sum of the inflated contents.
  const std::pair<const Stream*, const char*> streams[] = {{&d.data, "data"}, {&d.inst, "inst"}, {&d.offset, "off"}};
  for (const auto& [s, name] : streams) {
    SCOPED_TRACE(name);
    writeAll(dir / name, s->content);
    EXPECT_EQ(hex(s->md5), md5sumOf(dir / name));
  }
  // The updated digest is the plain file digest; the original's is taken over
  // its pages from the last to the first.
  EXPECT_EQ(hex(d.updMd5), md5sumOf(updPath));
  writeAll(dir / "pages-reversed", orig.substr(2 * kMiB) + orig.substr(kMiB, kMiB) + orig.substr(0, kMiB));
  EXPECT_EQ(hex(d.origMd5), md5sumOf(dir / "pages-reversed"));
  EXPECT_NE(hex(d.origMd5), md5sumOf(origPath));

  EXPECT_EQ(applyInstructions(orig, d), upd);
}

TEST(ZeldEncode, ProgressFollowsTheUnitScale) {
  qs::test::TempDir dir;
  const std::string orig = randomBytes(3 * kMiB, 20);
  writeAll(dir / "orig", orig);
  writeAll(dir / "upd", moveBlock(orig, 100000, 50000, 2000000));

  qs_delta_make_ctx* ctx =
      qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "upd").c_str(), (dir / "delta").c_str(), 6, -1);
  ASSERT_NE(ctx, nullptr) << errorText();
  EXPECT_EQ(qs_delta_makedelta_work(ctx, 0), 10000);
  EXPECT_EQ(qs_delta_makedelta_work(ctx, -3), 10000);
  // One unit at a time: 3000 units digest and sign the original (the value
  // never drops below 7001 meanwhile), the scan takes the rest, and 0 comes
  // exactly once, at the end.
  std::vector<int> seen;
  int rc;
  do {
    rc = qs_delta_makedelta_work(ctx, 1);
    seen.push_back(rc);
    ASSERT_LE(seen.size(), 20000u);
  } while (rc > 0);
  ASSERT_EQ(rc, 0) << errorText();
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "outstanding units never grow";
  EXPECT_EQ(seen[0], 9999);
  // With 1 unit a call the original (3 MiB, 1049 bytes a unit) needs 2999 calls.
  EXPECT_EQ(seen[2997], 7002);
  EXPECT_LE(seen[2998], 7001);
  EXPECT_EQ(qs_delta_makedelta_work(ctx, 5), 0);
  EXPECT_EQ(qs_delta_makedelta_end(ctx, 0), 0);
  const Delta d = parseDelta(readAll(dir / "delta"));
  EXPECT_EQ(applyInstructions(orig, d), moveBlock(orig, 100000, 50000, 2000000));
}

TEST(ZeldEncode, SignaturePhaseHoldsAt7001UntilTheOriginalIsDone) {
  // A tiny original finishes in the first call; a large step count on a
  // larger one still cannot report the scan before the signatures are done.
  qs::test::TempDir dir;
  writeAll(dir / "orig", randomBytes(2 * kMiB, 21));
  writeAll(dir / "upd", randomBytes(kMiB, 22));
  std::vector<int> seen;
  ASSERT_EQ(encode(dir / "orig", dir / "upd", dir / "delta", 1000, &seen), 0) << errorText();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), 0);
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_GT(seen[i], 0);
}

TEST(ZeldEncode, EndWithAbortDeletesTheDelta) {
  qs::test::TempDir dir;
  writeAll(dir / "orig", randomBytes(kMiB, 30));
  writeAll(dir / "upd", randomBytes(4 * kMiB, 31));
  qs_delta_make_ctx* ctx =
      qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "upd").c_str(), (dir / "delta").c_str(), 6, -1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_GT(qs_delta_makedelta_work(ctx, 3100), 0);
  ASSERT_TRUE(fs::exists(dir / "delta"));
  EXPECT_EQ(qs_delta_makedelta_end(ctx, 1), 0);
  EXPECT_FALSE(fs::exists(dir / "delta"));
}

TEST(ZeldEncode, RefusesWhatItCannotOpenOrUse) {
  qs::test::TempDir dir;
  writeAll(dir / "orig", "original");
  EXPECT_EQ(qs_delta_makedelta_begin((dir / "missing").c_str(), (dir / "orig").c_str(), (dir / "d").c_str(), 6, -1),
            nullptr);
  EXPECT_NE(errorText().find("Could not open '" + (dir / "missing").string() + "'"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_EQ(qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "missing").c_str(), (dir / "d").c_str(), 6, -1),
            nullptr);
  EXPECT_EQ(qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "orig").c_str(),
                                     (dir / "no-such-folder" / "d").c_str(), 6, -1),
            nullptr);

  // Naming an input as the delta would truncate it: refused, input intact.
  writeAll(dir / "upd", "updated");
  fs::create_hard_link(dir / "upd", dir / "upd-link");
  for (const char* target : {"orig", "upd", "upd-link"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "upd").c_str(), (dir / target).c_str(), 6, -1),
              nullptr);
    EXPECT_NE(errorText().find("Could not open '" + (dir / target).string() + "'"), std::string::npos);
  }
  EXPECT_EQ(readAll(dir / "orig"), "original");
  EXPECT_EQ(readAll(dir / "upd"), "updated");

  // A context whose tag is wrong is refused and nothing is freed.
  alignas(8) std::array<unsigned char, 256> junk{};
  auto* bogus = reinterpret_cast<qs_delta_make_ctx*>(junk.data());
  EXPECT_EQ(qs_delta_makedelta_work(bogus, 10), -1);
  EXPECT_EQ(errorText(), "Invalid delta construction context.\n");
  EXPECT_EQ(qs_delta_makedelta_end(bogus, 0), -1);
}

// A delta that cannot be written completely (here the device is full when the
// streams and the header are written out at the end) is a failed construction,
// not a success.
TEST(ZeldEncode, WriteFailureAtTheEndFailsTheConstruction) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  qs::test::TempDir dir;
  writeAll(dir / "orig", randomBytes(50000, 60));
  writeAll(dir / "upd", randomBytes(50000, 61));
  qs_delta_make_ctx* ctx = qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "upd").c_str(), "/dev/full", 6, -1);
  ASSERT_NE(ctx, nullptr) << errorText();
  EXPECT_EQ(qs_delta_makedelta_end(ctx, 0), -1);
  EXPECT_NE(errorText().find("Write failure"), std::string::npos) << errorText();
}

// Paths longer than the header's name field are recorded by their last 1024
// bytes, with the recorded length matching the bytes written.
TEST(ZeldEncode, LongPathsAreCutToTheNameField) {
  qs::test::TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 6; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const fs::path origPath = deep / "original.bin";
  ASSERT_GT(origPath.string().size(), 1024u);
  const std::string orig = randomBytes(100000, 40);
  writeAll(origPath, orig);
  writeAll(dir / "upd", insertAt(orig, 500, "inserted"));
  ASSERT_EQ(encode(origPath, dir / "upd", dir / "delta"), 0) << errorText();
  const Delta d = parseDelta(readAll(dir / "delta"));
  EXPECT_EQ(d.origName.size(), 1024u);
  EXPECT_EQ(d.origName, origPath.string().substr(origPath.string().size() - 1024));
  EXPECT_EQ(d.updName, (dir / "upd").string());
  EXPECT_EQ(applyInstructions(orig, d), insertAt(orig, 500, "inserted"));
}

}  // namespace
