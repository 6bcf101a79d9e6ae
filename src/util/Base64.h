#pragma once

// Base64 (RFC 4648, standard alphabet) and the IEEE 802.3 CRC-32 (the
// checksum of zip and zlib) over byte buffers and files.
//
// Encoding can break lines: a line length L > 0 puts "\n" after every group
// of four characters that brings the current line to L or more, so lines hold
// L rounded up to a multiple of four characters (a "\n" also follows the last
// group when it completes a line). Decoding is forgiving: characters outside
// the alphabet are skipped, "=" ends the input, and an incomplete last
// quartet without "=" is dropped.
//
// Thread-safety: every function is reentrant; the CRC-32 tables are built once
// per process on first use (safe when several threads ask at once).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "util/ProgressHandler.h"

namespace qs::Base64 {

// Line length that asks for one unbroken line.
inline constexpr uint32_t kNoLineBreaks = 0x7FFFFFFF;

// Decodes Base64 text (read as ASCII). A null pointer gives empty data.
std::vector<uint8_t> dataWithBase64EncodedString(std::string_view text);
std::vector<uint8_t> dataWithBase64EncodedString(const char* text);
inline std::vector<uint8_t> initWithBase64EncodedString(std::string_view text) {
  return dataWithBase64EncodedString(text);
}

// Encodes `length` bytes; a line length of 0 means no line breaks. Empty data
// gives the empty string.
std::string base64EncodingWithLineLength(const void* bytes, size_t length, uint32_t lineLength);
inline std::string base64EncodingWithLineLength(std::string_view data, uint32_t lineLength) {
  return base64EncodingWithLineLength(data.data(), data.size(), lineLength);
}
inline std::string base64EncodingWithLineLength(const std::vector<uint8_t>& data, uint32_t lineLength) {
  return base64EncodingWithLineLength(data.data(), data.size(), lineLength);
}

// The 256-entry table of the reflected polynomial 0xEDB88320.
const std::array<uint32_t, 256>& standardCRC32Table();

// Continues a CRC-32 over `length` more bytes. Start with 0; a length of 0
// returns `crc` unchanged; chaining calls over consecutive pieces gives the
// CRC of the whole. The same value as zlib's crc32(crc, bytes, length).
uint32_t updateCRC32(uint32_t crc, const void* bytes, size_t length);

// The CRC-32 of a file's contents, read in 64 KiB chunks. The handler is
// called with 0.0 first, then every General::progressSizeForSize() bytes with
// the fraction read, and with 1.0 at the end unless it set the stop flag; a
// stopped computation returns the CRC of what was read so far.
// A file that cannot be opened reads as empty and yields 0. When `error` is
// given it is set if the file could not be opened or a read failed part way
// (the result then covers only the bytes read), so a caller that cares can
// tell a short read from a genuine checksum.
uint32_t crc32OfFileAtPath(const std::string& path, const ProgressHandler& progressHandler = nullptr,
                           Error* error = nullptr);

}  // namespace qs::Base64
