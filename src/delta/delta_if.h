// Public interface of the delta library: set-up, the process-wide error text,
// and incremental application and creation of deltas with progress units.
//
// Every work call takes a number of progress units and returns the units still
// outstanding out of 10000: 0 when finished (and verified), -1 on failure.
// On any failure the reason is in the error text (qs_delta_get_error).
//
// Calling order: qs_delta_init(0); *_begin; *_work until 0 or -1; *_end with
// abort 0 (its result is the final verdict) or 1 (give up and delete the file
// being written); qs_delta_get_error after a failure; qs_delta_cleanup.
//
// Thread-safety: none. The error text and the set-up mark are process-wide, so
// one thread at a time may use the library, and a caller reads the error text
// before its next call. Contexts are otherwise independent.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The version of the library interface; callers pass it to qs_delta_init.
#define QS_DELTA_VERSION 0

// The fixed progress scale of every work call.
#define QS_DELTA_UNITS 10000

typedef struct qs_delta_apply_ctx qs_delta_apply_ctx;
typedef struct qs_delta_make_ctx qs_delta_make_ctx;

// Marks the library as set up and resets the error text to
// "No error (this may mean a bug in the delta library).\n".
// @return 0, or -1 with "Delta library version mismatch (expected %d, got %d)\n"
//         when `version` is not QS_DELTA_VERSION.
int qs_delta_init(int version);

// Clears the set-up mark. @return 0, or -1 when the library is not set up.
int qs_delta_cleanup(void);

// Copies the error text into `buf` (at most `size` bytes) and stores a
// terminator at buf[size - 1]. Does nothing when size is 0.
void qs_delta_get_error(char* buf, size_t size);

// Detects the delta's type (ZELD or xdelta 1.1), opens the three files (the
// output is created or truncated) and prepares the matching decoder.
// @return the application context, or null with the reason in the error text.
qs_delta_apply_ctx* qs_delta_applydelta_begin(const char* orig_path, const char* delta_path, const char* out_path);

// Performs about `units` progress units of work: the first 2000 units check the
// original's digest, the other 8000 produce the output; 0 is returned only once
// every digest has been verified. ZELD output may be written while the
// original is still being checked; when the original does not match, the
// output file is emptied again before the failure is returned.
// Units <= 0 perform nothing. REQUIRES: ctx is not null (asserted).
// @return units outstanding (1..10000), 0 when finished, or -1 on failure
//         ("Invalid delta application context.\n" for a context with a wrong tag).
int qs_delta_applydelta_work(qs_delta_apply_ctx* ctx, int units);

// abort_flag 1: deletes the output file, result 0. abort_flag 0: completes the
// remaining work as one call of 10000 units and returns 0 if the delta was
// applied and verified, else -1. Either way closes every file and frees ctx
// (a context with a wrong tag gives -1 and frees nothing).
int qs_delta_applydelta_end(qs_delta_apply_ctx* ctx, int abort_flag);

// Creating a delta: the same pattern. Implemented by the encoder
// (zeld_encode.cpp). `level` is the zlib level of the three streams;
// `mem_hint` bounds the signature table (negative: the default of 128 MiB).
qs_delta_make_ctx* qs_delta_makedelta_begin(const char* orig_path, const char* updated_path, const char* delta_path,
                                            int level, int64_t mem_hint);
int qs_delta_makedelta_work(qs_delta_make_ctx* ctx, int units);
int qs_delta_makedelta_end(qs_delta_make_ctx* ctx, int abort_flag);
