/*
 * Tests AESCrypt file encryption: the key each mode derives, round trips over many sizes,
 * decryption by the openssl command-line tool, error codes on bad input, progress and cancelling,
 * encrypting a file onto itself, and the permissions of the output. Operation 0 encrypts and 1
 * decrypts throughout. Mode 0 is decrypted as AES-128 and mode 1 as AES-256, both in ECB, as the
 * openssl ciphers below show. Tests that call openssl need the tool to be startable and fail
 * otherwise. Each test works in its own TempDir.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "format/AESCrypt.h"
#include "platform/Process.h"
#include "util/General.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

using qs::test::randomBytes;

// Two lowercase digits per byte, high nibble first, e.g. 0xA5 gives "a5".
std::string hex(const uint8_t* bytes, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string sha256Hex(const std::string& material) {
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
  return hex(digest, sizeof digest);
}

// Hex of the whole kKeySize buffer. KeyMaterialOfEachMode compares it with a 32-byte SHA-256
// digest, so the comparison only holds when kKeySize is 32.
std::string keyHex(int mode, const std::string& password) {
  uint8_t key[AESCrypt::kKeySize];
  AESCrypt::prepareKey(key, mode, password);
  return hex(key, sizeof key);
}

// In mode 0, a password with any non-ASCII byte yields empty material. In mode 1, the material is
// the password as UTF-16LE units followed by the unit count written with its digits reversed.
// Invalid UTF-8 gives no units and a count of "0".
TEST(AESCryptTest, KeyMaterialOfEachMode) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    int mode;
    std::string password;
    std::string material;  // bytes hashed with SHA-256
  } cases[] = {
      {"ascii password, mode 0", 0, "secret", "secret"},
      // Twelve UTF-16 units: the length 12 is appended as "2" then "1".
      {"12 characters, mode 1", 1, "abcdefghijkl",
       "a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k\0l\0"s
       "21"},
      {"one character, mode 1", 1, "x",
       "x\0"s
       "1"},
      // U+00E9 and "z" are one unit each, U+1F600 a surrogate pair: 4 units.
      {"non-ASCII, mode 1", 1, "\xC3\xA9z\xF0\x9F\x98\x80",
       "\xE9\0z\0\x3D\xD8\x00\xDE"s
       "4"},
      {"empty password, mode 1", 1, "", "0"},
      {"non-ASCII contributes nothing in mode 0", 0, "caf\xC3\xA9", ""},
      {"invalid UTF-8 contributes nothing in mode 1", 1, "ab\xFF", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyHex(c.mode, c.password), sha256Hex(c.material));
  }
}

// Encrypts `plain` and decrypts the result; returns the encrypted bytes.
std::string roundTrip(const TempDir& dir, const std::string& plain, int mode, const std::string& password) {
  writeFile(dir / "plain", plain);
  Error error;
  EXPECT_TRUE(AESCrypt::AESProcessFile(dir / "plain", dir / "enc", 0, mode, password, nullptr, &error))
      << error.description;
  EXPECT_TRUE(AESCrypt::AESProcessFile(dir / "enc", dir / "dec", 1, mode, password, nullptr, &error))
      << error.description;
  EXPECT_EQ(readFile(dir / "dec"), plain);
  return readFile(dir / "enc");
}

TEST(AESCryptTest, RoundTripsEverySizeInBothModes) {
  TempDir dir;
  // Around the block size, around the 4 MiB buffer, and a size with
  // several progress steps and a partial final block.
  const size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 48, 1048576, (4u << 20) - 16, (4u << 20) + 5, 9000001};
  for (const int mode : {0, 1}) {
    for (const size_t size : sizes) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " size " + std::to_string(size));
      const std::string plain = randomBytes(size, static_cast<uint32_t>(size));
      const std::string encrypted = roundTrip(dir, plain, mode, "pass\xC3\xA9word");
      // The plain size rounds up to the next multiple of 16, and an aligned size gains a full
      // block: 0 gives 16, 15 gives 16, 16 gives 32, 17 gives 32.
      EXPECT_EQ(encrypted.size(), (size / 16 + 1) * 16);
    }
  }
}

// The real openssl tool decrypts our files without padding; the result is
// the plain data followed by the pad bytes whose last byte is the pad count.
TEST(AESCryptTest, OpensslDecryptsOurBlocksAndShowsThePadRule) {
  TempDir dir;
  const std::string password = "correct horse battery";
  struct Mode {
    int mode;
    const char* cipher;
    size_t keyBytes;
  } modes[] = {{0, "-aes-128-ecb", 16}, {1, "-aes-256-ecb", 32}};
  for (const auto& m : modes) {
    uint8_t key[AESCrypt::kKeySize];
    AESCrypt::prepareKey(key, m.mode, password);
    for (const size_t size : {size_t{0}, size_t{5}, size_t{16}, size_t{100000}}) {
      SCOPED_TRACE(std::string(m.cipher) + " size " + std::to_string(size));
      const std::string plain = randomBytes(size, 7);
      writeFile(dir / "plain", plain);
      ASSERT_TRUE(AESCrypt::AESProcessFile(dir / "plain", dir / "enc", 0, m.mode, password, nullptr));
      // -nopad keeps the pad bytes in the output so they can be checked, and -K with a hex key
      // bypasses openssl's own password derivation.
      const auto result = Process::run({"openssl", "enc", "-d", m.cipher, "-nopad", "-K", hex(key, m.keyBytes), "-in",
                                        (dir / "enc").string(), "-out", (dir / "padded").string()});
      ASSERT_TRUE(result && result->reason == Process::TerminationReason::Exit && result->status == 0)
          << (result ? result->standardError : "openssl not started");
      const std::string padded = readFile(dir / "padded");
      // The pad is always between 1 and 16 bytes: size 0 gives 16, 5 gives 11, 16 gives 16, and
      // 100000, a multiple of 16, gives 16.
      const size_t pad = 16 - size % 16;
      ASSERT_EQ(padded.size(), size + pad);
      EXPECT_EQ(padded.substr(0, size), plain);
      EXPECT_EQ(static_cast<uint8_t>(padded.back()), pad);
    }
  }
}

// 70 bytes are four full blocks plus 6 bytes, so the last block carries 10 pad bytes, 9 of them
// filler and the count. Same key, same plain, ECB: the first 64 bytes match, and only the block
// with random filler differs.
TEST(AESCryptTest, SamePlainEncryptsToSameBlocksExceptTheRandomLast) {
  TempDir dir;
  const std::string plain = randomBytes(70, 3);
  writeFile(dir / "plain", plain);
  ASSERT_TRUE(AESCrypt::AESProcessFile(dir / "plain", dir / "a", 0, 1, "pw", nullptr));
  ASSERT_TRUE(AESCrypt::AESProcessFile(dir / "plain", dir / "b", 0, 1, "pw", nullptr));
  const std::string a = readFile(dir / "a");
  const std::string b = readFile(dir / "b");
  ASSERT_EQ(a.size(), 80u);
  EXPECT_EQ(a.substr(0, 64), b.substr(0, 64));
  EXPECT_NE(a.substr(64), b.substr(64));  // 9 random filler bytes differ
}

TEST(AESCryptTest, BadInputFailsClearlyAndLeavesNoOutput) {
  TempDir dir;
  // A well-formed block whose pad count is 0 or 17 after decryption.
  auto encryptRaw = [&](uint8_t lastByte) {
    std::string block = randomBytes(16, lastByte);
    block[15] = static_cast<char>(lastByte);
    writeFile(dir / "raw", block);
    uint8_t key[AESCrypt::kKeySize];
    AESCrypt::prepareKey(key, 1, "pw");
    const auto r = Process::run({"openssl", "enc", "-e", "-aes-256-ecb", "-nopad", "-K", hex(key, 32), "-in",
                                 (dir / "raw").string(), "-out", (dir / "src").string()});
    ASSERT_TRUE(r && r->status == 0);
  };
  struct Case {
    const char* name;
    std::function<void()> makeSource;
    int operation;
    int mode;
    std::string domain;
    int code;
  } cases[] = {
      {"20 bytes is not whole blocks", [&] { writeFile(dir / "src", randomBytes(20, 1)); }, 1, 1,
       AESCrypt::kErrorDomain, AESCrypt::kErrorNotBlockAligned},
      {"empty file cannot be decrypted", [&] { writeFile(dir / "src", ""); }, 1, 1, AESCrypt::kErrorDomain,
       AESCrypt::kErrorNotBlockAligned},
      {"pad count 0", [&] { encryptRaw(0); }, 1, 1, AESCrypt::kErrorDomain, AESCrypt::kErrorBadPadding},
      {"pad count 17", [&] { encryptRaw(17); }, 1, 1, AESCrypt::kErrorDomain, AESCrypt::kErrorBadPadding},
      {"missing source", [&] { fs::remove(dir / "src"); }, 0, 1, Error::kPosixDomain, ENOENT},
      {"source is a folder", [&] { fs::create_directory(dir / "src"); }, 0, 1, Error::kPosixDomain, EISDIR},
      {"unknown cipher mode", [&] { writeFile(dir / "src", "x"); }, 0, 7, AESCrypt::kErrorDomain,
       AESCrypt::kErrorCipher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears src before each case; the missing-source case depends on this removal.
    fs::remove_all(dir / "src");
    c.makeSource();
    // Stale output is written first, so the check below proves that a failing call removes an
    // existing destination, not just that it creates none.
    writeFile(dir / "out", "stale output of an earlier run");
    Error error;
    EXPECT_FALSE(AESCrypt::AESProcessFile(dir / "src", dir / "out", c.operation, c.mode, "pw", nullptr, &error));
    EXPECT_EQ(error.domain, c.domain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.description.empty());
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Nothing but the source is left in the folder (no temporary file).
    size_t entries = 0;
    // raw is skipped because encryptRaw leaves it behind; src counts only when the case made it,
    // so any other entry is a leftover file.
    for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.path().filename() != "raw";
    EXPECT_EQ(entries, fs::exists(dir / "src") ? 1u : 0u);
  }
}

TEST(AESCryptTest, ProgressReportsStepsAndStopRemovesOutput) {
  TempDir dir;
  // Three MiB plus 7 bytes, so the final progress step is partial.
  const size_t size = 3 * 1048576 + 7;
  writeFile(dir / "plain", randomBytes(size, 5));
  // From this step the test expects at least size/step reports, and no gap between neighbouring
  // middle reports wider than one step plus a byte.
  const uint64_t step = General::progressSizeForSize(size);

  std::vector<double> fractions;
  ASSERT_TRUE(AESCrypt::AESProcessFile(dir / "plain", dir / "enc", 0, 1, "pw", [&](double f, uint64_t total, bool*) {
    EXPECT_EQ(total, size);
    fractions.push_back(f);
  }));
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // Reported at least once per progress step.
  EXPECT_GE(fractions.size(), size / step);
  // The loop leaves out the gap to the last report, so the final jump to 1.0 is not bounded.
  for (size_t i = 1; i + 1 < fractions.size(); ++i)
    EXPECT_LE((fractions[i] - fractions[i - 1]) * size, static_cast<double>(step) + 1);

  struct Case {
    const char* name;
    // -1 stops on the report of 1.0, after all data was processed; it must still count as
    // cancelled and remove the output.
    int stopAtCall;  // the handler sets stop on this call (0 = the first, 0.0)
  } cases[] = {{"stop at start", 0}, {"stop mid-way", 5}, {"stop at 1.0", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older file at the destination must also be gone after a cancelled decryption.
    writeFile(dir / "dec", "older file");
    int calls = 0;
    Error error;
    EXPECT_FALSE(AESCrypt::AESProcessFile(
        dir / "enc", dir / "dec", 1, 1, "pw",
        [&](double f, uint64_t, bool* stop) {
          if (calls++ == c.stopAtCall || (c.stopAtCall < 0 && f == 1.0)) *stop = true;
        },
        &error));
    EXPECT_EQ(error.code, AESCrypt::kErrorCancelled);
    EXPECT_FALSE(fs::exists(dir / "dec"));
  }
}

// Encrypting a file onto itself must read it before it is replaced; a
// truncating open would lose the data.
TEST(AESCryptTest, DestinationNamingTheSourceKeepsTheData) {
  TempDir dir;
  const std::string plain = randomBytes(100000, 11);
  writeFile(dir / "f", plain);
  ASSERT_TRUE(AESCrypt::AESProcessFile(dir / "f", dir / "f", 0, 1, "pw", nullptr));
  // 100000 bytes is a multiple of 16, so encryption adds one full pad block: 100016.
  EXPECT_EQ(fs::file_size(dir / "f"), 100016u);
  ASSERT_TRUE(AESCrypt::AESProcessFile(dir / "f", dir / "f", 1, 1, "pw", nullptr));
  EXPECT_EQ(readFile(dir / "f"), plain);

  // A failing decryption onto itself leaves the source in place.
  writeFile(dir / "g", "twenty bytes of text");
  // Twenty bytes is not a multiple of 16, so decryption fails and the source must remain
  // unchanged.
  EXPECT_FALSE(AESCrypt::AESProcessFile(dir / "g", dir / "g", 1, 1, "pw", nullptr));
  EXPECT_EQ(readFile(dir / "g"), "twenty bytes of text");
  EXPECT_FALSE(AESCrypt::AESProcessFile(dir / "g", dir / "g", 0, 9, "pw", nullptr));  // unknown mode
  EXPECT_EQ(readFile(dir / "g"), "twenty bytes of text");
}

TEST(AESCryptTest, OutputGetsPlainCreatePermissions) {
  TempDir dir;
  writeFile(dir / "plain", "abc");
  // With umask 022, plain create permissions of 0666 give 0666 & ~022 = 0644; the old mask is
  // restored at once so later tests keep it.
  const mode_t old = ::umask(022);
  const bool ok = AESCrypt::AESProcessFile(dir / "plain", dir / "enc", 0, 1, "pw", nullptr);
  ::umask(old);
  ASSERT_TRUE(ok);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "enc").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace qs
