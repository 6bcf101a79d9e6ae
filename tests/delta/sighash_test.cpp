#include "delta/sighash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "delta/weaksig.h"

namespace {

uint32_t signatureOf(const uint8_t* p, int k) {
  weaksig_t ws;
  weaksig_init(&ws, p, (uint32_t)k);
  return weaksig_value(&ws);
}

TEST(SigHash, TableSizeComesFromTheSizeTable) {
  struct Case {
    uint64_t blocks;
    uint32_t size;
  } cases[] = {{1, 257},           {257, 257},         {258, 521},        {300, 521},
               {4194319, 4194319}, {4194320, 8388617}, {8388609, 8388617}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    sig_hash_t* h = sig_hash_init(c.blocks, 4);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, c.size);
    sig_hash_free(h);
  }
}

// The slot formula is fixed: ((hi * 65536) + (s / 262144) + 8 * lo) xor (lo xor
// hi) modulo the size, in 32-bit arithmetic (the sum may wrap).
TEST(SigHash, SlotFollowsTheMixingFormula) {
  sig_hash_t* h = sig_hash_init(1000000, 4);  // 1048583 slots
  ASSERT_NE(h, nullptr);
  const uint32_t sigs[] = {0u, 1u, 0xFFFFu, 0x10000u, 0x12345678u, 0xFFFFFFFFu, 0xDEADBEEFu, 0x8000FFFFu};
  for (uint32_t s : sigs) {
    SCOPED_TRACE(s);
    const uint32_t lo = s % 65536, hi = s / 65536;
    const uint32_t mixed = ((hi * 65536u) + (s / 262144u) + 8u * lo) ^ (lo ^ hi);
    EXPECT_EQ(sig_hash_slot(h, s), mixed % h->size);
  }
  // The division-free reduction must agree with % over many values.
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t s = rng();
    const uint32_t lo = s % 65536, hi = s / 65536;
    const uint32_t mixed = ((hi * 65536u) + (s / 262144u) + 8u * lo) ^ (lo ^ hi);
    ASSERT_EQ(sig_hash_slot(h, s), mixed % h->size) << s;
  }
  sig_hash_free(h);
}

TEST(SigHash, FindsAddedBlocksAndRejectsOtherSignatures) {
  const int k = 5;
  std::vector<uint8_t> orig(64 * 32);
  std::mt19937 rng(11);
  for (auto& b : orig) b = static_cast<uint8_t>(rng());
  sig_hash_t* h = sig_hash_init(orig.size() / 32 + 1, k);
  ASSERT_NE(h, nullptr);
  for (int64_t off = (int64_t)orig.size() - 32; off >= 0; off -= 32) sig_hash_add_block(h, &orig[off], off);
  int found = 0;
  for (int64_t off = 0; off < (int64_t)orig.size(); off += 32) {
    int64_t at = -1;
    if (sig_hash_find(h, signatureOf(&orig[off], k), &at)) {
      ++found;
      EXPECT_EQ(memcmp(&orig[at], &orig[off], 32), 0);
    }
  }
  // 64 blocks in 257 slots: a few may have been displaced by a collision.
  EXPECT_GE(found, 56);
  int64_t at = -1;
  std::vector<uint8_t> other(32, 0x5A);
  EXPECT_FALSE(sig_hash_find(h, signatureOf(other.data(), k), &at));
  sig_hash_free(h);
}

// With blocks added from the end towards the start, a block that occurs twice
// resolves to its occurrence nearest the start, and the batched insertion
// leaves exactly the table that single insertions leave.
TEST(SigHash, BackwardInsertionKeepsTheEarliestOccurrence) {
  const int k = 4;
  const size_t len = 1048576 + 23;  // a trailing part shorter than a block
  std::vector<uint8_t> orig(len);
  std::mt19937 rng(5);
  for (auto& b : orig) b = static_cast<uint8_t>(rng() % 7);  // many repeats and collisions
  std::vector<uint8_t> repeated(16, 0xAB);
  memcpy(&orig[160], repeated.data(), 16);
  memcpy(&orig[4800], repeated.data(), 16);
  memcpy(&orig[900000], repeated.data(), 16);

  sig_hash_t* single = sig_hash_init(len / 16 + 1, k);
  sig_hash_t* batched = sig_hash_init(len / 16 + 1, k);
  ASSERT_TRUE(single && batched);
  for (int64_t off = (int64_t)(len / 16) * 16 - 16; off >= 0; off -= 16) sig_hash_add_block(single, &orig[off], off);
  sig_hash_add_blocks_backward(batched, orig.data(), 0, len);
  ASSERT_EQ(single->size, batched->size);
  EXPECT_EQ(memcmp(single->slots, batched->slots, single->size * sizeof(sig_slot_t)), 0);

  int64_t at = -1;
  ASSERT_TRUE(sig_hash_find(batched, signatureOf(repeated.data(), k), &at));
  EXPECT_EQ(at, 160);
  sig_hash_free(single);
  sig_hash_free(batched);
}

TEST(SigHash, BatchedInsertionHonoursTheFileOffset) {
  const int k = 6;
  std::vector<uint8_t> page(1000);
  std::mt19937 rng(9);
  for (auto& b : page) b = static_cast<uint8_t>(rng());
  sig_hash_t* h = sig_hash_init(100, k);
  ASSERT_NE(h, nullptr);
  const int64_t base = int64_t{3} * 1048576;
  sig_hash_add_blocks_backward(h, page.data(), base, page.size());
  // Every block still in the table resolves to its own file offset (a block
  // displaced by a slot collision is simply absent).
  int found = 0;
  for (int64_t i = 0; i < 15; ++i) {
    int64_t at = -1;
    if (sig_hash_find(h, signatureOf(&page[64 * i], k), &at)) {
      ++found;
      EXPECT_EQ(at, base + 64 * i);
    }
  }
  EXPECT_GE(found, 13);
  sig_hash_free(h);
}

TEST(SigHashDeathTest, BlockLengthOfOneByteIsRefused) { EXPECT_DEATH(sig_hash_init(10, 0), "log_block_len >= 1"); }

}  // namespace
