/*
 * Encrypts or decrypts a whole file with AES in ECB mode, using a key that prepareKey builds by
 * hashing the password with SHA-256. AESProcessFile checks the source, writes into a randomly
 * named hidden file beside the destination, streams the whole blocks through a large buffer and
 * asks the progress handler once per step. The last block is handled on its own: padded with
 * random bytes and a count when encrypting, checked and stripped when decrypting. The temporary
 * file replaces the destination by rename only after everything succeeded; every failure goes
 * through one cleanup that removes the partial output.
 */
#include "format/AESCrypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "util/General.h"

namespace qs {

namespace {

// Bytes read, ciphered and written per round trip. Large enough that the
// system calls and cipher calls cost nothing next to the AES work itself.
constexpr size_t kBufferSize = 4u << 20;

// Lets unique_ptr free an OpenSSL cipher context when it goes out of scope.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Decodes UTF-8 into UTF-16 code units; false on malformed input (overlong
// forms, surrogates, values above U+10FFFF, truncated sequences).
bool utf8ToUtf16(const std::string& text, std::vector<uint16_t>* units) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    uint32_t cp = 0;
    size_t len = 0;
    uint32_t min = 0;
    // The lead byte gives the sequence length and the smallest value that length may encode; any
    // other lead byte is refused.
    if (c < 0x80) {
      cp = c, len = 1, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4, min = 0x10000;
    } else {
      return false;
    }
    // A sequence running past the end of the text is refused.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      // Every following byte must have the form 10xxxxxx; its six low bits are appended.
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Values above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
    // and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units->push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units->push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units->push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return true;
}

// Retries on EINTR and keeps reading until `length` bytes are in; end of file earlier is reported
// as kErrorShortRead.
bool readFully(int fd, uint8_t* buffer, size_t length, Error* error, const std::string& path) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      setError(error, Error::fromErrno(errno, path));
      return false;
    }
    if (got == 0) {
      setError(error, Error::make(AESCrypt::kErrorDomain, AESCrypt::kErrorShortRead,
                                  stringWithFormat("%s: the file ended before its recorded size", path.c_str())));
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// Loops over partial writes and retries on EINTR; any other error is reported with the path.
bool writeFully(int fd, const uint8_t* buffer, size_t length, Error* error, const std::string& path) {
  size_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(fd, buffer + done, length - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      setError(error, Error::fromErrno(errno, path));
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

// A new, empty file next to `destination` with the permissions a plain
// create would give (0666 less the umask).
int createTemporaryFile(const std::string& destination, std::string* tempPath, Error* error) {
  // For "/d/out.bin" the name is "/d/.out.bin.<12 hex digits>.part", so the rename at the end
  // stays in the same folder.
  const size_t slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t random[6];
    // Without random bytes no name is tried, and the generic error below is reported.
    if (RAND_bytes(random, sizeof random) != 1) break;
    std::string suffix;
    for (const uint8_t b : random) suffix += stringWithFormat("%02x", b);
    *tempPath = folder + "." + name + "." + suffix + ".part";
    // O_EXCL never opens an existing file; a name collision just tries a fresh random suffix, up
    // to 16 times.
    const int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      setError(error, Error::fromErrno(errno, destination));
      return -1;
    }
  }
  setError(error, Error::make(AESCrypt::kErrorDomain, AESCrypt::kErrorCipher,
                              stringWithFormat("%s: no temporary file name available", destination.c_str())));
  return -1;
}

}  // namespace

// For AES-256 the material is the password's UTF-16 code units, low byte first, followed by the
// unit count in decimal digits, least significant first: 12 units end in '2', '1'. Malformed UTF-8
// leaves no units, so the material is just "0". For AES-128 it is the raw bytes, or nothing when
// any byte is not ASCII.
void AESCrypt::prepareKey(uint8_t key[kKeySize], int cipherMode, const std::string& secret) {
  std::vector<uint8_t> material;
  if (cipherMode == kCipherModeAES256) {
    std::vector<uint16_t> units;
    if (!utf8ToUtf16(secret, &units)) units.clear();
    material.reserve(units.size() * 2 + 20);
    for (const uint16_t u : units) {
      material.push_back(static_cast<uint8_t>(u & 0xFF));
      material.push_back(static_cast<uint8_t>(u >> 8));
    }
    // The length's decimal digits, least significant first.
    size_t length = units.size();
    do {
      material.push_back(static_cast<uint8_t>('0' + length % 10));
      length /= 10;
    } while (length != 0);
  } else {
    const bool ascii = std::all_of(secret.begin(), secret.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) material.assign(secret.begin(), secret.end());
  }
  // SHA-256 writes its digest into key; the material is wiped right after.
  SHA256(material.data(), material.size(), key);
  OPENSSL_cleanse(material.data(), material.size());
}

bool AESCrypt::AESProcessFile(const std::string& source, const std::string& destination, int operation, int cipherMode,
                              const std::string& password, const ProgressHandler& progressHandler, Error* error) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  const bool encrypt = operation == kOperationEncrypt;
  Error failure;
  int in = -1;
  int out = -1;
  std::string tempPath;
  // Decided before anything can fail: a failure must never remove the source
  // because the destination names it (an unreadable source included).
  struct stat sourceInfo {};
  struct stat destinationInfo {};
  // Compared by device and inode, so two different paths naming the same file are recognised.
  const bool destinationIsSource =
      ::stat(source.c_str(), &sourceInfo) == 0 && ::stat(destination.c_str(), &destinationInfo) == 0 &&
      destinationInfo.st_dev == sourceInfo.st_dev && destinationInfo.st_ino == sourceInfo.st_ino;

  // Every failure leaves through here: no temporary file and no destination.
  auto fail = [&](Error why) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    if (!destinationIsSource) ::unlink(destination.c_str());
    QSLogWarn("\nAESCrypt.AESProcessFile. %s", why.description.c_str());
    setError(error, std::move(why));
    return false;
  };

  const EVP_CIPHER* cipher = cipherMode == kCipherModeAES128   ? EVP_aes_128_ecb()
                             : cipherMode == kCipherModeAES256 ? EVP_aes_256_ecb()
                                                               : nullptr;
  if (!cipher)
    return fail(Error::make(kErrorDomain, kErrorCipher, stringWithFormat("Unknown cipher mode %d", cipherMode)));
  CipherContext ctx(EVP_CIPHER_CTX_new());
  uint8_t key[kKeySize];
  prepareKey(key, cipherMode, password);
  // ECB takes no IV; OpenSSL's padding is off because the final block is padded by hand below.
  const bool ready = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                     EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  // The key is wiped as soon as the context holds it, whether or not setup worked.
  OPENSSL_cleanse(key, sizeof key);
  if (!ready) return fail(Error::make(kErrorDomain, kErrorCipher, "The cipher could not be set up"));

  in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::fromErrno(errno, source));
  // fstat on the open descriptor describes the file actually opened, and refreshes sourceInfo for
  // it.
  if (::fstat(in, &sourceInfo) != 0) return fail(Error::fromErrno(errno, source));
  if (!S_ISREG(sourceInfo.st_mode))
    return fail(Error::fromErrno(S_ISDIR(sourceInfo.st_mode) ? EISDIR : EINVAL, source));

  const uint64_t size = static_cast<uint64_t>(sourceInfo.st_size);
  // A decrypted file must be at least one whole block, since its last block carries the padding.
  if (!encrypt && (size == 0 || size % kBlockSize != 0))
    return fail(Error::make(kErrorDomain, kErrorNotBlockAligned,
                            stringWithFormat("%s: %llu bytes is not a whole number of cipher blocks", source.c_str(),
                                             static_cast<unsigned long long>(size))));

  out = createTemporaryFile(destination, &tempPath, &failure);
  if (out < 0) return fail(std::move(failure));
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

  const uint64_t step = General::progressSizeForSize(size);
  bool stop = false;
  handler(0.0, size, &stop);
  if (stop) return fail(Error::make(kErrorDomain, kErrorCancelled, "Cancelled"));

  // Whole blocks stream through one large buffer; decrypting keeps the last
  // block back for the padding check. ECB ciphers every block on its own, so
  // one EVP call over many blocks writes exactly the bytes of block-by-block
  // calls.
  uint64_t remaining = (size / kBlockSize - (encrypt ? 0 : 1)) * kBlockSize;
  uint64_t done = 0;
  uint64_t pending = 0;
  if (remaining > 0) {
    // Sized by the smaller of the work and kBufferSize, so small files get a small buffer.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(std::min<uint64_t>(remaining, kBufferSize))]);
    while (remaining > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, kBufferSize));
      if (!readFully(in, buffer.get(), chunk, &failure, source)) return fail(std::move(failure));
      // Cipher in pieces of one progress step so the handler is asked at
      // least every step, whatever the buffer size.
      for (size_t offset = 0; offset < chunk;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(chunk - offset, step));
        int produced = 0;
        // The cipher works in place; it must return exactly as many bytes as went in, otherwise
        // the call fails.
        if (EVP_CipherUpdate(ctx.get(), buffer.get() + offset, &produced, buffer.get() + offset,
                             static_cast<int>(piece)) != 1 ||
            static_cast<size_t>(produced) != piece)
          return fail(Error::make(kErrorDomain, kErrorCipher, "The cipher failed"));
        offset += piece;
        done += piece;
        pending += piece;
        // Progress is reported once per step of ciphered bytes, and the handler's stop is checked
        // right after.
        if (pending >= step) {
          pending = 0;
          handler(static_cast<double>(done) / static_cast<double>(size), size, &stop);
          if (stop) return fail(Error::make(kErrorDomain, kErrorCancelled, "Cancelled"));
        }
      }
      // The chunk is written only once all of it has been ciphered.
      if (!writeFully(out, buffer.get(), chunk, &failure, destination)) return fail(std::move(failure));
      remaining -= chunk;
    }
  }

  uint8_t block[kBlockSize];
  int produced = 0;
  if (encrypt) {
    // rest is 0 to 15 bytes; at 0 a whole block of padding is added.
    const size_t rest = static_cast<size_t>(size % kBlockSize);
    if (!readFully(in, block, rest, &failure, source)) return fail(std::move(failure));
    if (RAND_bytes(block + rest, static_cast<int>(kBlockSize - rest)) != 1)
      return fail(Error::make(kErrorDomain, kErrorCipher, "No random bytes for the padding"));
    // The last byte holds the number of padding bytes, overwriting one random byte: 8 leftover
    // bytes give 8 bytes of padding ending in 8.
    block[kBlockSize - 1] = static_cast<uint8_t>(kBlockSize - rest);
    if (EVP_CipherUpdate(ctx.get(), block, &produced, block, kBlockSize) != 1 || produced != kBlockSize)
      return fail(Error::make(kErrorDomain, kErrorCipher, "The cipher failed"));
    if (!writeFully(out, block, kBlockSize, &failure, destination)) return fail(std::move(failure));
  } else {
    if (!readFully(in, block, kBlockSize, &failure, source)) return fail(std::move(failure));
    if (EVP_CipherUpdate(ctx.get(), block, &produced, block, kBlockSize) != 1 || produced != kBlockSize)
      return fail(Error::make(kErrorDomain, kErrorCipher, "The cipher failed"));
    const uint8_t pad = block[kBlockSize - 1];
    // Only the last byte is checked: it must lie between 1 and a full block.
    if (pad == 0 || pad > kBlockSize) {
      OPENSSL_cleanse(block, sizeof block);
      return fail(Error::make(kErrorDomain, kErrorBadPadding,
                              stringWithFormat("%s: bad padding (wrong password or damaged file)", source.c_str())));
    }
    // Writes the block without its padding; a pad of a full block writes nothing.
    if (!writeFully(out, block, kBlockSize - pad, &failure, destination)) return fail(std::move(failure));
  }
  OPENSSL_cleanse(block, sizeof block);

  ::close(in);
  in = -1;
  // close() can report a delayed write error (e.g. on network file systems).
  const int closed = ::close(out);
  out = -1;
  if (closed != 0) return fail(Error::fromErrno(errno, destination));

  // A stop at 1.0 still fails, and the destination is not replaced.
  handler(1.0, size, &stop);
  if (stop) return fail(Error::make(kErrorDomain, kErrorCancelled, "Cancelled"));
  // The temporary file beside the destination replaces it with one rename; until then the
  // destination is not overwritten.
  if (::rename(tempPath.c_str(), destination.c_str()) != 0) return fail(Error::fromErrno(errno, destination));
  return true;
}

}  // namespace qs
