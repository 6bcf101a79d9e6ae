/*
 * Checks the instruction buffer's copy rules. A copy added with instbuf_add_copy drops every
 * earlier copy starting at or after its offset and cuts the last remaining copy at its start.
 * instbuf_end reports where the last copy ends, instbuf_drop_front removes leading entries in
 * order, and adding to a full buffer aborts. Each table case starts from an initialised buffer,
 * replays its earlier copies, adds one more and then compares the whole list.
 */
#include "delta/ibuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A value copy of one buffer entry (output offset, length, original offset), with a defaulted ==
// so whole lists compare in one EXPECT_EQ.
struct Inst {
  int64_t offset;
  uint32_t len;
  int64_t orig;
  bool operator==(const Inst&) const = default;
};

// Copies only the first num_insts entries, so slots beyond the live count never affect a
// comparison.
std::vector<Inst> contents(const instbuf_t& buf) {
  std::vector<Inst> out;
  for (int i = 0; i < buf.num_insts; ++i)
    out.push_back({buf.insts[i].offset, buf.insts[i].len, buf.insts[i].orig_offset});
  return out;
}

TEST(InstBuf, AddingCopiesSupersedesOverlappedInstructions) {
  struct Case {
    const char* name;
    std::vector<Inst> before;
    Inst added;
    std::vector<Inst> after;
    // Expected instbuf_end, the end of the last copy: in "drop then cut", {12,4} starts after 5
    // and is dropped, {0,10} is cut to length 5, and the end is 5+2=7.
    int64_t end;
  } cases[] = {
      {"empty buffer", {}, {10, 5, 100}, {{10, 5, 100}}, 15},
      {"appends after the end", {{0, 10, 50}}, {20, 4, 7}, {{0, 10, 50}, {20, 4, 7}}, 24},
      {"adjacent copy is kept whole", {{0, 10, 50}}, {10, 4, 7}, {{0, 10, 50}, {10, 4, 7}}, 14},
      {"last copy is cut at the new start", {{0, 10, 50}}, {6, 20, 9}, {{0, 6, 50}, {6, 20, 9}}, 26},
      {"later copies are dropped", {{0, 4, 1}, {8, 4, 2}, {16, 4, 3}}, {6, 30, 4}, {{0, 4, 1}, {6, 30, 4}}, 36},
      {"drop then cut", {{0, 10, 1}, {12, 4, 2}}, {5, 2, 3}, {{0, 5, 1}, {5, 2, 3}}, 7},
      // Two copies at one offset would write their bytes twice.
      {"copy at the same offset is replaced", {{0, 4, 1}, {8, 4, 2}}, {8, 9, 5}, {{0, 4, 1}, {8, 9, 5}}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = std::make_unique<instbuf_t>();
    instbuf_init(buf.get());
    // A freshly initialised buffer reports an end of 0 before any copy.
    EXPECT_EQ(instbuf_end(buf.get()), 0);
    for (const Inst& i : c.before) instbuf_add_copy(buf.get(), i.offset, i.len, i.orig);
    instbuf_add_copy(buf.get(), c.added.offset, c.added.len, c.added.orig);
    EXPECT_EQ(contents(*buf), c.after);
    EXPECT_EQ(instbuf_end(buf.get()), c.end);
  }
}

TEST(InstBuf, DropFrontKeepsTheRestInOrder) {
  auto buf = std::make_unique<instbuf_t>();
  instbuf_init(buf.get());
  // Offsets 0, 10, ..., 40 with length 5 never overlap, so all five are kept and dropping four
  // leaves only {40,5,4}.
  for (int i = 0; i < 5; ++i) instbuf_add_copy(buf.get(), i * 10, 5, i);
  instbuf_drop_front(buf.get(), 4);
  EXPECT_EQ(contents(*buf), (std::vector<Inst>{{40, 5, 4}}));
  instbuf_drop_front(buf.get(), 1);
  EXPECT_EQ(buf->num_insts, 0);
}

TEST(InstBufDeathTest, OverfullBufferStopsTheProcess) {
  auto buf = std::make_unique<instbuf_t>();
  instbuf_init(buf.get());
  // Offsets 0, 2, 4, ... with length 1 never overlap, so each add takes a new entry until the
  // buffer is exactly full; the next add must trip the assertion whose text is matched.
  for (int i = 0; i < INSTR_BUF_SIZE; ++i) instbuf_add_copy(buf.get(), i * 2, 1, 0);
  EXPECT_DEATH(instbuf_add_copy(buf.get(), int64_t{INSTR_BUF_SIZE} * 2, 1, 0), "buf->num_insts < INSTR_BUF_SIZE");
}

}  // namespace
