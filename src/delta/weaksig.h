// Weak rolling signature of a fixed-length block, used by the encoder to find
// blocks of the original file inside the updated file.
//
// A signature is two 16-bit sums over the block's bytes mapped through a
// fixed table: a = sum of T[x], b = sum of the running values of a. The value
// is b * 65536 + a. Sliding the block by one byte costs two table lookups, so
// the scan computes one signature per position of the updated file without
// touching the block's other bytes. Signatures never leave the encoder.
//
// Not thread-safe per state; the table is read-only.
#pragma once

#include <cstdint>

#include "delta/delta_internal.h"

#define MIN_BLOCK_LEN 1
#define MAX_BLOCK_LEN 4096

typedef struct weaksig {
  uint16_t a;          // sum of the table values of the block's bytes
  uint16_t b;          // sum of the successive values of a
  uint32_t block_len;  // 2^k
  uint32_t k;          // log2 of block_len
} weaksig_t;

// T[byte]: fixed, well-spread 16-bit values.
extern const uint16_t weaksig_table[256];

// Computes the signature of the block_len = 2^k bytes at `block` into `ws`.
// REQUIRES: MIN_BLOCK_LEN <= 2^k <= MAX_BLOCK_LEN (an assertion stops the
// process otherwise).
static inline void weaksig_init(weaksig_t* ws, const uint8_t* block, uint32_t k) {
  DELTA_ASSERT(ws != nullptr && block != nullptr);
  DELTA_ASSERT(k < 32 && (1u << k) >= MIN_BLOCK_LEN && (1u << k) <= MAX_BLOCK_LEN);
  const uint32_t n = 1u << k;
  // b = sum over i of (n - i) * T[x_i]; accumulating in 32 bits and cutting
  // once at the end gives the same value as cutting after every byte.
  uint32_t a = 0;
  uint32_t b = 0;
  for (uint32_t i = 0; i < n; ++i) {
    a += weaksig_table[block[i]];
    b += a;
  }
  ws->a = (uint16_t)a;
  ws->b = (uint16_t)b;
  ws->block_len = n;
  ws->k = k;
}

// @return b * 65536 + a.
static inline uint32_t weaksig_value(const weaksig_t* ws) { return ((uint32_t)ws->b << 16) | ws->a; }

// Slides the block by one byte: `out` leaves at the front, `in` enters at the
// back. All arithmetic is modulo 65536.
static inline void weaksig_roll(weaksig_t* ws, uint8_t out, uint8_t in) {
  const uint32_t t_out = weaksig_table[out];
  ws->a = (uint16_t)(ws->a + weaksig_table[in] - t_out);
  ws->b = (uint16_t)(ws->b - (t_out << ws->k) + ws->a);
}
