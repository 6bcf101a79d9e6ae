/*
 * Writes zip archives in one of two ways: it adds entries to an archive file on disk, whose
 * existing central directory openArchive() reads first, or it writes a new archive onto a
 * descriptor the caller owns. addFile() streams one regular file into the archive. A probe decides
 * between storing and deflating, then the local header and data are written, and the sizes are
 * either patched into the header or appended in a data descriptor. The entry's central record is
 * kept in memory, keyed by name. commit() writes every record and the end records at the next free
 * offset; for a file on disk it truncates the file and keeps a snapshot that abandon() writes
 * back, or it unlinks a file this writer created. Sink buffers every write and counts offsets from
 * the archive's start.
 */
#include "format/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "format/FileIO_internal.h"
#include "logging/Log.h"
#include "util/General.h"

namespace qs {

namespace {

// Record signatures and extra-field ids, written and compared as little-endian values through
// put32/put16 and get32/get16.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimestampExtraId = 0x5455;  // "UT": modification time in UTC

// Fixed sizes of each record without its variable name, extra and comment fields. kMax32 and
// kMax16 are the saturated values that mean the real number is in a ZIP64 record.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

// Made on unix by a writer of zip 3.0's level; needed to extract: 1.0 for
// stored, 2.0 for deflated, 4.5 for ZIP64.
constexpr uint16_t kVersionMadeBy = (3 << 8) | 30;
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;

// kSlice is the unit for CRC, progress and deflate input, and it sizes the deflate output buffer.
// Appends of kSinkBuffer bytes or more bypass the Sink buffer.
constexpr size_t kProbeSize = 65536;
constexpr size_t kSlice = 65536;
constexpr size_t kReadBlock = 1 << 20;
constexpr size_t kSinkBuffer = 1 << 20;
constexpr int kDeflateLevel = 6;
// Sources this large get ZIP64 sizes in their local header from the start:
// a deflate stream can grow past the source by a few bytes per block.
constexpr uint64_t kZip64SourceSize = 0xFF000000;

// Little-endian, low byte first: put16(out, 0x1234) appends 0x34 and then 0x12. put32 and put64
// build on it, low half first.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & kMax32));
  put32(out, static_cast<uint32_t>(v >> 32));
}
// Readers that mirror the put functions. The caller must make sure 2, 4 or 8 bytes are readable at
// p.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }
// Saturates at the ZIP64 marker: a 5 GiB value gives 0xFFFFFFFF and 100 stays 100.
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

// MS-DOS date and time (local time, two-second steps), as zip stores the
// modification time; times before 1980 become 1 January 1980.
void dosDateTime(time_t when, uint16_t* date, uint16_t* time) {
  // tm_year counts from 1900, so values below 80 are before 1980. The fallback date packs day 1,
  // month 1 and year offset 0.
  struct tm t {};
  if (!localtime_r(&when, &t) || t.tm_year < 80) {
    *date = (0 << 9) | (1 << 5) | 1;
    *time = 0;
    return;
  }
  // The year field has 7 bits, so it is clamped to 127. The time packs hours, minutes and halved
  // seconds: 14:37:59 gives (14<<11)|(37<<5)|29 = 29885, and the odd second is dropped.
  const int year = std::min(t.tm_year - 80, 127);
  *date = static_cast<uint16_t>((year << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  *time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

// Any byte above 127 sets the UTF-8 name flag; a pure ASCII name leaves it clear.
bool hasHighBytes(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

using format_internal::preadAll;

// Reads until `length` bytes or the end of the file; the count read, or -1.
ssize_t readFully(int fd, uint8_t* data, size_t length) {
  // Retries on EINTR and stops only at end of file, so a count shorter than `length` means the
  // file has ended. addFile relies on this for probeIsAll and atEnd.
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, data + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// One central directory record, as it goes into the archive.
struct ZipWriter::CentralRecord {
  // `name` is matched when an entry is replaced. `raw` is the complete record, name and extras
  // included, which commit() copies into the directory unchanged.
  std::string name;
  std::string raw;
};

// Where the archive's bytes go: a descriptor written through a buffer.
// Offsets are relative to the archive's start (`base` on the descriptor).
// A seekable sink writes at any offset; a stream only appends.
class ZipWriter::Sink {
 public:
  // An owned descriptor is closed by the destructor. `base` is added to every positioned write, so
  // offsets stay relative to the archive's start.
  Sink(int fd, bool owned, bool seekable, uint64_t base)
      : m_fd(fd), m_owned(owned), m_seekable(seekable), m_base(base) {}
  ~Sink() {
    if (m_owned && m_fd >= 0) ::close(m_fd);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int fd() const { return m_fd; }
  bool seekable() const { return m_seekable; }
  uint64_t base() const { return m_base; }
  // The archive offset of the next appended byte: the buffer's start plus the bytes buffered.
  uint64_t position() const { return m_bufferStart + m_buffer.size(); }

  // Seeking to the current position succeeds even on a stream; any other offset needs a seekable
  // sink and a flush first.
  bool seek(uint64_t offset) {
    if (offset == position()) return true;
    if (!m_seekable || !flush()) return false;
    m_bufferStart = offset;
    return true;
  }
  bool append(const void* data, size_t length) {
    // The buffer is flushed before it would overflow, so a large block written directly always
    // follows the bytes before it and the order is kept.
    if (m_buffer.size() + length > kSinkBuffer && !flush()) return false;
    if (length >= kSinkBuffer) {
      if (!writeOut(data, length, m_bufferStart)) return false;
      m_bufferStart += length;
      return true;
    }
    m_buffer.append(static_cast<const char*>(data), length);
    return true;
  }
  bool append(const std::string& data) { return append(data.data(), data.size()); }
  // Overwrites bytes already written (seekable sinks only).
  bool patch(uint64_t offset, const std::string& data) {
    // A range still in the buffer is rewritten in memory; any other range is flushed and rewritten
    // with pwrite at its offset.
    if (offset >= m_bufferStart && offset + data.size() <= position()) {
      m_buffer.replace(static_cast<size_t>(offset - m_bufferStart), data.size(), data);
      return true;
    }
    return m_seekable && flush() && writeOut(data.data(), data.size(), offset);
  }
  bool flush() {
    if (m_buffer.empty()) return true;
    if (!writeOut(m_buffer.data(), m_buffer.size(), m_bufferStart)) return false;
    m_bufferStart += m_buffer.size();
    m_buffer.clear();
    return true;
  }
  // Drops what is buffered and places the next write at `offset`.
  void reset(uint64_t offset) {
    // The buffered bytes are discarded without being written, which is how a failed entry is
    // backed out before it reaches the file.
    m_buffer.clear();
    m_bufferStart = offset;
  }

 private:
  bool writeOut(const void* data, size_t length, uint64_t offset) {
    // A seekable sink uses pwrite at base+offset and leaves the descriptor's own position alone; a
    // stream uses write and ignores offset. A write that returns zero is reported as EIO.
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t put =
          m_seekable ? ::pwrite(m_fd, p, length, static_cast<off_t>(m_base + offset)) : ::write(m_fd, p, length);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        QSLogError("\nZipWriter. Cannot write the archive: %s", std::strerror(put < 0 ? errno : EIO));
        return false;
      }
      p += put;
      offset += static_cast<uint64_t>(put);
      length -= static_cast<size_t>(put);
    }
    return true;
  }

  int m_fd;
  bool m_owned;
  bool m_seekable;
  uint64_t m_base;
  // The archive offset of m_buffer[0].
  uint64_t m_bufferStart = 0;
  std::string m_buffer;
};

ZipWriter::ZipWriter() = default;

ZipWriter::ZipWriter(int fd) {
  // Positioned writes would land elsewhere on an append-only descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  // The archive starts at the descriptor's current offset, so it can follow bytes already written
  // there. If lseek fails, as on a pipe, the sink is a stream with base 0 and entries get data
  // descriptors. The caller keeps the descriptor (not owned).
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const bool seekable = flags >= 0 && !(flags & O_APPEND) && at >= 0;
  m_sink = std::make_unique<Sink>(fd, false, seekable, seekable ? static_cast<uint64_t>(at) : 0);
}

ZipWriter::~ZipWriter() {
  // Only writers on disk roll back; bytes written to a caller's descriptor stay as written.
  if (m_onDisk && (m_created || m_dirty)) abandon();
}

// An existing file is opened for update. A missing one is created with O_EXCL, and m_created then
// tells abandon() to unlink it.
std::unique_ptr<ZipWriter> ZipWriter::openArchive(const std::string& path, Error* error) {
  std::unique_ptr<ZipWriter> writer(new ZipWriter());
  writer->m_path = path;
  writer->m_onDisk = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    writer->m_created = fd >= 0;
  }
  if (fd < 0) {
    setError(error, Error::fromErrno(errno, path));
    return nullptr;
  }
  writer->m_sink = std::make_unique<Sink>(fd, true, true, 0);
  // m_dirty is cleared so that the destructor does not abandon, and so never rewrites, a file that
  // was not understood.
  if (!writer->m_created && !writer->readExistingDirectory(error)) {
    writer->m_dirty = false;
    return nullptr;
  }
  return writer;
}

bool ZipWriter::readExistingDirectory(Error* error) {
  auto refuse = [&](const char* why) {
    setError(error, Error::make(Error::kPosixDomain, EINVAL, m_path + ": " + why));
    return false;
  };
  const int fd = m_sink->fd();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    setError(error, Error::fromErrno(errno, m_path));
    return false;
  }
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size < kEndSize) return refuse("no end of central directory record");

  // The end record: the last signature whose comment reaches the file's end.
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMax16));
  // The search covers at most the 22-byte record plus the largest possible comment (65535 bytes).
  std::vector<uint8_t> tail(tailSize);
  if (!preadAll(fd, tail.data(), tailSize, size - tailSize)) return refuse("cannot read the end of the archive");
  // The scan runs backwards from the last place a record fits. A signature is accepted only if its
  // comment length reaches exactly to the end of the file: with a 10-byte comment, at + 22 + 10 ==
  // tailSize.
  size_t at = tailSize - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (get32(&tail[at]) == kEndSignature && at + kEndSize + get16(&tail[at + 20]) == tailSize) {
      found = true;
      break;
    }
  }
  if (!found) return refuse("no end of central directory record");
  const uint8_t* end = &tail[at];
  const uint64_t endOffset = size - tailSize + at;
  // The entry count, directory size and directory offset sit at bytes 10, 12 and 16. The directory
  // is expected to end at the end record unless a ZIP64 record lies between them.
  uint64_t entries = get16(end + 10);
  uint64_t cdSize = get32(end + 12);
  uint64_t cdOffset = get32(end + 16);
  uint64_t cdEnd = endOffset;
  const uint16_t disk = get16(end + 4);
  const uint16_t cdDisk = get16(end + 6);
  // Disk numbers may be 0 or saturated; anything else is refused.
  if ((disk != 0 && disk != kMax16) || (cdDisk != 0 && cdDisk != kMax16))
    return refuse("archives on several disks are not supported");
  // The comment is kept so that commit() writes it back unchanged.
  m_comment.assign(end + kEndSize, end + kEndSize + get16(end + 20));

  uint8_t locator[kZip64LocatorSize];
  // A ZIP64 locator, if present, sits directly before the end record. Its record must lie wholly
  // before the locator, and its 64-bit values replace the saturated ones.
  if (endOffset >= kZip64LocatorSize && preadAll(fd, locator, sizeof locator, endOffset - kZip64LocatorSize) &&
      get32(locator) == kZip64LocatorSignature) {
    const uint64_t recordOffset = get64(locator + 8);
    uint8_t record[kZip64EndSize];
    if (recordOffset + kZip64EndSize > endOffset - kZip64LocatorSize ||
        !preadAll(fd, record, sizeof record, recordOffset) || get32(record) != kZip64EndSignature)
      return refuse("damaged ZIP64 end record");
    if (get32(record + 16) != 0 || get32(record + 20) != 0 || get32(locator + 4) != 0 || get32(locator + 16) > 1)
      return refuse("archives on several disks are not supported");
    entries = get64(record + 32);
    cdSize = get64(record + 40);
    cdOffset = get64(record + 48);
    cdEnd = recordOffset;
  } else if (entries == kMax16 || cdSize == kMax32 || cdOffset == kMax32) {
    return refuse("ZIP64 end record missing");
  }
  // The directory must end exactly at cdEnd, so an archive whose recorded offset is shifted by
  // bytes before it is refused.
  if (cdOffset > cdEnd || cdEnd - cdOffset != cdSize) return refuse("the central directory is not where it says");

  std::vector<uint8_t> cd(static_cast<size_t>(cdSize));
  if (cdSize > 0 && !preadAll(fd, cd.data(), cd.size(), cdOffset)) return refuse("cannot read the central directory");
  // Each record is 46 bytes plus the name, extra and comment lengths stored at 28, 30 and 32. A
  // record cut short refuses the whole archive.
  size_t pos = 0;
  while (pos < cd.size()) {
    if (cd.size() - pos < kCentralHeaderSize || get32(&cd[pos]) != kCentralSignature)
      return refuse("damaged central directory");
    const size_t length = kCentralHeaderSize + get16(&cd[pos + 28]) + get16(&cd[pos + 30]) + get16(&cd[pos + 32]);
    if (cd.size() - pos < length) return refuse("damaged central directory");
    CentralRecord record;
    record.name.assign(reinterpret_cast<const char*>(&cd[pos + kCentralHeaderSize]), get16(&cd[pos + 28]));
    record.raw.assign(reinterpret_cast<const char*>(&cd[pos]), length);
    m_records.push_back(std::move(record));
    pos += length;
  }
  if (m_records.size() != entries) return refuse("the entry count does not match the central directory");

  // The first new entry overwrites the old directory at cdOffset. The bytes from there to the end
  // of the file are saved for abandon() to write back.
  m_committedRecords = m_records;
  m_nextOffset = cdOffset;
  m_committedTailOffset = cdOffset;
  m_committedLength = size;
  m_committedTail.resize(static_cast<size_t>(size - cdOffset));
  if (!preadAll(fd, m_committedTail.data(), m_committedTail.size(), cdOffset))
    return refuse("cannot read the central directory");
  return true;
}

ZipWriter::AddResult ZipWriter::addFile(const std::string& sourcePath, const std::string& entryName,
                                        const EntryOptions& options, const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  // A broken writer accepts nothing. A name longer than 65535 bytes does not fit the 16-bit length
  // field.
  if (m_broken || !m_sink) return AddResult::Failed;
  if (entryName.empty() || entryName.size() > kMax16) {
    QSLogError("\nZipWriter.addFile. Unusable entry name '%s'", entryName.c_str());
    return AddResult::Failed;
  }
  const int in = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    QSLogError("\nZipWriter.addFile. Cannot read '%s': %s", sourcePath.c_str(),
               in < 0 ? std::strerror(errno) : "not a regular file");
    if (in >= 0) ::close(in);
    return AddResult::Failed;
  }
  struct InputCloser {
    int fd;
    ~InputCloser() { ::close(fd); }
  } closer{in};

  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // Progress is reported each time another `step` bytes have been accounted.
  const uint64_t step = General::progressSizeForSize(size);
  bool stop = false;
  handler(0.0, size, &stop);
  if (stop) return AddResult::Stopped;

  // headerOffset is the archive offset where this entry's local header starts.
  const uint64_t headerOffset = m_nextOffset;
  // Whatever goes wrong from here leaves the archive's entries as they were:
  // the next entry or the directory is written at headerOffset again. On a
  // stream, bytes once written cannot be taken back.
  auto fail = [&](AddResult result) {
    if (m_sink->seekable())
      m_sink->reset(headerOffset);
    else if (m_sink->position() != headerOffset)
      m_broken = true;
    return result;
  };
  if (!m_sink->seek(headerOffset)) return fail(AddResult::Failed);
  m_dirty = true;  // an archive on disk now differs from its last commit

  // Probe: deflate the first block (flushed, so its output is complete) and
  // keep deflating only when that made it smaller.
  // Small files need no large buffer (left uninitialised: it is only read into).
  const size_t blockSize = static_cast<size_t>(std::clamp<uint64_t>(size + 1, kProbeSize, kReadBlock));
  // blockSize is size+1 clamped to 64 KiB..1 MiB: a 1000-byte file gets 65536 and a 10 MiB file
  // gets 1 MiB. The +1 lets the rest of a file under 1 MiB arrive in one short read, which ends
  // the loop.
  const std::unique_ptr<uint8_t[]> blockBuffer(new uint8_t[blockSize]);
  uint8_t* const block = blockBuffer.get();
  const ssize_t probed = readFully(in, block, kProbeSize);
  if (probed < 0) {
    QSLogError("\nZipWriter.addFile. Cannot read '%s': %s", sourcePath.c_str(), std::strerror(errno));
    return fail(AddResult::Failed);
  }
  const size_t probeLength = static_cast<size_t>(probed);
  // A file of exactly 65536 bytes is not probeIsAll: the next read returns 0 and ends the loop.
  const bool probeIsAll = probeLength < kProbeSize;

  z_stream z{};
  // Negative window bits give raw deflate, with no zlib header or trailer, as zip entries need.
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    QSLogError("\nZipWriter.addFile. deflateInit2 failed");
    return fail(AddResult::Failed);
  }
  struct DeflateEnder {
    z_stream* z;
    ~DeflateEnder() { deflateEnd(z); }
  } ender{&z};
  std::vector<uint8_t> out(deflateBound(&z, kSlice) + 64);
  std::string probeOutput;
  Method method = Method::Stored;
  if (probeLength > 0) {
    z.next_in = block;
    z.avail_in = static_cast<uInt>(probeLength);
    int status = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // For a whole file, Z_FINISH ends the stream. Otherwise Z_SYNC_FLUSH emits all of the
      // probe's output so it can be written as the stream's start, and deflation continues from
      // there. The loop runs while the output fills the buffer or finishing is incomplete.
      status = deflate(&z, probeIsAll ? Z_FINISH : Z_SYNC_FLUSH);
      probeOutput.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (probeIsAll && status == Z_OK));
    if (status == Z_STREAM_ERROR) return fail(AddResult::Failed);
    // An empty file, or a probe that did not shrink, is stored; the deflate state is then just
    // discarded.
    if (probeOutput.size() < probeLength) method = Method::Deflated;
  }

  const bool zip64 = m_forceZip64 || size >= kZip64SourceSize;
  // A stream cannot patch its header, so the CRC and sizes follow the data in a descriptor,
  // flagged by bit 3.
  const bool descriptor = !m_sink->seekable();
  const uint16_t flags =
      static_cast<uint16_t>((descriptor ? kFlagDataDescriptor : 0) | (hasHighBytes(entryName) ? kFlagUtf8 : 0));
  const uint16_t needed = zip64 ? 45 : (method == Method::Deflated ? 20 : 10);
  uint16_t dosDate = 0;
  uint16_t dosTime = 0;
  dosDateTime(info.st_mtime, &dosDate, &dosTime);
  // The UT field holds an unsigned 32-bit time, so times outside 0..0xFFFFFFFF leave it out.
  const bool withTime = info.st_mtime >= 0 && info.st_mtime <= static_cast<time_t>(kMax32);

  std::string header;
  put32(header, kLocalHeaderSignature);
  put16(header, needed);
  put16(header, flags);
  put16(header, static_cast<uint16_t>(method));
  put16(header, dosTime);
  put16(header, dosDate);
  // The CRC sits at header offset 14, followed by the compressed and uncompressed sizes. With
  // ZIP64 both sizes stay 0xFFFFFFFF and the real values go into the extra field at
  // zip64ExtraAt+4, uncompressed first.
  put32(header, 0);  // CRC-32 and sizes: patched or in the data descriptor
  put32(header, zip64 ? kMax32 : 0);
  put32(header, zip64 ? kMax32 : 0);
  put16(header, static_cast<uint16_t>(entryName.size()));
  put16(header, static_cast<uint16_t>((zip64 ? 20 : 0) + (withTime ? 9 : 0)));
  header += entryName;
  const size_t zip64ExtraAt = header.size();
  if (zip64) {
    put16(header, kZip64ExtraId);
    put16(header, 16);
    put64(header, 0);
    put64(header, 0);
  }
  if (withTime) {
    put16(header, kTimestampExtraId);
    put16(header, 5);
    header += '\x01';
    put32(header, static_cast<uint32_t>(info.st_mtime));
  }
  if (!m_sink->append(header)) return fail(AddResult::Failed);
  // dataStart is used later to measure the compressed size as position minus dataStart.
  const uint64_t dataStart = m_sink->position();

  uint32_t crc = crc32(0L, Z_NULL, 0);
  uint64_t done = 0;
  uint64_t pending = 0;
  bool readFailed = false;
  // Takes one slice of source bytes: CRC, progress, and (when storing) the
  // bytes themselves. False on a stop or a failed write.
  auto account = [&](const uint8_t* data, size_t length) {
    crc = crc32(crc, data, static_cast<uInt>(length));
    done += length;
    pending += length;
    if (pending >= step) {
      pending = 0;
      if (size != 0) handler(std::min(1.0, static_cast<double>(done) / static_cast<double>(size)), size, &stop);
    }
    return !stop;
  };
  auto deflateSlice = [&](const uint8_t* data, size_t length, int flush) {
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(length);
    int status = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, flush);
      if (status == Z_STREAM_ERROR) return false;
      if (!m_sink->append(out.data(), out.size() - z.avail_out)) return false;
    } while (z.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
    return true;
  };

  // The probe's bytes go out first, deflated or raw, and are then accounted in slices. A stop
  // discards them through fail().
  if (method == Method::Deflated) {
    if (!m_sink->append(probeOutput)) return fail(AddResult::Failed);
  } else if (!m_sink->append(block, probeLength)) {
    return fail(AddResult::Failed);
  }
  for (size_t off = 0; off < probeLength; off += kSlice)
    if (!account(block + off, std::min(kSlice, probeLength - off))) return fail(AddResult::Stopped);

  bool atEnd = probeIsAll;
  while (!atEnd) {
    const ssize_t got = readFully(in, block, blockSize);
    if (got < 0) {
      readFailed = true;
      break;
    }
    const size_t length = static_cast<size_t>(got);
    // readFully returns short only at end of file.
    atEnd = length < blockSize;
    for (size_t off = 0; off < length; off += kSlice) {
      const size_t slice = std::min(kSlice, length - off);
      const bool written = method == Method::Deflated ? deflateSlice(block + off, slice, Z_NO_FLUSH)
                                                      : m_sink->append(block + off, slice);
      if (!written) return fail(AddResult::Failed);
      if (!account(block + off, slice)) return fail(AddResult::Stopped);
    }
  }
  if (readFailed) {
    QSLogError("\nZipWriter.addFile. Cannot read '%s': %s", sourcePath.c_str(), std::strerror(errno));
    return fail(AddResult::Failed);
  }
  // A probe that covered the whole file already finished the stream with Z_FINISH.
  if (method == Method::Deflated && !probeIsAll && !deflateSlice(nullptr, 0, Z_FINISH)) return fail(AddResult::Failed);

  const uint64_t compressed = m_sink->position() - dataStart;
  const uint64_t uncompressed = done;
  // fstat reported less than the ZIP64 threshold, but the file grew while it was read, so the
  // header's 32-bit sizes cannot hold the result.
  if (!zip64 && (compressed >= kMax32 || uncompressed >= kMax32)) {
    QSLogError("\nZipWriter.addFile. '%s' grew past 4 GiB while it was read", sourcePath.c_str());
    return fail(AddResult::Failed);
  }
  // The descriptor holds its signature, the CRC and the sizes, which are 8 bytes each under ZIP64
  // to match the header.
  if (descriptor) {
    std::string trailer;
    put32(trailer, kDataDescriptorSignature);
    put32(trailer, crc);
    if (zip64) {
      put64(trailer, compressed);
      put64(trailer, uncompressed);
    } else {
      put32(trailer, static_cast<uint32_t>(compressed));
      put32(trailer, static_cast<uint32_t>(uncompressed));
    }
    if (!m_sink->append(trailer)) return fail(AddResult::Failed);
  } else {
    // Without ZIP64, the CRC and both sizes are patched in one write at offset 14; with ZIP64,
    // only the CRC goes there.
    std::string fields;
    put32(fields, crc);
    if (!zip64) {
      put32(fields, static_cast<uint32_t>(compressed));
      put32(fields, static_cast<uint32_t>(uncompressed));
    }
    if (!m_sink->patch(headerOffset + 14, fields)) return fail(AddResult::Failed);
    if (zip64) {
      std::string sizes;
      put64(sizes, uncompressed);
      put64(sizes, compressed);
      if (!m_sink->patch(headerOffset + zip64ExtraAt + 4, sizes)) return fail(AddResult::Failed);
    }
  }

  // The central record: 0xFFFFFFFF marks each field that lives in the ZIP64
  // extra field instead (in the order uncompressed, compressed, offset).
  const bool bigUncompressed = m_forceZip64 || uncompressed >= kMax32;
  // For example, a small entry at offset 5 GiB gets only the offset in its extra field: 8 bytes
  // plus a 4-byte header.
  const bool bigCompressed = m_forceZip64 || compressed >= kMax32;
  const bool bigOffset = m_forceZip64 || headerOffset >= kMax32;
  std::string zip64Extra;
  if (bigUncompressed) put64(zip64Extra, uncompressed);
  if (bigCompressed) put64(zip64Extra, compressed);
  if (bigOffset) put64(zip64Extra, headerOffset);
  // Without an explicit mode, the source's st_mode is used, file-type bits included.
  const uint32_t mode = options.mode.value_or(static_cast<uint32_t>(info.st_mode));
  CentralRecord record;
  record.name = entryName;
  std::string& raw = record.raw;
  put32(raw, kCentralSignature);
  put16(raw, kVersionMadeBy);
  // A record with a ZIP64 extra field needs version 4.5 to extract.
  put16(raw, zip64Extra.empty() ? needed : 45);
  put16(raw, flags);
  put16(raw, static_cast<uint16_t>(method));
  put16(raw, dosTime);
  put16(raw, dosDate);
  put32(raw, crc);
  put32(raw, bigCompressed ? kMax32 : static_cast<uint32_t>(compressed));
  put32(raw, bigUncompressed ? kMax32 : static_cast<uint32_t>(uncompressed));
  put16(raw, static_cast<uint16_t>(entryName.size()));
  put16(raw, static_cast<uint16_t>((zip64Extra.empty() ? 0 : 4 + zip64Extra.size()) + (withTime ? 9 : 0)));
  put16(raw, 0);  // comment
  put16(raw, 0);  // disk
  put16(raw, 0);  // internal attributes
  // The unix mode above the MS-DOS attributes (read-only when the owner
  // cannot write).
  put32(raw, (mode << 16) | ((mode & S_IWUSR) ? 0 : 1));
  put32(raw, bigOffset ? kMax32 : static_cast<uint32_t>(headerOffset));
  raw += entryName;
  if (!zip64Extra.empty()) {
    put16(raw, kZip64ExtraId);
    put16(raw, static_cast<uint16_t>(zip64Extra.size()));
    raw += zip64Extra;
  }
  if (withTime) {
    put16(raw, kTimestampExtraId);
    put16(raw, 5);
    raw += '\x01';
    put32(raw, static_cast<uint32_t>(info.st_mtime));
  }

  // A record with the same name replaces the old one in its place. The old entry's data stays in
  // the file before the directory but is no longer referenced.
  auto same =
      std::find_if(m_records.begin(), m_records.end(), [&](const CentralRecord& r) { return r.name == entryName; });
  if (same != m_records.end())
    *same = std::move(record);
  else
    m_records.push_back(std::move(record));
  // The next entry or the directory is written from here.
  m_nextOffset = m_sink->position();
  m_lastMethod = method;
  m_dirty = true;
  return AddResult::Added;
}

bool ZipWriter::commit() {
  // The directory goes at m_nextOffset. If it fails, a file on disk is rolled back to its last
  // commit, and a descriptor writer is marked broken.
  if (m_broken || !m_sink) return false;
  const uint64_t cdOffset = m_nextOffset;
  auto failed = [&] {
    if (m_onDisk) {
      m_sink->reset(cdOffset);
      abandon();
    } else {
      m_broken = true;
    }
    return false;
  };
  if (!m_sink->seek(cdOffset)) return failed();
  std::string tail;
  for (const CentralRecord& record : m_records) tail += record.raw;
  const uint64_t cdSize = tail.size();
  const uint64_t count = m_records.size();
  // ZIP64 is used when forced or when the count, offset or size would saturate a field of the
  // plain end record.
  const bool zip64 = m_forceZip64 || count >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
  if (zip64) {
    // The ZIP64 record follows the directory. Its size field counts the bytes after its first 12
    // (56 - 12 = 44). The locator gives disk 0, the record's offset and one disk in total.
    const uint64_t recordOffset = cdOffset + cdSize;
    put32(tail, kZip64EndSignature);
    put64(tail, kZip64EndSize - 12);
    put16(tail, kVersionMadeBy);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count);
    put64(tail, count);
    put64(tail, cdSize);
    put64(tail, cdOffset);
    put32(tail, kZip64LocatorSignature);
    put32(tail, 0);
    put64(tail, recordOffset);
    put32(tail, 1);
  }
  // The count is saturated only when it is too large or ZIP64 is forced; ZIP64 chosen only for the
  // offset or size still writes the true count.
  const uint16_t count16 = zip64 && (m_forceZip64 || count >= kMax16) ? kMax16 : static_cast<uint16_t>(count);
  put32(tail, kEndSignature);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, count16);
  put16(tail, count16);
  put32(tail, m_forceZip64 ? kMax32 : clamp32(cdSize));
  put32(tail, m_forceZip64 ? kMax32 : clamp32(cdOffset));
  put16(tail, static_cast<uint16_t>(m_comment.size()));
  tail.append(m_comment.begin(), m_comment.end());
  // The flush must come before the truncation, or the buffered bytes would land past the cut.
  if (!m_sink->append(tail) || !m_sink->flush()) return failed();
  const uint64_t end = cdOffset + tail.size();
  // Truncation drops any longer former tail; the new state becomes the snapshot that abandon()
  // restores. On a seekable descriptor, pwrite did not move the descriptor's position, so lseek
  // leaves it just past the archive.
  if (m_onDisk) {
    if (::ftruncate(m_sink->fd(), static_cast<off_t>(end)) != 0) {
      QSLogError("\nZipWriter.commit. Cannot cut '%s' to its end: %s", m_path.c_str(), std::strerror(errno));
      return failed();
    }
    m_committedRecords = m_records;
    m_committedTail = std::move(tail);
    m_committedTailOffset = cdOffset;
    m_committedLength = end;
    m_created = false;
    m_dirty = false;
  } else if (m_sink->seekable()) {
    ::lseek(m_sink->fd(), static_cast<off_t>(m_sink->base() + end), SEEK_SET);
  }
  return true;
}

void ZipWriter::abandon() {
  if (!m_onDisk || !m_sink) return;
  // A file this writer created is unlinked, and the writer accepts nothing after that.
  if (m_created) {
    ::unlink(m_path.c_str());
    m_sink.reset();
    m_broken = true;
    m_created = false;
    m_dirty = false;
    return;
  }
  if (!m_dirty) return;
  // The entries written since the last commit start at the committed tail offset, so writing the
  // saved tail there and truncating returns the file to the bytes of its last commit.
  m_sink->reset(m_committedTailOffset);
  const bool restored = m_sink->append(m_committedTail) && m_sink->flush() &&
                        ::ftruncate(m_sink->fd(), static_cast<off_t>(m_committedLength)) == 0;
  if (!restored) {
    QSLogError("\nZipWriter.abandon. Cannot restore '%s'", m_path.c_str());
    m_broken = true;
  }
  m_records = m_committedRecords;
  m_nextOffset = m_committedTailOffset;
  m_dirty = false;
}

std::vector<std::string> ZipWriter::entryNames() const {
  // Names in directory order; a replaced entry keeps its slot.
  std::vector<std::string> names;
  for (const CentralRecord& record : m_records) names.push_back(record.name);
  return names;
}

}  // namespace qs
