#include "delta/sighash.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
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

// Large tables are looked up at random once per byte scanned, so they live in
// their own mapping, aligned to 2 MiB and offered to the kernel for huge pages:
// with 4 KiB pages nearly every lookup would also miss the TLB.
constexpr size_t kHugePage = size_t{2} << 20;

sig_slot_t* alloc_slots(size_t bytes, size_t* mapped) {
  *mapped = 0;
  if (bytes < kHugePage) return (sig_slot_t*)calloc(1, bytes);
  const size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = (uintptr_t)p;
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + len + kHugePage;
  if (end > aligned + len) munmap((void*)(aligned + len), end - (aligned + len));
  madvise((void*)aligned, len, MADV_HUGEPAGE);  // advisory: failure only costs speed
  *mapped = len;
  return (sig_slot_t*)aligned;
}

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
  h->slots = alloc_slots((size_t)h->size * sizeof(sig_slot_t), &h->mapped);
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
  const uint32_t first_block = (uint32_t)(offset >> h->k);
  // Two batches in flight: the slots of one are fetched while the previous
  // one is stored. Stores happen in descending block order, as single
  // additions would make them.
  uint32_t sigs[2][kBatch];
  uint32_t idx[2][kBatch];
  uint32_t block[2][kBatch];
  int count[2] = {0, 0};
  size_t remaining = len / block_len;  // whole blocks not yet hashed, counted from the front
  for (int cur = 0;; cur ^= 1) {
    const int n = remaining < (size_t)kBatch ? (int)remaining : kBatch;
    for (int i = 0; i < n; ++i) {
      const size_t b = remaining - 1 - (size_t)i;
      weaksig_t ws;
      weaksig_init(&ws, data + b * block_len, (uint32_t)h->k);
      sigs[cur][i] = weaksig_value(&ws);
      idx[cur][i] = sig_hash_slot(h, sigs[cur][i]);
      block[cur][i] = first_block + (uint32_t)b + 1;
      __builtin_prefetch(&h->slots[idx[cur][i]], 1);
    }
    count[cur] = n;
    remaining -= (size_t)n;
    const int prev = cur ^ 1;
    for (int i = 0; i < count[prev]; ++i) {
      sig_slot_t& slot = h->slots[idx[prev][i]];
      slot.sig = sigs[prev][i];
      slot.block = block[prev][i];
    }
    count[prev] = 0;
    if (n == 0) break;
  }
}

void sig_hash_free(sig_hash_t* h) {
  DELTA_ASSERT(h != nullptr);
  if (h->mapped > 0) {
    munmap(h->slots, h->mapped);
  } else {
    free(h->slots);
  }
  free(h);
}
