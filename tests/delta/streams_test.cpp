// The lowest layer of the delta library: file streams, the page cache and
// framed/raw compressed streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "delta/cache.h"
#include "delta/delta_internal.h"
#include "delta/stream_linux.h"
#include "delta/z_io.h"
#include "delta_test_support.h"

namespace fs = std::filesystem;
using namespace qs::test;

namespace {

// The cache's window length: lookups below resolve to offsets that are multiples of it.
const int64_t kWindow = 1048576;

using qs::test::randomBytes;

TEST(StreamLinux, MapsOnlyPageAlignedOffsetsAndSeeksPast4GiB) {
  TempDir dir;
  fs::path path = dir / "sparse";
  writeFile(path, "x");
  // A sparse file of 5 GiB + 10 bytes, so sizes and offsets need more than 32 bits.
  fs::resize_file(path, (5ll << 30) + 10);  // sparse: no disk space used
  stream_t* s = stream_open(path.c_str(), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stream_size(s), (5ll << 30) + 10);
  // Whence 0, 1 and 2 seek from the start, the current position and the end: 4 GiB + 7, then +3
  // gives 4 GiB + 10, then the end gives the file size.
  EXPECT_EQ(stream_lseek(s, (4ll << 30) + 7, 0), (4ll << 30) + 7);
  EXPECT_EQ(stream_lseek(s, 3, 1), (4ll << 30) + 10);
  EXPECT_EQ(stream_lseek(s, 0, 2), (5ll << 30) + 10);

  // Offset 100 is not a page multiple, so mapping fails and the error text names the page size.
  EXPECT_EQ(stream_map(s, 100, 10), nullptr);
  EXPECT_EQ(std::string(delta_error_text()),
            "Error: offset 100 is not a multiple of page size " + std::to_string(stream_page_size(s)) + "\n");
  void* p = stream_map(s, 4ll << 30, 4096);
  ASSERT_NE(p, nullptr);
  // The sparse region reads back as zeros.
  EXPECT_EQ(static_cast<unsigned char*>(p)[0], 0);
  EXPECT_EQ(stream_unmap(s, p, 4096), 0);
  EXPECT_EQ(stream_close(s), 0);

  // Opening a missing file for reading returns null and sets the error text with the system's
  // message.
  EXPECT_EQ(stream_open((dir / "none").c_str(), 0), nullptr);
  EXPECT_EQ(std::string(delta_error_text()),
            "Could not open '" + (dir / "none").string() + "' (error: No such file or directory)\n");
}

TEST(StreamLinux, WritableAndTemporaryStreams) {
  TempDir dir;
  fs::path path = dir / "w";
  writeFile(path, "old content");
  // Mode 1 opens for writing and truncates the old content.
  stream_t* w = stream_open(path.c_str(), 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(stream_size(w), 0) << "opening for writing truncates";
  EXPECT_EQ(stream_grow(w, 100), 0);
  // The grown size stays 100 after a 3-byte write, yet the file on disk holds only the written
  // "abc".
  EXPECT_EQ(stream_size(w), 100) << "the size is bookkeeping of reserved space";
  EXPECT_EQ(stream_write(w, "abc", 3), 3);
  EXPECT_EQ(stream_size(w), 100);
  stream_close(w);
  EXPECT_EQ(readFile(path), "abc");

  // A temporary stream starts empty and can be written, sought back and read.
  stream_t* t = stream_tmpfile();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(stream_size(t), 0);
  EXPECT_EQ(stream_write(t, "tmp", 3), 3);
  EXPECT_EQ(stream_lseek(t, 0, 0), 0);
  char buf[8] = {};
  // The read returns the 3 available bytes although 8 were asked; the zeroed buffer keeps the
  // result terminated for EXPECT_STREQ.
  EXPECT_EQ(stream_read(t, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "tmp");
  EXPECT_EQ(stream_close(t), 0);
}

TEST(PageCache, TableSizes) {
  struct Case {
    uint64_t n;
    uint32_t size;
  } cases[] = {
      {0, 257}, {20, 257}, {257, 257}, {258, 521}, {300, 521}, {1048583, 1048583}, {5000000000ull, 1073741827}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(delta_table_size(c.n), c.size);
  }
}

class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five full windows plus 1000 bytes, so window 5 is a short last window.
    content_ = randomBytes(5 * kWindow + 1000, 1);
    writeFile(dir_ / "f", content_);
    fs_ = stream_open((dir_ / "f").c_str(), 0);
    ASSERT_NE(fs_, nullptr);
  }
  void TearDown() override { stream_close(fs_); }
  TempDir dir_;
  std::string content_;
  stream_t* fs_ = nullptr;
};

TEST_F(PageCacheTest, LooksUpWindowsAndCountsReferences) {
  // A cache of three slots over the file.
  cache_t* c = cache_init(3, fs_);
  ASSERT_NE(c, nullptr);
  // Offset kWindow + 5 falls in window 1, so the slot holds kWindow bytes starting at kWindow.
  int a = cache_get_page(c, kWindow + 5);
  ASSERT_GE(a, 0);
  EXPECT_EQ(cache_page_offset(c, a), kWindow);
  EXPECT_EQ(cache_page_len(c, a), static_cast<size_t>(kWindow));
  EXPECT_EQ(0, memcmp(cache_page_data(c, a), content_.data() + kWindow, kWindow));
  unsigned char* data = cache_page_data(c, a);
  // A second lookup of the same window adds a reference to the same slot without mapping it again.
  EXPECT_EQ(cache_get_page(c, 2 * kWindow - 1), a) << "same window, same slot";
  EXPECT_EQ(cache_page_data(c, a), data) << "not mapped again";

  int last = cache_get_page(c, 5 * kWindow);
  ASSERT_GE(last, 0);
  EXPECT_EQ(cache_page_len(c, last), 1000u) << "the last window stops at the end of the file";
  EXPECT_EQ(0, memcmp(cache_page_data(c, last), content_.data() + 5 * kWindow, 1000));

  int third = cache_get_page(c, 0);
  ASSERT_GE(third, 0);
  // All three slots are referenced (a twice, last and third), so a new window gets -1; an offset
  // past the file's end gets -2.
  EXPECT_EQ(cache_get_page(c, 3 * kWindow), -1) << "every slot is referenced";
  EXPECT_STREQ(delta_error_text(), "Cache allocation failure - no free pages.\n");
  EXPECT_EQ(cache_page_offset(c, third), 0) << "slots keep their windows";
  EXPECT_EQ(cache_get_page(c, 5 * content_.size()), -2) << "past the end of the file";

  // Slot a took two references from its two lookups, so it is reusable only after the second
  // release.
  cache_release_page(c, a);
  EXPECT_EQ(cache_get_page(c, 3 * kWindow), -1) << "slot a still holds one reference";
  cache_release_page(c, a);
  int reused = cache_get_page(c, 3 * kWindow);
  EXPECT_EQ(reused, a);
  EXPECT_EQ(0, memcmp(cache_page_data(c, reused), content_.data() + 3 * kWindow, kWindow));
  cache_release_page(c, reused);
  cache_release_page(c, last);
  cache_release_page(c, third);
  cache_free(c);
}

TEST_F(PageCacheTest, ReusesUnusedThenLeastRecentlyUsedSlots) {
  cache_t* c = cache_init(3, fs_);
  ASSERT_NE(c, nullptr);
  auto touch = [&](int64_t window) {
    int s = cache_get_page(c, window * kWindow);
    EXPECT_GE(s, 0);
    cache_release_page(c, s);
    return s;
  };
  // The use clock starts at 0, so the first slot used ties with the slots
  // never used, and ties go to the lowest index.
  EXPECT_EQ(touch(0), 0);
  // Because of that tie, window 0 in slot 0 is replaced by window 1.
  EXPECT_EQ(touch(1), 0);
  EXPECT_EQ(touch(2), 1);
  // Slots 1 and 2 were still unused, so windows 2 and 3 fill them in order.
  EXPECT_EQ(touch(3), 2);
  EXPECT_EQ(touch(1), 0) << "still cached; now the most recent";
  EXPECT_EQ(touch(4), 1) << "window 2 was the least recently used";
  EXPECT_EQ(touch(2), 2);
  EXPECT_EQ(touch(1), 0);
  EXPECT_EQ(touch(4), 1);
  cache_free(c);
}

TEST(PageCacheDeathTest, ReleasingAnUnreferencedSlotStops) {
  TempDir dir;
  writeFile(dir / "f", "abc");
  stream_t* s = stream_open((dir / "f").c_str(), 0);
  cache_t* c = cache_init(2, s);
  // Releasing a slot that holds no reference stops the process with a message mentioning the
  // refcount.
  EXPECT_DEATH(cache_release_page(c, 0), "refcount");
  cache_free(c);
  stream_close(s);
}

// Reads a framed stream's chain of blocks: (offset, payload length) pairs.
std::vector<std::pair<int64_t, uint32_t>> chainOf(const std::string& file, int64_t first) {
  // Each block starts with a 12-byte header: the next block's offset as little-endian 64 bits,
  // then the payload length as 32 bits at byte 8. A next offset of -1 ends the chain.
  std::vector<std::pair<int64_t, uint32_t>> blocks;
  for (int64_t at = first; at != -1;) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data()) + at;
    blocks.push_back({at, delta_get_le32(p + 8)});
    at = static_cast<int64_t>(delta_get_le64(p));
  }
  return blocks;
}

// Where a stream's first block is, how many uncompressed bytes it carries and the MD5 of those
// bytes.
struct Written {
  int64_t first, count;
  std::string md5;
};

Written closeWriter(zio_t* w) {
  Written r;
  unsigned char md5[16];
  EXPECT_EQ(z_close(w, &r.first, &r.count, md5), 0);
  r.md5.assign(reinterpret_cast<char*>(md5), 16);
  return r;
}

// Reads with request sizes 1, 7, 65536, 70000 and 3: one read each, except 70000, which repeats
// until a short read. The rest is then drained, and z_close fills in the first block, count and
// digest.
std::string readAll(stream_t* fs, int raw, int64_t start, int64_t end, Written* out) {
  zio_t* r = z_open_read(fs, raw, start, end);
  EXPECT_NE(r, nullptr);
  std::string s;
  char buf[70000];
  // Odd request sizes exercise both the buffered and the direct path.
  for (size_t ask : {1, 7, 65536, 70000, 3}) {
    for (;;) {
      int64_t n = z_read(r, buf, ask);
      EXPECT_GE(n, 0) << delta_error_text();
      if (n <= 0) break;
      s.append(buf, n);
      if (static_cast<size_t>(n) < ask) break;
      if (ask != 70000) break;
    }
  }
  for (int64_t n; (n = z_read(r, buf, sizeof(buf))) > 0;) s.append(buf, n);
  unsigned char md5[16];
  EXPECT_EQ(z_close(r, &out->first, &out->count, md5), 0);
  out->md5.assign(reinterpret_cast<char*>(md5), 16);
  return s;
}

TEST(ZIo, InterleavedFramedStreamsReadBackWithTheirDigests) {
  TempDir dir;
  stream_t* fs = stream_open((dir / "c").c_str(), 1);
  ASSERT_NE(fs, nullptr);
  stream_grow(fs, 100);  // room for a header, as in a delta file
  const std::string content[3] = {randomBytes(300000, 2), std::string(100000, 'a') + randomBytes(200000, 3), ""};
  // Three writers on one stream at levels 6, 1 and 9; the third gets no data at all.
  zio_t* w[3] = {z_open_write(fs, 0, 6), z_open_write(fs, 0, 1), z_open_write(fs, 0, 9)};
  // 12345-byte pieces go to each writer in turn, so their blocks end up mixed in the file.
  for (size_t at = 0; at < 500000; at += 12345) {
    for (int i = 0; i < 3; i++) {
      if (at < content[i].size()) {
        ASSERT_EQ(z_write(w[i], content[i].data() + at, std::min<size_t>(12345, content[i].size() - at)), 0);
      }
    }
  }
  Written wr[3];
  for (int i = 0; i < 3; i++) wr[i] = closeWriter(w[i]);
  stream_close(fs);

  const std::string file = readFile(dir / "c");
  stream_t* in = stream_open((dir / "c").c_str(), 0);
  bool interleaved = false;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wr[i].count, static_cast<int64_t>(content[i].size()));
    EXPECT_EQ(wr[i].md5, md5Of(content[i]));
    auto chain = chainOf(file, wr[i].first);
    for (size_t b = 0; b < chain.size(); b++) {
      // A payload is at most 65524 bytes, which with the 12-byte header fills 65536.
      EXPECT_LE(chain[b].second, 65524u);
      EXPECT_GT(chain[b].second, 0u) << "no empty blocks";
      if (b > 0) {
        EXPECT_GT(chain[b].first, chain[b - 1].first);
        // The chains interleave when a block does not start right after its predecessor's header
        // and payload.
        interleaved = interleaved || chain[b].first != chain[b - 1].first + 12 + chain[b - 1].second;
      }
    }
    Written rd;
    EXPECT_TRUE(readAll(in, 0, wr[i].first, 0, &rd) == content[i]);
    EXPECT_EQ(rd.md5, wr[i].md5);
    EXPECT_EQ(rd.count, wr[i].count);
    EXPECT_EQ(rd.first, wr[i].first);
  }
  EXPECT_TRUE(interleaved) << "blocks of the streams alternate in the file";
  // The empty stream is one block holding an empty zlib stream.
  auto empty = chainOf(file, wr[2].first);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].second, 8u);
  stream_close(in);
}

TEST(ZIo, LevelsAreClampedAndExactlyFullBuffersEndTheChain) {
  // Level 0 output has a predictable size, so some length makes the data end
  // exactly at a buffer's end; no empty block may follow it.
  const std::string data = randomBytes(3 * 65524, 4);
  bool exact_seen = false;
  // Lengths around two full payloads, so with level -1 some length ends exactly at a buffer's end.
  for (size_t n = 2 * 65524 - 120; n < 2 * 65524 + 40; n++) {
    TempDir dir;
    stream_t* fs = stream_open((dir / "c").c_str(), 1);
    zio_t* w = z_open_write(fs, 0, -1);
    ASSERT_EQ(z_write(w, data.data(), n), 0);
    Written wr = closeWriter(w);
    stream_close(fs);
    const std::string file = readFile(dir / "c");
    auto chain = chainOf(file, wr.first);
    for (auto& b : chain) ASSERT_GT(b.second, 0u) << n;
    exact_seen = exact_seen || chain.back().second == 65524u;
    // The file is exactly 12 header bytes per block plus the payloads, with no gaps or unused
    // space.
    EXPECT_EQ(
        file.size(), chain.size() * 12 + [&] {
          size_t t = 0;
          for (auto& b : chain) t += b.second;
          return t;
        }());
    stream_t* in = stream_open((dir / "c").c_str(), 0);
    Written rd;
    ASSERT_TRUE(readAll(in, 0, wr.first, 0, &rd) == data.substr(0, n));
    stream_close(in);
  }
  EXPECT_TRUE(exact_seen) << "some length filled the last buffer exactly";

  struct Case {
    int level;
    bool stored;
  } cases[] = {{-1, true}, {0, true}, {12, false}};
  const std::string text(200000, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    stream_t* fs = stream_open((dir / "c").c_str(), 1);
    zio_t* w = z_open_write(fs, 0, c.level);
    z_write(w, text.data(), text.size());
    closeWriter(w);
    stream_close(fs);
    EXPECT_EQ(readFile(dir / "c").size() > text.size(), c.stored);
  }
}

TEST(ZIo, RawGzipStreamsAndStoredRanges) {
  TempDir dir;
  const std::string content = randomBytes(200000, 5) + std::string(300000, 'z');
  stream_t* fs = stream_open((dir / "g").c_str(), 1);
  // Raw mode 1 at level 5 writes a single gzip stream, read back by byte range from 0 to the
  // file's size.
  zio_t* w = z_open_write(fs, 1, 5);
  ASSERT_EQ(z_write(w, content.data(), content.size()), 0);
  Written wr = closeWriter(w);
  stream_close(fs);
  const std::string file = readFile(dir / "g");
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file.substr(0, 2), "\x1f\x8b") << "raw writers produce gzip";

  stream_t* in = stream_open((dir / "g").c_str(), 0);
  Written rd;
  EXPECT_TRUE(readAll(in, 1, 0, static_cast<int64_t>(file.size()), &rd) == content);
  EXPECT_EQ(rd.md5, wr.md5);
  // ZIO_STORED returns the file's bytes 5 to 25 unchanged, 20 bytes.
  EXPECT_TRUE(readAll(in, ZIO_STORED, 5, 25, &rd) == file.substr(5, 20));

  // A raw range cut short ends in an inflate failure, not a hang.
  zio_t* r = z_open_read(in, 1, 0, static_cast<int64_t>(file.size()) / 2);
  std::string sink(content.size(), '\0');
  EXPECT_EQ(z_read(r, sink.data(), sink.size()), -1);
  EXPECT_NE(std::string(delta_error_text()).find("Inflate failure at z_io.cpp:"), std::string::npos);
  EXPECT_EQ(z_read(r, sink.data(), 1), -1) << "a failed stream stays failed";
  z_close(r, nullptr, nullptr, nullptr);
  stream_close(in);
}

}  // namespace
