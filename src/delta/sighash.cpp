#include "delta/sighash.h"

#include <cerrno>
#include <cstdlib>

#include "delta/delta_internal.h"
#include "delta/weaksig.h"

namespace {

uint32_t table_size_for(uint64_t n) {
  const uint32_t size = delta_table_size(n);
  return size < SIG_HASH_MAX_SIZE && size >= n ? size : SIG_HASH_MAX_SIZE;
}

// How many blocks sig_hash_add_blocks_backward hashes before it writes them,
// so that the slot lines are being fetched while the next ones are computed.
constexpr int kBatch = 16;

}  // namespace

sig_hash_t* sig_hash_init(uint64_t num_blocks, int log_block_len) {
  DELTA_ASSERT(log_block_len >= 1);
  const int k = log_block_len;
  if (num_blocks >= UINT32_MAX) {
    errno = EFBIG;
    return nullptr;
  }
  sig_hash_t* h = static_cast<sig_hash_t*>(calloc(1, sizeof(sig_hash_t)));
  if (h == nullptr) return nullptr;
  h->size = table_size_for(num_blocks);
  h->k = k;
  h->mod_mult = UINT64_MAX / h->size + 1;
  h->slots = static_cast<sig_slot_t*>(calloc(h->size, sizeof(sig_slot_t)));
  if (h->slots == nullptr) {
    free(h);
    return nullptr;
  }
  return h;
}

void sig_hash_add_block(sig_hash_t* h, const uint8_t* block, int64_t offset) {
  DELTA_ASSERT(h != nullptr && h->slots != nullptr);
  DELTA_ASSERT(offset >= 0 && (offset & ((int64_t{1} << h->k) - 1)) == 0);
  weaksig_t ws;
  weaksig_init(&ws, block, (uint32_t)h->k);
  const uint32_t s = weaksig_value(&ws);
  sig_slot_t& slot = h->slots[sig_hash_slot(h, s)];
  slot.sig = s;
  slot.block = (uint32_t)(offset >> h->k) + 1;
}

void sig_hash_add_blocks_backward(sig_hash_t* h, const uint8_t* data, int64_t offset, size_t len) {
  DELTA_ASSERT(h != nullptr && h->slots != nullptr);
  DELTA_ASSERT(offset >= 0 && (offset & ((int64_t{1} << h->k) - 1)) == 0);
  const size_t block_len = size_t{1} << h->k;
  size_t remaining = len / block_len;  // whole blocks not yet added, counted from the front
  const uint32_t first_block = (uint32_t)(offset >> h->k);
  uint32_t sigs[kBatch];
  uint32_t idx[kBatch];
  while (remaining > 0) {
    const int n = remaining < (size_t)kBatch ? (int)remaining : kBatch;
    // Blocks remaining-1 down to remaining-n, in that (descending) order.
    for (int i = 0; i < n; ++i) {
      weaksig_t ws;
      weaksig_init(&ws, data + (remaining - 1 - i) * block_len, (uint32_t)h->k);
      sigs[i] = weaksig_value(&ws);
      idx[i] = sig_hash_slot(h, sigs[i]);
      __builtin_prefetch(&h->slots[idx[i]], 1);
    }
    for (int i = 0; i < n; ++i) {
      sig_slot_t& slot = h->slots[idx[i]];
      slot.sig = sigs[i];
      slot.block = first_block + (uint32_t)(remaining - 1 - i) + 1;
    }
    remaining -= n;
  }
}

void sig_hash_free(sig_hash_t* h) {
  DELTA_ASSERT(h != nullptr);
  free(h->slots);
  free(h);
}
