// A round trip on files larger than the 300 windows of the original's page
// cache, so that both the encoder and the decoder must evict and map windows
// again while copies refer to every part of the original. Slow: it writes
// about a gigabyte into the test's temporary folder (removed afterwards).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "delta/zeld_encode_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace qs::test::zeld;

constexpr size_t kMiB = 1048576;
constexpr size_t kOrigMiB = 330;  // beyond 300 windows of 1 MiB
constexpr size_t kPiece = 3 * kMiB + 12345;

// MiB number i of the original, regenerated on demand so the test never holds
// the whole file in memory.
std::string origMiB(size_t i) { return randomBytes(kMiB, 1000 + i); }

std::string origRange(size_t from, size_t n) {
  std::string out;
  for (size_t at = from; at < from + n;) {
    const size_t mib = at / kMiB, in = at % kMiB;
    const size_t take = std::min(kMiB - in, from + n - at);
    out.append(origMiB(mib), in, take);
    at += take;
  }
  return out;
}

bool sameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kMiB), bb(kMiB);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return !fa && !fb;
}

TEST(LargeDeltaRoundTrip, OriginalBeyondThePageCacheRebuildsThroughTheCommandLine) {
  const fs::path tool = fs::path(QS_BINARY_DIR) / "bin" / "qs-delta";
  ASSERT_TRUE(fs::exists(tool)) << tool << " is built with the default target";
  qs::test::TempDir dir;
  {
    std::ofstream out(dir / "orig", std::ios::binary);
    for (size_t i = 0; i < kOrigMiB; ++i) out << origMiB(i);
  }
  // The updated file: the original's pieces in a shuffled order, each with a
  // few changed bytes and some new bytes after it, so copies jump all over the
  // original; and a tail of new data.
  std::vector<size_t> order(kOrigMiB * kMiB / kPiece);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(4));
  {
    std::ofstream out(dir / "upd", std::ios::binary);
    for (size_t n = 0; n < order.size(); ++n) {
      out << scatterEdits(origRange(order[n] * kPiece, kPiece), 5, n) << randomBytes(100 + n, 5000 + n);
    }
    out << randomBytes(kMiB / 2, 9);
  }
  ASSERT_GT(fs::file_size(dir / "orig"), 300 * kMiB);

  const auto run = [&](const std::string& args) {
    const std::string cmd = "'" + tool.string() + "' " + args + " >/dev/null 2>'" + (dir / "stderr").string() + "'";
    return std::system(cmd.c_str());
  };
  const std::string o = (dir / "orig").string(), u = (dir / "upd").string(), d = (dir / "d").string();
  ASSERT_EQ(run("delta '" + o + "' '" + u + "' '" + d + "'"), 0) << readAll(dir / "stderr");
  // About 100 pieces with 5 edits each and their new bytes: far below a MiB
  // when the copies were found.
  EXPECT_LT(fs::file_size(dir / "d"), kMiB);
  ASSERT_EQ(run("patch '" + d + "' '" + o + "' '" + (dir / "out").string() + "'"), 0) << readAll(dir / "stderr");
  EXPECT_TRUE(sameFiles(dir / "out", dir / "upd")) << "rebuilt file differs";
}

}  // namespace
