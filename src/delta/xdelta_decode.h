// Reader of legacy xdelta 1.1 patches (magic "%XDZ004%"). Only application is
// supported. Internal to the library: delta_if.cpp drives these phase
// operations exactly as it drives the ZELD decoder.
//
// Phases: check the original (digested front to back, when the patch copies
// from it), then produce the output from the control segment's instructions,
// then verify the output digest.
#pragma once

#include <stdint.h>

#include "delta/stream_linux.h"

typedef struct xdelta_decoder xdelta_decoder_t;

// Reads the header, trailer and control segment, decompresses a gzip original
// into a temporary file (flag 2) and opens a gzip writer over the output
// (flag 4). Takes ownership of the three streams: on failure they are closed.
// @return the decoder, or null with the error text set.
xdelta_decoder_t* xdelta_apply_init(stream_t* patch, stream_t* orig, stream_t* out);

// The (decompressed) original's size and the output length of the patch.
int64_t xdelta_orig_length(const xdelta_decoder_t* d);
int64_t xdelta_updated_length(const xdelta_decoder_t* d);

void xdelta_begin_check(xdelta_decoder_t* d);
// Digests windows forwards while the digest position is below `target`.
// @return 1 when complete (at once without an original source), 0, or -1.
int xdelta_check_orig(xdelta_decoder_t* d, int64_t target);
// @return 0, or -1 when the original's digest differs from the patch's.
int xdelta_finish_check(xdelta_decoder_t* d);
// @return 0 or -1.
int xdelta_begin_output(xdelta_decoder_t* d);
// Carries out whole instructions while the output position is below `target`.
// @return 1 when the output is complete, 0 when not yet, -1 on failure.
int xdelta_produce_output(xdelta_decoder_t* d, int64_t target);
// Flushes the output (ending the gzip stream with flag 4) and checks the
// output digest. @return 0 or -1.
int xdelta_verify(xdelta_decoder_t* d);
// @return 0, or -1 when closing the output failed.
int xdelta_apply_free(xdelta_decoder_t* d);
