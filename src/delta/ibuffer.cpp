/*
 * Keeps pending copies in order of their updated-file offset. instbuf_add_copy pops every tail
 * entry that starts past x, then trims or drops the entry that overlaps x, and appends the new
 * copy. Written instructions leave through instbuf_drop_front.
 */
#include "delta/ibuffer.h"

#include <cstring>

#include "delta/delta_internal.h"

void instbuf_init(instbuf_t* buf) { buf->num_insts = 0; }

void instbuf_add_copy(instbuf_t* buf, int64_t x, uint32_t n, int64_t c) {
  DELTA_ASSERT(buf->num_insts < INSTR_BUF_SIZE);
  DELTA_ASSERT(n > 0);
  while (buf->num_insts > 0 && buf->insts[buf->num_insts - 1].offset > x) --buf->num_insts;
  if (buf->num_insts > 0) {
    inst_t& last = buf->insts[buf->num_insts - 1];
    // E.g. last {100, 50} and x = 120: last shrinks to 20 bytes and ends where the new copy
    // starts.
    if (last.offset < x && last.offset + (int64_t)last.len > x) last.len = (uint32_t)(x - last.offset);
    // A copy that starts exactly at x is superseded as a whole.
    if (last.offset == x) --buf->num_insts;
  }
  buf->insts[buf->num_insts++] = inst_t{x, n, c};
}

int64_t instbuf_end(const instbuf_t* buf) {
  if (buf->num_insts == 0) return 0;
  const inst_t& last = buf->insts[buf->num_insts - 1];
  return last.offset + (int64_t)last.len;
}

void instbuf_drop_front(instbuf_t* buf, int m) {
  DELTA_ASSERT(m >= 0 && m <= buf->num_insts);
  if (m == 0) return;
  memmove(buf->insts, buf->insts + m, (size_t)(buf->num_insts - m) * sizeof(inst_t));
  buf->num_insts -= m;
}
