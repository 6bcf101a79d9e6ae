// The ZELD delta encoder (see zeld_encode.h for the outline).
//
// Progress: a construction runs through state 0 (created), 1 (signatures of
// the original, the first 3000 units), 2 (scan of the updated file, the other
// 7000 units) and 3 (finished). Each work call advances the current phase by
// a step proportional to the units it was given.

#include "delta/zeld_encode.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "delta/cache.h"
#include "delta/delta_if.h"
#include "delta/delta_internal.h"
#include "delta/digest_job.h"
#include "delta/ibuffer.h"
#include "delta/sighash.h"
#include "delta/stream_linux.h"
#include "delta/weaksig.h"
#include "delta/z_io.h"

#define ZELD_MAKE_TAG 0x325f84aeu
#define ZELD_MAX_NAME 1024
// Header bytes before the names and after them, and the zero gap after it.
#define ZELD_HEADER_FIXED 136
#define ZELD_HEADER_GAP 16
#define ZELD_ORIG_CACHE_PAGES 300
#define ZELD_UPD_CACHE_PAGES 20
#define ZELD_FWD_LIMIT 2000000000
#define ZELD_BACK_LIMIT 1000000
// Instruction and offset bytes are gathered here before they reach z_write,
// so that a run of short copies costs one call instead of one per field.
#define ZELD_STAGE_SIZE 65536

// How far ahead of the scan position signatures are computed (a power of 2).
static constexpr int64_t kLookahead = 32;

enum { MAKE_CREATED = 0, MAKE_SIGNATURES = 1, MAKE_SCAN = 2, MAKE_FINISHED = 3 };

namespace {

struct stage_t {
  unsigned char bytes[ZELD_STAGE_SIZE];
  size_t len;
};

struct zeld_encoder_t {
  int k;
  uint32_t block_len;
  stream_t* delta;
  stream_t* orig;
  stream_t* upd;
  int64_t orig_size;
  int64_t upd_size;
  cache_t* orig_cache;
  cache_t* upd_cache;
  instbuf_t ibuf;
  int64_t written;  // how much of the updated file the written instructions cover
  zio_t* offset_w;
  zio_t* inst_w;
  zio_t* data_w;
  stage_t inst_stage;
  stage_t offset_stage;
  sig_hash_t* sigs;

  // Header fields.
  char orig_name[ZELD_MAX_NAME];
  uint16_t n1;
  char upd_name[ZELD_MAX_NAME];
  uint16_t n2;
  unsigned char orig_md5[16];
  unsigned char upd_md5[16];
  int64_t data_first, inst_first, offset_first;
  unsigned char inst_md5[16], offset_md5[16], data_md5[16];

  int64_t orig_digest_pos;  // page offset of the next original page (backwards)
  digest_job_t digests;

  // Scan state, kept between work calls.
  int64_t scan_pos;  // P: the next position to examine
  int win_slot;      // updated-cache slot held for the scan, -1 for none
  int has_leaving;   // whether `leaving` and `ws` carry over
  uint8_t leaving;   // byte leaving the signature window at the next position
  weaksig_t ws;
  unsigned char* bounce;  // 2 * block_len bytes for blocks that cross a window
};

}  // namespace

struct qs_delta_make_ctx {
  uint32_t tag;
  int state;
  int units_done;
  int failed;  // a work call failed; later calls fail too
  int64_t position;
  char* delta_path;
  zeld_encoder_t* enc;
};

// ---------------------------------------------------------------------------
// Byte comparison

// @return the number of equal leading bytes of a and b, at most n.
static size_t common_prefix(const unsigned char* a, const unsigned char* b, size_t n) {
  size_t i = 0;
  while (i + 32 <= n) {
    uint64_t x[4], y[4];
    memcpy(x, a + i, 32);
    memcpy(y, b + i, 32);
    for (int w = 0; w < 4; ++w) {
      if (x[w] != y[w]) return i + 8 * w + (size_t)(__builtin_ctzll(x[w] ^ y[w]) >> 3);
    }
    i += 32;
  }
  while (i + 8 <= n) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return i + (size_t)(__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// @return the number of equal bytes ending just before a_end and b_end, at most n.
static size_t common_suffix(const unsigned char* a_end, const unsigned char* b_end, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    memcpy(&x, a_end - i - 8, 8);
    memcpy(&y, b_end - i - 8, 8);
    // Little-endian: the last byte in memory is the most significant.
    if (x != y) return i + (size_t)(__builtin_clzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a_end[-1 - (ptrdiff_t)i] == b_end[-1 - (ptrdiff_t)i]) ++i;
  return i;
}

static inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
static inline int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

int match_query(cache_t* orig_cache, int64_t c, cache_t* upd_cache, int64_t p, int64_t back_limit, int64_t fwd_limit,
                int64_t min_len, int64_t* fwd, int64_t* back) {
  const int64_t orig_size = cache_file_size(orig_cache);
  const int64_t upd_size = cache_file_size(upd_cache);

  // Forwards, one pair of window pieces at a time.
  const int64_t fwd_max = max64(0, min64(fwd_limit, min64(orig_size - c, upd_size - p)));
  int64_t f = 0;
  while (f < fwd_max) {
    const int os = cache_get_page(orig_cache, c + f);
    if (os < 0) return -1;
    const int us = cache_get_page(upd_cache, p + f);
    if (us < 0) {
      cache_release_page(orig_cache, os);
      return -1;
    }
    const int64_t oin = c + f - cache_page_offset(orig_cache, os);
    const int64_t uin = p + f - cache_page_offset(upd_cache, us);
    const int64_t n = min64(fwd_max - f, min64((int64_t)cache_page_len(orig_cache, os) - oin,
                                               (int64_t)cache_page_len(upd_cache, us) - uin));
    const size_t eq =
        common_prefix(cache_page_data(orig_cache, os) + oin, cache_page_data(upd_cache, us) + uin, (size_t)n);
    cache_release_page(orig_cache, os);
    cache_release_page(upd_cache, us);
    f += (int64_t)eq;
    if ((int64_t)eq < n) break;
  }
  if (f < min_len) return 0;

  // Backwards from the bytes just before c and p.
  const int64_t back_max = max64(0, min64(back_limit, min64(c, p)));
  int64_t g = 0;
  while (g < back_max) {
    const int os = cache_get_page(orig_cache, c - g - 1);
    if (os < 0) return -1;
    const int us = cache_get_page(upd_cache, p - g - 1);
    if (us < 0) {
      cache_release_page(orig_cache, os);
      return -1;
    }
    // Bytes available before the current ends within each window.
    const int64_t oavail = c - g - cache_page_offset(orig_cache, os);
    const int64_t uavail = p - g - cache_page_offset(upd_cache, us);
    const int64_t n = min64(back_max - g, min64(oavail, uavail));
    const size_t eq =
        common_suffix(cache_page_data(orig_cache, os) + oavail, cache_page_data(upd_cache, us) + uavail, (size_t)n);
    cache_release_page(orig_cache, os);
    cache_release_page(upd_cache, us);
    g += (int64_t)eq;
    if ((int64_t)eq < n) break;
  }
  *fwd = f;
  *back = g;
  return 1;
}

int zeld_log_block_len(int64_t orig_size, int64_t mem_hint) {
  const int64_t s = mem_hint < 0 ? 134217728 : max64(mem_hint, 4194304);
  const int64_t q = orig_size / s;
  if (q == 0) return 4;
  int d = 1;
  while (d < 62 && (int64_t{1} << d) < q + 1) ++d;
  const int k = 4 + d;
  return k > 12 ? 12 : k;
}

// ---------------------------------------------------------------------------
// Writing instructions

static int stage_flush(zio_t* w, stage_t* st) {
  if (st->len == 0) return 0;
  const int rc = z_write(w, st->bytes, st->len);
  st->len = 0;
  return rc;
}

static int stage_put(zio_t* w, stage_t* st, const unsigned char* bytes, size_t n) {
  if (st->len + n > sizeof(st->bytes) && stage_flush(w, st) < 0) return -1;
  memcpy(st->bytes + st->len, bytes, n);
  st->len += n;
  return 0;
}

// Writes the bytes [from, to) of the updated file into the data stream.
static int write_insert_data(zeld_encoder_t* e, int64_t from, int64_t to) {
  while (from < to) {
    const int slot = cache_get_page(e->upd_cache, from);
    if (slot < 0) return -1;
    const int64_t in = from - cache_page_offset(e->upd_cache, slot);
    const int64_t n = min64(to - from, (int64_t)cache_page_len(e->upd_cache, slot) - in);
    const int rc = z_write(e->data_w, cache_page_data(e->upd_cache, slot) + in, (size_t)n);
    cache_release_page(e->upd_cache, slot);
    if (rc < 0) return -1;
    from += n;
  }
  return 0;
}

static int emit_insert(zeld_encoder_t* e, int64_t from, int64_t to) {
  unsigned char op[9];
  op[0] = 0;
  delta_put_le64(op + 1, (uint64_t)(to - from));
  if (stage_put(e->inst_w, &e->inst_stage, op, sizeof(op)) < 0) return -1;
  return write_insert_data(e, from, to);
}

// Writes out the first m buffered instructions, with inserts for the gaps
// before them, and, when final_end >= 0, an insert from the last one up to
// final_end. The buffer itself is left to the caller.
static int instbuf_flush(zeld_encoder_t* e, int m, int64_t final_end) {
  for (int i = 0; i < m; ++i) {
    inst_t in = e->ibuf.insts[i];
    // A copy never reaches back into what is already written; should one do
    // so, only its new part is kept, so no byte is emitted twice.
    if (in.offset < e->written) {
      const int64_t overlap = e->written - in.offset;
      if (overlap >= (int64_t)in.len) continue;
      in.offset += overlap;
      in.orig_offset += overlap;
      in.len -= (uint32_t)overlap;
    }
    if (in.offset > e->written && emit_insert(e, e->written, in.offset) < 0) return -1;
    unsigned char op[5];
    op[0] = 1;
    delta_put_le32(op + 1, in.len);
    if (stage_put(e->inst_w, &e->inst_stage, op, sizeof(op)) < 0) return -1;
    unsigned char off[8];
    delta_put_le64(off, (uint64_t)in.orig_offset);
    if (stage_put(e->offset_w, &e->offset_stage, off, sizeof(off)) < 0) return -1;
    e->written = in.offset + in.len;
  }
  if (final_end >= 0 && final_end > e->written) {
    if (emit_insert(e, e->written, final_end) < 0) return -1;
    e->written = final_end;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Construction

static void encoder_free(zeld_encoder_t* e) {
  if (!e) return;
  digest_job_stop(&e->digests);
  if (e->win_slot >= 0) cache_release_page(e->upd_cache, e->win_slot);
  cache_free(e->orig_cache);
  cache_free(e->upd_cache);
  z_close(e->offset_w, NULL, NULL, NULL);
  z_close(e->inst_w, NULL, NULL, NULL);
  z_close(e->data_w, NULL, NULL, NULL);
  if (e->sigs) sig_hash_free(e->sigs);
  free(e->bounce);
  stream_close(e->delta);
  stream_close(e->orig);
  stream_close(e->upd);
  delete e;
}

// Records the name of a file for the header. A path longer than the field
// keeps its last ZELD_MAX_NAME bytes (the file name is the informative part),
// starting at a character boundary.
static uint16_t copy_name(char* field, const char* path) {
  size_t len = strlen(path);
  const char* from = path;
  if (len > ZELD_MAX_NAME) {
    from = path + (len - ZELD_MAX_NAME);
    while (*from && ((unsigned char)*from & 0xC0) == 0x80) ++from;
    len = strlen(from);
  }
  memcpy(field, from, len);
  return (uint16_t)len;
}

// Prepares the encoder over the three open streams, which it owns from here
// on (they are closed on failure too). @return the encoder or null.
static zeld_encoder_t* zeld_create_init(int k, stream_t* orig, stream_t* upd, stream_t* delta, const char* orig_path,
                                        const char* upd_path, int level) {
  zeld_encoder_t* e = new (std::nothrow) zeld_encoder_t();
  if (!e) {
    delta_set_error("Memory allocation failure in zeld_create_init().\n");
    stream_close(delta);
    stream_close(orig);
    stream_close(upd);
    return NULL;
  }
  e->win_slot = -1;
  e->k = k;
  e->block_len = 1u << k;
  e->orig = orig;
  e->upd = upd;
  e->delta = delta;
  e->orig_size = stream_size(orig);
  e->upd_size = stream_size(upd);
  e->n1 = copy_name(e->orig_name, orig_path);
  e->n2 = copy_name(e->upd_name, upd_path);
  e->data_first = e->inst_first = e->offset_first = -1;
  // The digests of the original (its pages from the last to the first) and
  // of the updated file run on a helper thread beside the signatures and the
  // scan; they are collected when the scan completes.
  digest_job_add(&e->digests, stream_fd(orig), e->orig_size, 1);
  digest_job_add(&e->digests, stream_fd(upd), e->upd_size, 0);

  stream_grow(delta, ZELD_HEADER_FIXED + ZELD_HEADER_GAP + e->n1 + e->n2);
  e->offset_w = z_open_write(delta, 0, level);
  if (e->offset_w) e->inst_w = z_open_write(delta, 0, level);
  if (e->inst_w) e->data_w = z_open_write(delta, 0, level);
  if (!e->data_w) {
    encoder_free(e);
    return NULL;
  }
  instbuf_init(&e->ibuf);
  e->written = 0;

  e->orig_cache = cache_init(ZELD_ORIG_CACHE_PAGES, orig);
  if (e->orig_cache) e->upd_cache = cache_init(ZELD_UPD_CACHE_PAGES, upd);
  if (e->upd_cache) e->sigs = sig_hash_init((uint64_t)(e->orig_size / e->block_len) + 1, k);
  if (e->sigs) e->bounce = (unsigned char*)malloc(2 * (size_t)e->block_len);
  if (!e->bounce) {
    delta_set_error("Memory allocation failure in %s line %d (error: %s)\n", __FILE_NAME__, __LINE__,
                    strerror(errno ? errno : ENOMEM));
    encoder_free(e);
    return NULL;
  }
  return e;
}

// @return whether `path` names the file open in `s` (false when it does not exist).
static bool same_file(const char* path, const stream_t* s) {
  struct stat a, b;
  if (stat(path, &a) != 0 || fstat(stream_fd(s), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

qs_delta_make_ctx* qs_delta_makedelta_begin(const char* orig_path, const char* updated_path, const char* delta_path,
                                            int level, int64_t mem_hint) {
  qs_delta_make_ctx* ctx = (qs_delta_make_ctx*)calloc(1, sizeof(qs_delta_make_ctx));
  if (ctx) ctx->delta_path = strdup(delta_path);
  if (!ctx || !ctx->delta_path) {
    delta_set_error("Memory allocation failure in %s line %d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(ENOMEM));
    free(ctx);
    return NULL;
  }
  stream_t* orig = stream_open(orig_path, 0);
  stream_t* upd = orig ? stream_open(updated_path, 0) : NULL;
  // Opening the delta truncates it: naming one of the inputs as the delta
  // would destroy that input, so such a request is refused.
  if (upd && (same_file(delta_path, orig) || same_file(delta_path, upd))) {
    delta_set_error("Could not open '%s' (error: %s)\n", delta_path,
                    "the delta file is the original or the updated file");
    stream_close(upd);
    upd = NULL;
  }
  stream_t* delta = upd ? stream_open(delta_path, 1) : NULL;
  if (!delta) {
    stream_close(upd);
    stream_close(orig);
    free(ctx->delta_path);
    free(ctx);
    return NULL;
  }
  const int k = zeld_log_block_len(stream_size(orig), mem_hint);
  ctx->enc = zeld_create_init(k, orig, upd, delta, orig_path, updated_path, level);
  if (!ctx->enc) {
    free(ctx->delta_path);
    free(ctx);
    return NULL;
  }
  ctx->tag = ZELD_MAKE_TAG;
  ctx->state = MAKE_CREATED;
  return ctx;
}

// ---------------------------------------------------------------------------
// Phase 1: the original, backwards

// Signs the original's pages from the current page downwards while
// the page offset is at or above `target`. @return 0 or -1.
static int sign_original(zeld_encoder_t* e, int64_t target) {
  while (e->orig_digest_pos >= 0 && e->orig_digest_pos >= target) {
    const int slot = cache_get_page(e->orig_cache, e->orig_digest_pos);
    if (slot < 0) return -1;
    const unsigned char* data = cache_page_data(e->orig_cache, slot);
    const size_t len = cache_page_len(e->orig_cache, slot);
    sig_hash_add_blocks_backward(e->sigs, data, e->orig_digest_pos, len);
    cache_release_page(e->orig_cache, slot);
    e->orig_digest_pos -= DELTA_WINDOW_SIZE;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Phase 2: the scan of the updated file

// Makes the scan hold the updated-file window that contains `pos`.
// @return 0, or the cache's negative result.
static int hold_window(zeld_encoder_t* e, int64_t pos) {
  if (e->win_slot >= 0) {
    const int64_t off = cache_page_offset(e->upd_cache, e->win_slot);
    if (pos >= off && pos < off + (int64_t)cache_page_len(e->upd_cache, e->win_slot)) return 0;
    cache_release_page(e->upd_cache, e->win_slot);
    e->win_slot = -1;
  }
  const int slot = cache_get_page(e->upd_cache, pos);
  if (slot < 0) return slot;
  e->win_slot = slot;
  return 0;
}

// Scans the updated file from the scan position until it reaches `target` or
// the last examined position (updated size - block_len). @return 1 when the
// scan is complete, 0 when it stopped at the target, -1 on failure.
static int scan_updated(zeld_encoder_t* e, int64_t target) {
  const int64_t bl = e->block_len;
  const int64_t scan_end = e->upd_size - bl;
  while (e->scan_pos < target && e->scan_pos < scan_end) {
    const int64_t p = e->scan_pos;
    const int64_t o = p % DELTA_WINDOW_SIZE;
    int rc = hold_window(e, p);
    if (rc < 0) {
      delta_set_error("Could not map page (error %d)\n", rc);
      return -1;
    }
    const unsigned char* data;
    int64_t len;
    const size_t win_len = cache_page_len(e->upd_cache, e->win_slot);
    if (o >= DELTA_WINDOW_SIZE - bl) {
      // A block starting here would cross into the next window: gather up to
      // 2 * block_len bytes from both windows.
      size_t n = min64((int64_t)win_len - o, 2 * bl);
      memcpy(e->bounce, cache_page_data(e->upd_cache, e->win_slot) + o, n);
      const int64_t next = p - o + DELTA_WINDOW_SIZE;
      if (n < (size_t)(2 * bl) && next < e->upd_size) {
        const int slot = cache_get_page(e->upd_cache, next);
        if (slot < 0) {
          delta_set_error("Could not map page (error %d)\n", slot);
          return -1;
        }
        const size_t more = (size_t)min64(2 * bl - (int64_t)n, (int64_t)cache_page_len(e->upd_cache, slot));
        memcpy(e->bounce + n, cache_page_data(e->upd_cache, slot), more);
        cache_release_page(e->upd_cache, slot);
        n += more;
      }
      data = e->bounce;
      len = (int64_t)n;
    } else {
      data = cache_page_data(e->upd_cache, e->win_slot) + o;
      len = (int64_t)win_len - o;
    }

    // Signatures are computed up to kLookahead positions ahead of the one
    // examined and their slots prefetched, so that the table lookups, which
    // miss the cache almost always, overlap instead of queueing. Rolling and
    // computing afresh give identical values, so this changes no result.
    const int64_t limit = len - bl;
    int64_t j = 0;
    weaksig_t ws = e->ws;
    int has_leaving = e->has_leaving;
    uint8_t leaving = e->leaving;
    uint32_t ring[kLookahead];
    int64_t ahead = 0;        // signatures of positions [j, ahead) are in the ring
    weaksig_t ahead_ws = ws;  // signature of position ahead - 1
    while (j < limit) {
      if (ahead <= j) {
        // Position j starts a fresh run of signatures.
        if (!has_leaving) {
          weaksig_init(&ws, data + j, (uint32_t)e->k);
        } else {
          weaksig_roll(&ws, leaving, data[j + bl - 1]);
        }
        ahead_ws = ws;
        ring[j & (kLookahead - 1)] = weaksig_value(&ws);
        sig_hash_prefetch(e->sigs, weaksig_value(&ws));
        ahead = j + 1;
      }
      const int64_t ahead_end = min64(j + kLookahead, limit);
      for (; ahead < ahead_end; ++ahead) {
        weaksig_roll(&ahead_ws, data[ahead - 1], data[ahead + bl - 1]);
        const uint32_t s = weaksig_value(&ahead_ws);
        ring[ahead & (kLookahead - 1)] = s;
        sig_hash_prefetch(e->sigs, s);
      }
      const uint32_t sig = ring[j & (kLookahead - 1)];
      int64_t c;
      if (sig_hash_find(e->sigs, sig, &c)) {
        const int64_t pos = p + j;
        const int64_t back_limit = min64(ZELD_BACK_LIMIT, pos - instbuf_end(&e->ibuf));
        int64_t f = 0, g = 0;
        rc = match_query(e->orig_cache, c, e->upd_cache, pos, back_limit, ZELD_FWD_LIMIT, bl, &f, &g);
        if (rc < 0) {
          delta_set_error("Unexpected error in match_query()\n");
          return -1;
        }
        if (rc > 0) {
          instbuf_add_copy(&e->ibuf, pos - g, (uint32_t)(g + f), c - g);
          has_leaving = 0;
          j += f;
          ahead = j;
          continue;
        }
      }
      // The signature of position j carries over when the window ends here.
      ws.a = (uint16_t)sig;
      ws.b = (uint16_t)(sig >> 16);
      leaving = data[j];
      has_leaving = 1;
      ++j;
    }
    e->ws = ws;
    e->has_leaving = has_leaving;
    e->leaving = leaving;
    e->scan_pos = p + j;

    // Everything but the last buffered copy is final: a later match reaches
    // back at most to the end of the buffer.
    if (e->ibuf.num_insts > 1) {
      const int m = e->ibuf.num_insts - 1;
      if (instbuf_flush(e, m, -1) < 0) {
        delta_set_error("Could not flush instruction buffer.\n");
        return -1;
      }
      instbuf_drop_front(&e->ibuf, m);
    }
  }
  if (e->scan_pos < scan_end) return 0;

  // Complete: whatever no copy covers becomes the final insert.
  if (e->win_slot >= 0) {
    cache_release_page(e->upd_cache, e->win_slot);
    e->win_slot = -1;
  }
  if (instbuf_flush(e, e->ibuf.num_insts, e->upd_size) < 0) {
    delta_set_error("Could not flush instruction buffer.\n");
    return -1;
  }
  instbuf_init(&e->ibuf);
  return 1;
}

// ---------------------------------------------------------------------------
// Work and end

static int make_work(qs_delta_make_ctx* ctx, int units) {
  zeld_encoder_t* e = ctx->enc;
  const int outstanding = QS_DELTA_UNITS - ctx->units_done;
  if (units <= 0) return outstanding;
  const int u = units < outstanding ? units : outstanding;
  if (ctx->state == MAKE_FINISHED) return outstanding;
  if (ctx->failed) return -1;

  if (ctx->state == MAKE_CREATED) {
    ctx->state = MAKE_SIGNATURES;
    ctx->position = e->orig_size;
    digest_job_start(&e->digests);
    // The page holding the last byte; -1 (nothing to do) for an empty file.
    e->orig_digest_pos = e->orig_size > 0 ? ((e->orig_size - 1) / DELTA_WINDOW_SIZE) * DELTA_WINDOW_SIZE : -1;
  }

  if (ctx->state == MAKE_SIGNATURES) {
    const int64_t step = (e->orig_size / 3000 + 1) * (int64_t)u;
    const int64_t target = max64(0, ctx->position - step);
    ctx->position = target;
    if (sign_original(e, target) < 0) return -1;
    ctx->units_done += u;
    if (e->orig_digest_pos >= 0) {
      if (ctx->units_done < 3000) return QS_DELTA_UNITS - ctx->units_done;
      ctx->units_done = 2999;
      return 7001;
    }
    ctx->units_done = 3000;
    ctx->position = 0;
    e->scan_pos = 0;
    e->has_leaving = 0;
    if (e->win_slot >= 0) {
      cache_release_page(e->upd_cache, e->win_slot);
      e->win_slot = -1;
    }
    ctx->state = MAKE_SCAN;
  }

  // MAKE_SCAN
  const int64_t step = (e->upd_size / 7000 + 1) * (int64_t)u;
  ctx->position += step;
  const int rc = scan_updated(e, ctx->position);
  if (rc < 0) return -1;
  ctx->units_done += u;
  if (rc == 0) {
    if (ctx->units_done >= QS_DELTA_UNITS) ctx->units_done = QS_DELTA_UNITS - 1;
    return QS_DELTA_UNITS - ctx->units_done;
  }
  if (digest_job_finish(&e->digests) < 0) {
    delta_set_error("read() failed (error: %s)\n", strerror(e->digests.err));
    return -1;
  }
  memcpy(e->orig_md5, e->digests.files[0].md5, 16);
  memcpy(e->upd_md5, e->digests.files[1].md5, 16);
  ctx->state = MAKE_FINISHED;
  ctx->units_done = QS_DELTA_UNITS;
  return 0;
}

int qs_delta_makedelta_work(qs_delta_make_ctx* ctx, int units) {
  DELTA_ASSERT(ctx != NULL);
  if (ctx->tag != ZELD_MAKE_TAG) {
    delta_set_error("Invalid delta construction context.\n");
    return -1;
  }
  const int rc = make_work(ctx, units);
  if (rc < 0) ctx->failed = 1;
  return rc;
}

// Writes all of `len` bytes at `offset` of the delta file. @return 0 or -1.
static int write_at(stream_t* s, int64_t offset, const unsigned char* buf, size_t len) {
  if (stream_lseek(s, offset, 0) != offset) return -1;
  while (len > 0) {
    const ssize_t n = stream_write(s, buf, len);
    if (n <= 0) {
      delta_set_error("Write failure at %s:%d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(n < 0 ? errno : EIO));
      return -1;
    }
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

// Closes the three writers (data, instructions, offsets) and writes the header
// and the zero gap after it. @return 0 or -1 (error text set).
static int finish_delta(zeld_encoder_t* e) {
  cache_free(e->orig_cache);
  cache_free(e->upd_cache);
  e->orig_cache = e->upd_cache = NULL;
  e->win_slot = -1;

  int rc = 0;
  if (stage_flush(e->inst_w, &e->inst_stage) < 0 || stage_flush(e->offset_w, &e->offset_stage) < 0) rc = -1;
  if (z_close(e->data_w, &e->data_first, NULL, e->data_md5) < 0) rc = -1;
  if (z_close(e->inst_w, &e->inst_first, NULL, e->inst_md5) < 0) rc = -1;
  if (z_close(e->offset_w, &e->offset_first, NULL, e->offset_md5) < 0) rc = -1;
  e->data_w = e->inst_w = e->offset_w = NULL;

  unsigned char h[ZELD_HEADER_FIXED + ZELD_HEADER_GAP + 2 * ZELD_MAX_NAME];
  memset(h, 0, sizeof(h));
  unsigned char* p = h;
  memcpy(p, "ZELD", 4);
  delta_put_le32(p + 4, 0);
  delta_put_le16(p + 8, e->n1);
  memcpy(p + 10, e->orig_name, e->n1);
  p += 10 + e->n1;
  delta_put_le16(p, e->n2);
  memcpy(p + 2, e->upd_name, e->n2);
  p += 2 + e->n2;        // B
  delta_put_le32(p, 0);  // reserved
  memcpy(p + 4, e->orig_md5, 16);
  memcpy(p + 20, e->upd_md5, 16);
  delta_put_le64(p + 36, (uint64_t)e->orig_size);
  delta_put_le64(p + 44, (uint64_t)e->upd_size);
  delta_put_le64(p + 52, (uint64_t)e->data_first);
  delta_put_le64(p + 60, (uint64_t)e->inst_first);
  delta_put_le64(p + 68, (uint64_t)e->offset_first);
  memcpy(p + 76, e->inst_md5, 16);
  memcpy(p + 92, e->offset_md5, 16);
  memcpy(p + 108, e->data_md5, 16);
  const size_t header_len = ZELD_HEADER_FIXED + ZELD_HEADER_GAP + e->n1 + e->n2;
  if (write_at(e->delta, 0, h, header_len) < 0) rc = -1;
  return rc;
}

int qs_delta_makedelta_end(qs_delta_make_ctx* ctx, int abort_flag) {
  if (ctx == NULL || ctx->tag != ZELD_MAKE_TAG) {
    delta_set_error("Invalid delta construction context.\n");
    return -1;
  }
  int rc = 0;
  if (abort_flag) {
    encoder_free(ctx->enc);
    unlink(ctx->delta_path);
  } else {
    rc = qs_delta_makedelta_work(ctx, QS_DELTA_UNITS) == 0 ? 0 : -1;
    if (rc == 0) {
      // A delta whose streams or header could not be written completely is
      // unusable, so such a failure is the result even after successful work.
      if (finish_delta(ctx->enc) < 0) rc = -1;
    } else {
      // The work's failure stays the reported reason.
      char reason[DELTA_ERROR_SIZE];
      snprintf(reason, sizeof(reason), "%s", delta_error_text());
      finish_delta(ctx->enc);
      delta_set_error("%s", reason);
    }
    encoder_free(ctx->enc);
  }
  ctx->tag = 0;
  free(ctx->delta_path);
  free(ctx);
  return rc;
}
