#pragma once

// ZipReader: reads zip archives inside the process: the central directory
// (ZIP64 included), the entries it lists, and their content (stored, or
// deflated through zlib), streamed with a CRC-32 check.
//
// Archives come from outside, so nothing in them is trusted:
//  - Every offset and size is checked against the file before it is used;
//    an entry's data must lie before the central directory.
//  - An entry never yields more than the uncompressed size the central
//    directory declares: inflation stops with an error as soon as the output
//    passes it, and data that ends before it is an error too. The sum of the
//    declared sizes is thus a bound on what an extraction writes, and
//    extractAll() checks it against the caller's limit (and the free space
//    of the destination) before it writes anything.
//  - Entry names are checked by isSafeEntryName() before anything is
//    written; symbolic links, devices and encrypted entries are refused.
//  - Every file is written under a temporary name in its final folder, and
//    only once all entries are whole (content and CRC-32 right) do they take
//    their names; a failure removes the temporary files and the folders made
//    for them, so a failed extraction leaves nothing of the archive.
//
// Archives written after other bytes (a prefix, as a writer on a descriptor
// that was not at its start leaves them) are read by finding the central
// directory where the end record says it ends.
//
// Thread-safety: one reader belongs to one thread at a time; separate
// readers of the same file are independent.

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace qs {

class ZipReader {
 public:
  enum class Method : uint16_t { Stored = 0, Deflated = 8 };

  struct Entry {
    std::string name;  // as stored: bytes, not checked
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    // From the start of the file (a prefix before the archive included).
    uint64_t localHeaderOffset = 0;
    uint32_t externalAttributes = 0;
    // Modification time from the "UT" extra field, when there is one.
    std::optional<int64_t> unixTime;

    // A folder entry: its name ends with "/".
    bool isDirectory() const;
    bool isEncrypted() const { return (flags & 1) != 0; }
    // The unix mode in the high half of the external attributes (archives
    // made on unix only); 0 when there is none.
    uint32_t unixMode() const;
    // A symbolic link, device, pipe or socket by its unix mode.
    bool isSpecial() const;
    // The modification time it records: the "UT" field's UTC time, else
    // the MS-DOS date and time (local time).
    time_t modificationTime() const;
  };

  // What names extractAll() accepts.
  enum class Names {
    Paths,       // relative paths: folders are made below the destination
    PlainNames,  // plain file names only: no separator, no folder entries
  };

  struct ExtractOptions {
    Names names = Names::Paths;
    // Bytes the whole extraction may write (the sum of the entries'
    // declared sizes is checked against it first).
    uint64_t byteLimit = std::numeric_limits<uint64_t>::max();
    // Give files the permission bits the archive records (else 0600).
    bool keepModes = true;
  };

  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive at `path` and reads its central directory. Null (with
  // `error` filled) when the file cannot be read or is not a zip archive
  // this reader understands (no end record, a damaged directory, several
  // disks).
  static std::unique_ptr<ZipReader> open(const std::string& path, Error* error);

  const std::vector<Entry>& entries() const { return m_entries; }
  // The entry names in archive order.
  std::vector<std::string> names() const;
  // The sum of the declared uncompressed sizes of the entries.
  uint64_t declaredSize() const;

  // Streams the content of entry `index` to `fd` (written from its current
  // position). False (with `error`) when the entry is encrypted or uses
  // another method, its data is damaged or ends early, it inflates past its
  // declared size, its CRC-32 differs, or a write fails; what was written
  // before the failure stays on the descriptor.
  [[nodiscard]] bool extractEntry(size_t index, int fd, Error* error) const;

  // Extracts every entry below the folder `destination` (which must exist),
  // all or nothing. Refused before anything is written: an unsafe name (by
  // `options.names`), a link or special file, an encrypted entry or unknown
  // method, a name that is both a file and a folder, declared sizes over
  // `options.byteLimit` or over the free space, and (with the code EEXIST)
  // something in the way in the destination: a link, file or other thing
  // where a folder goes, or a folder where a file goes. A file or link of a
  // file's name is replaced (links in the destination are never followed).
  [[nodiscard]] bool extractAll(const std::string& destination, const ExtractOptions& options, Error* error) const;

  // Whether an entry name stays inside the folder it is extracted into: not
  // empty, not absolute, no ".." component, no NUL, carriage return or line
  // feed, and at least one component that is not "." ("\" counts as a
  // separator, as archives made on other systems use it). With PlainNames
  // also no separator at all and not ".".
  static bool isSafeEntryName(const std::string& name, Names rule = Names::Paths);

  // The components of a safe name, "." and empty ones dropped ("\" counts
  // as a separator).
  static std::vector<std::string> pathComponents(const std::string& name);

 private:
  ZipReader() = default;
  bool readDirectory(Error* error);
  // Where the data of `entry` starts, after its local header.
  bool dataStart(const Entry& entry, uint64_t* start, Error* error) const;
  template <typename Sink>
  bool streamEntry(const Entry& entry, Sink&& sink, Error* error) const;
  Error damaged(const std::string& why) const;

  int m_fd = -1;
  std::string m_path;
  uint64_t m_fileSize = 0;
  // Where the central directory starts in the file; entry data lies before.
  uint64_t m_directoryStart = 0;
  std::vector<Entry> m_entries;
};

}  // namespace qs
