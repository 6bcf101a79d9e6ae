#pragma once

// ZipUtilities: the system's zip and unzip tools (/usr/bin/zip,
// /usr/bin/unzip) with progress reporting and cancellation.
//
//  - zipFile(file, renamingTo, tempDir, archiveFd, ...) streams one file
//    through a named pipe into zip, whose archive goes to an open file: the
//    source is never copied, and the entry carries the new name only.
//  - zipFile(file, archivePath, ...) and zipFiles(...) add files to an
//    archive on disk; progress comes from the dots zip prints ("-ds").
//  - getPaths() lists an archive's entry names ("unzip -Z1").
//  - unzipFile() unpacks an archive into the folder that holds it. Archives
//    come from outside (downloads), so entries that would land outside that
//    folder (absolute names, ".." components, symbolic links) make the whole
//    archive refused, and the tool unpacks into a fresh private folder whose
//    content is then moved into place.
//
// Every progress handler receives the fraction done, the total size in bytes
// and a stop flag it may set; an empty handler does nothing. Failures are
// reported by result and logged.
//
// Thread-safety: stateless class operations; every call blocks its thread
// until the tool has ended. On the main thread the main run loop keeps
// running (in steps of 1/16 s) while the tool works.

#include <cstdint>
#include <string>
#include <vector>

#include "util/ProgressHandler.h"

namespace qs {

class ZipUtilities {
 public:
  ZipUtilities() = delete;

  static constexpr const char* kZipToolPath = "/usr/bin/zip";
  static constexpr const char* kUnzipToolPath = "/usr/bin/unzip";

  // Zips `filePath` as one entry named by the last path component of
  // `renamingTo`, writing the archive to `archiveFileHandle` (an open file
  // descriptor the caller keeps). The named pipe lives in `useTempDir` under
  // the entry's name and is removed afterwards. True when zip ended by
  // itself with status 0 and nothing stopped the call.
  [[nodiscard]] static bool zipFile(const std::string& filePath, const std::string& renamingTo,
                                    const std::string& useTempDir, int archiveFileHandle,
                                    const ProgressHandler& progressHandler);
  // Adds `filePath` (stored without its folders) to the archive at
  // `archivePath`, which is created if missing. True when zip ended by itself
  // with status 0 and nothing stopped the call; a stop interrupts zip, which
  // then leaves the archive as it was.
  [[nodiscard]] static bool zipFile(const std::string& filePath, const std::string& archivePath,
                                    const ProgressHandler& progressHandler);
  // Adds the files one by one; the result is that of the last file (an
  // earlier failure only leaves that file out). False without an archive
  // path, or at once when stopped.
  [[nodiscard]] static bool zipFiles(const std::vector<std::string>& files, const std::string& archivePath,
                                     const ProgressHandler& progressHandler);
  // zip's arguments (without the program) for adding one file: "-rjD",
  // "-ds", the dot size, the archive, the file. Passes out the dot size
  // (General::progressSizeForSize of the file size) and the file size (0
  // when the file cannot be read).
  static std::vector<std::string> argsForFileAtPath(const std::string& path, const std::string& archivePath,
                                                    uint64_t* dotSize, uint64_t* totalSize);
  // The number of "." characters in `data` after the first occurrence of
  // `filename`; 0 when it does not occur.
  static uint64_t countDotsInData(const std::string& data, const std::string& filename);
  // Unpacks the archive into the folder that holds it, replacing files of
  // the same names. False when the archive is unreadable or holds an entry
  // that could land outside that folder (nothing is then unpacked), or when
  // unzip fails.
  [[nodiscard]] static bool unzipFile(const std::string& archivePath);
  // The entry names of the archive, in archive order; empty when it cannot
  // be listed.
  static std::vector<std::string> getPaths(const std::string& archivePath);

  // Whether an entry name would stay inside the folder it is unpacked into:
  // not empty, not absolute, no ".." component ("\" counts as a separator,
  // as unzip reads it so for archives made on other systems).
  static bool isSafeEntryName(const std::string& name);
};

}  // namespace qs
