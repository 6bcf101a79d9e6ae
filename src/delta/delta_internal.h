// Internals shared by the units of the delta library: the process-wide error
// text, MD5 digests, the hash-table size table and the window size. Not part of
// the public interface (see delta_if.h); nothing outside src/delta includes it.
#pragma once

#include <openssl/md5.h>
#include <stddef.h>
#include <stdint.h>

#include "delta/stream_linux.h"
#include "delta/z_io.h"

// Size of one page-cache window and of one digest page: 1 MiB.
#define DELTA_WINDOW_SIZE 1048576

// A check of a programming error (a null context, a release without a
// reference, ...) that stops the process in every build type, unlike assert(),
// which release builds compile out.
#define DELTA_ASSERT(expr) ((expr) ? (void)0 : delta_assert_fail(#expr, __FILE__, __LINE__, __func__))

// Reports a failed DELTA_ASSERT on standard error the way assert() does and aborts.
[[noreturn]] void delta_assert_fail(const char* expr, const char* file, int line, const char* func);

// Capacity of the process-wide error text, terminator included.
#define DELTA_ERROR_SIZE 8192

// Formats a message into the process-wide error text (truncated to 8191 bytes,
// always terminated), replacing the previous one. Defined in delta_if.cpp.
void delta_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Returns the process-wide error text (valid until the next library call).
const char* delta_error_text(void);

// The size table of the page-cache buckets and of the encoder's signature table:
// 257, 521, 1031, ..., 1073741827.
extern const uint32_t delta_size_table[];
extern const int delta_size_table_count;

// @return the first entry of the size table that is at least n; the last entry
// when n is above every entry.
uint32_t delta_table_size(uint64_t n);

// MD5 (RFC 1321) over OpenSSL's MD5 block functions. These are marked
// deprecated in OpenSSL 3 in favour of EVP; the plain context needs no
// allocation and has no per-call dispatch, which matters for the many small
// updates of instruction streams.
typedef struct delta_md5 {
  MD5_CTX ctx;
} delta_md5_t;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static inline void delta_md5_init(delta_md5_t* m) { MD5_Init(&m->ctx); }
static inline void delta_md5_update(delta_md5_t* m, const void* data, size_t len) {
  if (len > 0) MD5_Update(&m->ctx, data, len);
}
static inline void delta_md5_final(delta_md5_t* m, unsigned char digest[16]) { MD5_Final(digest, &m->ctx); }
#pragma GCC diagnostic pop

// Little-endian integer access for the delta file format.
static inline uint16_t delta_get_le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t delta_get_le32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint64_t delta_get_le64(const unsigned char* p) {
  return (uint64_t)delta_get_le32(p) | ((uint64_t)delta_get_le32(p + 4) << 32);
}
static inline void delta_put_le16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
static inline void delta_put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
static inline void delta_put_le64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Buffered writer of the file being rebuilt, shared by both decoders (defined
// in delta_if.cpp). Small pieces (short copies and inserts) are gathered into
// one large write; large ones go straight to the file. With a gzip writer set,
// bytes go through it instead.

#define DELTA_OUTPUT_BUF 1048576

typedef enum {
  DELTA_WRITE_COPY = 0,    // failure: "I/O error writing copy output (error: %s)\n"
  DELTA_WRITE_INSERT = 1,  // failure: "Unexpected write failure, in %s line %d (error: %s)\n"
} delta_write_kind;

typedef struct delta_output {
  stream_t* fs;
  zio_t* gz;  // when set, bytes go through it instead of straight to fs
  unsigned char* buf;
  size_t len;
} delta_output_t;

// @return 0, or -1 with an out-of-memory text.
int delta_output_init(delta_output_t* o, stream_t* fs);
// Writes n bytes (buffered). @return 0 or -1 with the message of `kind`.
int delta_output_write(delta_output_t* o, const void* p, size_t n, delta_write_kind kind);
// Space for up to n bytes to be filled in place and then committed with
// delta_output_commit (n <= DELTA_OUTPUT_BUF). @return the space or null.
unsigned char* delta_output_reserve(delta_output_t* o, size_t n, delta_write_kind kind);
void delta_output_commit(delta_output_t* o, size_t n);
// Writes out what is buffered. @return 0 or -1.
int delta_output_flush(delta_output_t* o, delta_write_kind kind);
void delta_output_release(delta_output_t* o);
