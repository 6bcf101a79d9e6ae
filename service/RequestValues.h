#pragma once

// Small readers of values that arrive in requests, shared by the request
// handlers of quayside-service.

#include <strings.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/Base64.h"

namespace qs::service {

// A whole decimal integer (optional leading "-"); nullopt for anything else.
inline std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// A single name component from a client: a registry id, a file name, an
// entry of a package or an entity name. Names that could mean something
// else on a file system are refused even where the name is only a key.
inline bool isSafeComponent(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  return true;
}

// The last component of a client path after its last "\" or "/".
inline std::string lastComponent(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The credentials of an "Authorization" header (RFC 7617 Basic: Base64 of
// "user:password", the user name ending at the first ":").
struct BasicCredentials {
  bool present = false;   // the request carries an Authorization header
  bool readable = false;  // ... and it reads as Basic credentials
  std::string userName;
  std::string password;
  // The address the request came from (set by the HTTP layer; empty when
  // unknown): failed checks are counted and logged by it.
  std::string caller;

  // `header` is the header's value; empty when the request has none.
  static BasicCredentials fromHeader(const std::string& header) {
    BasicCredentials c;
    c.present = !header.empty();
    size_t start = header.find_first_not_of(' ');
    if (start == std::string::npos || header.size() - start < 6 ||
        strncasecmp(header.c_str() + start, "Basic ", 6) != 0)
      return c;
    std::string encoded = header.substr(start + 6);
    encoded.erase(0, encoded.find_first_not_of(' '));
    while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
    if (encoded.empty() ||
        encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string::npos)
      return c;
    std::vector<uint8_t> bytes = Base64::dataWithBase64EncodedString(encoded);
    std::string text(bytes.begin(), bytes.end());
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return c;
    c.userName = text.substr(0, colon);
    c.password = text.substr(colon + 1);
    c.readable = true;
    return c;
  }
};

}  // namespace qs::service
