// The encoder's buffer of pending copy instructions.
//
// Copies found by the scan wait here, in increasing order of their offset in
// the updated file, until the encoder writes them out (with inserts for the
// gaps between them). A newly found copy may overlap the end of the buffer:
// adding it first drops or shortens the instructions it supersedes.
//
// Not thread-safe; owned by the encoder.
#pragma once

#include <cstdint>

#define INSTR_BUF_SIZE 70000

typedef struct inst {
  int64_t offset;       // offset in the updated file
  uint32_t len;         // number of bytes copied
  int64_t orig_offset;  // offset in the original file
} inst_t;

typedef struct instbuf {
  int num_insts;
  inst_t insts[INSTR_BUF_SIZE];
} instbuf_t;

// Empties the buffer.
void instbuf_init(instbuf_t* buf);

// Adds the copy {x, n, c}: drops every buffered instruction that starts after
// x, cuts the last one short if it runs past x, and appends the copy.
// REQUIRES: room for one more instruction (assertion
// "buf->num_insts < INSTR_BUF_SIZE"); n > 0.
void instbuf_add_copy(instbuf_t* buf, int64_t x, uint32_t n, int64_t c);

// @return the end (offset + length) of the last instruction, 0 when empty.
int64_t instbuf_end(const instbuf_t* buf);

// Removes the first m instructions, keeping the rest in order.
// REQUIRES: 0 <= m <= buf->num_insts.
void instbuf_drop_front(instbuf_t* buf, int m);
