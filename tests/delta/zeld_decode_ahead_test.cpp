// The ZELD decoder carries out instructions ahead of the caller's progress
// while a helper thread digests the original. These tests check that working
// ahead never shows: a wrong original still leaves an empty output and the
// original-checksum message, and every other outcome (a failed instruction,
// the end of the instructions) is reported by the same work call, with the
// same progress values before it, as when the work is done in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "common/TempDir.h"
#include "delta_test_support.h"

namespace fs = std::filesystem;
using namespace qs::test;

namespace {

const size_t kMiB = 1048576;
const char* const kNoError = "No error (this may mean a bug in the delta library).\n";

using qs::test::randomBytes;

struct Files {
  TempDir dir;
  fs::path orig = dir / "orig", delta = dir / "delta", out = dir / "out";
};

TEST(ZeldDecodeAhead, WrongOriginalLeavesAnEmptyOutput) {
  const std::string orig = randomBytes(6 * kMiB + 123, 11);
  std::string changed = orig;
  changed[10] ^= 1;  // in the page digested last
  struct Case {
    const char* name;
    std::string on_disk;     // the original the delta is applied to
    std::string header_md5;  // the original digest in the delta
    int units;
  } cases[] = {
      {"a changed original, single units", changed, backwardPageMd5(orig), 1},
      {"a changed original, one call", changed, backwardPageMd5(orig), 10000},
      {"a wrong digest in the delta", orig, md5Of("something else"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, c.on_disk);
    ZeldSpec spec;
    std::string expected;
    spec.add({zcopy(0, orig.size()), zinsert(randomBytes(300000, 12)), zcopy(5 * kMiB, kMiB)}, orig, &expected);
    spec.orig_md5 = c.header_md5;
    writeZeld(f.delta, spec, orig, expected);

    qs_delta_init(QS_DELTA_VERSION);
    qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), f.out.c_str());
    ASSERT_NE(ctx, nullptr) << deltaError();
    int v = qs_delta_applydelta_work(ctx, c.units);
    if (c.units == 1) {
      // The first check call already wrote output ahead: the discarding below
      // is what this case is about.
      EXPECT_EQ(v, 9999);
      EXPECT_GT(fs::file_size(f.out), 0u);
      while (v > 0) {
        EXPECT_GE(v, 8001) << "the check is not over before the whole original is digested";
        v = qs_delta_applydelta_work(ctx, 1);
      }
    }
    EXPECT_EQ(v, -1);
    EXPECT_EQ(deltaError(), "The checksum of the original file does not match.\n");
    EXPECT_EQ(qs_delta_applydelta_work(ctx, 100), -1) << "a failed context stays failed";
    EXPECT_EQ(qs_delta_applydelta_end(ctx, 0), -1);
    EXPECT_EQ(fs::file_size(f.out), 0u) << "no unverified output is left behind";
  }
}

TEST(ZeldDecodeAhead, OutcomesArriveWithTheCallThatReachesThem) {
  const std::string orig = randomBytes(4 * kMiB + 5, 21);
  ZeldSpec good_spec;
  std::string good;
  good_spec.add({zcopy(kMiB, 3 * kMiB), zinsert(randomBytes(200000, 22)), zcopy(0, 2 * kMiB + 7)}, orig, &good);

  struct Case {
    const char* name;
    std::string inst_tail;  // appended to the instruction stream
    int64_t stop;           // output position of the outcome
    const char* error;      // null: the delta applies
  } cases[] = {
      {"the instructions end", "", static_cast<int64_t>(good.size()), nullptr},
      {"an unknown instruction", std::string(1, '\xff'), static_cast<int64_t>(good.size()), "Invalid inst -1\n"},
      {"an instruction cut short", std::string("\x01\x02", 2), static_cast<int64_t>(good.size()),
       "Corrupted delta file (missing inst copy length)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    writeFile(f.orig, orig);
    ZeldSpec spec = good_spec;
    spec.inst += c.inst_tail;
    // A failing case claims a longer output, so that its failure is met
    // before the header's length and not at it.
    const int64_t claimed = c.error ? c.stop + 5 * static_cast<int64_t>(kMiB) : c.stop;
    spec.updated_len = claimed;
    writeZeld(f.delta, spec, orig, good);
    ApplyResult r = applyDelta(f.orig, f.delta, f.out, 1);
    ASSERT_TRUE(r.begun) << r.error;

    // With single units, output call i targets min(i * s, length) with
    // s = length / 8000 + 1; the outcome at position p belongs to the first
    // call whose target reaches p, which is the first output call when p
    // needs no more (that call also ends the check and answers 7999).
    const int64_t s = claimed / 8000 + 1;
    const int64_t call = std::max<int64_t>(1, (c.stop + s - 1) / s);
    ASSERT_GE(r.progress.size(), 2u);
    const int before = r.progress[r.progress.size() - 2];
    EXPECT_EQ(before, call == 1 ? 8001 : 8001 - static_cast<int>(call)) << "the outcome came early or late";
    if (c.error) {
      EXPECT_EQ(r.last, -1);
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_EQ(r.last, 0) << r.error;
      EXPECT_EQ(r.end, 0) << r.error;
    }
    // A failure leaves the output as far as it was written (small pieces
    // still gathered in the writer's buffer are not written out).
    const std::string out = readFile(f.out);
    if (c.error) {
      EXPECT_TRUE(good.compare(0, out.size(), out) == 0 && out.size() + kMiB >= good.size());
    } else {
      EXPECT_TRUE(out == good);
    }
  }
}

TEST(ZeldDecodeAhead, FailureMetAheadDoesNotShowBeforeItsCall) {
  const std::string orig = randomBytes(3 * kMiB, 31);
  Files f;
  writeFile(f.orig, orig);
  ZeldSpec spec;
  std::string expected;
  spec.add({zcopy(0, orig.size())}, orig, &expected);
  spec.inst += std::string(1, '\x07');
  spec.updated_len = static_cast<int64_t>(orig.size()) * 2;
  writeZeld(f.delta, spec, orig, expected);

  qs_delta_init(QS_DELTA_VERSION);
  qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(f.orig.c_str(), f.delta.c_str(), f.out.c_str());
  ASSERT_NE(ctx, nullptr) << deltaError();
  // The bad instruction is met by the first check call's work ahead; the
  // caller still sees the text of the last real failure (none) until the call
  // that reaches it.
  int v = qs_delta_applydelta_work(ctx, 1);
  EXPECT_EQ(v, 9999);
  EXPECT_EQ(deltaError(), kNoError);
  v = qs_delta_applydelta_work(ctx, 3000);
  EXPECT_EQ(v, 5000);  // the check, then 3000 units of output short of the failure
  EXPECT_EQ(deltaError(), kNoError);
  v = qs_delta_applydelta_work(ctx, 10000);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(deltaError(), "Invalid inst 7\n");
  EXPECT_EQ(qs_delta_applydelta_end(ctx, 0), -1);
  EXPECT_TRUE(readFile(f.out) == expected);
}

}  // namespace
