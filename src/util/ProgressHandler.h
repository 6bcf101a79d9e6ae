#pragma once

// The one shape of progress callbacks of long file operations (copy, CRC-32,
// encryption, zipping).
//
// The handler receives the fraction done (0.0 to 1.0), the total size in bytes
// and a pointer to a stop flag it may set to ask the operation to stop. An
// operation calls it with 0.0 first, then at least every
// General::progressSizeForSize(total) bytes, and with 1.0 at the end unless
// it was stopped. An empty handler stands for one that does nothing.
// Handlers run on the thread of the operation.

#include <cstdint>
#include <functional>

namespace qs {

using ProgressHandler = std::function<void(double fraction, uint64_t totalSize, bool* stop)>;

}  // namespace qs
