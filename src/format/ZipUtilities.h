#pragma once

// ZipUtilities: zip archives with progress reporting and cancellation.
// Archives are written inside the process by ZipWriter, with the meaning
// zip's "-rjD" gives its arguments (entries without folder names, no folder
// entries), and read inside the process by ZipReader.
//
//  - zipFile(file, renamingTo, tempDir, archiveFd, ...) writes one file into
//    an archive on an open descriptor: the source is never copied, and the
//    entry carries the new name only (mode 0600, as zip stores the named
//    pipe it used to read).
//  - zipFile(file, archivePath, ...) and zipFiles(...) add files to an
//    archive on disk, replacing entries of the same names.
//  - getPaths() lists an archive's entry names.
//  - unzipFile() unpacks an archive into the folder that holds it, all or
//    nothing. Archives come from outside (downloads), so entries that would
//    land outside that folder (absolute names, ".." components, symbolic
//    links) make the whole archive refused; a link or file already in the
//    folder where the archive has a folder is replaced, never written
//    through.
//
// Every progress handler receives the fraction done, the total size in bytes
// and a stop flag it may set; an empty handler does nothing. Failures are
// reported by result and logged.
//
// Thread-safety: stateless class operations; every call blocks its thread.

#include <cstdint>
#include <string>
#include <vector>

#include "util/ProgressHandler.h"

namespace qs {

class ZipUtilities {
 public:
  ZipUtilities() = delete;

  // Zips `filePath` as one entry named by the last path component of
  // `renamingTo`, writing the archive to `archiveFileHandle` (an open file
  // descriptor the caller keeps) from its current position. `useTempDir`
  // must be a folder (nothing is written there any more). True when the
  // archive was written and nothing stopped the call.
  [[nodiscard]] static bool zipFile(const std::string& filePath, const std::string& renamingTo,
                                    const std::string& useTempDir, int archiveFileHandle,
                                    const ProgressHandler& progressHandler);
  // Adds `filePath` (stored without its folders; a folder adds the files
  // below it) to the archive at `archivePath`, which is created if missing;
  // an entry of the same name is replaced. False when the source is missing,
  // the archive is not a zip archive or cannot be written, or the handler
  // stopped the call; the archive is then as it was.
  [[nodiscard]] static bool zipFile(const std::string& filePath, const std::string& archivePath,
                                    const ProgressHandler& progressHandler);
  // Adds the files one by one; the result is that of the last file (an
  // earlier failure only leaves that file out). False without an archive
  // path, or at once when stopped (the files added before stay).
  [[nodiscard]] static bool zipFiles(const std::vector<std::string>& files, const std::string& archivePath,
                                     const ProgressHandler& progressHandler);
  // zip's arguments (without the program) for adding one file with the
  // command-line tool, progress read from its dots: "-rjD",
  // "-ds", the dot size, the archive, the file. Passes out the dot size
  // (General::progressSizeForSize of the file size) and the file size (0
  // when the file cannot be read).
  static std::vector<std::string> argsForFileAtPath(const std::string& path, const std::string& archivePath,
                                                    uint64_t* dotSize, uint64_t* totalSize);
  // The number of "." characters in `data` after the first occurrence of
  // `filename`; 0 when it does not occur.
  static uint64_t countDotsInData(const std::string& data, const std::string& filename);
  // Unpacks the archive into the folder that holds it, replacing files of
  // the same names. False when the archive is unreadable, empty or holds an
  // entry that could land outside that folder, a link or a special file
  // (nothing is then unpacked), or when an entry is damaged (its CRC-32, or
  // more or fewer bytes than it declares), does not fit on the disk or
  // cannot be written (nothing of the archive is then moved into place).
  [[nodiscard]] static bool unzipFile(const std::string& archivePath);
  // The entry names of the archive, in archive order (folder entries end in
  // "/"); empty when it cannot be read.
  static std::vector<std::string> getPaths(const std::string& archivePath);

  // Whether an entry name would stay inside the folder it is unpacked into:
  // not empty, not absolute, no ".." component, no NUL or line break ("\"
  // counts as a separator, as archives made on other systems use it).
  static bool isSafeEntryName(const std::string& name);
};

}  // namespace qs
