// The encoder's signature table: weak signatures of the original file's
// blocks, one slot per expected block, no chaining.
//
// A slot holds the signature and the block's offset in the original. Adding a
// block whose slot is taken replaces the previous occupant, so the caller
// decides which occurrence survives by the order in which it adds blocks (the
// encoder adds from the end of the original towards its start, keeping the
// occurrence nearest the start).
//
// Offsets are kept as block numbers in 32 bits, which halves the table
// compared with full 64-bit offsets; every block starts at a multiple of the
// block length, so nothing is lost. An original of 2^32 - 1 blocks or more
// is refused by sig_hash_init.
//
// Not thread-safe; owned by the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest number of slots a table gets, whatever the number of blocks asked.
#define SIG_HASH_MAX_SIZE 268435399u

typedef struct sig_slot {
  uint32_t sig;    // weak signature of the block
  uint32_t block;  // block number + 1 (offset = (block - 1) << k); 0 = unused
} sig_slot_t;

typedef struct sig_hash {
  uint32_t size;      // number of slots
  int k;              // log2 of the block length
  uint64_t mod_mult;  // reciprocal of size for the slot computation
  sig_slot_t* slots;  // `size` slots, zeroed
  size_t mapped;      // bytes mapped for the slots
} sig_hash_t;

// Creates a table for `num_blocks` blocks of 2^k bytes: the slot count is the
// first size-table value at least num_blocks (delta_table_size), capped at SIG_HASH_MAX_SIZE.
// REQUIRES: log_block_len >= 1 (asserted).
// @return the table, or null (errno set) when memory is short or num_blocks
//         does not fit the 32-bit block numbers.
sig_hash_t* sig_hash_init(uint64_t num_blocks, int log_block_len);

// Stores the signature of the block at `block` (2^k bytes), whose offset in
// the original is `offset`, in its slot, replacing any previous occupant.
// REQUIRES: a table; offset a multiple of 2^k.
void sig_hash_add_block(sig_hash_t* h, const uint8_t* block, int64_t offset);

// Adds every whole block of `data` (len bytes starting at file offset
// `offset`, a multiple of 2^k), from the last whole block down to the first,
// exactly as that sequence of sig_hash_add_block calls would. A tail shorter
// than a block is ignored.
void sig_hash_add_blocks_backward(sig_hash_t* h, const uint8_t* data, int64_t offset, size_t len);

// Frees the table. REQUIRES: a table.
void sig_hash_free(sig_hash_t* h);

// Slot index of signature s: ((hi * 65536) + (s / 262144) + 8 * lo) xor
// (lo xor hi), modulo the table size, in unsigned 32-bit arithmetic.
static inline uint32_t sig_hash_slot(const sig_hash_t* h, uint32_t s) {
  const uint32_t lo = s & 0xffffu;
  const uint32_t hi = s >> 16;
  const uint32_t mixed = ((hi << 16) + (s >> 18) + 8u * lo) ^ (lo ^ hi);
  // mixed % size without a division (exact for 32-bit operands).
  const uint64_t low_bits = h->mod_mult * mixed;
  return (uint32_t)(((unsigned __int128)low_bits * h->size) >> 64);
}

// Looks signature s up. @return true and the block's original offset in
// *offset when its slot is used and holds exactly s; false otherwise.
static inline bool sig_hash_find(const sig_hash_t* h, uint32_t s, int64_t* offset) {
  const sig_slot_t slot = h->slots[sig_hash_slot(h, s)];
  if (slot.block == 0 || slot.sig != s) return false;
  *offset = (int64_t)(slot.block - 1) << h->k;
  return true;
}

// Hints the processor to fetch the slot of signature s ahead of its use.
static inline void sig_hash_prefetch(const sig_hash_t* h, uint32_t s) {
  __builtin_prefetch(&h->slots[sig_hash_slot(h, s)]);
}
