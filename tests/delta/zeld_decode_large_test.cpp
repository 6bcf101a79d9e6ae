// Applying a delta to an original larger than the 300 windows of the page
// cache, with copies that visit every window in a scattered order so that
// windows are evicted and mapped again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "delta_test_support.h"

namespace fs = std::filesystem;
using namespace qs::test;

namespace {

TEST(LargeZeldDecode, OriginalLargerThanThePageCache) {
  const size_t kWindow = 1048576, kWindows = 320;
  // Mostly zeros (a sparse file on disk) with a distinct marker in every
  // window, so a copy from the wrong window shows.
  std::string orig(kWindows * kWindow + 777, '\0');
  for (size_t w = 0; w <= kWindows; w++) {
    std::string marker = "window " + std::to_string(w) + " ";
    for (size_t i = 0; i < 8192 && w * kWindow + kWindow / 2 + i < orig.size(); i++) {
      orig[w * kWindow + kWindow / 2 + i] = marker[i % marker.size()];
    }
  }
  TempDir dir;
  {
    int fd = open((dir / "orig").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(orig.size())), 0);
    for (size_t w = 0; w <= kWindows; w++) {
      size_t at = w * kWindow + kWindow / 2;
      if (at >= orig.size()) break;
      size_t n = std::min<size_t>(8192, orig.size() - at);
      ASSERT_EQ(pwrite(fd, orig.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
    close(fd);
  }

  std::vector<size_t> order(kWindows);
  for (size_t i = 0; i < kWindows; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<ZeldInst> insts;
  for (int round = 0; round < 2; round++) {
    for (size_t w : order) {
      insts.push_back(zcopy(w * kWindow + kWindow / 2 - 100, 9000 + w));
      if (w % 17 == 0) insts.push_back(zinsert("insert " + std::to_string(w)));
    }
  }
  insts.push_back(zcopy(kWindow - 10, 3 * kWindow));  // across windows
  insts.push_back(zcopy(orig.size() - 500, 500));     // the short last window
  ZeldSpec spec;
  std::string expected;
  spec.add(insts, orig, &expected);
  writeZeld(dir / "delta", spec, orig, expected);

  ApplyResult r = applyDelta(dir / "orig", dir / "delta", dir / "out", 37);
  ASSERT_TRUE(r.begun) << r.error;
  EXPECT_EQ(r.last, 0) << r.error;
  EXPECT_EQ(r.end, 0) << r.error;
  EXPECT_TRUE(readFile(dir / "out") == expected);
}

}  // namespace
