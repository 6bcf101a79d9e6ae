#pragma once

// Stored pieces as the service keeps them (an encrypted zip of one or more
// entries), and deltas, made in the test from plain bytes.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/TempDir.h"
#include "delta/delta_if.h"
#include "format/AESCrypt.h"
#include "format/ZipWriter.h"

namespace qs::test {

// An encrypted zip holding `entries` (name, bytes), in `mode`, under `key`.
inline std::string storedPiece(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& key,
                               int mode = AESCrypt::kCipherModeAES256) {
  TempDir dir;
  const std::string archive = (dir / "piece.zip").string();
  Error error;
  auto writer = ZipWriter::openArchive(archive, &error);
  if (!writer) return std::string();
  int n = 0;
  for (const auto& [name, bytes] : entries) {
    const std::filesystem::path source = dir / ("src" + std::to_string(n++));
    writeFile(source, bytes);
    if (writer->addFile(source.string(), name, {}, {}) != ZipWriter::AddResult::Added) return std::string();
  }
  if (!writer->commit()) return std::string();
  writer.reset();
  const std::string encrypted = (dir / "piece.zip.aes").string();
  if (!AESCrypt::AESProcessFile(archive, encrypted, AESCrypt::kOperationEncrypt, mode, key, {}, &error))
    return std::string();
  return readFile(encrypted);
}

// A delta that turns `original` into `updated`.
inline std::string makeDelta(const std::string& original, const std::string& updated) {
  TempDir dir;
  writeFile(dir / "orig", original);
  writeFile(dir / "new", updated);
  qs_delta_init(QS_DELTA_VERSION);
  qs_delta_make_ctx* ctx =
      qs_delta_makedelta_begin((dir / "orig").c_str(), (dir / "new").c_str(), (dir / "delta").c_str(), 6, -1);
  std::string delta;
  if (ctx) {
    while (qs_delta_makedelta_work(ctx, 1000) > 0) {
    }
    if (qs_delta_makedelta_end(ctx, 0) == 0) delta = readFile(dir / "delta");
  }
  qs_delta_cleanup();
  return delta;
}

}  // namespace qs::test
