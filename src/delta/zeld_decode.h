// Decoder of the library's own delta format (magic "ZELD"); the format is
// documented in doc/delta-format.md. Internal to the library: the public entry
// points are in delta_if.h, which drives these phase operations.
//
// Phases: check the original (its pages digested from the last to the first),
// then produce the output from the instruction, offset and data streams, then
// verify the three stream digests and the output digest. The original is
// digested by a helper thread while output is already produced ahead of the
// caller (see zeld_decode.cpp); each outcome is still reported by the call
// that would meet it in this order, and output written ahead of a failed
// original check is discarded.
#pragma once

#include <stdint.h>

#include "delta/stream_linux.h"

typedef struct zeld_decoder zeld_decoder_t;

// Reads and checks the header and creates the page cache over the original.
// Takes ownership of the three streams: on failure they are closed.
// @return the decoder, or null with the error text set.
zeld_decoder_t* zeld_apply_init(stream_t* delta, stream_t* orig, stream_t* out);

// Lengths recorded in the header (both checked to be >= 0).
int64_t zeld_orig_length(const zeld_decoder_t* d);
int64_t zeld_updated_length(const zeld_decoder_t* d);

// Starts the backward digest of the original at its last page (on a helper
// thread) and opens the stream readers for the output produced ahead.
void zeld_begin_check(zeld_decoder_t* d);

// Returns once every page at or above `target` is digested, producing output
// ahead meanwhile. @return 1 when every page is digested, 0 when not yet, -1
// on failure.
int zeld_check_orig(zeld_decoder_t* d, int64_t target);

// Compares the original's digest with the header's. @return 0, or -1 with the
// output emptied again.
int zeld_finish_check(zeld_decoder_t* d);

// Starts the output phase. @return 0, or -1 when the readers could not be opened.
int zeld_begin_output(zeld_decoder_t* d);

// Carries out whole instructions until the output position passes `target`.
// @return 1 when the instruction stream has ended, 0 when not yet, -1 on failure.
int zeld_produce_output(zeld_decoder_t* d, int64_t target);

// Flushes the output and checks the stream digests and the output digest.
// Closes the three readers in every case. @return 0 or -1.
int zeld_verify(zeld_decoder_t* d);

// Frees the decoder: page cache, readers still open, the three file streams.
// @return 0, or -1 when flushing or closing the output failed.
int zeld_apply_free(zeld_decoder_t* d);
