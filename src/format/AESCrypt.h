#pragma once

// AESCrypt: encrypts and decrypts whole files with AES in electronic-codebook
// mode under a key derived from a password with SHA-256.
//
// Encrypted file layout (no header, salt or IV; only cipher blocks): for n
// plain bytes the file holds (floor(n / 16) + 1) * 16 bytes. The plain data
// fills whole blocks, each encrypted on its own; the last block carries the
// remaining n mod 16 plain bytes, random filler, and as its last byte the
// number p of padding bytes (filler plus that byte, 1 <= p <= 16). A plain
// size that is a multiple of 16 therefore gains a whole padding block. The
// cipher itself runs without padding of its own.
//
// Cipher modes:
//   0  AES-128; key = first 16 bytes of SHA-256(password as ASCII)
//   1  AES-256; key = SHA-256(password as UTF-16LE, then the decimal digits
//      of its length in UTF-16 code units in reverse order, as ASCII bytes)
//
// Thread-safety: stateless; every operation may run on any thread. The calls
// block; the progress handler's stop flag is the only way to interrupt them.

#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "util/ProgressHandler.h"

namespace qs {

class AESCrypt {
 public:
  AESCrypt() = delete;

  static constexpr int kCipherModeAES128 = 0;
  static constexpr int kCipherModeAES256 = 1;
  static constexpr int kOperationEncrypt = 0;  // any other value decrypts
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kKeySize = 32;

  // Errors that are not POSIX errors of the file calls.
  static constexpr const char* kErrorDomain = "com.Quayside.Encryption";
  static constexpr int kErrorNotBlockAligned = 1;  // decrypting: size not a non-zero multiple of 16
  static constexpr int kErrorBadPadding = 2;       // decrypting: pad count 0 or above 16
  static constexpr int kErrorCancelled = 3;        // the handler set stop
  static constexpr int kErrorCipher = 4;           // the cipher could not be set up or failed
  static constexpr int kErrorShortRead = 5;        // the source shrank while it was read

  // Fills `key` with SHA-256 of the key material of `cipherMode` (see above).
  // `secret` is UTF-8. A password that cannot be represented in the mode's
  // encoding (non-ASCII in mode 0, invalid UTF-8 in mode 1) contributes no
  // bytes; in mode 1 its length then counts as 0.
  static void prepareKey(uint8_t key[kKeySize], int cipherMode, const std::string& secret);

  // Encrypts (operation 0) or decrypts (any other operation) `source` into
  // `destination`, which is created or overwritten. The handler receives the
  // fraction done, the source size and the stop flag: 0.0 first, then at
  // least every General::progressSizeForSize(size) bytes, and 1.0 at the end.
  //
  // Returns true on success. On failure (unopenable files, read or write
  // errors, a decrypted source that is not a non-zero multiple of 16 bytes,
  // a bad pad count, an unknown cipher mode, a stop request) returns false,
  // fills `error` and leaves no destination file (a destination that is the
  // source file itself is left alone). The output is written to a temporary
  // file next to the destination and renamed over it at the end, so a crash
  // never leaves a partial file under the destination's name and a
  // destination that names the source is never truncated before it is read.
  [[nodiscard]] static bool AESProcessFile(const std::string& source, const std::string& destination, int operation,
                                           int cipherMode, const std::string& password,
                                           const ProgressHandler& progressHandler, Error* error = nullptr);
};

}  // namespace qs
