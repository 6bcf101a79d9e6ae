// The ZELD delta encoder: writes a delta that turns an original file into an
// updated file (format in zeld_decode.h / delta_if.h).
//
// Outline: the original is read once, from its last 1 MiB page to its first,
// to digest it and to record the weak signature of every whole block of
// block_len = 2^k bytes in the signature table (sighash). The updated file is
// then scanned once, front to back: at every position not yet covered by a
// copy, the rolling signature of the next block_len bytes is looked up; a hit
// is confirmed by comparing the bytes themselves (match_query), extended
// forwards and backwards, and becomes a copy instruction. Stretches without a
// copy become inserts. Instructions wait in the instruction buffer (ibuffer)
// and are written through three compressed streams (instructions, copy
// offsets, inserted data) sharing the delta file; the header, with the
// digests and the streams' first-block offsets, is written last.
//
// Memory is bounded: both files are reached through page caches of 1 MiB
// windows, the signature table is bounded through the block length, and the
// output streams move data in 64 KiB blocks.
//
// The MD5 digests of both files are computed by one helper thread per
// construction, which reads the files on its own while the signatures and the
// scan run; it touches no shared library state and is joined before the
// digests are used or the construction is freed.
//
// The public entry points are qs_delta_makedelta_{begin,work,end} in
// delta_if.h. This header exposes the pieces the tests check on their own.
// Not thread-safe: one caller thread at a time, like the whole library.
#pragma once

#include <stdint.h>

#include "delta/cache.h"

// log2 of the block length for an original of `orig_size` bytes: 4 below the
// size S (128 MiB when mem_hint is negative, else max(mem_hint, 4 MiB)), one
// more for every doubling past S, at most 12.
int zeld_log_block_len(int64_t orig_size, int64_t mem_hint);

// Compares the original from offset c with the updated file from offset p.
// Forwards: f = the number of equal bytes, at most fwd_limit and cut at the
// end of either file. If f >= min_len, backwards: g = the number of equal
// bytes before c and p, at most min(back_limit, c, p) (0 when that is <= 0).
// Every window looked up is released before returning.
// @return 1 with *fwd = f and *back = g for a match; 0 when f < min_len (the
//         weak signatures collided); -1 when a window cannot be looked up.
int match_query(cache_t* orig_cache, int64_t c, cache_t* upd_cache, int64_t p, int64_t back_limit, int64_t fwd_limit,
                int64_t min_len, int64_t* fwd, int64_t* back);
