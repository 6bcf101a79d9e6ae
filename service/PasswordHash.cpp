/*
 * Implements password hashes, secure random bytes, tokens, UUIDs, unpadded Base64url and
 * AES-256-GCM sealing of short texts, all over OpenSSL. make() draws a salt and hashes with
 * pbkdf2(); matches() derives the hash again from the stored salt and count and compares.
 * encryptText() and decryptText() share one layout: a 12-byte nonce, then the cipher text, then a
 * 16-byte tag, carried as Base64url. A failure of PBKDF2 or of the random source aborts the
 * process, so no weak output is ever returned.
 */
#include "service/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace qs::service {

namespace {

std::vector<uint8_t> pbkdf2(const std::string& password, const std::vector<uint8_t>& salt, int iterations) {
  std::vector<uint8_t> out(PasswordHash::kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    std::fprintf(stderr, "quayside-service: PBKDF2 failed\n");
    std::abort();
  }
  return out;
}

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

PasswordHash PasswordHash::make(const std::string& password, int iterations) {
  PasswordHash result;
  result.iterations = iterations;
  result.salt = randomBytes(kSaltBytes);
  result.hash = pbkdf2(password, result.salt, iterations);
  return result;
}

bool PasswordHash::matches(const std::string& password) const {
  // A record with a hash of the wrong length, no salt or a non-positive count never matches, so
  // pbkdf2 never runs with a bad count and the comparison never reads past `hash`.
  if (hash.size() != kHashBytes || salt.empty() || iterations <= 0) return false;
  std::vector<uint8_t> candidate = pbkdf2(password, salt, iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(candidate.data(), hash.data(), kHashBytes) == 0;
}

std::vector<uint8_t> randomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  // A count of 0 gives an empty vector without calling RAND_bytes.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    std::fprintf(stderr, "quayside-service: no secure random bytes available\n");
    std::abort();
  }
  return bytes;
}

std::string base64Url(const uint8_t* bytes, size_t length) {
  std::string out;
  // Reserves ceil(4n/3): 16 bytes need (64 + 2) / 3 = 22 characters, exactly what is written.
  out.reserve((length * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Each three bytes form a 24-bit value, written as four 6-bit digits.
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  // One leftover byte gives two digits and two give three; no '=' padding is written.
  if (length - i == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
  } else if (length - i == 2) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> fromBase64Url(const std::string& text) {
  // The encoder leaves remainders 0, 2 or 3 of four digits, never 1.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // Collects six bits per digit and writes a byte whenever eight are ready; the two or four bits
    // left at the end are dropped. "AAE" gives the bytes 0x00 and 0x01.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string randomToken(size_t count) {
  std::vector<uint8_t> bytes = randomBytes(count);
  return base64Url(bytes.data(), bytes.size());
}

std::string randomUUID() {
  std::vector<uint8_t> b = randomBytes(16);
  // Sets the version-4 nibble and the RFC 4122 variant bits; the other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

namespace {
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
}  // namespace

std::string encryptText(const std::vector<uint8_t>& key, const std::string& text) {
  // A fresh nonce each call; it heads the output and also serves as the IV.
  std::vector<uint8_t> out = randomBytes(kNonceBytes);
  // GCM writes as many cipher bytes as there are text bytes, so the buffer is sized exactly, with
  // the tag placed after them.
  out.resize(kNonceBytes + text.size() + kTagBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0, final = 0;
  bool ok = ctx && key.size() == 32 &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kNonceBytes, &length, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<int>(text.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + kNonceBytes + length, &final) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + text.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Even an empty text seals to nonce and tag, so the empty string can only mean failure,
  // including a key that is not 32 bytes long.
  if (!ok) return std::string();
  return base64Url(out.data(), out.size());
}

std::optional<std::string> decryptText(const std::vector<uint8_t>& key, const std::string& sealed) {
  std::optional<std::vector<uint8_t>> bytes = fromBase64Url(sealed);
  // Anything shorter than nonce and tag cannot be sealed text.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes || key.size() != 32) return std::nullopt;
  size_t textBytes = bytes->size() - kNonceBytes - kTagBytes;
  std::string text(textBytes, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0, final = 0;
  // The tag is set before DecryptFinal, where GCM checks it; a mismatch fails there, so altered
  // text, or text sealed with another key, gives nullopt.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(text.data()), &length, bytes->data() + kNonceBytes,
                              static_cast<int>(textBytes)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes->data() + kNonceBytes + textBytes) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(text.data()) + length, &final) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace qs::service
