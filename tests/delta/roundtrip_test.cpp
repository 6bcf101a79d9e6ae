// Deltas made by the encoder must rebuild the updated file through the decoder,
// for a table of file pairs: through the library's functions (so a failure
// points at a unit) and through the qs-delta command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "delta/delta_if.h"
#include "delta/zeld_encode_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace qs::test::zeld;

constexpr size_t kMiB = 1048576;

// Copies the library's last error message into an 8192-byte buffer; used as the message when an
// assertion fails.
std::string errorText() {
  char buf[8192];
  qs_delta_get_error(buf, sizeof(buf));
  return buf;
}

struct Pair {
  // Each pair builds its original, then derives the updated contents from that original.
  const char* name;
  std::function<std::string()> orig;
  std::function<std::string(const std::string&)> updated;
  // Checked only in the library test, against the delta's size minus its header.
  size_t maxBlocks;  // bound on the bytes after the header that a working match search keeps to
};

// Shared contents, made once.
const std::string& random5() {
  // A function-local static, built on its first call and shared by every pair and test that uses
  // it.
  static const std::string s = randomBytes(5 * kMiB + 777, 100);
  return s;
}
const std::string& text3() {
  static const std::string s = textBytes(3 * kMiB + 5, 101);
  return s;
}

std::vector<Pair> pairs() {
  // Each call returns new generators, so each test regenerates contents except the shared statics.
  return {
      {"empty original", [] { return std::string(); }, [](const std::string&) { return randomBytes(100000, 1); },
       101000},
      {"empty updated", [] { return random5(); }, [](const std::string&) { return std::string(); }, 100},
      {"both empty", [] { return std::string(); }, [](const std::string&) { return std::string(); }, 100},
      {"identical", [] { return random5(); }, [](const std::string& o) { return o; }, 100},
      {"one block each", [] { return randomBytes(16, 2); }, [](const std::string&) { return randomBytes(16, 3); }, 200},
      {"one block, updated one byte longer", [] { return randomBytes(16, 4); },
       [](const std::string& o) { return o + "x"; }, 200},
      {"updated shorter than a block", [] { return random5(); }, [](const std::string&) { return std::string("hi"); },
       100},
      {"insert across a window boundary", [] { return random5(); },
       [](const std::string& o) { return insertAt(o, kMiB - 10, "inserted across the first window's end"); }, 400},
      {"delete at the start and the end", [] { return random5(); },
       [](const std::string& o) { return eraseAt(eraseAt(o, 0, 1000), o.size() - 3000, 1999); }, 300},
      {"moved blocks", [] { return random5(); },
       [](const std::string& o) { return moveBlock(moveBlock(o, 100, 300000, 4000000), 3 * kMiB, 65536, 7); }, 400},
      {"repeated block", [] { return random5(); },
       [](const std::string& o) {
         std::string u;
         // 40 copies of the same 50000 original bytes, each followed by a letter cycling a to z,
         // so one region is matched again and again.
         for (int i = 0; i < 40; ++i) u += o.substr(2 * kMiB + 5, 50000) + static_cast<char>('a' + i % 26);
         return u;
       },
       400},
      {"scattered edits in text", [] { return text3(); }, [](const std::string& o) { return scatterEdits(o, 3000, 5); },
       60000},
      {"text with inserts, deletes and moves", [] { return text3(); },
       [](const std::string& o) {
         std::string u = insertAt(o, 12345, textBytes(70000, 6));
         u = eraseAt(u, 2 * kMiB, 100000);
         return moveBlock(u, 500000, 400000, 2500000);
       },
       40000},
      {"unrelated files", [] { return randomBytes(2 * kMiB, 7); },
       [](const std::string&) { return textBytes(kMiB, 8); }, 400000},
      {"runs of one byte value", [] { return std::string(3 * kMiB, '\0'); },
       [](const std::string& o) { return insertAt(insertAt(o, 2 * kMiB + 3, "x"), 17, "yz"); }, 300},
      {"updated many times the original", [] { return randomBytes(70000, 9); },
       [](const std::string& o) {
         std::string u;
         // Thirty back-to-back copies of the 70000-byte original, 2100000 bytes in all.
         for (int i = 0; i < 30; ++i) u += o;
         return u;
       },
       300},
  };
}

// Applies a delta through the library's incremental interface.
int applyWithLibrary(const fs::path& delta, const fs::path& orig, const fs::path& out) {
  // Incremental protocol: begin, then work in steps of 500 while it returns a positive value, then
  // end. A negative work result means failure; end is then passed 1 and the result is -1.
  // Otherwise end's own result is returned.
  qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(orig.c_str(), delta.c_str(), out.c_str());
  if (!ctx) return -1;
  int rc;
  do {
    rc = qs_delta_applydelta_work(ctx, 500);
  } while (rc > 0);
  const int end = qs_delta_applydelta_end(ctx, rc < 0 ? 1 : 0);
  return rc < 0 ? -1 : end;
}

int makeWithLibrary(const fs::path& orig, const fs::path& upd, const fs::path& delta) {
  // Same begin, work and end pattern as applyWithLibrary, here in steps of 333.
  qs_delta_make_ctx* ctx = qs_delta_makedelta_begin(orig.c_str(), upd.c_str(), delta.c_str(), 6, -1);
  if (!ctx) return -1;
  int rc;
  do {
    rc = qs_delta_makedelta_work(ctx, 333);
  } while (rc > 0);
  const int end = qs_delta_makedelta_end(ctx, rc < 0 ? 1 : 0);
  return rc < 0 ? -1 : end;
}

TEST(DeltaRoundTrip, LibraryEncoderAndDecoderRebuildTheUpdatedFile) {
  // The library is initialised once before any delta call and cleaned up after all pairs.
  ASSERT_EQ(qs_delta_init(0), 0);
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    qs::test::TempDir dir;
    const std::string orig = p.orig();
    const std::string upd = p.updated(orig);
    writeAll(dir / "orig", orig);
    writeAll(dir / "upd", upd);
    ASSERT_EQ(makeWithLibrary(dir / "orig", dir / "upd", dir / "delta"), 0) << errorText();
    // The header length is taken as 152 plus the lengths of both path strings, so the bound
    // applies only to the bytes after it.
    const size_t header = 152 + (dir / "orig").string().size() + (dir / "upd").string().size();
    // For example, identical 5 MiB files may leave at most 100 bytes after the header.
    EXPECT_LE(fs::file_size(dir / "delta") - header, p.maxBlocks);
    ASSERT_EQ(applyWithLibrary(dir / "delta", dir / "orig", dir / "out"), 0) << errorText();
    EXPECT_TRUE(readAll(dir / "out") == upd) << "rebuilt file differs";
  }
  EXPECT_EQ(qs_delta_cleanup(), 0);
}

// The command line, as a user runs it: `delta` then `patch`, exit status 0.
TEST(DeltaRoundTrip, CommandLineDeltaThenPatchRebuildTheUpdatedFile) {
  const fs::path tool = fs::path(QS_BINARY_DIR) / "bin" / "qs-delta";
  ASSERT_TRUE(fs::exists(tool)) << tool << " is built with the default target";
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    qs::test::TempDir dir;
    const std::string orig = p.orig();
    const std::string upd = p.updated(orig);
    writeAll(dir / "orig", orig);
    writeAll(dir / "upd", upd);
    // Standard output is discarded and standard error is kept in dir for the failure message; a
    // zero result means the tool exited with 0.
    const auto run = [&](const std::string& args) {
      const std::string cmd = "'" + tool.string() + "' " + args + " >/dev/null 2>'" + (dir / "stderr").string() + "'";
      return std::system(cmd.c_str());
    };
    const std::string d = (dir / "d").string(), o = (dir / "orig").string(), u = (dir / "upd").string();
    ASSERT_EQ(run("delta '" + o + "' '" + u + "' '" + d + "'"), 0) << readAll(dir / "stderr");
    ASSERT_EQ(run("patch '" + d + "' '" + o + "' '" + (dir / "out").string() + "'"), 0) << readAll(dir / "stderr");
    EXPECT_TRUE(readAll(dir / "out") == upd) << "rebuilt file differs";
  }
}

// A delta applied to an original other than the one it was made from is
// refused before any output is written.
TEST(DeltaRoundTrip, DeltaForAnotherOriginalIsRefused) {
  qs::test::TempDir dir;
  const std::string orig = textBytes(2 * kMiB, 50);
  writeAll(dir / "orig", orig);
  // The delta is made from orig to a copy with 10 edits, then applied to a copy of orig with one
  // edit.
  writeAll(dir / "upd", scatterEdits(orig, 10, 51));
  ASSERT_EQ(makeWithLibrary(dir / "orig", dir / "upd", dir / "delta"), 0) << errorText();
  writeAll(dir / "other", scatterEdits(orig, 1, 52));
  // Refused with -1 because the original's checksum does not match the one recorded in the delta.
  EXPECT_EQ(applyWithLibrary(dir / "delta", dir / "other", dir / "out"), -1);
  EXPECT_EQ(errorText(), "The checksum of the original file does not match.\n");
}

}  // namespace
