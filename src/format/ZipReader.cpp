/*
 * Reads ZIP archives. open parses the end record (or the ZIP64 end record when a locator precedes
 * it) and every central directory entry into m_entries, moving offsets by any bytes before the
 * archive. streamEntry finds an entry's data through its local header, copies or inflates it in
 * 256 KiB chunks and checks size and CRC-32, passing each chunk to a sink. extractEntry sinks into
 * a descriptor; extractAll checks every name, type, size and path before writing, writes
 * temporaries without following links, and renames them into place only when all are whole. All
 * reads use pread on one descriptor, so no file position is shared.
 */
#include "format/ZipReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "format/FileIO_internal.h"
#include "logging/Log.h"
#include "platform/StringFormat.h"

namespace qs {

namespace {

// Record signatures, compared against each record's first four bytes read little-endian.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
// Extra-field header IDs for the ZIP64 extended information field and the extended timestamp
// ("UT") field.
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimestampExtraId = 0x5455;

// Fixed parts of each record; names, extra fields and comments follow these many bytes.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
// A field holding all ones means its real value is in a ZIP64 record; kMax16 also bounds the end
// record's comment length.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
// Chunk size for reads and inflate output; each streamEntry call allocates one or two buffers of
// this size.
constexpr size_t kBufferSize = 256 * 1024;

// Hosts whose external attributes carry a unix mode in their high half.
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostDarwin = 19;

// Little-endian readers built on get16, so p needs 2, 4 or 8 readable bytes; bytes 01 02 read as
// 0x0201.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

using format_internal::preadAll;

// Retries EINTR and short writes; a write returning 0 sets errno to EIO, so callers that turn
// errno into an Error do not report a stale value.
bool writeAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// Errors raised here are in the POSIX domain with errno codes such as EINVAL, ENOTSUP and EFBIG.
Error zipError(int code, const std::string& text) { return Error::make(Error::kPosixDomain, code, text); }

// The modification time an entry records: the "UT" field's UTC time, else
// the MS-DOS date and time (local time).
time_t entryTime(const ZipReader::Entry& entry) {
  // unixTime is set only from a UT field with its modification flag.
  if (entry.unixTime) return static_cast<time_t>(*entry.unixTime);
  struct tm t {};
  // DOS dates keep the year since 1980 in bits 9-15, the month in 5-8 and the day in 0-4; tm_year
  // counts from 1900. Example: 0x5A21 gives year field 45, so tm_year 125, month 1, day 1.
  t.tm_year = ((entry.dosDate >> 9) & 0x7F) + 80;
  // DOS fields allow a zero month or day, which tm does not, so both are raised to 1; the month
  // then becomes 0-based.
  t.tm_mon = std::max(1, (entry.dosDate >> 5) & 0x0F) - 1;
  t.tm_mday = std::max(1, entry.dosDate & 0x1F);
  t.tm_hour = (entry.dosTime >> 11) & 0x1F;
  t.tm_min = (entry.dosTime >> 5) & 0x3F;
  // Seconds are stored halved in 5 bits, so only even seconds exist: a field of 29 gives 58.
  t.tm_sec = (entry.dosTime & 0x1F) * 2;
  // DOS times are local, so mktime decides whether daylight time applies.
  t.tm_isdst = -1;
  return mktime(&t);
}

// Joins the first count parts with '/', e.g. {"a","b","c"} with count 2 gives "a/b"; these strings
// serve as set keys and in messages.
std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

// Owns one descriptor and closes it on destruction or reset; release hands it out without closing,
// and copying is forbidden so no two objects close the same descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

}  // namespace

// ---------------------------------------------------------------- entries

bool ZipReader::Entry::isDirectory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// The high 16 bits of the external attributes are st_mode only for entries made on these two
// hosts; any other host yields 0, meaning the mode is unknown.
uint32_t ZipReader::Entry::unixMode() const {
  const uint8_t host = static_cast<uint8_t>(versionMadeBy >> 8);
  return host == kHostUnix || host == kHostDarwin ? externalAttributes >> 16 : 0;
}

// Links, devices, FIFOs and sockets count as special; a mode of 0 is not special.
bool ZipReader::Entry::isSpecial() const {
  const uint32_t type = unixMode() & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// ---------------------------------------------------------------- names

std::vector<std::string> ZipReader::pathComponents(const std::string& name) {
  // Splits on both slash kinds and drops empty and "." parts, so "a//./b\c/" gives {"a","b","c"};
  // ".." is kept, and isSafeEntryName refuses it beforehand.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool ZipReader::isSafeEntryName(const std::string& name, Names rule) {
  // Empty and absolute names are refused under either rule.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  // A NUL would cut the name short where it is handed to the system; line
  // breaks would split it in every listing.
  if (name.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  // PlainNames allows a single part: no separator of either kind, and neither "." nor "..".
  if (rule == Names::PlainNames) return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
  // Each part between separators is compared with ".." as a whole, so "..a" and "a.." pass while
  // "a/../b" fails; a length of npos takes the rest of the name for the last part.
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A name made only of separators and "." parts, such as "./", has no parts and is refused.
  return !pathComponents(name).empty();
}

// ---------------------------------------------------------------- opening

ZipReader::~ZipReader() {
  if (m_fd >= 0) ::close(m_fd);
}

// A reader is only returned with a parsed directory; on failure the unique_ptr's destructor closes
// the descriptor.
std::unique_ptr<ZipReader> ZipReader::open(const std::string& path, Error* error) {
  std::unique_ptr<ZipReader> reader(new ZipReader());
  reader->m_path = path;
  reader->m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader->m_fd < 0) {
    setError(error, Error::fromErrno(errno, path));
    return nullptr;
  }
  if (!reader->readDirectory(error)) return nullptr;
  return reader;
}

// Damage is reported as EINVAL with the archive path in front.
Error ZipReader::damaged(const std::string& why) const { return zipError(EINVAL, m_path + ": " + why); }

bool ZipReader::readDirectory(Error* error) {
  auto refuse = [&](const std::string& why) {
    setError(error, damaged(why));
    return false;
  };
  struct stat info {};
  if (::fstat(m_fd, &info) != 0) {
    setError(error, Error::fromErrno(errno, m_path));
    return false;
  }
  // Only a regular file gives st_size a meaning for the offset arithmetic below.
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  m_fileSize = static_cast<uint64_t>(info.st_size);
  if (m_fileSize < kEndSize) return refuse("no end of central directory record");

  // The end record: the last signature whose comment reaches the end of
  // the file exactly, else (bytes after the archive) the last one whose
  // comment fits.
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(m_fileSize, kEndSize + kMax16));
  // The end record is 22 bytes plus a comment of at most 65535, so it lies within the last 65557
  // bytes; a smaller file is read whole.
  std::vector<uint8_t> tail(tailSize);
  if (!preadAll(m_fd, tail.data(), tailSize, m_fileSize - tailSize)) return refuse("cannot read the end of the file");
  size_t at = 0;
  bool found = false;
  // The first pass wants a comment ending exactly at the file's end, the second allows trailing
  // bytes; scanning backwards, each pass takes the record nearest the end.
  for (const bool exact : {true, false}) {
    // The post-decrement tests before use, so at runs from tailSize - 22 down to 0; the loop stops
    // once found, leaving at on the record.
    for (at = tailSize - kEndSize + 1; !found && at-- > 0;) {
      const size_t recordEnd = at + kEndSize + get16(&tail[at + 20]);
      found = get32(&tail[at]) == kEndSignature && (exact ? recordEnd == tailSize : recordEnd <= tailSize);
    }
    if (found) break;
  }
  if (!found) return refuse("no end of central directory record");
  const uint8_t* end = &tail[at];
  const uint64_t endOffset = m_fileSize - tailSize + at;
  uint64_t count = get16(end + 10);
  uint64_t directorySize = get32(end + 12);
  uint64_t directoryOffset = get32(end + 16);
  uint64_t directoryEnd = endOffset;
  // Disk numbers may be 0 or all ones, and the entries on this disk (offset 8) must equal the
  // total (offset 10), as they do only on a single disk.
  const uint16_t disk = get16(end + 4);
  const uint16_t directoryDisk = get16(end + 6);
  if ((disk != 0 && disk != kMax16) || (directoryDisk != 0 && directoryDisk != kMax16) ||
      get16(end + 8) != get16(end + 10))
    return refuse("archives on several disks are not supported");

  // A ZIP64 locator sits in the 20 bytes right before the end record; when present, its record's
  // values replace those of the end record.
  uint8_t locator[kZip64LocatorSize];
  if (endOffset >= kZip64LocatorSize && preadAll(m_fd, locator, sizeof locator, endOffset - kZip64LocatorSize) &&
      get32(locator) == kZip64LocatorSignature) {
    // Offset 4 names the disk holding the ZIP64 record and offset 16 the disk count; only one disk
    // is accepted.
    if (get32(locator + 4) != 0 || get32(locator + 16) > 1)
      return refuse("archives on several disks are not supported");
    const uint64_t locatorOffset = endOffset - kZip64LocatorSize;
    // The record where the locator says, or (after a prefix) right before
    // the locator.
    uint8_t record[kZip64EndSize];
    uint64_t recordOffset = get64(locator + 8);
    // The first two tests make sure a whole 56-byte record fits before the locator, which also
    // keeps the subtraction from wrapping.
    auto recordAt = [&](uint64_t offset) {
      return offset <= locatorOffset && locatorOffset - offset >= kZip64EndSize &&
             preadAll(m_fd, record, sizeof record, offset) && get32(record) == kZip64EndSignature;
    };
    if (!recordAt(recordOffset)) {
      // An archive with a prefix records its offset without it, so the record is also sought right
      // before the locator.
      if (locatorOffset < kZip64EndSize || !recordAt(locatorOffset - kZip64EndSize))
        return refuse("damaged ZIP64 end record");
      recordOffset = locatorOffset - kZip64EndSize;
    }
    // Offsets 16 and 20 are disk numbers; 24 and 32 are the per-disk and total entry counts.
    if (get32(record + 16) != 0 || get32(record + 20) != 0 || get64(record + 24) != get64(record + 32))
      return refuse("archives on several disks are not supported");
    count = get64(record + 32);
    directorySize = get64(record + 40);
    directoryOffset = get64(record + 48);
    // With ZIP64 the directory ends at the ZIP64 record, not at the end record.
    directoryEnd = recordOffset;
  } else if (count == kMax16 || directorySize == kMax32 || directoryOffset == kMax32) {
    // All-ones fields with no locator leave the real values nowhere to be found.
    return refuse("ZIP64 end record missing");
  }
  // This also keeps directoryEnd - directorySize from wrapping.
  if (directorySize > directoryEnd) return refuse("the central directory is larger than the file");
  const uint64_t directoryStart = directoryEnd - directorySize;
  if (directoryOffset > directoryStart) return refuse("the central directory is not where it says");
  // Bytes before the archive (a prefix) shift every offset it records.
  const uint64_t base = directoryStart - directoryOffset;
  // Each central header takes at least 46 bytes, so a larger count cannot be right; this also caps
  // the reserve below.
  if (count > directorySize / kCentralHeaderSize) return refuse("more entries than the central directory holds");

  std::vector<uint8_t> directory(static_cast<size_t>(directorySize));
  if (!directory.empty() && !preadAll(m_fd, directory.data(), directory.size(), directoryStart))
    return refuse("cannot read the central directory");
  m_entries.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  while (pos < directory.size()) {
    // The walk ends only at the directory's end, so a trailing fragment counts as damage.
    if (directory.size() - pos < kCentralHeaderSize || get32(&directory[pos]) != kCentralSignature)
      return refuse("damaged central directory");
    const uint8_t* r = &directory[pos];
    const size_t nameLength = get16(r + 28);
    const size_t extraLength = get16(r + 30);
    // Header plus the name, extra and comment lengths at offsets 28, 30 and 32.
    const size_t length = kCentralHeaderSize + nameLength + extraLength + get16(r + 32);
    if (directory.size() - pos < length) return refuse("damaged central directory");
    Entry e;
    e.versionMadeBy = get16(r + 4);
    e.flags = get16(r + 8);
    e.method = get16(r + 10);
    e.dosTime = get16(r + 12);
    e.dosDate = get16(r + 14);
    e.crc = get32(r + 16);
    e.compressedSize = get32(r + 20);
    e.uncompressedSize = get32(r + 24);
    const uint16_t entryDisk = get16(r + 34);
    e.externalAttributes = get32(r + 38);
    e.localHeaderOffset = get32(r + 42);
    // Names are kept as raw bytes; no encoding flag is consulted.
    e.name.assign(reinterpret_cast<const char*>(r + kCentralHeaderSize), nameLength);

    // Extra fields: ZIP64 sizes and offset (each present only when its
    // field above is all ones, in this order) and the "UT" time.
    const uint8_t* extra = r + kCentralHeaderSize + nameLength;
    // Each all-ones field must come from the ZIP64 extra field, 8 bytes each in the order
    // uncompressed, compressed, offset, skipping those not all ones. Example: if only the offset
    // is all ones, the field's first 8 bytes are the offset.
    bool bigUncompressed = e.uncompressedSize == kMax32;
    bool bigCompressed = e.compressedSize == kMax32;
    bool bigOffset = e.localHeaderOffset == kMax32;
    for (size_t x = 0; x + 4 <= extraLength;) {
      const uint16_t id = get16(extra + x);
      const size_t size = get16(extra + x + 2);
      // A field whose size runs past the extra area ends the scan; its bytes are ignored.
      if (x + 4 + size > extraLength) break;
      const uint8_t* field = extra + x + 4;
      if (id == kZip64ExtraId) {
        size_t f = 0;
        auto take = [&](bool& wanted, uint64_t& value) {
          if (!wanted || f + 8 > size) return;
          value = get64(field + f);
          f += 8;
          wanted = false;
        };
        take(bigUncompressed, e.uncompressedSize);
        take(bigCompressed, e.compressedSize);
        take(bigOffset, e.localHeaderOffset);
      } else if (id == kTimestampExtraId && size >= 5 && (field[0] & 1)) {
        // The UT field starts with a flags byte; bit 0 means a 32-bit modification time follows,
        // read here as unsigned.
        e.unixTime = static_cast<int64_t>(get32(field + 1));
      }
      x += 4 + size;
    }
    // An all-ones value still wanted means no ZIP64 field supplied it.
    if (bigUncompressed || bigCompressed || bigOffset) return refuse("an entry lacks its ZIP64 sizes");
    if (entryDisk != 0 && entryDisk != kMax16) return refuse("archives on several disks are not supported");
    // Checked against the recorded directory offset before base is added, so a whole 30-byte local
    // header fits before the directory.
    if (e.localHeaderOffset > directoryOffset || directoryOffset - e.localHeaderOffset < kLocalHeaderSize)
      return refuse("an entry lies outside the archive");
    // From here on the offset is a position in the file.
    e.localHeaderOffset += base;
    m_entries.push_back(std::move(e));
    pos += length;
  }
  // count comes from the end record or the ZIP64 record; a directory holding a different number of
  // records is refused.
  if (m_entries.size() != count) return refuse("the entry count does not match the central directory");
  // dataStart keeps every entry's data before this point.
  m_directoryStart = directoryStart;
  return true;
}

// In central directory order, matching the indices extractEntry takes.
std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> names;
  names.reserve(m_entries.size());
  for (const Entry& e : m_entries) names.push_back(e.name);
  return names;
}

// Declared sizes saturate at UINT64_MAX instead of wrapping; they are not checked against the
// data.
uint64_t ZipReader::declaredSize() const {
  uint64_t total = 0;
  for (const Entry& e : m_entries)
    total = e.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + e.uncompressedSize;
  return total;
}

// ---------------------------------------------------------------- content

bool ZipReader::dataStart(const Entry& entry, uint64_t* start, Error* error) const {
  uint8_t header[kLocalHeaderSize];
  // The local header's own name and extra lengths (offsets 26 and 28) may differ from the central
  // directory's, so the data start can only be found here.
  if (!preadAll(m_fd, header, sizeof header, entry.localHeaderOffset) || get32(header) != kLocalHeaderSignature) {
    setError(error, damaged("no local header for '" + entry.name + "'"));
    return false;
  }
  *start = entry.localHeaderOffset + kLocalHeaderSize + get16(header + 26) + get16(header + 28);
  // Written as a subtraction so a huge compressedSize cannot wrap.
  if (*start > m_directoryStart || m_directoryStart - *start < entry.compressedSize) {
    setError(error, damaged("the data of '" + entry.name + "' runs past the archive"));
    return false;
  }
  return true;
}

// sink(data, length, error) gets each chunk and returns false, with error set, to stop; data is
// valid only during the call. Chunks reach the sink before the CRC is checked, so a sink may
// already hold bytes of an entry that then fails.
template <typename Sink>
bool ZipReader::streamEntry(const Entry& entry, Sink&& sink, Error* error) const {
  // Encrypted entries and methods other than stored and deflated are refused with ENOTSUP before
  // any read.
  if (entry.isEncrypted()) {
    setError(error, zipError(ENOTSUP, m_path + ": '" + entry.name + "' is encrypted"));
    return false;
  }
  if (entry.method != static_cast<uint16_t>(Method::Stored) &&
      entry.method != static_cast<uint16_t>(Method::Deflated)) {
    setError(error, zipError(ENOTSUP, stringWithFormat("%s: '%s' uses the unsupported method %u", m_path.c_str(),
                                                       entry.name.c_str(), static_cast<unsigned>(entry.method))));
    return false;
  }
  uint64_t offset = 0;
  if (!dataStart(entry, &offset, error)) return false;
  auto tooLarge = [&] {
    setError(error, zipError(EFBIG, m_path + ": '" + entry.name + "' holds more than its declared size"));
    return false;
  };
  auto endsEarly = [&] {
    setError(error, damaged("the data of '" + entry.name + "' ends early"));
    return false;
  };
  auto readFailed = [&] {
    // A read that meets the end of the file sets no errno; EIO is used then.
    setError(error, Error::fromErrno(errno ? errno : EIO, m_path));
    return false;
  };

  const std::unique_ptr<uint8_t[]> input(new uint8_t[kBufferSize]);
  uint32_t crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = 0;
  uint64_t remaining = entry.compressedSize;
  if (entry.method == static_cast<uint16_t>(Method::Stored)) {
    // Stored data must be exactly its declared size; a mismatch fails before reading.
    if (entry.compressedSize > entry.uncompressedSize) return tooLarge();
    if (entry.compressedSize < entry.uncompressedSize) return endsEarly();
    while (remaining > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, kBufferSize));
      if (!preadAll(m_fd, input.get(), chunk, offset)) return readFailed();
      crc = crc32(crc, input.get(), static_cast<uInt>(chunk));
      if (!sink(input.get(), chunk, error)) return false;
      offset += chunk;
      remaining -= chunk;
      produced += chunk;
    }
  } else {
    z_stream z{};
    // Negative window bits select raw deflate without a zlib header or trailer, as ZIP stores it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      setError(error, zipError(ENOMEM, "inflateInit2 failed"));
      return false;
    }
    // inflateEnd runs on every return once inflateInit2 has succeeded.
    struct InflateEnder {
      z_stream* z;
      ~InflateEnder() { inflateEnd(z); }
    } ender{&z};
    const std::unique_ptr<uint8_t[]> output(new uint8_t[kBufferSize]);
    for (;;) {
      // Input is refilled only when the last chunk is used up and never past compressedSize, so
      // bytes after the entry never reach inflate.
      if (z.avail_in == 0 && remaining > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, kBufferSize));
        if (!preadAll(m_fd, input.get(), chunk, offset)) return readFailed();
        offset += chunk;
        remaining -= chunk;
        z.next_in = input.get();
        z.avail_in = static_cast<uInt>(chunk);
      }
      z.next_out = output.get();
      z.avail_out = static_cast<uInt>(kBufferSize);
      const int status = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible; it is handled below.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        setError(error, damaged("the data of '" + entry.name + "' is damaged"));
        return false;
      }
      const size_t got = kBufferSize - z.avail_out;
      // Checked before the bytes go anywhere: an entry never yields more
      // than it declares.
      if (got > entry.uncompressedSize - produced) return tooLarge();
      if (got > 0) {
        crc = crc32(crc, output.get(), static_cast<uInt>(got));
        if (!sink(output.get(), got, error)) return false;
        produced += got;
      }
      if (status == Z_STREAM_END) break;
      // No progress possible: all input is used up and the stream has not
      // ended.
      if (status == Z_BUF_ERROR || (got == 0 && z.avail_in == 0 && remaining == 0)) return endsEarly();
    }
  }
  // Deflated data that ends before its declared size fails here.
  if (produced != entry.uncompressedSize) return endsEarly();
  // The CRC covers the uncompressed bytes and is compared only after all have reached the sink.
  if (crc != entry.crc) {
    setError(error, damaged("the CRC-32 of '" + entry.name + "' does not match"));
    return false;
  }
  return true;
}

time_t ZipReader::Entry::modificationTime() const { return entryTime(*this); }

// Writes at the descriptor's current position without truncating or closing it; a failure may
// leave part of the data written.
bool ZipReader::extractEntry(size_t index, int fd, Error* error) const {
  if (index >= m_entries.size()) {
    setError(error, zipError(EINVAL, m_path + ": no such entry"));
    return false;
  }
  return streamEntry(
      m_entries[index],
      [&](const uint8_t* data, size_t length, Error* err) {
        if (writeAll(fd, data, length)) return true;
        setError(err, Error::fromErrno(errno, "write"));
        return false;
      },
      error);
}

// ---------------------------------------------------------------- extracting

bool ZipReader::extractAll(const std::string& destination, const ExtractOptions& options, Error* error) const {
  auto refuse = [&](int code, const std::string& why) {
    setError(error, zipError(code, m_path + ": " + why));
    QSLogError("\nZipReader.extractAll. Refusing '%s': %s", m_path.c_str(), why.c_str());
    return false;
  };

  // Everything is checked before the first byte is written.
  struct Planned {
    // Points into m_entries, which extraction does not change.
    const Entry* entry;
    std::vector<std::string> parts;
  };
  std::vector<Planned> plan;
  // Sorted sets of '/'-joined paths: duplicates merge and parents sort before their children.
  std::set<std::string> files;
  std::set<std::string> folders;
  uint64_t total = 0;
  for (const Entry& e : m_entries) {
    // An unsafe name or a special file refuses the whole archive, not just that entry.
    if (!isSafeEntryName(e.name, options.names)) return refuse(EINVAL, "unsafe entry name '" + e.name + "'");
    if (e.isSpecial()) return refuse(EINVAL, "'" + e.name + "' is a link or special file");
    const bool folder = e.isDirectory();
    // PlainNames archives hold files only.
    if (folder && options.names == Names::PlainNames) return refuse(EINVAL, "folder entry '" + e.name + "'");
    // Folder entries carry no data, so their method and encryption are not checked.
    if (!folder && (e.isEncrypted() || (e.method != static_cast<uint16_t>(Method::Stored) &&
                                        e.method != static_cast<uint16_t>(Method::Deflated))))
      return refuse(ENOTSUP, "'" + e.name + "' is encrypted or uses an unsupported method");
    Planned p{&e, pathComponents(e.name)};
    // A file's last part is its own name and each prefix above it a folder: "a/b/c.txt" adds "a"
    // and "a/b" to folders and "a/b/c.txt" to files.
    const size_t folderDepth = folder ? p.parts.size() : p.parts.size() - 1;
    for (size_t i = 1; i <= folderDepth; ++i) folders.insert(joined(p.parts, i));
    if (!folder) {
      files.insert(joined(p.parts, p.parts.size()));
      total = e.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + e.uncompressedSize;
    }
    plan.push_back(std::move(p));
  }
  // A path that is both a file and a folder (e.g. "a" as a file and "a/b") cannot be extracted.
  for (const std::string& file : files)
    if (folders.count(file)) return refuse(EINVAL, "'" + file + "' is both a file and a folder");
  // Checked on declared sizes; the sink below holds the bytes actually written to the same limit.
  if (total > options.byteLimit)
    return refuse(EFBIG, stringWithFormat("it would write %llu bytes, more than the limit of %llu",
                                          static_cast<unsigned long long>(total),
                                          static_cast<unsigned long long>(options.byteLimit)));
  // Skipped when statvfs fails. Example: 10 MiB on 4096-byte blocks needs 2560 blocks and is
  // refused when 2560 or fewer are available.
  struct statvfs space {};
  if (total > 0 && ::statvfs(destination.c_str(), &space) == 0 &&
      total / std::max<uint64_t>(1, space.f_frsize) >= static_cast<uint64_t>(space.f_bavail))
    return refuse(ENOSPC, "it would not fit on the disk");

  // Every later lookup is relative to this descriptor.
  Descriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    setError(error, Error::fromErrno(errno, destination));
    return false;
  }
  // Nothing in the way: no link, file or other thing where a folder goes,
  // no folder where a file goes. Parents sort before their children, so a
  // link is found before anything below it would be looked up through it.
  auto inTheWay = [&](const std::string& path) {
    setError(error, zipError(EEXIST, "'" + destination + "/" + path + "' is in the way"));
    return false;
  };
  for (const std::string& folder : folders) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link at a folder's path count as in the way; a missing path is
    // fine.
    if (::fstatat(root.get(), folder.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
      return inTheWay(folder);
  }
  for (const std::string& file : files) {
    struct stat info {};
    // A regular file already at a file's path is allowed; the final rename replaces it.
    if (::fstatat(root.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
      return inTheWay(file);
  }

  // The folder of the previous entry stays open: entries usually come
  // folder by folder.
  Descriptor cached;
  // Names the folder cached holds open; the two change together.
  std::vector<std::string> cachedParts;
  // In creation order, so undo walks it backwards and removes children before parents.
  std::vector<std::string> madeFolders;
  // Opens the folder of the first `depth` parts (making the missing ones
  // when `make`), never following a link.
  auto openFolder = [&](const std::vector<std::string>& parts, size_t depth, bool make) -> int {
    // Depth 0 is root itself, never cached; the returned descriptor belongs to root or cached and
    // stays valid until the next call.
    if (depth == 0) return root.get();
    if (cached.get() >= 0 && cachedParts.size() == depth &&
        std::equal(parts.begin(), parts.begin() + depth, cachedParts.begin()))
      return cached.get();
    // Walks from a copy of root one part at a time with O_NOFOLLOW, so a link anywhere on the path
    // makes the open fail.
    Descriptor current(::dup(root.get()));
    for (size_t i = 0; i < depth && current.get() >= 0; ++i) {
      if (make) {
        // EEXIST is fine; only folders this call made are recorded for undo.
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) == 0)
          madeFolders.push_back(joined(parts, i + 1));
        else if (errno != EEXIST) {
          setError(error, Error::fromErrno(errno, destination + "/" + joined(parts, i + 1)));
          return -1;
        }
      }
      const int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        // Any open failure, a link or file in the way included, is reported as ENOTDIR.
        setError(error, zipError(ENOTDIR, destination + "/" + joined(parts, i + 1) + ": not a folder"));
        return -1;
      }
      current.reset(next);
    }
    // The previously cached folder is closed here.
    cached.reset(current.release());
    cachedParts.assign(parts.begin(), parts.begin() + depth);
    return cached.get();
  };

  // Every file is written under a temporary name in its folder first; only
  // once all are whole do they take their names. A failure removes the
  // temporary files and the folders made for them.
  struct Written {
    // The temporary's name inside its folder, not a path.
    const Planned* planned;
    std::string temporary;
  };
  std::vector<Written> written;
  // Reopens each folder without making any to remove the temporaries, drops the cache, then
  // removes made folders deepest first; unlinkat with AT_REMOVEDIR fails on a folder that is not
  // empty, so such a folder stays.
  auto undo = [&] {
    for (const Written& w : written) {
      const int folder = openFolder(w.planned->parts, w.planned->parts.size() - 1, false);
      if (folder >= 0) ::unlinkat(folder, w.temporary.c_str(), 0);
    }
    cached.reset();
    for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it)
      ::unlinkat(root.get(), it->c_str(), AT_REMOVEDIR);
    return false;
  };

  uint64_t bytesWritten = 0;
  unsigned counter = 0;
  // Plan keeps central directory order, so a folder entry may come after files inside it;
  // openFolder makes parents as needed.
  for (const Planned& p : plan) {
    const Entry& e = *p.entry;
    if (e.isDirectory()) {
      if (openFolder(p.parts, p.parts.size(), true) < 0) return undo();
      continue;
    }
    const int folder = openFolder(p.parts, p.parts.size() - 1, true);
    if (folder < 0) return undo();
    std::string temporary;
    Descriptor out;
    // O_EXCL with O_NOFOLLOW never opens an existing name or a link; up to 100 names are tried,
    // moving on only on EEXIST, and counter runs across files.
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
      temporary = stringWithFormat(".unzip-%d-%u", static_cast<int>(::getpid()), counter++);
      out.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0 && errno != EEXIST) break;
    }
    if (out.get() < 0) {
      setError(error, Error::fromErrno(errno, destination + "/" + joined(p.parts, p.parts.size())));
      return undo();
    }
    // Recorded before streaming so undo also removes a partly written temporary.
    written.push_back({&p, temporary});
    const bool streamed = streamEntry(
        e,
        [&](const uint8_t* data, size_t length, Error* err) {
          // bytesWritten counts across all files and never exceeds byteLimit, so the subtraction
          // cannot wrap.
          if (length > options.byteLimit - bytesWritten) {
            setError(err, zipError(EFBIG, m_path + ": more than the limit of bytes to write"));
            return false;
          }
          bytesWritten += length;
          if (writeAll(out.get(), data, length)) return true;
          setError(err, Error::fromErrno(errno, destination + "/" + joined(p.parts, p.parts.size())));
          return false;
        },
        error);
    if (!streamed) {
      QSLogError("\nZipReader.extractAll. Cannot extract '%s' from '%s': %s", e.name.c_str(), m_path.c_str(),
                 error ? error->description.c_str() : "");
      return undo();
    }
    // Only permission bits are kept, and an unknown mode becomes 0644; without keepModes the file
    // keeps the 0600 it was created with.
    const uint32_t mode = e.unixMode() & 0777;
    if (options.keepModes) ::fchmod(out.get(), mode != 0 ? mode : 0644);
    // Access time stays; modification time becomes the entry's time in whole seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {entryTime(e), 0}};
    ::futimens(out.get(), times);
    // A deferred write error may only show up at close.
    if (::close(out.release()) != 0) {
      setError(error, Error::fromErrno(errno, destination + "/" + joined(p.parts, p.parts.size())));
      return undo();
    }
  }
  // Renames run in plan order once every file is whole; each replaces any file already at its
  // name.
  for (size_t i = 0; i < written.size(); ++i) {
    const Planned& p = *written[i].planned;
    const int folder = openFolder(p.parts, p.parts.size() - 1, false);
    if (folder < 0 || ::renameat(folder, written[i].temporary.c_str(), folder, p.parts.back().c_str()) != 0) {
      if (folder >= 0) setError(error, Error::fromErrno(errno, destination + "/" + joined(p.parts, p.parts.size())));
      QSLogError("\nZipReader.extractAll. Cannot put '%s' in place: %s", p.entry->name.c_str(),
                 error ? error->description.c_str() : "");
      // What has taken its name stays; the rest goes.
      written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(i));
      // Files already renamed and the folders holding them stay; undo removes only the remaining
      // temporaries.
      madeFolders.clear();
      return undo();
    }
  }
  return true;
}

}  // namespace qs
