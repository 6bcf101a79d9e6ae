#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "util/Base64.h"
#include "util/Crc32_internal.h"
#include "util/General.h"

namespace qs {
namespace {

using Base64::base64EncodingWithLineLength;
using Base64::dataWithBase64EncodedString;

std::string asString(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Base64Test, EncodesGroupsAndPadding) {
  struct Case {
    std::string input;
    uint32_t lineLength;
    std::string expected;
  } cases[] = {
      {"", 0, ""},
      {"", 76, ""},
      {"a", 0, "YQ=="},
      {"ab", 0, "YWI="},
      {"abc", 0, "YWJj"},
      {"abcd", 0, "YWJjZA=="},
      {std::string("\xff\xfe\x00", 3), 0, "//4A"},
      // A line ends after the group that reaches the line length, so 10
      // gives lines of 12 characters and a final break when a line is full.
      {"abcdefghi", 10, "YWJjZGVmZ2hp\n"},
      {"abcdefghijkl", 10, "YWJjZGVmZ2hp\namts"},
      {"abcdef", 4, "YWJj\nZGVm\n"},
      {"abcd", 1, "YWJj\nZA==\n"},
      {"abcd", Base64::kNoLineBreaks, "YWJjZA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " / " + std::to_string(c.lineLength));
    EXPECT_EQ(base64EncodingWithLineLength(c.input, c.lineLength), c.expected);
  }
}

TEST(Base64Test, LineLengthsHoldWholeGroups) {
  const auto data = randomBytes(1000, 1);
  for (uint32_t lineLength : {76u, 64u, 10u, 3u}) {
    SCOPED_TRACE(lineLength);
    const std::string text = base64EncodingWithLineLength(data, lineLength);
    const size_t perLine = (lineLength + 3) / 4 * 4;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      const size_t len = (nl == std::string::npos ? text.size() : nl) - pos;
      if (nl != std::string::npos)
        EXPECT_EQ(len, perLine);
      else
        EXPECT_LE(len, perLine);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    EXPECT_EQ(dataWithBase64EncodedString(text), data);
  }
}

TEST(Base64Test, DecodesForgivingly) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"YWJj", "abc"},
      {"YW Jj\n", "abc"},   // white space and breaks are skipped
      {"Y\tW*J#j", "abc"},  // so is any other stray character
      {"YWI=Zm9v", "ab"},   // nothing after "=" is read
      {"YQ==", "a"},
      {"YQ=", "a"},
      {"YWJjZA", "abc"},     // incomplete last quartet without "=" is dropped...
      {"YWJjZA=", "abcd"},   // ...but kept when "=" ends it
      {"Y=", "`"},           // "=" after one character still yields one byte
      {"YWJj=ZZZZ", "abc"},  // "=" on a quartet boundary adds nothing
      {"", ""},
      {"====", ""},
      {"\x80\xff YWJj", "abc"},  // non-ASCII bytes are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(asString(dataWithBase64EncodedString(c.text)), c.expected);
  }
  EXPECT_TRUE(dataWithBase64EncodedString(static_cast<const char*>(nullptr)).empty());
}

TEST(Base64Test, RoundTripsEveryLengthAndAllBytes) {
  for (size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const auto data = randomBytes(n, static_cast<uint32_t>(n));
    EXPECT_EQ(dataWithBase64EncodedString(base64EncodingWithLineLength(data, 0)), data);
    EXPECT_EQ(dataWithBase64EncodedString(base64EncodingWithLineLength(data, 76)), data);
  }
}

TEST(Crc32Test, TableAndCheckValues) {
  const auto& table = Base64::standardCRC32Table();
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);

  EXPECT_EQ(Base64::updateCRC32(0, "123456789", 9), 3421780262u);
  EXPECT_EQ(Base64::updateCRC32(0, "", 0), 0u);
  EXPECT_EQ(Base64::updateCRC32(0xDEADBEEF, nullptr, 0), 0xDEADBEEFu);
}

// Every kernel must equal zlib's crc32() for any length and alignment, also
// when the data arrives in pieces.
TEST(Crc32Test, MatchesZlibOnRandomBuffers) {
  using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);
  struct {
    const char* name;
    Kernel kernel;
  } kernels[] = {
      {"updateCRC32", [](uint32_t c, const uint8_t* p, size_t n) { return Base64::updateCRC32(c, p, n); }},
      {"portable", Base64::internal::crc32Portable},
      {"clmul", Base64::internal::crc32ClmulAvailable() ? Base64::internal::crc32Clmul : nullptr},
  };
  const auto data = randomBytes(1 << 20, 42);
  std::mt19937 rng(7);
  for (const auto& k : kernels) {
    if (!k.kernel) continue;  // no carry-less multiply on this CPU
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 300; ++round) {
      // Short lengths around the 16/64-byte boundaries, then long ones.
      const size_t len = round < 200 ? static_cast<size_t>(round) : rng() % (data.size() - 64);
      const size_t offset = rng() % 64;
      const uint32_t start = round % 3 == 0 ? 0 : rng();
      const uint32_t expected = crc32(start, data.data() + offset, static_cast<uInt>(len));
      ASSERT_EQ(k.kernel(start, data.data() + offset, len), expected) << "len " << len << " offset " << offset;
    }
    // Chained pieces of random sizes give the CRC of the whole.
    uint32_t chained = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t piece = std::min<size_t>(data.size() - pos, rng() % 5000);
      chained = k.kernel(chained, data.data() + pos, piece);
      pos += piece;
    }
    EXPECT_EQ(chained, crc32(0, data.data(), static_cast<uInt>(data.size())));
  }
}

TEST(Crc32Test, FileCrcMatchesBufferAndReportsProgress) {
  test::TempDir dir;
  const auto data = randomBytes(3 * 1024 * 1024 + 17, 3);
  test::writeFile(dir / "f", std::string(data.begin(), data.end()));

  std::vector<double> fractions;
  uint64_t reportedSize = 0;
  Error error;
  const uint32_t crc = Base64::crc32OfFileAtPath((dir / "f").string(),
                                                 [&](double f, uint64_t size, bool*) {
                                                   fractions.push_back(f);
                                                   reportedSize = size;
                                                 },
                                                 &error);
  EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(reportedSize, data.size());
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // In between, a report after at least every progress step of bytes read
  // (chunks are 64 KiB, so a report may cover up to one chunk more).
  const double step = static_cast<double>(General::progressSizeForSize(data.size()));
  for (size_t i = 2; i + 1 < fractions.size(); ++i) {
    const double bytes = (fractions[i] - fractions[i - 1]) * static_cast<double>(data.size());
    EXPECT_GE(bytes, step - 1);
    EXPECT_LE(bytes, step + 65536);
  }
  EXPECT_GE(fractions.size(), 2 + data.size() / (step + 65536));

  // Without a handler.
  EXPECT_EQ(Base64::crc32OfFileAtPath((dir / "f").string()), crc);
}

TEST(Crc32Test, FileCrcStopsAndMissingFilesReadAsEmpty) {
  test::TempDir dir;
  test::writeFile(dir / "f", std::string(500000, 'x'));
  int calls = 0;
  EXPECT_EQ(Base64::crc32OfFileAtPath((dir / "f").string(),
                                      [&](double, uint64_t, bool* stop) {
                                        ++calls;
                                        *stop = true;
                                      }),
            0u);
  EXPECT_EQ(calls, 1);

  Error error;
  std::vector<double> fractions;
  EXPECT_EQ(Base64::crc32OfFileAtPath((dir / "missing").string(),
                                      [&](double f, uint64_t, bool*) { fractions.push_back(f); }, &error),
            0u);
  EXPECT_TRUE(error.isNotFound());
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0}));

  // A failing read is told apart from the end of the file.
  Error readError;
  Base64::crc32OfFileAtPath("/proc/self/mem", nullptr, &readError);
  EXPECT_EQ(readError.code, EIO);
}

}  // namespace
}  // namespace qs
