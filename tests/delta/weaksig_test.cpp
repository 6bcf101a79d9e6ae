#include "delta/weaksig.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Direct evaluation of the definition: a = sum T[x_i], b = sum of the running a,
// both modulo 65536.
uint32_t referenceSignature(const uint8_t* p, uint32_t n) {
  uint32_t a = 0, b = 0;
  for (uint32_t i = 0; i < n; ++i) {
    a = (a + weaksig_table[p[i]]) % 65536;
    b = (b + a) % 65536;
  }
  return b * 65536 + a;
}

TEST(WeakSig, KnownValuesFromTheTableHead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    uint32_t k;
    uint32_t expected;
  } cases[] = {
      // a = 28253 + 1462 = 29715, b = 28253 + 29715 = 57968.
      {"two bytes", {0, 1}, 1, 57968u * 65536 + 29715},
      // a = 8 * 50640 mod 65536 = 11904, b = 50640 * 36 mod 65536 = 53568: both sums wrap.
      {"wrapping sums", {3, 3, 3, 3, 3, 3, 3, 3}, 3, 53568u * 65536 + 11904},
      {"one byte", {7}, 0, 7979u * 65536 + 7979},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    weaksig_t ws;
    weaksig_init(&ws, c.block.data(), c.k);
    EXPECT_EQ(weaksig_value(&ws), c.expected);
    EXPECT_EQ(ws.block_len, 1u << c.k);
  }
}

// Rolling through a buffer must give, at every position, the signature computed
// afresh there, for every block length the encoder may use.
TEST(WeakSig, RollingMatchesFreshComputationForEveryBlockLength) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(3 * MAX_BLOCK_LEN + 100);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Long runs of one byte value stress the wrap-around of the sums.
  std::fill(data.begin() + 500, data.begin() + 900, 0xFF);
  for (uint32_t k = 0; (1u << k) <= MAX_BLOCK_LEN; ++k) {
    SCOPED_TRACE(k);
    const uint32_t n = 1u << k;
    weaksig_t ws;
    weaksig_init(&ws, data.data(), k);
    ASSERT_EQ(weaksig_value(&ws), referenceSignature(data.data(), n));
    for (size_t pos = 1; pos + n <= data.size(); ++pos) {
      weaksig_roll(&ws, data[pos - 1], data[pos + n - 1]);
      if (weaksig_value(&ws) != referenceSignature(&data[pos], n)) {
        FAIL() << "rolled signature differs at position " << pos;
      }
    }
  }
}

TEST(WeakSigDeathTest, BlockLengthAboveTheMaximumStopsTheProcess) {
  std::vector<uint8_t> data(2 * MAX_BLOCK_LEN);
  weaksig_t ws;
  EXPECT_DEATH(weaksig_init(&ws, data.data(), 13), "");
}

}  // namespace
