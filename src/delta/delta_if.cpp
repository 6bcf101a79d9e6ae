// Public interface of the delta library (see delta_if.h): the process-wide
// error text, set-up, delta type detection and the incremental application of
// a delta with progress units, plus the buffered output writer shared by the
// two decoders.
//
// Progress: the original check is always the first 2000 units and output the
// other 8000; a step of one unit is about 1/2000 of the original during the
// check and 1/8000 of the output while producing it.

#include "delta/delta_if.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "delta/delta_internal.h"
#include "delta/xdelta_decode.h"
#include "delta/zeld_decode.h"

// Stored in a context only once qs_delta_applydelta_begin has fully built it and cleared by
// qs_delta_applydelta_end; work and end reject any context whose tag differs.
#define APPLY_TAG 0x23dc84ffu
// Share of the 10000 progress units spent checking the original; producing the output gets the
// remaining 8000.
#define CHECK_UNITS 2000

static char g_error[DELTA_ERROR_SIZE] = "No error (this may mean a bug in the delta library).\n";
// Set by qs_delta_init and cleared by qs_delta_cleanup, which fails when it is not set.
static int g_initialized = 0;

void delta_set_error(const char* fmt, ...) {
  char tmp[DELTA_ERROR_SIZE];
  va_list ap;
  va_start(ap, fmt);
  // Format into a scratch buffer first: arguments may point into g_error.
  vsnprintf(tmp, sizeof(tmp), fmt, ap);
  va_end(ap);
  // vsnprintf has already cut the text to DELTA_ERROR_SIZE - 1 bytes, so copying the whole scratch
  // buffer keeps a terminated string.
  memcpy(g_error, tmp, sizeof(g_error));
  g_error[DELTA_ERROR_SIZE - 1] = '\0';
}

const char* delta_error_text(void) { return g_error; }

void delta_assert_fail(const char* expr, const char* file, int line, const char* func) {
  fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
  fflush(stderr);
  abort();
}

int qs_delta_init(int version) {
  if (version != QS_DELTA_VERSION) {
    delta_set_error("Delta library version mismatch (expected %d, got %d)\n", QS_DELTA_VERSION, version);
    return -1;
  }
  g_initialized = 1;
  // A successful set-up replaces any earlier version-mismatch text with the neutral message.
  delta_set_error("No error (this may mean a bug in the delta library).\n");
  return 0;
}

int qs_delta_cleanup(void) {
  if (!g_initialized) return -1;
  g_initialized = 0;
  return 0;
}

void qs_delta_get_error(char* buf, size_t size) {
  if (!buf || size == 0) return;
  // strncpy leaves no terminator when the error text is at least `size` bytes long; the next line
  // cuts it at size - 1 instead.
  strncpy(buf, g_error, size);
  buf[size - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Application context

enum { TYPE_ZELD = 0, TYPE_XDELTA = 1 };
enum { STATE_CREATED = 0, STATE_CHECKING = 1, STATE_OUTPUT = 2, STATE_FINISHED = 3 };

struct qs_delta_apply_ctx {
  uint32_t tag;
  int type;
  int state;
  // Progress units reported so far, 0..10000; kept at 1999 or below while checking and at 9999 or
  // below while output is unfinished.
  int units_done;
  int failed;  // a work call failed: every later call fails too
  // While checking: the original offset reached (ZELD counts down from orig_len, xdelta counts up
  // from 0). While producing: the output bytes requested so far.
  int64_t position;
  char* out_path;  // kept whole: an abort deletes exactly this file
  zeld_decoder_t* zeld;
  xdelta_decoder_t* xdelta;
  int64_t orig_len;
  int64_t updated_len;
};

// Reads up to 8 bytes from the start of the delta. @return bytes read or -1.
static ssize_t read_magic(stream_t* s, unsigned char magic[8]) {
  if (stream_lseek(s, 0, 0) != 0) return -1;
  ssize_t got = 0;
  while (got < 8) {
    ssize_t n = stream_read(s, magic + got, (size_t)(8 - got));
    if (n < 0) return -1;
    // End of file: a delta shorter than 8 bytes returns fewer bytes, and begin then rejects it as
    // unknown.
    if (n == 0) break;
    got += n;
  }
  return got;
}

qs_delta_apply_ctx* qs_delta_applydelta_begin(const char* orig_path, const char* delta_path, const char* out_path) {
  qs_delta_apply_ctx* ctx = (qs_delta_apply_ctx*)calloc(1, sizeof(qs_delta_apply_ctx));
  if (!ctx) {
    delta_set_error("Memory allocation failure in qs_delta_applydelta_begin().\n");
    return NULL;
  }
  // A copy cut at a fixed length could name another file, which an abort
  // would then delete; keep the whole path.
  ctx->out_path = strdup(out_path);
  if (!ctx->out_path) {
    delta_set_error("Memory allocation failure in qs_delta_applydelta_begin().\n");
    free(ctx);
    return NULL;
  }

  stream_t* delta = stream_open(delta_path, 0);
  if (!delta) {
    free(ctx->out_path);
    free(ctx);
    return NULL;
  }
  unsigned char magic[8];
  ssize_t got = read_magic(delta, magic);
  if (got < 0) {
    stream_close(delta);
    free(ctx->out_path);
    free(ctx);
    return NULL;
  }
  // ZELD is recognised by its first 4 bytes, but 8 bytes must still have been read.
  if (got >= 8 && memcmp(magic, "ZELD", 4) == 0) {
    ctx->type = TYPE_ZELD;
  } else if (got >= 8 && memcmp(magic, "%XDZ004%", 8) == 0) {
    ctx->type = TYPE_XDELTA;
  } else {
    delta_set_error("Invalid or unknown delta type.\n");
    stream_close(delta);
    free(ctx->out_path);
    free(ctx);
    return NULL;
  }

  stream_t* orig = stream_open(orig_path, 0);
  // The output is opened, and so created or truncated, only after the original has opened, so a
  // missing original leaves an existing output file untouched.
  stream_t* out = orig ? stream_open(out_path, 1) : NULL;
  if (!out) {
    stream_close(orig);
    stream_close(delta);
    free(ctx->out_path);
    free(ctx);
    return NULL;
  }
  if (ctx->type == TYPE_ZELD) {
    ctx->zeld = zeld_apply_init(delta, orig, out);
    if (ctx->zeld) {
      ctx->orig_len = zeld_orig_length(ctx->zeld);
      ctx->updated_len = zeld_updated_length(ctx->zeld);
    }
  } else {
    ctx->xdelta = xdelta_apply_init(delta, orig, out);
    if (ctx->xdelta) {
      ctx->orig_len = xdelta_orig_length(ctx->xdelta);
      ctx->updated_len = xdelta_updated_length(ctx->xdelta);
    }
  }
  if (!ctx->zeld && !ctx->xdelta) {
    free(ctx->out_path);
    free(ctx);
    return NULL;
  }
  // Set last: every failure path above returns before this, so no half-built context ever carries
  // the tag.
  ctx->tag = APPLY_TAG;
  return ctx;
}

// (length / divisor + 1) * units, saturated so that corrupt lengths near the
// 64-bit limit cannot overflow.
static int64_t progress_step(int64_t length, int64_t divisor, int units) {
  // Example: orig_len 10,000,000, divisor 2000 and 100 units give (5000 + 1) * 100 = 500,100
  // bytes; the + 1 keeps the step positive for files shorter than the divisor.
  int64_t per_unit = length / divisor + 1;
  if (per_unit > INT64_MAX / units) return INT64_MAX;
  return per_unit * units;
}

// Only ever called with a non-negative b (a progress step), so only upward overflow is saturated.
static int64_t saturating_add(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

static int apply_fail(qs_delta_apply_ctx* ctx) {
  ctx->failed = 1;
  return -1;
}

int qs_delta_applydelta_work(qs_delta_apply_ctx* ctx, int units) {
  DELTA_ASSERT(ctx != NULL);
  if (ctx->tag != APPLY_TAG) {
    delta_set_error("Invalid delta application context.\n");
    return -1;
  }
  int outstanding = QS_DELTA_UNITS - ctx->units_done;
  // A call with no units is a query: it returns the units outstanding, or -1 once a work call has
  // failed.
  if (units <= 0) return ctx->failed ? -1 : outstanding;
  if (ctx->failed) return -1;
  int u = units < outstanding ? units : outstanding;
  // After finishing, units_done is 10000, so this returns 0.
  if (ctx->state == STATE_FINISHED) return outstanding;
  const int zeld = ctx->type == TYPE_ZELD;

  if (ctx->state == STATE_CREATED) {
    ctx->state = STATE_CHECKING;
    if (zeld) {
      // ZELD checks the original from its end down to 0; xdelta checks from 0 up to orig_len.
      ctx->position = ctx->orig_len;
      zeld_begin_check(ctx->zeld);
    } else {
      ctx->position = 0;
      xdelta_begin_check(ctx->xdelta);
    }
  }

  if (ctx->state == STATE_CHECKING) {
    int64_t step = progress_step(ctx->orig_len, CHECK_UNITS, u);
    int rc;
    if (zeld) {
      int64_t target = ctx->position > step ? ctx->position - step : 0;
      ctx->position = target;
      rc = zeld_check_orig(ctx->zeld, target);
    } else {
      int64_t target = saturating_add(ctx->position, step);
      if (target > ctx->orig_len) target = ctx->orig_len;
      ctx->position = target;
      rc = xdelta_check_orig(ctx->xdelta, target);
    }
    if (rc < 0) return apply_fail(ctx);
    ctx->units_done += u;
    // rc 0 means the check is not yet done. Example: after 2500 units with the check unfinished,
    // units_done is held at 1999, so 8001 is returned and output progress never starts early.
    if (rc == 0) {
      if (ctx->units_done < CHECK_UNITS) return QS_DELTA_UNITS - ctx->units_done;
      ctx->units_done = CHECK_UNITS - 1;
      return QS_DELTA_UNITS - ctx->units_done;
    }
    rc = zeld ? zeld_finish_check(ctx->zeld) : xdelta_finish_check(ctx->xdelta);
    if (rc != 0) return apply_fail(ctx);
    ctx->state = STATE_OUTPUT;
    // The check ends at exactly 2000 units however many were spent on it; the same `u` is then
    // also spent on output within this call.
    ctx->units_done = CHECK_UNITS;
    rc = zeld ? zeld_begin_output(ctx->zeld) : xdelta_begin_output(ctx->xdelta);
    if (rc != 0) return apply_fail(ctx);
    ctx->position = 0;
  }

  // STATE_OUTPUT
  int64_t step = progress_step(ctx->updated_len, QS_DELTA_UNITS - CHECK_UNITS, u);
  int64_t target = saturating_add(ctx->position, step);
  if (target > ctx->updated_len) target = ctx->updated_len;
  ctx->position = target;
  int rc = zeld ? zeld_produce_output(ctx->zeld, target) : xdelta_produce_output(ctx->xdelta, target);
  if (rc < 0) return apply_fail(ctx);
  ctx->units_done += u;
  if (rc == 0) {
    // 0 is reserved for the verified result, so an unfinished output never reports fewer than 1
    // unit outstanding.
    if (ctx->units_done >= QS_DELTA_UNITS) ctx->units_done = QS_DELTA_UNITS - 1;
    return QS_DELTA_UNITS - ctx->units_done;
  }
  rc = zeld ? zeld_verify(ctx->zeld) : xdelta_verify(ctx->xdelta);
  if (rc != 0) return apply_fail(ctx);
  ctx->state = STATE_FINISHED;
  ctx->units_done = QS_DELTA_UNITS;
  return 0;
}

int qs_delta_applydelta_end(qs_delta_apply_ctx* ctx, int abort_flag) {
  DELTA_ASSERT(ctx != NULL);
  if (ctx->tag != APPLY_TAG) {
    delta_set_error("Invalid delta application context.\n");
    return -1;
  }
  int result = 0;
  if (abort_flag) {
    // The output is deleted without finishing the work, and the result stays 0.
    unlink(ctx->out_path);
  } else {
    // One call of 10000 units: it returns 0 for a context that has already finished and -1 for one
    // that has already failed.
    result = qs_delta_applydelta_work(ctx, QS_DELTA_UNITS) == 0 ? 0 : -1;
  }
  int closed = ctx->zeld ? zeld_apply_free(ctx->zeld) : xdelta_apply_free(ctx->xdelta);
  // A failure when freeing the decoder turns the result into -1 only when the delta otherwise
  // succeeded and was not aborted, so an earlier error text is kept.
  if (closed != 0 && result == 0 && !abort_flag) {
    delta_set_error("I/O error writing copy output (error: %s)\n", strerror(errno));
    result = -1;
  }
  ctx->tag = 0;
  free(ctx->out_path);
  free(ctx);
  return result;
}

// ---------------------------------------------------------------------------
// Output writer shared by the decoders

static int output_fail(delta_write_kind kind, int err) {
  if (kind == DELTA_WRITE_COPY) {
    delta_set_error("I/O error writing copy output (error: %s)\n", strerror(err));
  } else {
    delta_set_error("Unexpected write failure, in %s line %d (error: %s)\n", __FILE_NAME__, __LINE__, strerror(err));
  }
  return -1;
}

// Writes all n bytes to the file or the gzip writer, repeating partial writes.
static int output_put(delta_output_t* o, const unsigned char* p, size_t n, delta_write_kind kind) {
  // With a gzip writer set, the write and its result are left entirely to z_write.
  if (o->gz) return z_write(o->gz, p, n);
  while (n > 0) {
    ssize_t w = stream_write(o->fs, p, n);
    // A write that stores nothing reports ENOSPC, so the loop cannot spin forever.
    if (w <= 0) return output_fail(kind, w < 0 ? errno : ENOSPC);
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int delta_output_init(delta_output_t* o, stream_t* fs) {
  // Clears gz and len, so bytes go straight to `fs` until a gzip writer is set.
  memset(o, 0, sizeof(*o));
  o->fs = fs;
  o->buf = (unsigned char*)malloc(DELTA_OUTPUT_BUF);
  if (!o->buf) {
    delta_set_error("Out of memory (malloc() failed in %s:%d)\n", __FILE_NAME__, __LINE__);
    return -1;
  }
  return 0;
}

int delta_output_flush(delta_output_t* o, delta_write_kind kind) {
  size_t n = o->len;
  // len is cleared before writing, so after a failed flush the buffer is empty either way.
  o->len = 0;
  return n > 0 ? output_put(o, o->buf, n, kind) : 0;
}

int delta_output_write(delta_output_t* o, const void* p, size_t n, delta_write_kind kind) {
  // Large pieces go straight out after what is buffered; gathering them would
  // only add a copy.
  if (n >= DELTA_OUTPUT_BUF / 4) {
    if (delta_output_flush(o, kind) != 0) return -1;
    return output_put(o, (const unsigned char*)p, n, kind);
  }
  // Example: 900,000 bytes buffered plus 200,000 more exceed 1,048,576, so the buffer is flushed
  // and the piece then starts at offset 0.
  if (o->len + n > DELTA_OUTPUT_BUF && delta_output_flush(o, kind) != 0) return -1;
  memcpy(o->buf + o->len, p, n);
  o->len += n;
  return 0;
}

unsigned char* delta_output_reserve(delta_output_t* o, size_t n, delta_write_kind kind) {
  // n is at most the buffer size, so after a flush the space always fits.
  DELTA_ASSERT(n <= DELTA_OUTPUT_BUF);
  if (o->len + n > DELTA_OUTPUT_BUF && delta_output_flush(o, kind) != 0) return NULL;
  return o->buf + o->len;
}

// n must not exceed what the previous delta_output_reserve allowed.
void delta_output_commit(delta_output_t* o, size_t n) { o->len += n; }

void delta_output_release(delta_output_t* o) {
  // Nothing is flushed here: any bytes still buffered are dropped, so callers flush first.
  free(o->buf);
  o->buf = NULL;
  o->len = 0;
}
