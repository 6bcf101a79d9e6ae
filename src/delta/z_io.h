// Compressed streams: one logical byte stream carried through zlib, either as a
// chain of framed blocks inside a container file that other streams share
// (framed mode, used by ZELD delta files) or as one contiguous compressed range
// (raw mode, used by legacy xdelta patches). Each keeps the MD5 digest and the
// count of the uncompressed bytes that pass through it.
//
// Framed block layout (little-endian): next block offset (int64, -1 in the last
// block), payload length n (uint32, at most 65524), then n payload bytes. A
// stream's payloads in chain order form one zlib (RFC 1950) stream.
//
// Ownership: a compressed stream owns its buffers but not the file stream it
// works on. Several may share one file; every block transfer seeks first.
// Not thread-safe. After any failure a stream may only be closed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "delta/stream_linux.h"

typedef struct zio_s zio_t;

// Header length of a framed block and the largest block.
#define ZIO_BLOCK_HEADER_LEN 12
#define ZIO_BLOCK_MAX 65536

// Reading modes beyond framed (0) and raw (1): the bytes of [start, end) are
// handed out as they are, uncompressed (legacy patches made without compression).
#define ZIO_STORED 2

// Opens a reader. Framed (raw 0): `start` is the first block's offset and `end`
// is ignored. Raw (raw 1): the compressed bytes lie in [start, end); zlib and
// gzip wrappers are both accepted. Stored (ZIO_STORED): [start, end) holds the
// stream's bytes uncompressed. @return the reader, or null with an error text.
zio_t* z_open_read(stream_t* fs, int raw, int64_t start, int64_t end);

// Opens a writer at compression `level` (clamped to 0..9). Blocks are placed at
// the container's logical end (stream_grow): framed blocks carry headers, raw
// (gzip) data lies contiguously. @return the writer, or null with an error text.
zio_t* z_open_write(stream_t* fs, int raw, int level);

// Appends `len` bytes to the logical stream. @return 0 or -1.
int z_write(zio_t* z, const void* buf, size_t len);

// Reads up to `len` uncompressed bytes; fewer only when the compressed data has
// ended. @return bytes returned or -1.
int64_t z_read(zio_t* z, void* buf, size_t len);

// Finishes a writer (or ends a reader), stores the first block offset, the
// uncompressed count and the 16-byte MD5 of the uncompressed bytes (each
// optional: pass null), and frees the stream (null is accepted and gives 0).
// @return 0 or -1 (the stream is freed either way).
int z_close(zio_t* z, int64_t* first_block, int64_t* count, unsigned char md5[16]);
