// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial and final
// inversion), the checksum of zip and zlib.
//
// The value is defined by the one-table loop
//   crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
// but that loop runs at about one byte per cycle. Two faster kernels compute
// the same value:
//   - slicing-by-16: sixteen derived tables fold 16 bytes per step;
//   - carry-less multiplication (PCLMULQDQ): four 128-bit lanes are folded
//     forward by multiplying with x^k mod P, then reduced to 32 bits with a
//     Barrett reduction. Used for runs of 64 bytes and more when the CPU has
//     the instruction; the portable loop finishes the tail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/Base64.h"
#include "util/Crc32_internal.h"
#include "util/General.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QS_CRC32_HAVE_CLMUL 1
#endif

namespace qs::Base64 {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

struct SlicingTables {
  uint32_t t[16][256];
};

const SlicingTables& slicingTables() {
  // Built once; a function-local static is initialised thread-safely.
  static const SlicingTables tables = [] {
    SlicingTables s{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      s.t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 16; ++k) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFF];
    }
    return s;
  }();
  return tables;
}

inline uint32_t load32le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Works on the inverted running state.
uint32_t slicingBy16(uint32_t state, const uint8_t* p, size_t n) {
  const auto& T = slicingTables().t;
  while (n >= 16) {
    const uint32_t a = load32le(p) ^ state;
    const uint32_t b = load32le(p + 4);
    const uint32_t c = load32le(p + 8);
    const uint32_t d = load32le(p + 12);
    state = T[15][a & 0xFF] ^ T[14][(a >> 8) & 0xFF] ^ T[13][(a >> 16) & 0xFF] ^ T[12][a >> 24] ^ T[11][b & 0xFF] ^
            T[10][(b >> 8) & 0xFF] ^ T[9][(b >> 16) & 0xFF] ^ T[8][b >> 24] ^ T[7][c & 0xFF] ^ T[6][(c >> 8) & 0xFF] ^
            T[5][(c >> 16) & 0xFF] ^ T[4][c >> 24] ^ T[3][d & 0xFF] ^ T[2][(d >> 8) & 0xFF] ^ T[1][(d >> 16) & 0xFF] ^
            T[0][d >> 24];
    p += 16;
    n -= 16;
  }
  const auto& T0 = T[0];
  while (n--) state = (state >> 8) ^ T0[(state ^ *p++) & 0xFF];
  return state;
}

#ifdef QS_CRC32_HAVE_CLMUL

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// Multiplies both halves of `acc` by the fold constants and adds `next`.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Folds `n` bytes (n >= 64, a multiple of 16) into the inverted state.
// Constants are x^k mod P in the bit-reflected domain: k1/k2 fold a lane over
// 512 bits, k3/k4 over 128 bits, k5 reduces 96 to 64 bits; then the Barrett
// reduction uses P' = 0x1DB710641 and mu = 0x1F7011641.
__attribute__((target("pclmul,sse2"))) uint32_t clmulFold(uint32_t state, const uint8_t* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;

  while (n >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
    n -= 64;
  }

  // Four lanes into one.
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (n >= 16) {
    x1 = fold(x1, k3k4, load(p));
    p += 16;
    n -= 16;
  }

  // 128 -> 64 bits.
  __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  // 96 -> 64 bits.
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  // Barrett reduction to 32 bits.
  x2r = _mm_and_si128(x1, low32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x10);
  x2r = _mm_and_si128(x2r, low32);
  x2r = _mm_clmulepi64_si128(x2r, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

#endif

using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Kernel chooseKernel() { return internal::crc32ClmulAvailable() ? internal::crc32Clmul : internal::crc32Portable; }

}  // namespace

namespace internal {

uint32_t crc32Portable(uint32_t crc, const uint8_t* bytes, size_t length) {
  if (length == 0) return crc;
  return ~slicingBy16(~crc, bytes, length);
}

bool crc32ClmulAvailable() {
#ifdef QS_CRC32_HAVE_CLMUL
  static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return available;
#else
  return false;
#endif
}

uint32_t crc32Clmul(uint32_t crc, const uint8_t* bytes, size_t length) {
  if (length == 0) return crc;
  uint32_t state = ~crc;
#ifdef QS_CRC32_HAVE_CLMUL
  if (length >= 64) {
    const size_t bulk = length & ~static_cast<size_t>(15);
    state = clmulFold(state, bytes, bulk);
    bytes += bulk;
    length -= bulk;
  }
#endif
  return ~slicingBy16(state, bytes, length);
}

}  // namespace internal

const std::array<uint32_t, 256>& standardCRC32Table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    std::memcpy(t.data(), slicingTables().t[0], sizeof(uint32_t) * 256);
    return t;
  }();
  return table;
}

uint32_t updateCRC32(uint32_t crc, const void* bytes, size_t length) {
  static const Kernel kernel = chooseKernel();
  if (length == 0) return crc;
  return kernel(crc, static_cast<const uint8_t*>(bytes), length);
}

uint32_t crc32OfFileAtPath(const std::string& path, const ProgressHandler& progressHandler, Error* error) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  struct stat st {};
  const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t step = General::progressSizeForSize(size);
  bool stop = false;
  handler(0.0, size, &stop);

  uint32_t crc = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Unreadable files read as empty.
    setError(error, Error::fromErrno(errno, path));
  } else {
    constexpr size_t kChunk = 65536;
    const auto buffer = std::make_unique<uint8_t[]>(kChunk);
    uint64_t running = 0;
    uint64_t total = 0;
    for (;;) {
      if (stop) break;
      const ssize_t got = ::read(fd, buffer.get(), kChunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        setError(error, Error::fromErrno(errno, path));
        break;
      }
      if (got == 0) break;
      crc = updateCRC32(crc, buffer.get(), static_cast<size_t>(got));
      running += static_cast<uint64_t>(got);
      if (running >= step) {
        total += running;
        running = 0;
        // A file that grows while it is read never reports beyond 1.0.
        const double fraction = size ? std::min(1.0, static_cast<double>(total) / static_cast<double>(size)) : 1.0;
        handler(fraction, size, &stop);
      }
    }
    ::close(fd);
  }
  if (!stop) handler(1.0, size, &stop);
  return crc;
}

}  // namespace qs::Base64
