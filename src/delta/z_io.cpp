// Compressed streams over zlib (see z_io.h).
//
// Writing: bytes collect in a 128 KiB input buffer and are deflated into a
// 64 KiB output buffer. A full output buffer becomes a block whose place is
// reserved at the container's logical end; it stays pending until the next
// block's place is known, so that its header can carry the link, and is then
// written. Closing finishes deflate and writes the pending and the last block.
//
// Reading: blocks are loaded into one of two input buffers, behind the input
// not yet consumed, and inflated into a 64 KiB output buffer (or straight
// into the caller's buffer for large reads). In framed mode a stream's blocks
// may lie anywhere in the container, in any order: only the links chain them.
// A link must stay inside the file, and a chain may not carry more block bytes
// than the file holds, which ends a loop or a runaway chain after a walk no
// longer than one pass over the file.

#include "delta/z_io.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "delta/delta_internal.h"

#define ZIO_IN_SIZE 131072
#define ZIO_OUT_SIZE 65536
// A block is loaded only when at most this much compressed input is buffered.
#define ZIO_REFILL_AT 16383
// Where a loaded block starts in an input buffer; leftover input goes in front.
#define ZIO_LOAD_AT (ZIO_REFILL_AT + 1 + ZIO_BLOCK_HEADER_LEN)

enum { ZIO_ENDED = 1, ZIO_WRITING = 2, ZIO_PENDING = 4 };

struct zio_s {
  z_stream zs;
  int zs_ready;
  stream_t* fs;
  int flags;
  int failed;  // set by the first failure; the stream may then only be closed
  int raw;
  int header_len;
  unsigned char* in[2];
  int in_cur;
  size_t in_len;  // writing: bytes buffered in in[0]
  unsigned char* out[2];
  int out_cur;
  int64_t next_offset;
  int64_t first_block;
  int64_t end_offset;
  int64_t count;
  int64_t walked;  // reading, framed: header and payload bytes of the blocks loaded
  uint32_t pending_len;
  size_t out_len;   // reading: inflated bytes in out[0]
  size_t read_pos;  // reading: bytes of out[0] handed out
  delta_md5_t md5;
};

static const char* zio_msg(const z_stream* zs) { return zs->msg ? zs->msg : "(NULL)"; }

static void zio_free(zio_t* z) {
  if (!z) return;
  free(z->in[0]);
  free(z->in[1]);
  free(z->out[0]);
  free(z->out[1]);
  free(z);
}

static zio_t* zio_alloc(stream_t* fs, int raw, int writing) {
  zio_t* z = (zio_t*)calloc(1, sizeof(zio_t));
  if (z) {
    z->in[0] = (unsigned char*)malloc(ZIO_IN_SIZE);
    z->out[0] = (unsigned char*)malloc(ZIO_OUT_SIZE);
    if (writing) {
      z->out[1] = (unsigned char*)malloc(ZIO_OUT_SIZE);
    } else {
      z->in[1] = (unsigned char*)malloc(ZIO_IN_SIZE);
    }
  }
  if (!z || !z->in[0] || !z->out[0] || (writing ? !z->out[1] : !z->in[1])) {
    delta_set_error("Out of memory (malloc() failed in %s:%d)\n", __FILE_NAME__, __LINE__);
    zio_free(z);
    return NULL;
  }
  z->fs = fs;
  z->raw = raw ? 1 : 0;
  z->header_len = raw ? 0 : ZIO_BLOCK_HEADER_LEN;
  z->flags = writing ? ZIO_WRITING : 0;
  z->first_block = -1;
  z->next_offset = -1;
  delta_md5_init(&z->md5);
  return z;
}

// ---------------------------------------------------------------------------
// Writing

zio_t* z_open_write(stream_t* fs, int raw, int level) {
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  zio_t* z = zio_alloc(fs, raw, 1);
  if (!z) return NULL;
  int rc = deflateInit2(&z->zs, level, Z_DEFLATED, raw ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    delta_set_error("Compression library error at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, zio_msg(&z->zs));
    zio_free(z);
    return NULL;
  }
  z->zs_ready = 1;
  z->zs.next_out = z->out[0] + z->header_len;
  z->zs.avail_out = (uInt)(ZIO_OUT_SIZE - z->header_len);
  return z;
}

// Writes the pending block at its reserved place with `next` as its link.
static int write_pending_block(zio_t* z, int64_t next) {
  unsigned char* block = z->out[1 - z->out_cur];
  if (!z->raw) {
    delta_put_le64(block, (uint64_t)next);
    delta_put_le32(block + 8, z->pending_len);
  }
  int64_t pos = stream_lseek(z->fs, z->next_offset, 0);
  if (pos != z->next_offset) {
    delta_set_error("Seek failed at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(errno));
    return -1;
  }
  size_t total = (size_t)z->header_len + z->pending_len;
  size_t done = 0;
  while (done < total) {
    ssize_t n = stream_write(z->fs, block + done, total - done);
    if (n <= 0) {
      delta_set_error("Write failure at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__,
                      strerror(n < 0 ? errno : ENOSPC));
      return -1;
    }
    done += (size_t)n;
  }
  z->flags &= ~ZIO_PENDING;
  return 0;
}

// Turns the (full) output buffer into the pending block, writing out the
// previous pending block now that its successor's place is known.
static int write_output_block(zio_t* z) {
  uint32_t payload = (uint32_t)(ZIO_OUT_SIZE - z->header_len - z->zs.avail_out);
  int64_t pos = stream_size(z->fs);
  stream_grow(z->fs, (int64_t)z->header_len + payload);
  if ((z->flags & ZIO_PENDING) && write_pending_block(z, pos) != 0) return -1;
  if (z->first_block < 0) z->first_block = pos;
  z->next_offset = pos;
  z->pending_len = payload;
  z->flags |= ZIO_PENDING;
  z->out_cur = 1 - z->out_cur;
  z->zs.next_out = z->out[z->out_cur] + z->header_len;
  z->zs.avail_out = (uInt)(ZIO_OUT_SIZE - z->header_len);
  return 0;
}

// Deflates the buffered input without flushing until all of it is consumed or
// only a partial buffer's worth remains.
static int zio_deflate_input(zio_t* z) {
  z->zs.next_in = z->in[0];
  z->zs.avail_in = (uInt)z->in_len;
  while (z->zs.avail_in > 0) {
    if (z->zs.avail_out == 0 && write_output_block(z) != 0) return -1;
    int rc = deflate(&z->zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      delta_set_error("Deflate failure at %s:%d (error: %d:%s)\n", __FILE_NAME__, __LINE__, rc, zio_msg(&z->zs));
      return -1;
    }
    if (z->zs.avail_out != 0) break;  // all input taken into deflate's window
  }
  if (z->zs.avail_in > 0) memmove(z->in[0], z->zs.next_in, z->zs.avail_in);
  z->in_len = z->zs.avail_in;
  return 0;
}

int z_write(zio_t* z, const void* buf, size_t len) {
  DELTA_ASSERT(z && (z->flags & ZIO_WRITING));
  if (z->failed) return -1;
  const unsigned char* p = (const unsigned char*)buf;
  delta_md5_update(&z->md5, p, len);
  size_t left = len;
  while (left > 0) {
    size_t room = ZIO_IN_SIZE - z->in_len;
    size_t n = left < room ? left : room;
    memcpy(z->in[0] + z->in_len, p, n);
    z->in_len += n;
    p += n;
    left -= n;
    if (z->in_len == ZIO_IN_SIZE && zio_deflate_input(z) != 0) {
      z->failed = 1;
      return -1;
    }
  }
  z->count += (int64_t)len;
  return 0;
}

static int z_close_writer(zio_t* z) {
  z->zs.next_in = z->in[0];
  z->zs.avail_in = (uInt)z->in_len;
  for (;;) {
    if (z->zs.avail_out == 0 && write_output_block(z) != 0) return -1;
    int rc = deflate(&z->zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      delta_set_error("Compression failure at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, zio_msg(&z->zs));
      return -1;
    }
  }
  z->in_len = 0;
  uint32_t final_len = (uint32_t)(ZIO_OUT_SIZE - z->header_len - z->zs.avail_out);
  int pending = (z->flags & ZIO_PENDING) != 0;
  int64_t final_pos = -1;
  if (final_len > 0 || !pending) {
    final_pos = stream_size(z->fs);
    stream_grow(z->fs, (int64_t)z->header_len + final_len);
  }
  if (pending && write_pending_block(z, final_pos) != 0) return -1;
  if (z->first_block < 0) z->first_block = final_pos;
  if (final_pos >= 0) {
    // The final buffer goes out as the last block: make it the pending one.
    z->out_cur = 1 - z->out_cur;
    z->next_offset = final_pos;
    z->pending_len = final_len;
    if (write_pending_block(z, -1) != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reading

zio_t* z_open_read(stream_t* fs, int raw, int64_t start, int64_t end) {
  zio_t* z = zio_alloc(fs, raw, 0);
  if (!z) return NULL;
  if (raw == ZIO_STORED) z->raw = ZIO_STORED;
  int rc = inflateInit2(&z->zs, 47);
  if (rc != Z_OK) {
    delta_set_error("Compression library error at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, zio_msg(&z->zs));
    zio_free(z);
    return NULL;
  }
  z->zs_ready = 1;
  z->first_block = start;
  z->end_offset = end;
  z->next_offset = start;
  if (start < 0 || (raw && start >= end)) z->next_offset = -1;
  z->zs.next_in = z->in[0];
  z->zs.avail_in = 0;
  return z;
}

// Reads from the file at the current position until `len` bytes are in or
// the file ends. @return bytes read or -1.
static int64_t zio_read_full(zio_t* z, unsigned char* dst, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = stream_read(z->fs, dst + done, len - done);
    if (n < 0) {
      delta_set_error("Read failure at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(errno));
      return -1;
    }
    if (n == 0) break;
    done += (size_t)n;
  }
  return (int64_t)done;
}

// Loads the next block behind the compressed input not yet consumed.
static int zio_load_block(zio_t* z) {
  DELTA_ASSERT(z->zs.avail_in <= ZIO_REFILL_AT);
  int64_t at = z->next_offset;
  if (stream_lseek(z->fs, at, 0) != at) {
    delta_set_error("Seek failed at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(errno));
    return -1;
  }
  unsigned char* buf = z->in[1 - z->in_cur];
  unsigned char* load = buf + ZIO_LOAD_AT - z->header_len;

  size_t payload;
  if (z->raw) {
    size_t want = ZIO_BLOCK_MAX;
    if (z->end_offset - at < (int64_t)want) want = (size_t)(z->end_offset - at);
    int64_t got = zio_read_full(z, load, want);
    if (got < 0) return -1;
    payload = (size_t)got;
    z->next_offset = (got == 0 || at + got >= z->end_offset) ? -1 : at + got;
  } else {
    // The header first, then exactly the payload it announces, so that a
    // walk reads no more than the bytes of the blocks it visits.
    int64_t got = zio_read_full(z, load, ZIO_BLOCK_HEADER_LEN);
    if (got < 0) return -1;
    if (got < ZIO_BLOCK_HEADER_LEN) {
      delta_set_error("Compressed input block too short (header says %d bytes, only read %d bytes)\n",
                      ZIO_BLOCK_HEADER_LEN, (int)got);
      return -1;
    }
    int64_t next = (int64_t)delta_get_le64(load);
    uint32_t n = delta_get_le32(load + 8);
    size_t want = n > ZIO_BLOCK_MAX - ZIO_BLOCK_HEADER_LEN ? ZIO_BLOCK_MAX - ZIO_BLOCK_HEADER_LEN : n;
    int64_t body = zio_read_full(z, load + ZIO_BLOCK_HEADER_LEN, want);
    if (body < 0) return -1;
    if ((uint64_t)body < n) {
      delta_set_error("Compressed input block too short (header says %d bytes, only read %d bytes)\n",
                      (int)(ZIO_BLOCK_HEADER_LEN + (n > 0x7fff0000u ? 0x7fff0000u : n)),
                      (int)(ZIO_BLOCK_HEADER_LEN + body));
      return -1;
    }
    payload = n;
    const int64_t file_size = stream_size(z->fs);
    if (next != -1 && (next < 0 || next > file_size - ZIO_BLOCK_HEADER_LEN)) {
      delta_set_error("Corrupted delta file (block at offset %lld links to offset %lld, outside the file)\n",
                      (long long)at, (long long)next);
      return -1;
    }
    // The blocks of one stream never overlap, so together they hold no more
    // bytes than the file: a chain that carries more loops or runs away.
    z->walked += ZIO_BLOCK_HEADER_LEN + (int64_t)n;
    if (next != -1 && z->walked + ZIO_BLOCK_HEADER_LEN > file_size) {
      delta_set_error(
          "Corrupted delta file (the block chain from offset %lld loops or runs longer than the file, at offset "
          "%lld)\n",
          (long long)z->first_block, (long long)next);
      return -1;
    }
    z->next_offset = next;
  }
  unsigned char* start = buf + ZIO_LOAD_AT - z->zs.avail_in;
  if (z->zs.avail_in > 0) memcpy(start, z->zs.next_in, z->zs.avail_in);
  z->zs.next_in = start;
  z->zs.avail_in += (uInt)payload;
  z->in_cur = 1 - z->in_cur;
  return 0;
}

// Inflates into dst (up to cap bytes). @return bytes produced or -1.
static int64_t zio_inflate(zio_t* z, unsigned char* dst, size_t cap) {
  for (;;) {
    if (z->zs.avail_in <= ZIO_REFILL_AT && z->next_offset >= 0 && zio_load_block(z) != 0) return -1;
    if (z->raw == ZIO_STORED) {
      size_t n = z->zs.avail_in < cap ? z->zs.avail_in : cap;
      memcpy(dst, z->zs.next_in, n);
      z->zs.next_in += n;
      z->zs.avail_in -= (uInt)n;
      if (z->zs.avail_in == 0 && z->next_offset < 0) z->flags |= ZIO_ENDED;
      if (n > 0 || (z->flags & ZIO_ENDED)) return (int64_t)n;
      continue;
    }
    z->zs.next_out = dst;
    z->zs.avail_out = (uInt)cap;
    int rc = inflate(&z->zs, Z_SYNC_FLUSH);
    size_t produced = cap - z->zs.avail_out;
    if (rc == Z_STREAM_END) {
      z->flags |= ZIO_ENDED;
      return (int64_t)produced;
    }
    if (rc == Z_OK && produced > 0) return (int64_t)produced;
    if (rc == Z_OK || (rc == Z_BUF_ERROR && z->zs.avail_in == 0 && z->next_offset >= 0)) continue;
    // Z_BUF_ERROR with no input left to load: the compressed data was cut short.
    delta_set_error("Inflate failure at %s:%d (error: %d:%s)\n", __FILE_NAME__, __LINE__, rc, zio_msg(&z->zs));
    return -1;
  }
}

int64_t z_read(zio_t* z, void* buf, size_t len) {
  DELTA_ASSERT(z && !(z->flags & ZIO_WRITING));
  if (z->failed) return -1;
  unsigned char* dst = (unsigned char*)buf;
  size_t done = 0;
  while (done < len) {
    size_t waiting = z->out_len - z->read_pos;
    if (waiting > 0) {
      size_t n = len - done < waiting ? len - done : waiting;
      memcpy(dst + done, z->out[0] + z->read_pos, n);
      z->read_pos += n;
      done += n;
      continue;
    }
    if (z->flags & ZIO_ENDED) break;
    int64_t got;
    if (len - done >= ZIO_OUT_SIZE) {
      got = zio_inflate(z, dst + done, len - done > 0x40000000 ? 0x40000000 : len - done);
      if (got < 0) {
        z->failed = 1;
        return -1;
      }
      done += (size_t)got;
    } else {
      got = zio_inflate(z, z->out[0], ZIO_OUT_SIZE);
      if (got < 0) {
        z->failed = 1;
        return -1;
      }
      z->out_len = (size_t)got;
      z->read_pos = 0;
    }
  }
  delta_md5_update(&z->md5, dst, done);
  z->count += (int64_t)done;
  return (int64_t)done;
}

// ---------------------------------------------------------------------------

int z_close(zio_t* z, int64_t* first_block, int64_t* count, unsigned char md5[16]) {
  if (!z) return 0;
  int rc = 0;
  if (z->flags & ZIO_WRITING) {
    if (z->failed || z_close_writer(z) != 0) rc = -1;
    if (z->zs_ready) {
      int e = deflateEnd(&z->zs);
      if (e != Z_OK && rc == 0) {
        delta_set_error("Deflate end failure at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, zio_msg(&z->zs));
        rc = -1;
      }
    }
  } else if (z->zs_ready) {
    int e = inflateEnd(&z->zs);
    if (e != Z_OK) {
      delta_set_error("Inflate end failure at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, zio_msg(&z->zs));
      rc = -1;
    }
  }
  if (first_block) *first_block = z->first_block;
  if (count) *count = z->count;
  if (md5) delta_md5_final(&z->md5, md5);
  zio_free(z);
  return rc;
}
