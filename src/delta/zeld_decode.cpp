// Decoder of ZELD deltas (see zeld_decode.h and doc/delta-format.md).
//
// Every header field is checked against the delta file's real size before it
// is read, and every copy against the original's real size, so a damaged
// delta ends in an error rather than a read outside the file or the window.
// The output never grows past the length the header announces: a delta whose
// instructions would write more is rejected as corrupted.
//
// Pipeline: the original's digest is computed by a helper thread (digest_job)
// while this thread already carries out instructions ahead of the caller's
// progress, and a second helper digests the output file, reading back what has
// been written behind the writer; so the two MD5 passes (over the original and
// over the output) run beside the decoding itself. Working ahead never shows: every outcome is
// reported by the work call that would meet it in order. A check call waits
// until the helper has digested its share of the original; a failure met
// ahead (a corrupted instruction, a failed write) is kept, with its error
// text, until the call whose target reaches the instruction that failed; the
// end of the instructions likewise. When the original's digest does not
// match, what was written ahead is discarded, so the output file ends up
// empty, as if nothing had been written before the check.

#include "delta/zeld_decode.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "delta/cache.h"
#include "delta/delta_internal.h"
#include "delta/digest_job.h"
#include "delta/z_io.h"

#define ZELD_MAX_NAME 1024
#define ZELD_HEADER_MAP 2200
#define ZELD_CACHE_PAGES 300
#define ZELD_INSERT_CHUNK 65536
// Output carried out ahead per step while the original is being digested.
#define ZELD_AHEAD_CHUNK (1024 * 1024)

// How far the output carried out ahead of the caller has got.
enum {
  AHEAD_RUNNING = 0,  // more instructions to carry out
  AHEAD_ENDED = 1,    // the instruction stream ended at ahead_stop
  AHEAD_FAILED = 2,   // the instruction at ahead_stop failed (ahead_stop -1: opening the readers)
};

struct zeld_decoder {
  stream_t* delta;
  stream_t* orig;
  stream_t* out;
  cache_t* cache;
  int64_t orig_size;  // the original's real size (the header's may differ)

  // Header fields.
  uint32_t version;
  uint16_t name1_len;
  char name1[ZELD_MAX_NAME + 1];
  uint16_t name2_len;
  char name2[ZELD_MAX_NAME + 1];
  unsigned char orig_md5[16];
  unsigned char updated_md5[16];
  int64_t orig_len;
  int64_t updated_len;
  int64_t data_offset;
  int64_t inst_offset;
  int64_t offs_offset;
  unsigned char inst_md5[16];
  unsigned char offs_md5[16];
  unsigned char data_md5[16];

  zio_t* inst;
  zio_t* offs;
  zio_t* data;
  delta_md5_t md5;  // of the output, unless out_digest reads it back
  int64_t out_pos;
  delta_output_t output;

  digest_job_t orig_digest;  // the original's backward digest, on a helper thread
  digest_job_t out_digest;   // the output's digest, read back behind the writer
  int out_follow;            // whether out_digest runs (a regular output file)
  int ahead;                 // AHEAD_*
  int64_t ahead_stop;
  char ahead_error[DELTA_ERROR_SIZE];  // the error text of a failure met ahead
  char saved_error[DELTA_ERROR_SIZE];  // the caller-visible text while working ahead
};

static void zeld_close_readers(zeld_decoder_t* d) {
  z_close(d->data, NULL, NULL, NULL);
  z_close(d->inst, NULL, NULL, NULL);
  z_close(d->offs, NULL, NULL, NULL);
  d->data = d->inst = d->offs = NULL;
}

// Parses the header from the first `len` bytes of the delta file (all of it
// when the file is shorter than the largest header). @return 0 or -1.
static int zeld_parse_header(zeld_decoder_t* d, const unsigned char* h, size_t len, int64_t file_size) {
  if (len < 8 || memcmp(h, "ZELD", 4) != 0) {
    delta_set_error("Invalid delta file.\n");
    return -1;
  }
  d->version = delta_get_le32(h + 4);
  if (d->version != 0) {
    delta_set_error("Invalid delta file version.\n");
    return -1;
  }
  size_t at = 8;
  if (at + 2 > len) goto truncated;
  d->name1_len = delta_get_le16(h + at);
  if (d->name1_len > ZELD_MAX_NAME) return -1;  // the previous error text stays
  at += 2;
  if (at + d->name1_len + 2 > len) goto truncated;
  memcpy(d->name1, h + at, d->name1_len);
  d->name1[d->name1_len] = '\0';
  at += d->name1_len;
  d->name2_len = delta_get_le16(h + at);
  if (d->name2_len > ZELD_MAX_NAME) return -1;
  at += 2;
  if (at + d->name2_len + 124 > len) goto truncated;
  memcpy(d->name2, h + at, d->name2_len);
  d->name2[d->name2_len] = '\0';
  at += d->name2_len + 4;  // the reserved field is ignored
  memcpy(d->orig_md5, h + at, 16);
  memcpy(d->updated_md5, h + at + 16, 16);
  d->orig_len = (int64_t)delta_get_le64(h + at + 32);
  d->updated_len = (int64_t)delta_get_le64(h + at + 40);
  d->data_offset = (int64_t)delta_get_le64(h + at + 48);
  d->inst_offset = (int64_t)delta_get_le64(h + at + 56);
  d->offs_offset = (int64_t)delta_get_le64(h + at + 64);
  memcpy(d->inst_md5, h + at + 72, 16);
  memcpy(d->offs_md5, h + at + 88, 16);
  memcpy(d->data_md5, h + at + 104, 16);
  at += 120;

  if (d->orig_len < 0 || d->updated_len < 0) {
    delta_set_error("Corrupted delta file (negative file length in header)\n");
    return -1;
  }
  {
    const int64_t firsts[3] = {d->data_offset, d->inst_offset, d->offs_offset};
    for (int i = 0; i < 3; i++) {
      if (firsts[i] < (int64_t)at || firsts[i] > file_size - ZIO_BLOCK_HEADER_LEN) {
        delta_set_error("Corrupted delta file (stream offset %lld outside the file)\n", (long long)firsts[i]);
        return -1;
      }
    }
  }
  return 0;

truncated:
  delta_set_error("Corrupted delta file (header truncated at %lld bytes)\n", (long long)file_size);
  return -1;
}

zeld_decoder_t* zeld_apply_init(stream_t* delta, stream_t* orig, stream_t* out) {
  zeld_decoder_t* d = new (std::nothrow) zeld_decoder_t();
  if (!d) {
    delta_set_error("Memory allocation failure in zeld_apply_init().\n");
    stream_close(delta);
    stream_close(orig);
    stream_close(out);
    return NULL;
  }
  d->delta = delta;
  d->orig = orig;
  d->out = out;

  // Map only what the file holds: bytes of a mapped page past the end of the
  // file read as zeros, and whole pages past it would fault.
  int64_t file_size = stream_size(delta);
  size_t map_len = file_size < ZELD_HEADER_MAP ? (size_t)file_size : ZELD_HEADER_MAP;
  const unsigned char* h = map_len > 0 ? (const unsigned char*)stream_map(delta, 0, map_len) : NULL;
  if (!h) {
    if (map_len == 0) delta_set_error("Invalid delta file.\n");
    zeld_apply_free(d);
    return NULL;
  }
  int rc = zeld_parse_header(d, h, map_len, file_size);
  stream_unmap(delta, (void*)h, map_len);
  if (rc != 0) {
    zeld_apply_free(d);
    return NULL;
  }

  d->cache = cache_init(ZELD_CACHE_PAGES, orig);
  if (!d->cache) {
    delta_set_error("Memory allocation failure in %s line %d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(errno));
    zeld_apply_free(d);
    return NULL;
  }
  d->orig_size = cache_file_size(d->cache);
  if (delta_output_init(&d->output, out) != 0) {
    zeld_apply_free(d);
    return NULL;
  }
  return d;
}

int64_t zeld_orig_length(const zeld_decoder_t* d) { return d->orig_len; }
int64_t zeld_updated_length(const zeld_decoder_t* d) { return d->updated_len; }

// Opens the three stream readers and starts the output digest. @return 0 or -1.
static int zeld_open_readers(zeld_decoder_t* d) {
  d->inst = z_open_read(d->delta, 0, d->inst_offset, 0);
  if (d->inst) d->offs = z_open_read(d->delta, 0, d->offs_offset, 0);
  if (d->offs) d->data = z_open_read(d->delta, 0, d->data_offset, 0);
  if (!d->data) {
    zeld_close_readers(d);
    return -1;
  }
  delta_md5_init(&d->md5);
  d->out_pos = 0;
  // A file that cannot be read back (a pipe, a device) is digested as it is
  // produced instead.
  struct stat st;
  if (fstat(stream_fd(d->out), &st) == 0 && S_ISREG(st.st_mode)) {
    digest_job_add_growing(&d->out_digest, stream_fd(d->out));
    digest_job_start(&d->out_digest);
    d->out_follow = 1;
  }
  return 0;
}

// Lets the output digest follow what has reached the file.
static void zeld_publish_output(zeld_decoder_t* d) {
  if (d->out_follow) digest_job_extend(&d->out_digest, d->out_pos - (int64_t)d->output.len, false);
}

// Records a failure met while working ahead: its error text is kept for the
// call that will report it, and the caller-visible text is put back.
static void zeld_ahead_failed(zeld_decoder_t* d, int64_t at) {
  snprintf(d->ahead_error, sizeof(d->ahead_error), "%s", delta_error_text());
  delta_set_error("%s", d->saved_error);
  d->ahead = AHEAD_FAILED;
  d->ahead_stop = at;
}

static int zeld_run(zeld_decoder_t* d, int64_t target);

// Carries out about ZELD_AHEAD_CHUNK more bytes of output ahead of the caller.
static void zeld_work_ahead(zeld_decoder_t* d) {
  if (d->ahead != AHEAD_RUNNING) return;
  snprintf(d->saved_error, sizeof(d->saved_error), "%s", delta_error_text());
  int rc = zeld_run(d, d->out_pos + ZELD_AHEAD_CHUNK);
  if (rc >= 0) zeld_publish_output(d);
  if (rc < 0) {
    zeld_ahead_failed(d, d->out_pos);
    return;
  }
  if (rc == 1) {
    d->ahead = AHEAD_ENDED;
    d->ahead_stop = d->out_pos;
  }
  if (strcmp(delta_error_text(), d->saved_error) != 0) delta_set_error("%s", d->saved_error);
}

// Discards the output written ahead of a failed check of the original: the
// file is left as empty as it was created, and nothing more is written to it.
static void zeld_discard_output(zeld_decoder_t* d) {
  d->output.len = 0;
  digest_job_stop(&d->out_digest);
  d->ahead = AHEAD_FAILED;
  d->ahead_stop = -1;
  if (ftruncate(stream_fd(d->out), 0) != 0) {
    // The failure being reported stands either way; the output is not claimed.
  }
}

void zeld_begin_check(zeld_decoder_t* d) {
  digest_job_add(&d->orig_digest, stream_fd(d->orig), d->orig_size, 1);
  digest_job_start(&d->orig_digest);
  d->ahead = AHEAD_RUNNING;
  snprintf(d->saved_error, sizeof(d->saved_error), "%s", delta_error_text());
  if (zeld_open_readers(d) != 0) zeld_ahead_failed(d, -1);
}

int zeld_check_orig(zeld_decoder_t* d, int64_t target) {
  // Every check call carries out at least one step of output, so that output
  // and the digest overlap even when the helper keeps pace with the caller.
  do {
    zeld_work_ahead(d);
  } while (d->ahead == AHEAD_RUNNING && !digest_job_reached(&d->orig_digest, target));
  if (digest_job_wait(&d->orig_digest, target) != 0) {
    zeld_discard_output(d);
    delta_set_error("Error reading orig offset %lld in %s:%d (error: %s)\n", (long long)d->orig_digest.err_offset,
                    __FILE_NAME__, __LINE__, strerror(d->orig_digest.err));
    return -1;
  }
  return target <= 0 || d->orig_size <= 0 ? 1 : 0;
}

int zeld_finish_check(zeld_decoder_t* d) {
  int rc = digest_job_finish(&d->orig_digest);
  if (rc != 0 || memcmp(d->orig_digest.files[0].md5, d->orig_md5, 16) != 0) {
    zeld_discard_output(d);
    if (rc != 0) {
      delta_set_error("Error reading orig offset %lld in %s:%d (error: %s)\n", (long long)d->orig_digest.err_offset,
                      __FILE_NAME__, __LINE__, strerror(d->orig_digest.err));
    } else {
      delta_set_error("The checksum of the original file does not match.\n");
    }
    return -1;
  }
  return 0;
}

int zeld_begin_output(zeld_decoder_t* d) {
  if (d->ahead == AHEAD_FAILED && d->ahead_stop < 0) {
    delta_set_error("%s", d->ahead_error);
    return -1;
  }
  return 0;
}

// Copies n bytes of the original from offset `from` to the output.
static int zeld_copy_orig(zeld_decoder_t* d, uint64_t from, uint64_t n) {
  if (from > (uint64_t)d->orig_size || n > (uint64_t)d->orig_size - from) {
    delta_set_error("Corrupted delta file (copy of %llu bytes at offset %llu past the end of the original)\n",
                    (unsigned long long)n, (unsigned long long)from);
    return -1;
  }
  int64_t at = (int64_t)from;
  while (n > 0) {
    int slot = cache_get_page(d->cache, at);
    if (slot < 0) return -1;
    size_t in_window = (size_t)(at - cache_page_offset(d->cache, slot));
    size_t avail = cache_page_len(d->cache, slot) - in_window;
    size_t take = n < avail ? (size_t)n : avail;
    const unsigned char* p = cache_page_data(d->cache, slot) + in_window;
    if (!d->out_follow) delta_md5_update(&d->md5, p, take);
    int rc = delta_output_write(&d->output, p, take, DELTA_WRITE_COPY);
    cache_release_page(d->cache, slot);
    if (rc != 0) return -1;
    at += (int64_t)take;
    n -= take;
  }
  return 0;
}

// Copies the next n bytes of the data stream to the output.
static int zeld_copy_data(zeld_decoder_t* d, uint64_t n) {
  while (n > 0) {
    size_t chunk = n < ZELD_INSERT_CHUNK ? (size_t)n : ZELD_INSERT_CHUNK;
    unsigned char* p = delta_output_reserve(&d->output, chunk, DELTA_WRITE_INSERT);
    if (!p) return -1;
    int64_t got = z_read(d->data, p, chunk);
    if (got < 0) return -1;
    if ((size_t)got != chunk) {
      delta_set_error("Corrupted delta file (insert data missing)\n");
      return -1;
    }
    if (!d->out_follow) delta_md5_update(&d->md5, p, chunk);
    delta_output_commit(&d->output, chunk);
    n -= chunk;
  }
  return 0;
}

// Carries out whole instructions while the output position is at or below
// `target`. @return 1 when the instruction stream has ended, 0 when not yet,
// -1 on failure (the position is then where the failed instruction starts).
static int zeld_run(zeld_decoder_t* d, int64_t target) {
  while (d->out_pos <= target) {
    unsigned char code;
    int64_t got = z_read(d->inst, &code, 1);
    if (got < 0) return -1;
    if (got == 0) return 1;
    unsigned char field[8];
    uint64_t len;
    if (code == 1) {
      got = z_read(d->inst, field, 4);
      if (got != 4) {
        if (got >= 0) delta_set_error("Corrupted delta file (missing inst copy length)\n");
        return -1;
      }
      len = delta_get_le32(field);
      got = z_read(d->offs, field, 8);
      if (got != 8) {
        if (got >= 0) delta_set_error("Corrupted delta file (missing inst copy offset)\n");
        return -1;
      }
    } else if (code == 0) {
      got = z_read(d->inst, field, 8);
      if (got != 8) {
        if (got >= 0) delta_set_error("Corrupted delta file (missing inst length)\n");
        return -1;
      }
      len = delta_get_le64(field);
    } else {
      delta_set_error("Invalid inst %d\n", (int)(signed char)code);
      return -1;
    }
    if (len > (uint64_t)(d->updated_len - d->out_pos)) {
      delta_set_error("Corrupted delta file (output longer than the %lld bytes in its header)\n",
                      (long long)d->updated_len);
      return -1;
    }
    int rc = code == 1 ? zeld_copy_orig(d, delta_get_le64(field), len) : zeld_copy_data(d, len);
    if (rc != 0) return -1;
    d->out_pos += (int64_t)len;
  }
  return 0;
}

int zeld_produce_output(zeld_decoder_t* d, int64_t target) {
  // Outcomes met ahead are reported by the call that reaches them.
  if (d->ahead == AHEAD_ENDED) return d->ahead_stop <= target ? 1 : 0;
  if (d->ahead == AHEAD_FAILED) {
    if (d->ahead_stop > target) return 0;
    delta_set_error("%s", d->ahead_error);
    return -1;
  }
  int rc = zeld_run(d, target);
  if (rc >= 0) zeld_publish_output(d);
  return rc;
}

int zeld_verify(zeld_decoder_t* d) {
  if (delta_output_flush(&d->output, DELTA_WRITE_COPY) != 0) {
    zeld_close_readers(d);
    return -1;
  }
  unsigned char out_digest[16];
  if (d->out_follow) {
    digest_job_extend(&d->out_digest, d->out_pos, true);
  } else {
    delta_md5_final(&d->md5, out_digest);
  }

  struct {
    zio_t** reader;
    const unsigned char* expected;
    const char* message;
  } const checks[3] = {
      {&d->data, d->data_md5, "The checksum of the patch data stream does not match.\n"},
      {&d->inst, d->inst_md5, "The checksum of the patch instruction stream does not match.\n"},
      {&d->offs, d->offs_md5, "The checksum of the patch offset stream does not match.\n"},
  };
  for (int i = 0; i < 3; i++) {
    unsigned char digest[16];
    int rc = z_close(*checks[i].reader, NULL, NULL, digest);
    *checks[i].reader = NULL;
    if (rc != 0 || memcmp(digest, checks[i].expected, 16) != 0) {
      if (rc == 0) delta_set_error("%s", checks[i].message);
      zeld_close_readers(d);
      return -1;
    }
  }
  return digest_job_check_output(&d->out_digest, d->out_follow, out_digest, d->updated_md5);
}

int zeld_apply_free(zeld_decoder_t* d) {
  if (!d) return 0;
  digest_job_stop(&d->orig_digest);
  digest_job_stop(&d->out_digest);
  cache_free(d->cache);
  zeld_close_readers(d);
  delta_output_release(&d->output);
  stream_close(d->delta);
  stream_close(d->orig);
  int rc = stream_close(d->out);
  delete d;
  return rc == 0 ? 0 : -1;
}
