/*
 * Reads the kernel's mount table from /proc/self/mountinfo and answers three questions: which
 * mount holds a path, what small id that mount gets, and what name to show for it. currentMounts
 * keeps the file open and a parsed table in one process-wide cache guarded by a mutex, and
 * re-parses only when poll reports a change. Callers get a shared pointer, so a table they still
 * hold stays valid after the cache is replaced. mountForPath resolves the path with realpath and
 * then picks the longest matching mount point. displayName falls back from "Root" to a by-label
 * entry and then to the mount point's last component.
 */
#include "platform/Volumes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace qs {

namespace {

// Decodes the octal escapes mountinfo uses for space, tab, newline and "\".
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs a backslash and three octal digits. For example "\040" becomes
    // (0<<6)|(4<<3)|0 = 32, a space. A backslash too near the end is copied as is.
    if (s[i] == '\\' && i + 3 < s.size() && isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Decodes the "\xHH" escapes udev uses in /dev/disk/by-label names.
std::string unescapeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      // Two hex digits, e.g. "\x20" gives 0x20, a space. i then skips the 'x' and both digits.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Runs of spaces act as one separator, so no empty fields are produced. Tabs stay inside fields.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const size_t end = line.find(' ', pos);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    fields.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return fields;
}

bool parseInt(std::string_view s, int* out) {
  // At most nine digits keeps v at 999999999 or below, within int, so no overflow check is needed.
  // A sign or empty text fails.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// True when `prefix` is `path` or a folder above it (component-wise).
bool isPathPrefix(const std::string& prefix, const std::string& path) {
  // Every absolute path lies under "/". The component test below would reject it, since the
  // character after "/" in a path like "/a" is not another '/'.
  if (prefix == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // Component-wise: "/home" matches "/home" and "/home/a" but not "/homer".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// The cached table and the open mountinfo file whose poll() reports changes.
struct MountCache {
  std::mutex mutex;
  // Opened on first use and kept open for the whole process so poll can watch it. It stays -1
  // until then, or while opening fails.
  int fd = -1;
  std::shared_ptr<const std::vector<Mount>> mounts;
};

MountCache& mountCache() {
  static MountCache cache;
  return cache;
}

std::string readAll(int fd) {
  std::string text;
  // The same fd is read again after every change, so it is rewound first. A failed seek yields
  // empty text, which parses to an empty table.
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::vector<Mount> Volumes::parseMountInfo(std::string_view text) {
  // Each line: id parent major:minor root mount-point options [optional...] - fstype source super-options
  std::vector<Mount> mounts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto f = splitSpaces(line);
    // A usable line has at least the seven fields up to the first optional one. Shorter lines are
    // skipped.
    if (f.size() < 7) continue;
    Mount m;
    if (!parseInt(f[0], &m.mountId) || !parseInt(f[1], &m.parentId)) continue;
    const size_t colon = f[2].find(':');
    int major = 0;
    int minor = 0;
    if (colon == std::string_view::npos || !parseInt(f[2].substr(0, colon), &major) ||
        !parseInt(f[2].substr(colon + 1), &minor))
      continue;
    m.major = static_cast<unsigned>(major);
    m.minor = static_cast<unsigned>(minor);
    m.root = unescapeOctal(f[3]);
    m.mountPoint = unescapeOctal(f[4]);
    if (m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
    // Optional fields start at index 6 and run up to a lone "-". fstype and source follow it, and
    // they stay empty when the separator or they are missing.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 < f.size()) m.fsType = unescapeOctal(f[sep + 1]);
    if (sep + 2 < f.size()) m.source = unescapeOctal(f[sep + 2]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::shared_ptr<const std::vector<Mount>> Volumes::currentMounts() {
  MountCache& cache = mountCache();
  std::lock_guard lock(cache.mutex);
  // A failed open is retried on the next call, because fd stays -1.
  if (cache.fd < 0) cache.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (cache.fd < 0) return std::make_shared<const std::vector<Mount>>();

  // The first call has no table and parses unconditionally. A poll error also forces a re-read
  // instead of trusting the cache.
  bool stale = !cache.mounts;
  if (!stale) {
    // mountinfo signals POLLPRI|POLLERR once after every change of the mount
    // table; without that the cached table is current.
    pollfd p{cache.fd, POLLPRI, 0};
    // A zero timeout only checks for a pending change, so the call never blocks while the mutex is
    // held.
    const int r = ::poll(&p, 1, 0);
    stale = r < 0 || (r > 0 && (p.revents & (POLLPRI | POLLERR)));
  }
  if (stale) cache.mounts = std::make_shared<const std::vector<Mount>>(parseMountInfo(readAll(cache.fd)));
  return cache.mounts;
}

const Mount* Volumes::mountForResolvedPath(const std::vector<Mount>& mounts, const std::string& resolvedPath) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    if (!isPathPrefix(m.mountPoint, resolvedPath)) continue;
    // Longest mount point wins; of equal ones the later (mounted on top).
    if (!best || m.mountPoint.size() >= best->mountPoint.size()) best = &m;
  }
  return best;
}

std::optional<Mount> Volumes::mountForPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  const auto mounts = currentMounts();
  // `mounts` keeps the table alive while `m` points into it. Returning *m copies the Mount out
  // before the table can go.
  const Mount* m = mountForResolvedPath(*mounts, resolved);
  if (!m) return std::nullopt;
  return *m;
}

int16_t Volumes::referenceNumber(const Mount& mount) {
  // Example: id 40000 folds to (40000 % 32767 + 32767) % 32767 + 1 = 7234. Id 0 gives 1, and -1
  // gives 32767, so every id lands in 1..32767 and 0 is never produced.
  if (mount.mountId >= 1 && mount.mountId <= 32767) return static_cast<int16_t>(mount.mountId);
  const long folded = (static_cast<long>(mount.mountId) % 32767 + 32767) % 32767 + 1;
  return static_cast<int16_t>(folded);
}

std::string Volumes::displayName(const Mount& mount, const std::filesystem::path& labelsDir) {
  if (mount.mountPoint == "/") return "Root";
  // Mounts whose device major is 0 skip the label scan. An error while listing the folder ends the
  // scan and falls through to the mount-point name.
  if (mount.major != 0) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(labelsDir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // stat follows the by-label link to its device node. Entries that are not block devices are
      // ignored.
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
      if (::major(st.st_rdev) == mount.major && ::minor(st.st_rdev) == mount.minor) {
        std::string label = unescapeHex(it->path().filename().string());
        if (!label.empty()) return label;
      }
    }
  }
  const std::string name = std::filesystem::path(mount.mountPoint).filename().string();
  // A mount point whose last component is empty is shown whole.
  return name.empty() ? mount.mountPoint : name;
}

}  // namespace qs
