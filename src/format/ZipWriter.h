#pragma once

// ZipWriter: writes zip archives inside the process (zlib raw deflate at
// level 6, or "store" for content that does not compress), in the layout
// Info-ZIP's zip and unzip use.
//
// Two ways to use it:
//  - ZipWriter(fd): a new archive written to an open descriptor the caller
//    keeps, from its current position. On a seekable descriptor each local
//    header is patched with the CRC-32 and sizes once the data is written;
//    on a pipe the entry carries a data descriptor instead.
//  - ZipWriter::openArchive(path): adds to the archive on disk (created when
//    missing). Its central directory is read, new entries are written where
//    it started, and commit() writes the new directory after them. An entry
//    whose name is already in the archive replaces the old one in its place
//    in the directory (the old entry's bytes stay in the file, unread).
//    abandon() - also run by the destructor on what was not committed -
//    restores the file as it was at the last commit or at opening (a created
//    archive that was never committed is removed). A crash between the first
//    write and commit() can leave the archive without a directory.
//
// Each entry: DOS date and time of the file's modification time (local time,
// as zip stores it) and an "UT" extra field with the UTC time; the unix mode
// in the high half of the external attributes; UTF-8 flag on names with
// bytes over 127. Content is decided per file on a probe of the first 64 KiB:
// deflated when the probe's deflate output is smaller, stored otherwise.
// ZIP64 fields are written when sizes or offsets reach 4 GiB or the entry
// count 65535.
//
// Thread-safety: one writer belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "util/ProgressHandler.h"

namespace qs {

class ZipWriter {
 public:
  enum class Method : uint16_t { Stored = 0, Deflated = 8 };
  enum class AddResult { Added, Stopped, Failed };

  // Options of one entry.
  struct EntryOptions {
    // The unix mode stored in the external attributes; none: the source's own
    // mode (st_mode).
    std::optional<uint32_t> mode;
  };

  // A new archive on `fd` (not owned; left positioned after the archive).
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Opens the archive at `path` for adding, creating it when missing. Null
  // (with `error` filled) when the file cannot be opened or is not a zip
  // archive this writer can extend (no end record, a directory that is not
  // where the end record says, several disks).
  static std::unique_ptr<ZipWriter> openArchive(const std::string& path, Error* error);

  // Adds the regular file at `sourcePath` as `entryName`. The handler
  // receives 0.0 first and then the fraction of the source read, at least
  // every General::progressSizeForSize(size) bytes (not 1.0 at the end: the
  // caller reports that once its archive is complete). Stopped: the handler
  // set stop (nothing reported after that). Failed: the source cannot be
  // read, or a write failed (logged). Either way nothing of the entry
  // remains in the archive; a failed write on a descriptor leaves the writer
  // unusable.
  [[nodiscard]] AddResult addFile(const std::string& sourcePath, const std::string& entryName,
                                  const EntryOptions& options, const ProgressHandler& progressHandler);

  // Writes the central directory and the end records after the entries.
  // For an archive on disk the file is cut to its new end and the writer
  // stays open (further entries need a new commit). False when a write
  // failed (the on-disk archive is then restored).
  [[nodiscard]] bool commit();
  // Restores an on-disk archive to its state at the last commit or opening
  // (a created file never committed is removed). Nothing happens for a
  // descriptor.
  void abandon();

  // Names of the entries as they stand (existing ones first, in order).
  std::vector<std::string> entryNames() const;
  // The method used for the last entry added.
  Method lastMethod() const { return m_lastMethod; }

  // Writes ZIP64 fields for every entry and end record even when nothing
  // needs them, so the 64-bit layout can be checked on small archives.
  void TEST_forceZip64(bool force) { m_forceZip64 = force; }

 private:
  struct CentralRecord;
  class Sink;

  ZipWriter();
  bool readExistingDirectory(Error* error);

  std::unique_ptr<Sink> m_sink;
  std::vector<CentralRecord> m_records;
  std::vector<CentralRecord> m_committedRecords;
  // Offset (from the archive's start) where the next entry goes.
  uint64_t m_nextOffset = 0;
  Method m_lastMethod = Method::Stored;
  bool m_forceZip64 = false;
  bool m_broken = false;

  // On-disk archives: how to undo.
  std::string m_path;
  bool m_onDisk = false;
  bool m_created = false;
  bool m_dirty = false;  // written since the last commit or open
  uint64_t m_committedLength = 0;
  std::string m_committedTail;  // bytes from m_committedTailOffset to the end at the last commit
  uint64_t m_committedTailOffset = 0;
  std::vector<uint8_t> m_comment;
};

}  // namespace qs
