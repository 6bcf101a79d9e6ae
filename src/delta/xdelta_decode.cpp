// Reader of xdelta 1.1 patches (see xdelta_decode.h).
//
// Layout: "%XDZ004%", flags, two name lengths, 16 unread bytes, the names,
// then the compressed data segment, the compressed control segment, and a
// trailer of the control offset and the magic again. Header and trailer
// integers are big-endian; numbers in the control segment are varints.

#include "delta/xdelta_decode.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "delta/cache.h"
#include "delta/delta_internal.h"
#include "delta/digest_job.h"
#include "delta/z_io.h"

#define XD_MAGIC "%XDZ004%"
#define XD_MAX_NAME 1024
#define XD_HEADER_MAP (32 + XD_MAX_NAME + XD_MAX_NAME)
#define XD_MAX_SOURCES 2
#define XD_FLAG_GZIP_ORIG 2
#define XD_FLAG_GZIP_OUT 4
#define XD_FLAG_COMPRESSED 8
#define XD_CACHE_PAGES 300
#define XD_CHUNK 65536
#define XD_GZIP_LEVEL 5

typedef struct xdelta_source {
  unsigned char md5[16];
  uint32_t length;
  int is_data;
} xdelta_source_t;

struct xdelta_decoder {
  stream_t* patch;
  stream_t* orig;
  stream_t* out;
  stream_t* tmp;  // the decompressed original (flag 2); `orig` then points at it
  cache_t* cache;
  zio_t* control;
  zio_t* data;
  zio_t* gz;

  uint32_t flags;
  int segment_mode;  // 1 (compressed) or ZIO_STORED
  int64_t header_len;
  int64_t control_offset;
  int64_t patch_size;
  unsigned char out_md5[16];
  uint32_t out_len;
  uint32_t source_count;
  xdelta_source_t sources[XD_MAX_SOURCES];
  int orig_source;  // index of the original source, -1 for none
  int64_t orig_size;

  delta_md5_t md5;  // of the original, then of the output unless out_digest reads it back
  int64_t digest_pos;
  int64_t out_pos;
  delta_output_t output;
  // A plain (not gzip) output file is digested by a helper thread that reads
  // back what has been written, so MD5 runs beside the decoding.
  digest_job_t out_digest;
  int out_follow;
};

static uint32_t xd_get_be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static uint16_t xd_get_be16(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Reads exactly n bytes from a compressed reader. @return 1, 0 when the data
// ended first, -1 on failure.
static int xd_read(zio_t* z, void* buf, size_t n) {
  int64_t got = z_read(z, buf, n);
  if (got < 0) return -1;
  return (size_t)got == n ? 1 : 0;
}

// Reads a varint (7 bits a byte, least significant group first) into 32 bits.
// @return 1, or -1 with "Unexpected end of file (varint).\n" (or a stream error).
static int xd_read_varint(zio_t* z, uint32_t* value) {
  uint32_t v = 0;
  unsigned shift = 0;
  for (;;) {
    unsigned char c;
    int rc = xd_read(z, &c, 1);
    if (rc <= 0) {
      if (rc == 0) delta_set_error("Unexpected end of file (varint).\n");
      return -1;
    }
    if (shift < 32) v |= (uint32_t)(c & 0x7f) << shift;
    shift += 7;
    if (c < 128) break;
  }
  *value = v;
  return 1;
}

// Reads one source record. @return 0, or -1 (the caller sets the message).
static int xd_read_source(xdelta_decoder_t* d, xdelta_source_t* src) {
  uint32_t name_len;
  unsigned char name[XD_MAX_NAME];
  unsigned char tail[2];
  if (xd_read_varint(d->control, &name_len) < 0) return -1;
  if (name_len > XD_MAX_NAME || xd_read(d->control, name, name_len) != 1) goto bad;
  if (xd_read(d->control, src->md5, 16) != 1) goto bad;
  if (xd_read_varint(d->control, &src->length) < 0) return -1;
  if (xd_read(d->control, tail, 2) != 1) goto bad;
  src->is_data = tail[0] != 0;
  return 0;
bad:
  delta_set_error("Invalid xdelta patch file (invalid sourceinfo structure).\n");
  return -1;
}

// Reads the control segment up to and including the instruction count.
static int xd_read_control(xdelta_decoder_t* d) {
  unsigned char fixed[24];
  unsigned char skip;
  uint32_t inst_count;
  if (xd_read(d->control, fixed, 24) != 1) return -1;
  if (memcmp(fixed, "\x00\x00\x80\x03", 4) != 0) return -1;
  memcpy(d->out_md5, fixed + 8, 16);
  if (xd_read_varint(d->control, &d->out_len) < 0) return -1;
  if (xd_read(d->control, &skip, 1) != 1) return -1;
  if (xd_read_varint(d->control, &d->source_count) < 0) return -1;
  if (d->source_count > XD_MAX_SOURCES) return -1;
  d->orig_source = -1;
  for (uint32_t i = 0; i < d->source_count; i++) {
    if (xd_read_source(d, &d->sources[i]) != 0) return -1;
    if (!d->sources[i].is_data) d->orig_source = (int)i;
  }
  if (xd_read_varint(d->control, &inst_count) < 0) return -1;
  return 0;
}

// Inflates the gzip original into a temporary file that takes its place.
static int xd_decompress_orig(xdelta_decoder_t* d) {
  d->tmp = stream_tmpfile();
  if (!d->tmp) return -1;
  zio_t* gz = z_open_read(d->orig, 1, 0, stream_size(d->orig));
  if (!gz) return -1;
  unsigned char* buf = (unsigned char*)malloc(XD_CHUNK);
  int rc = buf ? 0 : -1;
  if (!buf) delta_set_error("Out of memory (malloc() failed in %s:%d)\n", __FILE_NAME__, __LINE__);
  while (rc == 0) {
    int64_t got = z_read(gz, buf, XD_CHUNK);
    if (got < 0) {
      rc = -1;
      break;
    }
    for (int64_t done = 0; done < got;) {
      ssize_t n = stream_write(d->tmp, buf + done, (size_t)(got - done));
      if (n <= 0) {
        delta_set_error("Unexpected write failure, in %s line %d (error: %s)\n", __FILE_NAME__, __LINE__,
                        strerror(n < 0 ? errno : ENOSPC));
        rc = -1;
        break;
      }
      done += n;
    }
    if (rc != 0) break;
    stream_grow(d->tmp, got);
    if (got < XD_CHUNK) break;
  }
  free(buf);
  z_close(gz, NULL, NULL, NULL);
  if (rc != 0) return -1;
  stream_close(d->orig);
  d->orig = d->tmp;
  d->tmp = NULL;
  return 0;
}

xdelta_decoder_t* xdelta_apply_init(stream_t* patch, stream_t* orig, stream_t* out) {
  xdelta_decoder_t* d = new (std::nothrow) xdelta_decoder_t();
  if (!d) {
    delta_set_error("Memory allocation failure in xdelta_apply_init().\n");
    stream_close(patch);
    stream_close(orig);
    stream_close(out);
    return NULL;
  }
  d->patch = patch;
  d->orig = orig;
  d->out = out;
  d->orig_source = -1;
  d->patch_size = stream_size(patch);

  // Header: map only what the file holds (whole pages past the end of a file
  // would fault) and read it as if zero-padded; whether the names really fit
  // is checked once the trailer has been found.
  {
    unsigned char head[32] = {0};
    size_t map_len = d->patch_size < XD_HEADER_MAP ? (size_t)d->patch_size : XD_HEADER_MAP;
    const unsigned char* h = map_len > 0 ? (const unsigned char*)stream_map(patch, 0, map_len) : NULL;
    if (!h && map_len > 0) goto fail;
    if (h) memcpy(head, h, map_len < sizeof(head) ? map_len : sizeof(head));
    if (h) stream_unmap(patch, (void*)h, map_len);
    if (memcmp(head, XD_MAGIC, 8) != 0) {
      delta_set_error("Invalid xdelta file (I only understand v1.1 xdelta patches).\n");
      goto fail;
    }
    d->flags = xd_get_be32(head + 8);
    uint16_t l1 = xd_get_be16(head + 12), l2 = xd_get_be16(head + 14);
    if (l1 > XD_MAX_NAME || l2 > XD_MAX_NAME) goto fail;  // no message of its own: the previous text stays
    d->header_len = 32 + l1 + l2;
  }

  // Trailer: the control offset and the magic again.
  {
    unsigned char trailer[12];
    int64_t pos = d->patch_size >= 12 ? stream_lseek(patch, d->patch_size - 12, 0) : -1;
    ssize_t got = 0;
    if (pos >= 0) {
      while (got < 12) {
        ssize_t n = stream_read(patch, trailer + got, (size_t)(12 - got));
        if (n < 0) goto fail;
        if (n == 0) break;
        got += n;
      }
    }
    if (got < 12) {
      delta_set_error("Xdelta patch file is missing a valid trailer.\n");
      goto fail;
    }
    if (memcmp(trailer + 4, XD_MAGIC, 8) != 0) {
      delta_set_error("Xdelta patch file is missing a valid trailer (invalid magic).\n");
      goto fail;
    }
    if (d->header_len > d->patch_size - 12) {
      delta_set_error("Invalid xdelta patch file (header truncated).\n");
      goto fail;
    }
    d->control_offset = xd_get_be32(trailer);
    if (d->control_offset < d->header_len || d->control_offset > d->patch_size - 12) {
      delta_set_error("Invalid xdelta patch file (invalid control structure).\n");
      goto fail;
    }
  }

  // Patches made without compression (level 0) keep both segments as they are.
  d->segment_mode = (d->flags & XD_FLAG_COMPRESSED) ? 1 : ZIO_STORED;
  d->control = z_open_read(patch, d->segment_mode, d->control_offset, d->patch_size - 12);
  if (!d->control) goto fail;
  if (xd_read_control(d) != 0) {
    delta_set_error("Invalid xdelta patch file (invalid control structure).\n");
    goto fail;
  }

  if ((d->flags & XD_FLAG_GZIP_ORIG) && xd_decompress_orig(d) != 0) goto fail;
  d->orig_size = stream_size(d->orig);

  if (d->flags & XD_FLAG_GZIP_OUT) {
    d->gz = z_open_write(out, 1, XD_GZIP_LEVEL);
    if (!d->gz) goto fail;
  }
  if (delta_output_init(&d->output, out) != 0) goto fail;
  d->output.gz = d->gz;

  if (d->orig_source >= 0) {
    d->cache = cache_init(XD_CACHE_PAGES, d->orig);
    if (!d->cache) {
      delta_set_error("Memory allocation failure in %s line %d (error: %s)\n", __FILE_NAME__, __LINE__,
                      strerror(errno));
      goto fail;
    }
  }
  return d;

fail:
  xdelta_apply_free(d);
  return NULL;
}

int64_t xdelta_orig_length(const xdelta_decoder_t* d) { return d->orig_size; }
int64_t xdelta_updated_length(const xdelta_decoder_t* d) { return d->out_len; }

void xdelta_begin_check(xdelta_decoder_t* d) {
  delta_md5_init(&d->md5);
  d->digest_pos = 0;
}

int xdelta_check_orig(xdelta_decoder_t* d, int64_t target) {
  if (d->orig_source < 0) return 1;
  while (d->digest_pos < target && d->digest_pos < d->orig_size) {
    int slot = cache_get_page(d->cache, d->digest_pos);
    if (slot < 0) {
      delta_set_error("Error reading orig offset %lld in %s:%d (error: %s)\n", (long long)d->digest_pos, __FILE_NAME__,
                      __LINE__, strerror(errno));
      return -1;
    }
    delta_md5_update(&d->md5, cache_page_data(d->cache, slot), cache_page_len(d->cache, slot));
    cache_release_page(d->cache, slot);
    d->digest_pos += DELTA_WINDOW_SIZE;
  }
  return d->digest_pos >= d->orig_size ? 1 : 0;
}

int xdelta_finish_check(xdelta_decoder_t* d) {
  unsigned char digest[16];
  delta_md5_final(&d->md5, digest);
  if (d->orig_source >= 0 && memcmp(digest, d->sources[d->orig_source].md5, 16) != 0) {
    delta_set_error("The checksum of the original file does not match.\n");
    return -1;
  }
  return 0;
}

int xdelta_begin_output(xdelta_decoder_t* d) {
  delta_md5_init(&d->md5);
  d->out_pos = 0;
  d->data = z_open_read(d->patch, d->segment_mode, d->header_len, d->control_offset);
  if (!d->data) return -1;
  struct stat st;
  if (!d->gz && fstat(stream_fd(d->out), &st) == 0 && S_ISREG(st.st_mode)) {
    digest_job_add_growing(&d->out_digest, stream_fd(d->out));
    digest_job_start(&d->out_digest);
    d->out_follow = 1;
  }
  return 0;
}

static int xd_copy_orig(xdelta_decoder_t* d, uint32_t from, uint32_t n) {
  if (!d->cache || (int64_t)from + n > d->orig_size) {
    delta_set_error("Corrupted delta file (copy of %u bytes at offset %u past the end of the original)\n", n, from);
    return -1;
  }
  int64_t at = from;
  while (n > 0) {
    int slot = cache_get_page(d->cache, at);
    if (slot < 0) return -1;
    size_t in_window = (size_t)(at - cache_page_offset(d->cache, slot));
    size_t avail = cache_page_len(d->cache, slot) - in_window;
    size_t take = n < avail ? n : avail;
    const unsigned char* p = cache_page_data(d->cache, slot) + in_window;
    if (!d->out_follow) delta_md5_update(&d->md5, p, take);
    int rc = delta_output_write(&d->output, p, take, DELTA_WRITE_COPY);
    cache_release_page(d->cache, slot);
    if (rc != 0) return -1;
    at += (int64_t)take;
    n -= (uint32_t)take;
  }
  return 0;
}

static int xd_copy_data(xdelta_decoder_t* d, uint32_t n) {
  while (n > 0) {
    size_t chunk = n < XD_CHUNK ? n : XD_CHUNK;
    unsigned char* p = delta_output_reserve(&d->output, chunk, DELTA_WRITE_INSERT);
    if (!p) return -1;
    int rc = xd_read(d->data, p, chunk);
    if (rc <= 0) {
      if (rc == 0) delta_set_error("Corrupted delta file (insert data missing)\n");
      return -1;
    }
    if (!d->out_follow) delta_md5_update(&d->md5, p, chunk);
    delta_output_commit(&d->output, chunk);
    n -= (uint32_t)chunk;
  }
  return 0;
}

int xdelta_produce_output(xdelta_decoder_t* d, int64_t target) {
  while (d->out_pos < target) {
    uint32_t index, offset, len;
    if (xd_read_varint(d->control, &index) < 0 || xd_read_varint(d->control, &offset) < 0 ||
        xd_read_varint(d->control, &len) < 0) {
      return -1;
    }
    if (index >= d->source_count) {
      delta_set_error("Invalid source index %d in xdelta control structure.\n", (int)index);
      return -1;
    }
    if ((int64_t)len > (int64_t)d->out_len - d->out_pos) {
      delta_set_error("Corrupted delta file (output longer than the %u bytes in its header)\n", d->out_len);
      return -1;
    }
    int rc = d->sources[index].is_data ? xd_copy_data(d, len) : xd_copy_orig(d, offset, len);
    if (rc != 0) return -1;
    d->out_pos += len;
  }
  // Let the output digest follow what has reached the file.
  if (d->out_follow) digest_job_extend(&d->out_digest, d->out_pos - (int64_t)d->output.len, false);
  return d->out_pos >= d->out_len ? 1 : 0;
}

int xdelta_verify(xdelta_decoder_t* d) {
  unsigned char digest[16];
  int rc = delta_output_flush(&d->output, DELTA_WRITE_COPY);
  if (rc == 0 && d->gz) {
    // End the gzip output now, so that a failure to write its tail is part of
    // the verdict rather than lost when the decoder is freed.
    d->output.gz = NULL;
    rc = z_close(d->gz, NULL, NULL, NULL);
    d->gz = NULL;
  }
  delta_md5_final(&d->md5, digest);
  z_close(d->data, NULL, NULL, NULL);
  d->data = NULL;
  if (rc != 0) return -1;
  if (d->out_follow) digest_job_extend(&d->out_digest, d->out_pos, true);
  return digest_job_check_output(&d->out_digest, d->out_follow, digest, d->out_md5);
}

int xdelta_apply_free(xdelta_decoder_t* d) {
  if (!d) return 0;
  int rc = 0;
  digest_job_stop(&d->out_digest);
  cache_free(d->cache);
  if (d->gz && z_close(d->gz, NULL, NULL, NULL) != 0) rc = -1;
  z_close(d->control, NULL, NULL, NULL);
  z_close(d->data, NULL, NULL, NULL);
  delta_output_release(&d->output);
  stream_close(d->tmp);
  stream_close(d->patch);
  stream_close(d->orig);
  if (stream_close(d->out) != 0) rc = -1;
  delete d;
  return rc;
}
