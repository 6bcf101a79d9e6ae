// Page cache: keeps a bounded number of 1 MiB windows of one file mapped so
// that any byte of a large file can be addressed without reading it whole.
//
// Ownership: the cache owns its mappings, not the file stream (which must
// outlive it). Every successful cache_get_page is paired with exactly one
// cache_release_page; bytes of a window are addressed only between the two.
// Not thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "delta/stream_linux.h"

typedef struct cache_s cache_t;

// Creates a cache of `page_count` slots over `fs`, recording its current size.
// @return the cache, or null (with an out-of-memory error text) on allocation failure.
cache_t* cache_init(int page_count, stream_t* fs);

// Looks up the window holding file offset `offset`, mapping it if needed, and
// adds one reference to it.
// @return the slot index (>= 0); -1 when every slot is referenced ("Cache allocation
//         failure - no free pages.\n"); -2 when mapping fails (stream_map's text).
// REQUIRES: 0 <= offset < the file size recorded at cache_init.
int cache_get_page(cache_t* c, int64_t offset);

// Drops one reference of a slot (asserts that it holds one).
void cache_release_page(cache_t* c, int slot);

// @return the first byte of the slot's window; file offset x lies at x - page offset.
unsigned char* cache_page_data(const cache_t* c, int slot);

// @return the file offset of the slot's window (a multiple of 1 MiB).
int64_t cache_page_offset(const cache_t* c, int slot);

// @return the window's length: min(1 MiB, file size - page offset).
size_t cache_page_len(const cache_t* c, int slot);

// @return the file size recorded at cache_init.
int64_t cache_file_size(const cache_t* c);

// Unmaps every mapped window and frees the cache (null is accepted).
void cache_free(cache_t* c);
