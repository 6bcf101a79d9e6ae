#pragma once

// File reads shared by the zip writer and reader.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qs::format_internal {

// Reads exactly `length` bytes at `offset` (retrying interrupted and short
// reads); false when the file ends first or a read fails.
inline bool preadAll(int fd, void* data, size_t length, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t got = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace qs::format_internal
