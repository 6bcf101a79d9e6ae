#pragma once

// Small readers of values that arrive in requests, shared by the request
// handlers of quayside-service.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace qs::service
