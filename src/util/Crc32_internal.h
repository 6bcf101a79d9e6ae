#pragma once

// The two CRC-32 kernels behind Base64::updateCRC32, exposed so the tests can
// check each against zlib whatever the machine picks. Both take and return the
// finished (non-inverted) CRC like updateCRC32.

#include <cstddef>
#include <cstdint>

namespace qs::Base64::internal {

// Slicing-by-16 table loop; works everywhere.
uint32_t crc32Portable(uint32_t crc, const uint8_t* bytes, size_t length);

// Carry-less-multiply folding (x86-64 PCLMULQDQ) for the bulk, with the
// portable loop for the tail. REQUIRES: crc32ClmulAvailable().
uint32_t crc32Clmul(uint32_t crc, const uint8_t* bytes, size_t length);
bool crc32ClmulAvailable();

}  // namespace qs::Base64::internal
