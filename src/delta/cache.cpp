// Page cache of 1 MiB windows (see cache.h).
//
// Slots live in a fixed array; a hash table of singly linked chains finds the
// slot of a window by its page offset. A lookup that misses reuses the
// unreferenced slot with the oldest use stamp (ties: the lowest index).

#include "delta/cache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "delta/delta_internal.h"

// One slot of the cache. index is its own position in the slot array, refcount counts current
// holders, page_offset is the window start or -1 when the slot is empty, data holds the mapped
// bytes, last_use is the stamp used for reuse, and next links the slot into its hash chain.
typedef struct cache_page {
  int index;
  int refcount;
  int64_t page_offset;
  unsigned char* data;
  uint32_t last_use;
  struct cache_page* next;
} cache_page_t;

// fs is never freed here but is used by unmap until cache_free, so it must outlive the cache;
// file_size is read once at init and sizes every window; use_clock hands out increasing use
// stamps.
struct cache_s {
  stream_t* fs;
  int64_t file_size;
  int page_count;
  cache_page_t* pages;
  uint32_t bucket_count;
  cache_page_t** buckets;
  uint32_t use_clock;
};

const uint32_t delta_size_table[] = {257,      521,      1031,     2053,      4099,      8209,      16411,     32711,
                                     65537,    131101,   262147,   524309,    1048583,   2097169,   4194319,   8388617,
                                     16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741827};
const int delta_size_table_count = (int)(sizeof(delta_size_table) / sizeof(delta_size_table[0]));

// Returns the smallest table entry not below n, or the last entry when n exceeds them all; for
// example, n = 300 gives 521 and n = 1 gives 257.
uint32_t delta_table_size(uint64_t n) {
  for (int i = 0; i < delta_size_table_count; i++) {
    if (delta_size_table[i] >= n) return delta_size_table[i];
  }
  return delta_size_table[delta_size_table_count - 1];
}

static inline uint32_t cache_mix32(uint32_t x) {
  x += ~(x << 15);
  x ^= (x >> 10);
  x *= 9;
  x ^= (x >> 6);
  x += ~(x << 11);
  x ^= (x >> 16);
  return x;
}

static inline uint32_t cache_bucket(const cache_t* c, int64_t page_offset) {
  uint64_t v = (uint64_t)page_offset;
  // Both halves of the offset are mixed, so bits above 32 still affect the bucket.
  uint32_t h = cache_mix32((uint32_t)v) ^ cache_mix32((uint32_t)(v >> 32));
  return h % c->bucket_count;
}

static inline size_t cache_window_len(const cache_t* c, int64_t page_offset) {
  int64_t left = c->file_size - page_offset;
  // Every window is full length except the last, which holds only the bytes left; callers must
  // pass a page_offset below file_size.
  return (size_t)(left < DELTA_WINDOW_SIZE ? left : DELTA_WINDOW_SIZE);
}

cache_t* cache_init(int page_count, stream_t* fs) {
  // A count below 1 is raised to 1 so that at least one slot exists.
  if (page_count < 1) page_count = 1;
  cache_t* c = (cache_t*)calloc(1, sizeof(cache_t));
  if (c) {
    // The bucket count is at least the slot count, which keeps chains short.
    c->bucket_count = delta_table_size((uint64_t)page_count);
    c->pages = (cache_page_t*)calloc((size_t)page_count, sizeof(cache_page_t));
    c->buckets = (cache_page_t**)calloc(c->bucket_count, sizeof(cache_page_t*));
  }
  if (!c || !c->pages || !c->buckets) {
    delta_set_error("Out of memory (malloc() failed in %s:%d)\n", __FILE_NAME__, __LINE__);
    if (c) {
      free(c->pages);
      free(c->buckets);
      free(c);
    }
    errno = ENOMEM;
    return NULL;
  }
  c->fs = fs;
  c->file_size = stream_size(fs);
  c->page_count = page_count;
  for (int i = 0; i < page_count; i++) {
    c->pages[i].index = i;
    // -1 marks a slot holding no window; calloc has already zeroed refcount, data, last_use and
    // next.
    c->pages[i].page_offset = -1;
  }
  return c;
}

static void cache_unlink(cache_t* c, cache_page_t* p) {
  // Must run while p->page_offset still holds the old window, since that offset picks the bucket;
  // walking through link pointers removes head and inner nodes with the same code.
  cache_page_t** link = &c->buckets[cache_bucket(c, p->page_offset)];
  while (*link && *link != p) link = &(*link)->next;
  if (*link) *link = p->next;
  p->next = NULL;
}

int cache_get_page(cache_t* c, int64_t offset) {
  // Rounds down to the window start: an offset two and a half windows in maps the window that
  // starts two windows in.
  int64_t page_offset = offset - offset % DELTA_WINDOW_SIZE;
  if (offset < 0 || offset >= c->file_size) {
    // A window past the end of the file has no bytes; mapping it would fault.
    delta_set_error("Error: offset %lld is outside the file (size %lld)\n", (long long)offset, (long long)c->file_size);
    return -2;
  }
  uint32_t b = cache_bucket(c, page_offset);
  for (cache_page_t* p = c->buckets[b]; p; p = p->next) {
    // A hit pins the slot again, and every successful return needs a matching cache_release_page.
    if (p->page_offset == page_offset) {
      p->last_use = c->use_clock++;
      p->refcount++;
      return p->index;
    }
  }

  cache_page_t* victim = NULL;
  for (int i = 0; i < c->page_count; i++) {
    cache_page_t* p = &c->pages[i];
    // Strict < keeps the lowest index among equal stamps, and pinned slots are never chosen.
    if (p->refcount == 0 && (!victim || p->last_use < victim->last_use)) victim = p;
  }
  if (!victim) {
    delta_set_error("Cache allocation failure - no free pages.\n");
    // -1 means every slot is pinned; -2 means an offset outside the file or a failed map.
    return -1;
  }
  if (victim->data) {
    stream_unmap(c->fs, victim->data, cache_window_len(c, victim->page_offset));
    victim->data = NULL;
    // Unlinked before page_offset changes, because cache_unlink finds the bucket from the old
    // offset.
    cache_unlink(c, victim);
  }

  victim->page_offset = page_offset;
  victim->data = (unsigned char*)stream_map(c->fs, page_offset, cache_window_len(c, page_offset));
  if (!victim->data) {
    // A failed map leaves the slot empty, unlinked and unpinned, so a later miss can reuse it.
    victim->page_offset = -1;
    return -2;
  }
  // New windows go to the head of their chain.
  victim->next = c->buckets[b];
  c->buckets[b] = victim;
  victim->last_use = c->use_clock++;
  victim->refcount++;
  return victim->index;
}

void cache_release_page(cache_t* c, int slot) {
  DELTA_ASSERT(slot >= 0 && slot < c->page_count);
  DELTA_ASSERT(c->pages[slot].refcount > 0);
  // A released slot keeps its mapping and stays findable until a miss picks it for reuse.
  c->pages[slot].refcount--;
}

// The pointer is valid only while the slot is pinned, since reuse unmaps it.
unsigned char* cache_page_data(const cache_t* c, int slot) { return c->pages[slot].data; }

int64_t cache_page_offset(const cache_t* c, int slot) { return c->pages[slot].page_offset; }

size_t cache_page_len(const cache_t* c, int slot) { return cache_window_len(c, c->pages[slot].page_offset); }

int64_t cache_file_size(const cache_t* c) { return c->file_size; }

void cache_free(cache_t* c) {
  if (!c) return;
  for (int i = 0; i < c->page_count; i++) {
    cache_page_t* p = &c->pages[i];
    // Every mapped slot is unmapped, pinned or not, so pointers from cache_page_data stop being
    // valid here.
    if (p->data) stream_unmap(c->fs, p->data, cache_window_len(c, p->page_offset));
  }
  free(c->pages);
  free(c->buckets);
  free(c);
}
