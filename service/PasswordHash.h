#pragma once

// PasswordHash: salted password hashes and random secrets of the service.
//
// Passwords are never stored: an account keeps a random 16-byte salt, an
// iteration count and PBKDF2-HMAC-SHA256 of the UTF-8 password (32 bytes).
// Checking compares in constant time.
//
// Thread-safety: pure functions over OpenSSL's thread-safe primitives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs::service {

struct PasswordHash {
  static constexpr int kDefaultIterations = 100000;
  static constexpr size_t kSaltBytes = 16;
  static constexpr size_t kHashBytes = 32;

  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
  int iterations = kDefaultIterations;

  // A new salt and the hash of `password` with it.
  static PasswordHash make(const std::string& password, int iterations = kDefaultIterations);
  // Whether `password` hashes to `hash` with this salt and count.
  bool matches(const std::string& password) const;
};

// `count` bytes from the system's secure random source (aborts if it fails:
// the service must never hand out predictable keys or tokens).
std::vector<uint8_t> randomBytes(size_t count);
// Base64url without padding of `count` random bytes: URL- and XML-safe text.
std::string randomToken(size_t count);
// A random UUID in upper-case text form (8-4-4-4-12).
std::string randomUUID();
// Base64url without padding.
std::string base64Url(const uint8_t* bytes, size_t length);
std::optional<std::vector<uint8_t>> fromBase64Url(const std::string& text);

// AES-256-GCM of `text` under the 32-byte `key`, written as Base64url of
// nonce (12 bytes), cipher text and tag (16 bytes): an opaque, URL-safe text
// that only the holder of the key can read back or forge.
std::string encryptText(const std::vector<uint8_t>& key, const std::string& text);
// The text back; nullopt when `sealed` was not made with `key` or was altered.
std::optional<std::string> decryptText(const std::vector<uint8_t>& key, const std::string& sealed);

}  // namespace qs::service
