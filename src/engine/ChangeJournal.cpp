/*
 * Reads and writes per-device change journals. A journal is a binary file made of a magic prefix
 * followed by records, each a length, a body and a checksum. The first record is a header; event
 * records and watch-state records follow it. read() checks each record and rebuilds Contents,
 * writeWhole serialises Contents back into the same form through a temporary file and a rename,
 * and compact merges events above a floor before a rewrite. The same directory also holds a text
 * watch configuration, one position file per consumer and a lock file, which recorderRunning
 * probes.
 */
#include "engine/ChangeJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/XdgPaths.h"
#include "util/Base64.h"

namespace qs::ChangeJournal {

namespace fs = std::filesystem;

namespace {

// Little-endian, lowest byte first: 0x01020304 becomes the bytes 04 03 02 01; getU32 and getU64
// read the same order back.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length prefix lets a field hold any bytes, including spaces or newlines.
void putField(std::string& out, const std::string& field) {
  putU32(out, static_cast<uint32_t>(field.size()));
  out += field;
}

uint32_t getU32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The record layout is a 4-byte body length, the body, then the Base64::updateCRC32 value over the
// body, so each record takes 8 bytes more than its body.
std::string record(const std::string& body) {
  std::string out;
  out.reserve(body.size() + 8);
  putU32(out, static_cast<uint32_t>(body.size()));
  out += body;
  putU32(out, Base64::updateCRC32(0, body.data(), body.size()));
  return out;
}

// Reads the fields of a body from `pos`.
class FieldReader {
 public:
  // Holds a reference to body, so the reader must not outlive that string.
  FieldReader(const std::string& body, size_t pos) : m_body(body), m_pos(pos) {}
  bool field(std::string* out) {
    // Lengths are checked against the bytes that remain, by subtraction, so a huge declared length
    // cannot overflow the position.
    if (m_body.size() - m_pos < 4) return false;
    const uint32_t length = getU32(reinterpret_cast<const unsigned char*>(m_body.data() + m_pos));
    m_pos += 4;
    if (m_body.size() - m_pos < length) return false;
    out->assign(m_body, m_pos, length);
    m_pos += length;
    return true;
  }
  bool atEnd() const { return m_pos == m_body.size(); }

 private:
  const std::string& m_body;
  size_t m_pos;
};

// Accepts 1 to 20 decimal digits with no sign or spaces and rejects anything above UINT64_MAX. For
// example, with "18446744073709551616", v is 1844674407370955161 before the last digit, which is
// more than (UINT64_MAX - 6) / 10 = 1844674407370955160, so it returns false.
bool parseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// Removes trailing slashes but keeps the root: "/a//" becomes "/a", and "///" becomes "/".
std::string trimmedFolder(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool writeFileAtomically(const fs::path& file, const std::string& content) {
  const fs::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Escapes backslashes first, so that a newline can be stored as the two characters backslash and n
// and every value fits on one line.
std::string escapeLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

std::string unescapeLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end is kept as it is; any other escaped character stands for
    // itself, except n, which stands for a newline.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out.push_back(text[i] == 'n' ? '\n' : text[i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// The highest id the journal has reached: at least the header's baseId and compactedThrough, even
// when no events remain.
uint64_t Contents::lastId() const {
  uint64_t last = std::max(header.baseId, header.compactedThrough);
  for (const Event& e : events) last = std::max(last, e.id);
  return last;
}

fs::path directory() {
  // A non-empty QS_JOURNAL_DIR replaces the default location under the XDG state directory.
  if (const char* env = std::getenv("QS_JOURNAL_DIR"); env && *env) return fs::path(env);
  return XdgPaths::stateHome() / "Quayside" / "journal";
}

fs::path fileForDevice(const fs::path& dir, uint64_t device) {
  const dev_t dev = static_cast<dev_t>(device);
  // Named after the device's major and minor numbers; for example, major 8 and minor 1 give
  // "volume-8-1.qsj".
  return dir / ("volume-" + std::to_string(major(dev)) + "-" + std::to_string(minor(dev)) + ".qsj");
}

std::vector<fs::path> journalFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A directory that is missing or cannot be read gives an empty list, because the error code is
  // ignored.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("volume-", 0) == 0 && entry.path().extension() == ".qsj") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Numbers are stored as decimal text fields, and each root is one more field after the fixed five,
// so the roots run to the end of the body.
std::string encodeHeader(const Header& header) {
  std::string body(1, 'H');
  putField(body, header.uuid);
  putField(body, header.reason);
  putField(body, std::to_string(header.device));
  putField(body, std::to_string(header.baseId));
  putField(body, std::to_string(header.compactedThrough));
  for (const std::string& root : header.roots) putField(body, root);
  return record(body);
}

// The path takes up the rest of the body without a length prefix, which is why read() takes it
// from offset 13.
std::string encodeEvent(const Event& event) {
  std::string body(1, 'E');
  putU64(body, event.id);
  putU32(body, event.flags);
  body += event.path;
  return record(body);
}

std::string encodeWatchState(const std::string& path, bool missing) {
  std::string body(1, missing ? 'U' : 'W');
  body += path;
  return record(body);
}

// Returns Missing when the file cannot be opened, Damaged with a reason in why, or Ok; contents is
// written only on Ok and may be null for a check that only validates.
ReadResult read(const fs::path& file, Contents* contents, std::string* why) {
  auto damaged = [&](const std::string& text) {
    if (why) *why = file.filename().string() + ": " + text;
    return ReadResult::Damaged;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return ReadResult::Missing;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < kMagicSize || data.compare(0, kMagicSize, kMagic) != 0) return damaged("not a journal file");

  Contents result;
  bool haveHeader = false;
  size_t pos = kMagicSize;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  while (pos < data.size()) {
    // A partial record at the end is taken as one still being written: reading stops there and the
    // records before it count.
    if (data.size() - pos < 4) break;  // a record being written
    const uint32_t length = getU32(bytes + pos);
    // This needs room for the body and its 4-byte checksum after the length; for example, 10 bytes
    // left with a length of 4 need 4 + 4 + 4 = 12, so reading stops.
    if (data.size() - pos - 4 < static_cast<uint64_t>(length) + 4) break;  // cut short at the end
    const std::string body = data.substr(pos + 4, length);
    const uint32_t crc = getU32(bytes + pos + 4 + length);
    pos += 8 + static_cast<size_t>(length);
    // An empty body has no type byte, so it is treated as damage, just like a checksum mismatch.
    if (body.empty() || Base64::updateCRC32(0, body.data(), body.size()) != crc)
      return damaged("a record's checksum does not match");
    const char type = body[0];
    // The header must be the first record, because event checks depend on the header's ids.
    if (!haveHeader && type != 'H') return damaged("the header is missing");
    switch (type) {
      case 'H': {
        if (haveHeader) return damaged("a second header");
        FieldReader fields(body, 1);
        std::string device, base, compacted;
        if (!fields.field(&result.header.uuid) || !fields.field(&result.header.reason) || !fields.field(&device) ||
            !fields.field(&base) || !fields.field(&compacted) || !parseNumber(device, &result.header.device) ||
            !parseNumber(base, &result.header.baseId) || !parseNumber(compacted, &result.header.compactedThrough))
          return damaged("the header cannot be read");
        while (!fields.atEnd()) {
          std::string root;
          // Each root must be a non-empty absolute path.
          if (!fields.field(&root) || root.empty() || root.front() != '/') return damaged("a root cannot be read");
          result.header.roots.push_back(std::move(root));
        }
        haveHeader = true;
        break;
      }
      case 'E': {
        // Type, id, flags and at least one path byte: 14 bytes, which guarantees that the path is
        // not empty when front() is read below.
        if (body.size() < 1 + 8 + 4 + 1) return damaged("an event is too short");
        const auto* b = reinterpret_cast<const unsigned char*>(body.data());
        Event event{getU64(b + 1), getU32(b + 9), body.substr(13)};
        if (event.path.front() != '/') return damaged("an event path is not absolute");
        // The first event must be above the header's floor, and each later one above the event
        // before it, so ids strictly increase.
        const uint64_t floor = result.events.empty() ? std::max(result.header.baseId, result.header.compactedThrough)
                                                     : result.events.back().id;
        // Compaction keeps the ids in order; anything else is out of order.
        if (event.id <= floor) return damaged("event ids do not increase");
        result.events.push_back(std::move(event));
        break;
      }
      case 'U':
      case 'W': {
        std::string path = body.substr(1);
        if (path.empty() || path.front() != '/') return damaged("a folder path is not absolute");
        // Later records override earlier ones: U adds the folder to the unwatched set, W removes
        // it.
        if (type == 'U')
          result.unwatched.insert(std::move(path));
        else
          result.unwatched.erase(path);
        break;
      }
      default:
        return damaged("a record of unknown type");
    }
  }
  // A file that holds only the magic prefix has no header and counts as damaged.
  if (!haveHeader) return damaged("the header is missing");
  if (contents) *contents = std::move(result);
  return ReadResult::Ok;
}

bool writeWhole(const fs::path& file, const Contents& contents, std::string* why) {
  std::string data(kMagic, kMagicSize);
  data += encodeHeader(contents.header);
  // Writes unwatched folders as U records before the events, so the file reads back as the same
  // Contents.
  for (const std::string& path : contents.unwatched) data += encodeWatchState(path, true);
  for (const Event& event : contents.events) data += encodeEvent(event);
  if (!writeFileAtomically(file, data)) {
    // Reports errno as the file operation that failed left it.
    if (why) *why = file.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Drops events at or below floor and merges the rest per path into one event with the highest id
// and the OR of all flags, in id order. For example, (5,/a,1), (7,/b,2) and (9,/a,4) with floor 5
// become (7,/b,2) and (9,/a,5).
void compact(Contents& contents, uint64_t floor) {
  // Latest id and every flag per folder, for the events above the floor.
  std::map<std::string, std::pair<uint64_t, uint32_t>> latest;
  for (const Event& e : contents.events) {
    if (e.id <= floor) continue;
    auto& slot = latest[e.path];
    slot.first = std::max(slot.first, e.id);
    slot.second |= e.flags;
  }
  std::vector<Event> kept;
  kept.reserve(latest.size());
  for (auto& [path, value] : latest) kept.push_back(Event{value.first, value.second, path});
  // Each kept id comes from a different event, so after sorting the ids strictly increase, as
  // read() requires.
  std::sort(kept.begin(), kept.end(), [](const Event& a, const Event& b) { return a.id < b.id; });
  // compactedThrough only ever rises, so the floor for later events never goes back.
  contents.header.compactedThrough = std::max(contents.header.compactedThrough, floor);
  contents.events = std::move(kept);
}

bool recorderRunning(const fs::path& dir, pid_t* pid) {
  const fs::path lock = dir / kLockFileName;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  // No lock file means no recorder is reported.
  if (fd < 0) return false;
  // A shared lock can be taken only when no recorder holds its exclusive one.
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  // The probe's shared lock is released at once, so it never blocks a recorder from taking its
  // lock.
  if (free) ::flock(fd, LOCK_UN);
  if (!free && pid) {
    char buffer[32] = {};
    // The pid is read as decimal text from the start of the lock file, up to 31 bytes; if nothing
    // is read, it is 0.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    *pid = n > 0 ? static_cast<pid_t>(std::atol(buffer)) : 0;
  }
  ::close(fd);
  return !free;
}

std::string newUUID() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  // The kernel's value is accepted only when it has exactly 36 characters; otherwise a value is
  // built from the clock and pid in the same grouped hexadecimal layout.
  if (text.size() != 36) {
    // Without procfs: from the clock and the pid, still unique enough to tell
    // journals of this machine apart.
    char buffer[40];
    const uint64_t now = clockPosition();
    std::snprintf(buffer, sizeof buffer, "%08X-%04X-4%03X-8%03X-%012llX", static_cast<unsigned>(now >> 32),
                  static_cast<unsigned>(::getpid() & 0xFFFF), static_cast<unsigned>(now & 0xFFF),
                  static_cast<unsigned>((now >> 12) & 0xFFF), static_cast<unsigned long long>(now & 0xFFFFFFFFFFFFULL));
    text = buffer;
  }
  // Upper-cased, so both sources give the same letter case.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

uint64_t clockPosition() {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Nanoseconds since the epoch on the system clock; a clock at or before the epoch gives 1, so
  // the result is never 0.
  return now > 0 ? static_cast<uint64_t>(now) : 1;
}

std::string encodeWatchConfig(const WatchConfig& config) {
  std::string out;
  for (const std::string& path : config.includes) out += "include " + escapeLine(path) + "\n";
  for (const std::string& path : config.excludes) out += "exclude " + escapeLine(path) + "\n";
  // The max-watches line is left out when the value is 0, so 0 and a missing line read back the
  // same.
  if (config.maxWatches) out += "max-watches " + std::to_string(config.maxWatches) + "\n";
  return out;
}

WatchConfig parseWatchConfig(const std::string& text) {
  WatchConfig config;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    // Lines with no space, including empty lines, are skipped, and unknown keys are ignored.
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    const std::string value = unescapeLine(line.substr(space + 1));
    // Only absolute paths are kept for include and exclude, with trailing slashes removed by
    // trimmedFolder.
    if (key == "include" && !value.empty() && value.front() == '/')
      config.includes.push_back(trimmedFolder(value));
    else if (key == "exclude" && !value.empty() && value.front() == '/')
      config.excludes.push_back(trimmedFolder(value));
    else if (key == "max-watches")
      parseNumber(value, &config.maxWatches);
  }
  return config;
}

std::optional<WatchConfig> readWatchConfig(const fs::path& dir) {
  std::ifstream in(dir / kWatchConfigFileName, std::ios::binary);
  // nullopt only when the file cannot be opened; an empty file gives a default WatchConfig.
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseWatchConfig(text);
}

bool writeWatchConfig(const fs::path& dir, const WatchConfig& config) {
  const std::string content = encodeWatchConfig(config);
  {
    std::ifstream in(dir / kWatchConfigFileName, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Returns false both when the content is unchanged, in which case nothing is written, and
      // when the write fails.
      if (old == content) return false;
    }
  }
  std::error_code ec;
  // Errors are ignored here; if the directory is still missing, the write below fails.
  fs::create_directories(dir, ec);
  return writeFileAtomically(dir / kWatchConfigFileName, content);
}

bool writeConsumerPosition(const fs::path& dir, const std::string& name, uint64_t position) {
  std::string safe;
  // Every character other than letters, digits, '.' and '-' becomes '_', so "backup run" is stored
  // as "backup_run".
  for (char c : name) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_');
  std::error_code ec;
  fs::create_directories(dir, ec);
  return writeFileAtomically(dir / (std::string(kConsumerPrefix) + safe), std::to_string(position) + "\n");
}

std::optional<uint64_t> lowestConsumerPosition(const fs::path& dir) {
  std::optional<uint64_t> lowest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Skips the temporary files left behind by writeFileAtomically.
    if (name.rfind(kConsumerPrefix, 0) != 0 || entry.path().extension() == ".tmp") continue;
    std::ifstream in(entry.path());
    std::string text;
    std::getline(in, text);
    uint64_t value = 0;
    // An unreadable position counts as 0, so the lowest position becomes 0 and no events are given
    // up; for example, 40 and an unreadable file give 0, while 40 and 25 give 25.
    if (!parseNumber(text, &value)) value = 0;  // unreadable: keep everything
    lowest = lowest ? std::min(*lowest, value) : value;
  }
  // nullopt when no consumer file exists or the directory cannot be read.
  return lowest;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  const std::string p = trimmedFolder(path);
  const std::string f = trimmedFolder(folder);
  // Every absolute path is at or below the root folder.
  if (f == "/") return !p.empty() && p.front() == '/';
  // Requires a '/' right after the folder's prefix, so "/home/ab" is not below "/home/a", while
  // "/home/a/x/" is.
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace qs::ChangeJournal
