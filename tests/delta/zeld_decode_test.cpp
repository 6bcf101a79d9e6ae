// Applying ZELD deltas: correct output for instruction programs, progress
// accounting, and rejection of damaged deltas without crashes or stray output.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "common/TempDir.h"
#include "delta/delta_if.h"
#include "delta_test_support.h"

namespace fs = std::filesystem;
using namespace qs::test;

namespace {

using qs::test::randomBytes;

// Every instance makes its own temporary directory, and dir is declared first so the paths built
// from it follow.
struct Files {
  TempDir dir;
  fs::path orig = dir / "orig", delta = dir / "delta", out = dir / "out";
};

TEST(ZeldDecode, AppliesInstructionPrograms) {
  const size_t kMiB = 1048576;
  // Just over 3 MiB, so copies cross 1 MiB boundaries and the last window is short.
  const std::string big = randomBytes(3 * kMiB + 123, 1);
  std::vector<ZeldInst> tiny;
  for (int i = 0; i < 5000; i++) {
    // Stepping by 7919 scatters the one-byte copies over the original; the largest product, 4999 *
    // 7919, still fits in an int.
    tiny.push_back(zcopy((i * 7919) % big.size(), 1));
    tiny.push_back(zinsert(std::string(1, static_cast<char>(i))));
  }
  struct Case {
    const char* name;
    std::string orig;
    std::vector<ZeldInst> insts;
  } cases[] = {
      {"empty output", randomBytes(1000, 2), {}},
      {"inserts only over an empty original", "", {zinsert("abc"), zinsert(randomBytes(70000, 3))}},
      {"copies across windows, overlapping, whole file",
       big,
       {zcopy(kMiB - 6, 20), zcopy(0, big.size()), zcopy(5, 10), zcopy(10, 10), zcopy(big.size() - 1, 1)}},
      {"large copy after a buffered insert",
       big,
       {zcopy(0, 1000000), zinsert("hello\n"), zcopy(1500000, 1500000), zinsert("x"), zcopy(2 * kMiB + 3, 600000)}},
      {"many one-byte instructions", big, tiny},
      {"zero-length instructions", big, {zcopy(17, 0), zinsert(""), zcopy(3, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, c.orig);
    ZeldSpec spec;
    std::string expected;
    spec.add(c.insts, c.orig, &expected);
    writeZeld(f.delta, spec, c.orig, expected);
    // Each case is applied twice, with 101 and then 10000 units per call, so the result must not
    // depend on how the work is split; the second run writes the same output path again.
    for (int units : {101, 10000}) {
      ApplyResult r = applyDelta(f.orig, f.delta, f.out, units);
      ASSERT_TRUE(r.begun) << r.error;
      EXPECT_EQ(r.last, 0) << r.error;
      EXPECT_EQ(r.end, 0) << r.error;
      // The output file must exist even when it is empty.
      EXPECT_TRUE(fs::exists(f.out));
      EXPECT_TRUE(readFile(f.out) == expected);
    }
  }
}

TEST(ZeldDecode, OriginalDigestRunsOverPagesFromLastToFirst) {
  // With a 2 MiB original there are two 1 MiB pages; the accepted digest covers bytes 1048576 to
  // 2097151 and then 0 to 1048575.
  const std::string orig = randomBytes(2 * 1048576, 4);
  const std::string first = orig.substr(0, 1048576), second = orig.substr(1048576);
  struct Case {
    const char* name;
    std::string digest;
    bool accepted;
  } cases[] = {
      {"second MiB then first", md5Of(second + first), true},
      {"front to back", md5Of(orig), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    ZeldSpec spec;
    std::string expected;
    spec.add({zcopy(100, 5000)}, orig, &expected);
    // Set after add so that only the original digest differs between the cases.
    spec.orig_md5 = c.digest;
    writeZeld(f.delta, spec, orig, expected);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out);
    EXPECT_EQ(r.last == 0 && r.end == 0, c.accepted) << r.error;
    if (!c.accepted) {
      EXPECT_EQ(r.error, "The checksum of the original file does not match.\n");
      // A rejected original leaves an empty output file, not a missing one.
      EXPECT_EQ(fs::file_size(f.out), 0u) << "nothing may be written before the original is verified";
    }
  }
}

TEST(ZeldDecode, ProgressUnitsFollowTheFixedScale) {
  Files f;
  // 2621440 is 2.5 MiB, so the check covers several pages and the output is larger than the
  // original.
  const std::string orig = randomBytes(2621440, 5);
  writeFile(f.orig, orig);
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(0, orig.size()), zinsert(randomBytes(400000, 6)), zcopy(12345, 300000)}, orig, &expected);
  writeZeld(f.delta, spec, orig, expected);

  qs_delta_init(0);
  qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), f.out.c_str());
  ASSERT_NE(ctx, nullptr) << deltaError();
  // Zero or negative unit counts do no work and report all 10000 units as outstanding.
  EXPECT_EQ(qs_delta_applydelta_work(ctx, 0), 10000);
  EXPECT_EQ(qs_delta_applydelta_work(ctx, -3), 10000);
  std::vector<int> seen;
  int v;
  while ((v = qs_delta_applydelta_work(ctx, 1)) > 0) seen.push_back(v);
  ASSERT_EQ(v, 0) << deltaError();
  EXPECT_EQ(qs_delta_applydelta_work(ctx, 50), 0) << "a finished context answers 0";
  EXPECT_EQ(qs_delta_applydelta_end(ctx, 0), 0);
  EXPECT_TRUE(readFile(f.out) == expected);

  ASSERT_FALSE(seen.empty());
  // The first call does one unit of the check, leaving 9999.
  EXPECT_EQ(seen.front(), 9999);
  // Reversed, the sequence must be ascending, so going forward it never increases.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "outstanding units never grow";
  // The check ends at exactly 2000 units and output continues with the same
  // call, so 8000 is never reported and 7999 is.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 8000), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 7999), 1);
  EXPECT_GE(*std::min_element(seen.begin(), seen.end()), 1);
}

TEST(ZeldDecode, HeaderLengthsOnlySteerProgress) {
  // The digests decide; lengths far from the real ones (up to the 64-bit
  // limit) must neither overflow the step arithmetic nor stop the work.
  const std::string orig = randomBytes(1500000, 7);
  struct Case {
    const char* name;
    int64_t orig_len;
  } cases[] = {{"zero", 0}, {"tiny", 1}, {"huge", INT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    ZeldSpec spec;
    std::string expected;
    spec.add({zcopy(10, 1000000), zinsert("tail")}, orig, &expected);
    // Only the original's length is changed; its digest and the program stay right.
    spec.orig_len = c.orig_len;
    writeZeld(f.delta, spec, orig, expected);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out, 1000);
    EXPECT_EQ(r.last, 0) << r.error;
    EXPECT_EQ(r.end, 0) << r.error;
    EXPECT_TRUE(readFile(f.out) == expected);
  }
}

// Damaged logical content: each case changes the streams or header fields.
TEST(ZeldDecode, RejectsDamagedContentWithItsMessage) {
  const std::string orig = randomBytes(300000, 8);
  struct Case {
    const char* name;
    std::function<void(ZeldSpec&)> damage;
    const char* message;
    // True when the damage is caught while opening, so begin returns no context.
    bool fails_at_begin;
  } cases[] = {
      {"version 1", [](ZeldSpec& s) { s.version = 1; }, "Invalid delta file version.\n", true},
      {"negative updated length", [](ZeldSpec& s) { s.updated_len = -5; },
       "Corrupted delta file (negative file length in header)\n", true},
      {"unknown instruction 0xFF", [](ZeldSpec& s) { s.inst += '\xff'; }, "Invalid inst -1\n", false},
      {"unknown instruction 7", [](ZeldSpec& s) { s.inst += '\x07'; }, "Invalid inst 7\n", false},
      {"copy without its whole length", [](ZeldSpec& s) { s.inst += std::string("\x01\x05\x00", 3); },
       "Corrupted delta file (missing inst copy length)\n", false},
      {"copy without an offset", [](ZeldSpec& s) { s.inst += std::string("\x01\x05\x00\x00\x00", 5); },
       "Corrupted delta file (missing inst copy offset)\n", false},
      {"insert without its whole length", [](ZeldSpec& s) { s.inst += std::string("\x00\x05\x00\x00", 4); },
       "Corrupted delta file (missing inst length)\n", false},
      {"insert longer than the data",
       [](ZeldSpec& s) {
         // An insert is a zero opcode and an eight-byte little-endian length; it asks for 100
         // bytes while only 5 are added to the data.
         s.inst.push_back(0);
         putLe(s.inst, 100, 8);
         s.data += "short";
         // Raising the declared output keeps the output-length check from firing before the data
         // runs out.
         s.updated_len = 1000000;
       },
       "Corrupted delta file (insert data missing)\n", false},
      {"copy reaching past the original",
       [&](ZeldSpec& s) {
         // Starts 5 bytes before the end of the 300000-byte original and asks for 10.
         s.add({zcopy(orig.size() - 5, 10)}, orig, nullptr);
         s.updated_len = 1000000;
       },
       "past the end of the original", false},
      {"copy at a huge offset",
       [&](ZeldSpec& s) {
         // 2^63 would be negative if read as a signed 64-bit value; it must still be reported as
         // past the original.
         s.add({zcopy(1ull << 63, 10)}, orig, nullptr);
         s.updated_len = 1000000;
       },
       "past the end of the original", false},
      {"output longer than the header says", [](ZeldSpec& s) { s.updated_len = 10; }, "output longer than", false},
      {"offsets left over", [](ZeldSpec& s) { putLe(s.offs, 3, 8); },
       "The checksum of the patch offset stream does not match.\n", false},
      {"data left over", [](ZeldSpec& s) { s.data += "junk"; },
       "The checksum of the patch data stream does not match.\n", false},
      {"instruction digest", [](ZeldSpec& s) { s.inst_md5 = std::string(16, 'x'); },
       "The checksum of the patch instruction stream does not match.\n", false},
      {"updated digest", [](ZeldSpec& s) { s.updated_md5 = std::string(16, 'x'); },
       "The checksum of the updated (output) file does not match.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    ZeldSpec spec;
    std::string expected;
    // The base program is 20000 + 6 + 500 bytes; each case then damages this spec before it is
    // written.
    spec.add({zcopy(1000, 20000), zinsert("middle"), zcopy(0, 500)}, orig, &expected);
    c.damage(spec);
    writeZeld(f.delta, spec, orig, expected);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out);
    // begun must be false for exactly the cases caught at open.
    EXPECT_EQ(r.begun, !c.fails_at_begin);
    // A substring match, so messages that carry varying numbers can be checked by their fixed
    // part.
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    if (r.begun) {
      EXPECT_EQ(r.last, -1);
      EXPECT_EQ(r.end, -1);
      // Even a failed apply must not write more than the largest output length these cases
      // declare.
      EXPECT_LE(fs::file_size(f.out), 1000000u);
    }
  }
}

// Offsets of the header fields of a delta written with the default names.
constexpr size_t kNames = 4 + 7;  // "orig", "updated"
// kFirstData is 12 + 11 + 52 = 75, so kFirstInst is 83 and kFirstOffs is 91: three eight-byte
// first-block fields, one per stream.
constexpr size_t kFirstData = 12 + kNames + 52, kFirstInst = kFirstData + 8, kFirstOffs = kFirstData + 16;

// Reads `bytes` bytes little-endian, starting from the highest address: 0x34 0x12 gives 0x1234.
uint64_t getLe(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// Writes the low byte first and drops any bits above `bytes` bytes.
void setLe(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Damaged files: truncated headers, stream offsets and block chains that
// point to the wrong place, and garbage compressed data.
TEST(ZeldDecode, RejectsDamagedFiles) {
  const std::string orig = randomBytes(200000, 9);
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(10, 150000), zinsert(randomBytes(200000, 10)), zcopy(7, 9)}, orig, &expected);
  // Level 0 stores the data as it is, so the random insert makes each stream span several blocks.
  spec.level = 0;  // incompressible data spans several blocks per stream
  TempDir dir;
  writeZeld(dir / "good", spec, orig, expected);
  const std::string good = readFile(dir / "good");
  // Offsets of the first instruction and data blocks; each block starts with an eight-byte next
  // link and a four-byte payload length, which the cases below damage.
  const size_t inst_block = getLe(good, kFirstInst, 8), data_block = getLe(good, kFirstData, 8);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  } cases[] = {
      {"five bytes", [](std::string& d) { d.resize(5); }, "Invalid or unknown delta type.\n"},
      {"unknown magic", [](std::string& d) { d[0] = 'X'; }, "Invalid or unknown delta type.\n"},
      {"cut inside the names", [](std::string& d) { d.resize(14); }, "header truncated"},
      {"cut inside the digests", [](std::string& d) { d.resize(60); }, "header truncated"},
      {"cut at the end of the header", [](std::string& d) { d.resize(136 + kNames - 1); }, "header truncated"},
      {"data stream past the end", [&](std::string& d) { setLe(d, kFirstData, d.size(), 8); }, "outside the file"},
      {"offset stream inside the header", [](std::string& d) { setLe(d, kFirstOffs, 8, 8); }, "outside the file"},
      {"negative stream offset", [](std::string& d) { setLe(d, kFirstInst, ~0ull, 8); }, "outside the file"},
      {"block linking past the end", [&](std::string& d) { setLe(d, data_block, d.size() + 100, 8); },
       "outside the file"},
      {"block linking into its last 11 bytes", [&](std::string& d) { setLe(d, data_block, d.size() - 11, 8); },
       "outside the file"},
      {"negative link", [&](std::string& d) { setLe(d, inst_block, ~1ull, 8); }, "outside the file"},
      {"payload length beyond any block", [&](std::string& d) { setLe(d, inst_block + 8, 0xffffffffu, 4); },
       "Compressed input block too short"},
      {"garbage compressed data",
       [&](std::string& d) {
         // Overwrites 40 payload bytes of the first instruction block, just past its 12-byte block
         // header, with the values 0xff, 0xfe and so on.
         for (size_t i = 0; i < 40; i++) d[inst_block + 12 + i] = static_cast<char>(0xff - i);
       },
       "Inflate failure at"},
      {"cut inside the last block", [](std::string& d) { d.resize(d.size() - 3); }, "Compressed input block too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    std::string bad = good;
    c.damage(bad);
    replaceFile(f.delta, bad);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out);
    // Every damage must end in failure, at open or during the work.
    EXPECT_FALSE(r.last == 0 && r.end == 0);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
}

// The block chains of the three streams of a delta, by first-block field.
struct Chains {
  // Index 0 is the data chain, 1 the instruction chain and 2 the offset chain, the same order as
  // the header fields.
  std::vector<size_t> of[3];  // block offsets in chain order: data, instructions, offsets
};
// Follows each chain from its header field through the eight-byte links until a link of all ones
// ends it; the walk has no bound of its own, so it is only used on the undamaged delta.
Chains chainsOf(const std::string& d) {
  Chains c;
  const size_t fields[3] = {kFirstData, kFirstInst, kFirstOffs};
  for (int i = 0; i < 3; i++)
    for (uint64_t at = getLe(d, fields[i], 8); at != ~0ull; at = getLe(d, at, 8)) c.of[i].push_back(at);
  return c;
}

// The same delta with its blocks placed in the order `order` gives them (a
// permutation of all blocks, listed stream by stream in chain order), links
// and first-block fields rewritten to match.
std::string withBlocksReordered(const std::string& d, const std::function<void(std::vector<size_t>&)>& order) {
  const Chains c = chainsOf(d);
  const size_t fields[3] = {kFirstData, kFirstInst, kFirstOffs};
  std::vector<size_t> all;
  for (const auto& chain : c.of) all.insert(all.end(), chain.begin(), chain.end());
  std::vector<size_t> placed = all;
  order(placed);
  // Everything before the lowest block offset (the header) is copied unchanged; the blocks are
  // then laid out after it.
  const size_t areaStart = *std::min_element(all.begin(), all.end());
  std::string out = d.substr(0, areaStart);
  std::map<size_t, size_t> moved;  // old offset -> new offset
  for (size_t at : placed) {
    // Records each block's new offset for the link rewrite below.
    moved[at] = out.size();
    // A block is copied whole: its 12-byte header plus its payload length.
    out += d.substr(at, 12 + getLe(d, at + 8, 4));
  }
  for (int i = 0; i < 3; i++) {
    // Points the header field at the new place of the stream's first block.
    setLe(out, fields[i], moved.at(c.of[i].front()), 8);
    // Rewrites every link but the last; the last block was copied with its end-of-chain link
    // intact.
    for (size_t k = 0; k + 1 < c.of[i].size(); k++) setLe(out, moved.at(c.of[i][k]), moved.at(c.of[i][k + 1]), 8);
  }
  return out;
}

// Blocks may lie anywhere in the file: only the links chain them. A chain
// that loops, or walks more block bytes than the file holds, is refused.
TEST(ZeldDecode, FollowsBlockChainsInAnyOrderAndRefusesLoops) {
  const std::string orig = randomBytes(300000, 21);
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(100, 120000), zinsert(randomBytes(250000, 22)), zcopy(9, 90000), zinsert(randomBytes(90000, 23))},
           orig, &expected);
  spec.level = 0;  // incompressible: several blocks in every stream
  TempDir dir;
  writeZeld(dir / "good", spec, orig, expected);
  const std::string good = readFile(dir / "good");
  const Chains chains = chainsOf(good);
  // At least three data blocks are needed: the loop case below uses the second one, and reordering
  // needs blocks to move.
  ASSERT_GE(chains.of[0].size(), 3u);

  struct Reorder {
    const char* name;
    std::function<void(std::vector<size_t>&)> order;
  } reorders[] = {
      {"every block reversed", [](std::vector<size_t>& v) { std::reverse(v.begin(), v.end()); }},
      {"shuffled", [](std::vector<size_t>& v) { std::shuffle(v.begin(), v.end(), std::mt19937(5)); }},
      {"streams one after another", [](std::vector<size_t>&) {}},
  };
  for (const Reorder& c : reorders) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    const std::string moved = withBlocksReordered(good, c.order);
    // Equal sizes show that the header and blocks fill the whole file, with no bytes lost or added
    // by the rewrite.
    ASSERT_EQ(moved.size(), good.size());
    ASSERT_NE(moved, good);
    replaceFile(f.delta, moved);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out);
    ASSERT_EQ(r.last, 0) << r.error;
    EXPECT_EQ(r.end, 0);
    EXPECT_EQ(readFile(f.out), expected);
  }

  // Blocks appended to the file that the data stream starts with: a zlib
  // header, then empty stored deflate blocks that never end the stream, so
  // that only the walk's bound can stop a chain of them.
  auto appendBlock = [](std::string& d, const std::string& payload, size_t next) {
    // The block goes at the current end of the file; its offset is returned so a header field or
    // link can point at it.
    const size_t at = d.size();
    d.append(12, '\0');
    setLe(d, at, next, 8);
    setLe(d, at + 8, payload.size(), 4);
    d += payload;
    return at;
  };
  std::string emptyStored;
  // 200 copies of five bytes give a 1000-byte payload.
  for (int i = 0; i < 200; i++) emptyStored += std::string("\x00\x00\x00\xff\xff", 5);
  // a is where the first appended block (two-byte payload) starts, b = a + 14 the second and c2 =
  // b + 1012 the third, matching appendBlock's placement order.
  const size_t a = good.size(), b = a + 12 + 2, c2 = b + 12 + emptyStored.size();
  struct Loop {
    const char* name;
    std::function<void(std::string&)> damage;
  } loops[] = {
      {"empty block links to itself",
       [&](std::string& d) {
         // The second data block gets an empty payload and a link to itself.
         const size_t second = chains.of[0][1];
         setLe(d, second, second, 8);
         setLe(d, second + 8, 0, 4);
       }},
      {"block links to itself",
       [&](std::string& d) {
         // The data stream now starts at the new two-byte block, which links to b; the block at b
         // links to itself.
         setLe(d, kFirstData, appendBlock(d, "\x78\x01", b), 8);
         appendBlock(d, emptyStored, b);
       }},
      {"two blocks link to each other",
       [&](std::string& d) {
         setLe(d, kFirstData, appendBlock(d, "\x78\x01", b), 8);
         // The block at b links to c2 and the block at c2 back to b.
         appendBlock(d, emptyStored, c2);
         appendBlock(d, emptyStored, b);
       }},
  };
  for (const Loop& c : loops) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    std::string bad = good;
    c.damage(bad);
    replaceFile(f.delta, bad);
    const auto started = std::chrono::steady_clock::now();
    ApplyResult r = applyDelta(f.orig, f.delta, f.out);
    // The loop must be stopped by the walk's bound, well within ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r.last, -1);
    EXPECT_NE(r.error.find("loops or runs longer than the file"), std::string::npos) << r.error;
  }
}

TEST(ZeldDecode, NameLengthAboveLimitFailsWithoutMessageOfItsOwn) {
  Files f;
  writeFile(f.orig, "abc");
  ZeldSpec spec;
  // 1025 characters, one more than a 1024-character name.
  spec.orig_name = std::string(1025, 'n');
  std::string expected;
  writeZeld(f.delta, spec, "abc", expected);
  qs_delta_init(0);
  EXPECT_EQ(qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), f.out.c_str()), nullptr);
  // Begin fails, but the error text is still the one set by init.
  EXPECT_EQ(deltaError(), "No error (this may mean a bug in the delta library).\n");
}

// Every prefix of a valid delta fails; every single-byte change either fails
// or (in bytes the decoder ignores) still yields exactly the right output.
TEST(ZeldDecode, SurvivesEveryTruncationAndByteFlip) {
  const std::string orig = randomBytes(20000, 11);
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(5, 3000), zinsert("0123456789abcdef"), zcopy(16000, 900), zinsert(std::string(300, 'z'))}, orig,
           &expected);
  TempDir dir;
  writeZeld(dir / "good", spec, orig, expected);
  const std::string good = readFile(dir / "good");
  Files f;
  writeFile(f.orig, orig);
  // Every prefix, down to the empty file, must fail somewhere between open and end.
  for (size_t len = 0; len < good.size(); len++) {
    replaceFile(f.delta, good.substr(0, len));
    ApplyResult r = applyDelta(f.orig, f.delta, f.out, 10000);
    ASSERT_FALSE(r.last == 0 && r.end == 0) << "prefix of " << len << " bytes was accepted";
  }
  for (size_t at = 0; at < good.size(); at++) {
    std::string bad = good;
    // Each byte is flipped in turn with XOR 0x5a; an applied result must still be exactly right.
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    replaceFile(f.delta, bad);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out, 10000);
    if (r.last == 0 && r.end == 0) {
      ASSERT_TRUE(readFile(f.out) == expected) << "flip at " << at;
    }
  }
}

TEST(ZeldDecode, EndingAbortsOrReportsEarlierFailure) {
  const std::string orig = randomBytes(100000, 12);
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(0, 90000)}, orig, &expected);
  {
    SCOPED_TRACE("abort after some work deletes the output");
    Files f;
    writeFile(f.orig, orig);
    writeZeld(f.delta, spec, orig, expected);
    qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), f.out.c_str());
    ASSERT_NE(ctx, nullptr);
    // 3000 units are enough to have created the output before the abort.
    EXPECT_GT(qs_delta_applydelta_work(ctx, 3000), 0);
    EXPECT_TRUE(fs::exists(f.out));
    // Ending with 1 aborts: it returns 0 and removes the output.
    EXPECT_EQ(qs_delta_applydelta_end(ctx, 1), 0);
    EXPECT_FALSE(fs::exists(f.out));
  }
  {
    SCOPED_TRACE("abort deletes exactly the output named, however long its path");
    Files f;
    writeFile(f.orig, orig);
    writeZeld(f.delta, spec, orig, expected);
    // Folder names chosen so that the first 1024 characters end inside a name.
    fs::path deep;
    // The folder name length grows from 60 until neither character 1023 nor 1024 of the output
    // path is a slash, so the first 1024 characters end inside a folder name.
    for (size_t len = 60;; len++) {
      deep = f.dir.path();
      while (deep.string().size() < 1100) deep /= std::string(len, 'd');
      const std::string p = (deep / "out").string();
      if (p[1023] != '/' && p[1024] != '/') break;
    }
    fs::create_directories(deep);
    const fs::path out = deep / "out";
    // The path cut to 1024 characters names a different file, which is made here and must survive
    // the abort.
    const std::string cut = out.string().substr(0, 1024);
    fs::create_directories(fs::path(cut).parent_path());
    writeFile(cut, "an unrelated file");
    qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), out.c_str());
    ASSERT_NE(ctx, nullptr) << deltaError();
    // Aborting straight after begin, with no work done, must remove the full-length output.
    EXPECT_EQ(qs_delta_applydelta_end(ctx, 1), 0);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(readFile(cut), "an unrelated file");
  }
  {
    SCOPED_TRACE("a failed context keeps failing and ends with -1");
    Files f;
    writeFile(f.orig, orig);
    ZeldSpec bad = spec;
    // A zeroed data digest makes the work fail once the data stream is checked.
    bad.data_md5 = std::string(16, '\0');
    writeZeld(f.delta, bad, orig, expected);
    qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), f.out.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(qs_delta_applydelta_work(ctx, 10000), -1);
    EXPECT_EQ(deltaError(), "The checksum of the patch data stream does not match.\n");
    EXPECT_EQ(qs_delta_applydelta_work(ctx, 10000), -1);
    // Even a zero-unit call on a failed context reports -1, not the 10000 a working one would.
    EXPECT_EQ(qs_delta_applydelta_work(ctx, 0), -1);
    EXPECT_EQ(qs_delta_applydelta_end(ctx, 0), -1);
    EXPECT_TRUE(fs::exists(f.out)) << "only an abort deletes the output";
  }
}

TEST(ZeldDecode, BeginReportsMissingFiles) {
  Files f;
  writeFile(f.orig, "abc");
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(0, 3)}, "abc", &expected);
  writeZeld(f.delta, spec, "abc", expected);
  struct Case {
    const char* name;
    fs::path orig, delta, out;
    std::string message;
  } cases[] = {
      {"no delta", f.orig, f.dir / "missing", f.out,
       "Could not open '" + (f.dir / "missing").string() + "' (error: No such file or directory)\n"},
      {"no original", f.dir / "missing", f.delta, f.out,
       "Could not open '" + (f.dir / "missing").string() + "' (error: No such file or directory)\n"},
      {"output folder missing", f.orig, f.delta, f.dir / "no" / "out",
       "Could not open '" + (f.dir / "no" / "out").string() + "' (error: No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qs_delta_applydelta_begin(c.orig.c_str(), c.delta.c_str(), c.out.c_str()), nullptr);
    EXPECT_EQ(deltaError(), c.message);
  }
}

TEST(DeltaInterface, SetUpErrorTextAndContextChecks) {
  // Only version 0 is accepted; the message names both the expected and the given value.
  EXPECT_EQ(qs_delta_init(3), -1);
  EXPECT_EQ(deltaError(), "Delta library version mismatch (expected 0, got 3)\n");
  EXPECT_EQ(qs_delta_init(0), 0);
  EXPECT_EQ(deltaError(), "No error (this may mean a bug in the delta library).\n");
  EXPECT_EQ(qs_delta_cleanup(), 0);
  // A second cleanup fails because the library is no longer set up.
  EXPECT_EQ(qs_delta_cleanup(), -1) << "not set up any more";

  char small[5];
  qs_delta_get_error(small, sizeof(small));
  // The buffer holds four characters plus the terminating null, so the text is cut to "No e".
  EXPECT_STREQ(small, "No e");

  // A context whose tag is wrong (here: zeroed memory) is refused, not used.
  alignas(16) unsigned char fake[4096] = {};
  auto* ctx = reinterpret_cast<qs_delta_apply_ctx*>(fake);
  EXPECT_EQ(qs_delta_applydelta_work(ctx, 10), -1);
  EXPECT_EQ(deltaError(), "Invalid delta application context.\n");
  EXPECT_EQ(qs_delta_applydelta_end(ctx, 0), -1);
}

}  // namespace
