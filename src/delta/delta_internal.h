// Internals shared by the units of the delta library: the process-wide error
// text, MD5 digests, the hash-table size table and the window size. Not part of
// the public interface (see delta_if.h); nothing outside src/delta includes it.
#pragma once

#include <openssl/md5.h>
#include <stddef.h>
#include <stdint.h>

// Size of one page-cache window and of one digest page: 1 MiB.
#define DELTA_WINDOW_SIZE 1048576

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
