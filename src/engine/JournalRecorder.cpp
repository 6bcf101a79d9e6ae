/*
 * Records folder-level changes below the included folders of watch.conf into one journal file per
 * volume. start() takes the folder lock, raises the id counter above every id in the existing
 * journals, watches the journal folder and the mount table, and calls startAll() to build the
 * inotify watch trees and begin fresh journals. Watched folders are kept as Nodes keyed by watch
 * descriptor, linked to parent, first child and siblings, so pathOf() can rebuild paths and a
 * moved folder is relinked rather than watched again. run() or processEvents() feed each kernel
 * batch through handleEvent(), which buffers records in Journal::pending and only sets deferred
 * work (m_toReset, m_toCompact, m_resetAllReason and the flags). handleQueuedEvents() then appends
 * the batch and carries out that work in a fixed order. Ids come from the single counter m_lastId
 * and only grow, across all journals.
 */
#include "engine/JournalRecorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logging/Log.h"

#ifndef IN_MASK_CREATE
// Used by addTree so that inotify_add_watch fails with EEXIST for an inode that is already
// watched, instead of merging into that watch.
#define IN_MASK_CREATE 0x10000000
#endif

namespace qs {

namespace fs = std::filesystem;
using namespace ChangeJournal;

namespace {

// Mask for every watched folder: changes to its entries plus its own deletion or move.
// IN_EXCL_UNLINK drops events for unlinked children that are still open, and IN_ONLYDIR makes the
// add fail for anything that is not a directory.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Flags recorded for a folder whose whole subtree is new at its path.
constexpr uint32_t kNewFolderFlags = kFlagMustScanSubDirs | kFlagItemIsDir;

std::string joinPath(const std::string& folder, const std::string& name) {
  // Avoids a doubled slash under the root folder: ("/", "a") gives "/a", while ("/x", "a") gives
  // "/x/a".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Mount points in /proc/self/mountinfo write space, tab, newline and
// backslash as octal escapes.
std::string unescapeMountPath(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape is a backslash followed by exactly three octal digits, so "/mnt/my\040disk"
    // becomes "/mnt/my disk". A backslash without three octal digits after it is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// write may accept fewer bytes than asked, so it is called until every byte is out. An interrupted
// write is retried; any other error returns false and can leave part of the data written.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

JournalRecorder::JournalRecorder(Options options) : m_options(std::move(options)) {}

// Closing the inotify descriptor drops every watch with it. The lock descriptor is closed last.
JournalRecorder::~JournalRecorder() {
  for (auto& [device, journal] : m_journals)
    if (journal.fd >= 0) ::close(journal.fd);
  if (m_mountFd >= 0) ::close(m_mountFd);
  if (m_inotify >= 0) ::close(m_inotify);
  if (m_lockFd >= 0) ::close(m_lockFd);  // releases the lock
}

bool JournalRecorder::start(std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  std::error_code ec;
  // The error is ignored here; if the folder could not be made, the open below fails and reports
  // it.
  fs::create_directories(m_options.directory, ec);
  const fs::path lock = m_options.directory / kLockFileName;
  m_lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_lockFd < 0) return fail(lock.string() + ": " + std::strerror(errno));
  // LOCK_NB makes a second recorder fail at once instead of waiting. The lock lasts as long as
  // m_lockFd stays open.
  if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) return fail("another recorder is running on " + lock.string());
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is truncated before the pid is written at offset 0, so a shorter pid leaves no
  // trailing digits of an older one. A failure here only warns.
  if (::ftruncate(m_lockFd, 0) != 0 || ::pwrite(m_lockFd, pid.data(), pid.size(), 0) < 0)
    QSLogWarn("\nJournalRecorder.start. Cannot write the pid into %s", lock.c_str());

  // Ids continue above every id any earlier journal of the folder handed out.
  for (const fs::path& file : journalFiles(m_options.directory)) {
    Contents contents;
    // Only files that read as Ok count; a damaged file leaves m_lastId as it is, and startAll
    // deletes it.
    if (read(file, &contents) == ReadResult::Ok) m_lastId = std::max(m_lastId, contents.lastId());
  }

  // Non-blocking, so the read loop in handleQueuedEvents ends when the queue is empty instead of
  // blocking.
  m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_inotify < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  // The journal folder itself is watched so that handleDirectoryEvent sees edits of watch.conf,
  // changes of consumer position files, deleted journal files and the removal of the folder.
  m_directoryWd = ::inotify_add_watch(m_inotify, m_options.directory.c_str(),
                                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR);
  if (m_directoryWd < 0) return fail(m_options.directory.string() + ": " + std::strerror(errno));
  // Failure is not fatal: m_mountFd stays -1, and run() and processEvents() then skip mount
  // polling.
  m_mountFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);

  // A missing or unreadable watch.conf yields a default WatchConfig.
  m_config = readWatchConfig(m_options.directory).value_or(WatchConfig{});
  startAll("recorder starting");
  return true;
}

// Pre-increment, so the first id handed out is one above the highest seen: with m_lastId 41 the
// next id is 42.
uint64_t JournalRecorder::nextId() { return ++m_lastId; }

// --- journals ---------------------------------------------------------------------------

void JournalRecorder::writeHeaderFile(Journal& journal) {
  // The append descriptor is closed first; it is reopened below only for a usable journal.
  if (journal.fd >= 0) {
    ::close(journal.fd);
    journal.fd = -1;
  }
  Contents contents;
  contents.header = journal.header;
  contents.unwatched = journal.unwatched;
  std::string why;
  if (!writeWhole(journal.file, contents, &why)) {
    QSLogError("\nJournalRecorder. Cannot write the journal: %s", why.c_str());
    // Never leave an older journal in place that would claim to be complete.
    ::unlink(journal.file.c_str());
    return;
  }
  // An empty uuid marks an unusable journal. Only its header is written and no append descriptor
  // is kept, so record() skips it and recordWatchState() only updates its unwatched set.
  if (!journal.header.uuid.empty()) {
    journal.fd = ::open(journal.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // A file that cannot be reopened for appending is removed, by the same rule as above.
    if (journal.fd < 0) ::unlink(journal.file.c_str());
  }
  // The file now holds only what was just written, so growth counts from zero.
  journal.bytesSinceCompaction = 0;
}

void JournalRecorder::markUnusable(uint64_t device, const std::string& reason) {
  // The header keeps its roots but loses its uuid, and base and compactedThrough sit at the
  // current id. Unflushed records of the batch are dropped, while unwatched is kept and written
  // into the file.
  Journal& journal = m_journals[device];
  journal.file = fileForDevice(m_options.directory, device);
  journal.header.uuid.clear();
  journal.header.reason = reason;
  journal.header.device = device;
  journal.header.baseId = m_lastId;
  journal.header.compactedThrough = m_lastId;
  journal.pending.clear();
  journal.pendingEvents.clear();
  writeHeaderFile(journal);
}

void JournalRecorder::startJournal(uint64_t device) {
  Journal& journal = m_journals[device];
  journal.file = fileForDevice(m_options.directory, device);
  // A new journal starts above every id handed out and above the clock, so
  // that positions taken before it (even without a journal) lie below it.
  m_lastId = std::max(m_lastId, clockPosition());
  journal.header = Header{};
  journal.header.uuid = newUUID();
  journal.header.device = device;
  journal.header.baseId = m_lastId;
  journal.header.compactedThrough = m_lastId;
  // record() only appends events at or below these paths, which are taken from the roots on this
  // device at the time of the call.
  for (const Root& root : m_roots)
    if (root.device == device) journal.header.roots.push_back(root.path);
  journal.pending.clear();
  journal.pendingEvents.clear();
  writeHeaderFile(journal);
  QSLogInfo("\nJournalRecorder. Journal %s started for device %llu", journal.header.uuid.c_str(),
            static_cast<unsigned long long>(device));
}

void JournalRecorder::startAll(const std::string& reasonWhileRebuilding) {
  // Every journal stops answering before its watches change: a client must
  // never take a half-built set for a complete one.
  std::set<uint64_t> devices;
  // Journals on disk count as well as those in memory. A file that does not read as Ok is deleted,
  // and each readable one adds its device and raises m_lastId.
  for (const fs::path& file : journalFiles(m_options.directory)) {
    Contents contents;
    if (read(file, &contents) == ReadResult::Ok) {
      m_lastId = std::max(m_lastId, contents.lastId());
      devices.insert(contents.header.device);
    } else {
      ::unlink(file.c_str());
    }
  }
  for (const auto& [device, journal] : m_journals) devices.insert(device);
  // Every known device becomes unusable before any watch is dropped or added.
  for (uint64_t device : devices) markUnusable(device, reasonWhileRebuilding);

  stopWatching();
  m_roots.clear();
  // Clearing m_limited lets per-device resets run again after this rebuild.
  m_limited = false;
  std::set<std::string> seen;
  for (const std::string& include : m_config.includes) {
    // Duplicate and excluded includes are skipped. An include that is not a directory, or that
    // stat cannot reach, is still kept as a root with device 0; buildRoot skips such a root and no
    // journal is made for it.
    if (!seen.insert(include).second || isExcluded(include)) continue;
    Root root;
    root.path = include;
    struct stat st {};
    if (::stat(include.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) root.device = static_cast<uint64_t>(st.st_dev);
    m_roots.push_back(root);
  }
  // Cleared because addTree records again every folder it cannot watch.
  for (auto& [device, journal] : m_journals) journal.unwatched.clear();
  for (const Root& root : m_roots)
    if (root.device) m_journals[root.device].file = fileForDevice(m_options.directory, root.device);
  for (uint32_t i = 0; i < m_roots.size(); ++i) {
    // On the first failure everything is dropped through hitWatchLimit. startJournal is never
    // reached, so every journal stays marked "watch limit".
    if (!buildRoot(i)) {
      hitWatchLimit();
      return;
    }
  }
  std::set<uint64_t> used;
  for (const Root& root : m_roots)
    if (root.device) used.insert(root.device);
  // A device that had a journal but no longer has an included folder keeps an unusable journal
  // that says so.
  for (uint64_t device : devices)
    if (!used.count(device)) markUnusable(device, kReasonNoFolders);
  for (uint64_t device : used) startJournal(device);
  // Baseline against which handleMountChange compares later mount tables.
  m_mounts = mountSnapshot();
}

void JournalRecorder::resetJournal(uint64_t device, const std::string& reason) {
  QSLogWarn("\nJournalRecorder. Journal of device %llu starts again: %s", static_cast<unsigned long long>(device),
            reason.c_str());
  markUnusable(device, reason);
  // Cleared because rebuilding the roots below records every unwatchable folder again.
  m_journals[device].unwatched.clear();
  for (uint32_t i = 0; i < m_roots.size(); ++i) {
    Root& root = m_roots[i];
    if (root.device != device) continue;
    if (root.wd >= 0) removeTree(root.wd, true);
    root.wd = -1;
  }
  for (uint32_t i = 0; i < m_roots.size(); ++i) {
    if (m_roots[i].device != device) continue;
    struct stat st {};
    // When a root's device changed or it is gone, a reset of this one device cannot cover it, so
    // everything is rebuilt under the same reason.
    if (::stat(m_roots[i].path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != device) {
      // The folder now lies on another volume (or nowhere): start everything again.
      startAll(reason);
      return;
    }
    if (!buildRoot(i)) {
      hitWatchLimit();
      return;
    }
  }
  startJournal(device);
  // The mounts after the rebuild become the new baseline, so the same difference does not trigger
  // another reset.
  m_mounts = mountSnapshot();
}

void JournalRecorder::hitWatchLimit() {
  QSLogWarn("\nJournalRecorder. The watch limit was reached; the journals stop answering.");
  m_limited = true;
  stopWatching();
  for (Root& root : m_roots) root.wd = -1;
  // Every journal, including those of devices without roots, reports the watch limit. m_limited
  // stays set until startAll, and processEvents skips per-device resets meanwhile.
  for (auto& [device, journal] : m_journals) {
    journal.unwatched.clear();
    markUnusable(device, kReasonWatchLimit);
  }
  // A root's device that never had a journal gets one as well, so each root's volume answers
  // "watch limit".
  for (const Root& root : m_roots)
    if (root.device && !m_journals.count(root.device)) markUnusable(root.device, kReasonWatchLimit);
}

void JournalRecorder::restart(const std::string& reason) {
  // Runs startAll even when the configuration read is the same as before.
  m_config = readWatchConfig(m_options.directory).value_or(WatchConfig{});
  startAll(reason);
}

// --- watches ----------------------------------------------------------------------------

bool JournalRecorder::isExcluded(const std::string& path) const {
  // A path counts as excluded when it is at or below any exclude entry.
  return std::any_of(m_config.excludes.begin(), m_config.excludes.end(),
                     [&](const std::string& e) { return isAtOrBelow(path, e); });
}

bool JournalRecorder::buildRoot(uint32_t rootIndex) {
  Root& root = m_roots[rootIndex];
  root.wd = -1;
  // A root without a device (not a directory) is not watched; this is not a failure.
  if (!root.device) return true;
  return addTree(-1, root.path, root.path, rootIndex);
}

bool JournalRecorder::addTree(int parentWd, const std::string& name, const std::string& path, uint32_t rootIndex) {
  // Options::maxWatches overrides watch.conf. When both are 0 there is no own limit, and only the
  // kernel's ENOSPC stops the build.
  const uint64_t limit = m_options.maxWatches ? m_options.maxWatches : m_config.maxWatches;
  struct Item {
    int parent;
    std::string name;
    std::string path;
  };
  // An explicit stack keeps the call stack flat on deep trees and walks the tree depth first.
  std::vector<Item> stack{{parentWd, name, path}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (isExcluded(item.path)) continue;
    // Checked before each add: with a limit of 1000 and 1000 nodes, the build stops before the
    // 1001st watch.
    if (limit && m_nodes.size() >= limit) return false;
    const bool isRoot = item.parent < 0;
    // Folders below a root are added with IN_DONT_FOLLOW, so a symlink there is not followed; the
    // root itself may be a symlink.
    const uint32_t mask = kFolderMask | IN_MASK_CREATE | (isRoot ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(m_inotify, item.path.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      // ENOSPC means the kernel's watch limit was reached.
      if (err == ENOSPC) return false;
      if (err == EEXIST) continue;  // already watched (a nested included folder, a bind mount)
      if ((err == ENOENT || err == ENOTDIR) && !isRoot) continue;  // gone since it was listed
      // Any other failure, such as a folder that cannot be read or a root that does not exist,
      // becomes a missing-watch record.
      recordWatchState(item.path, true);
      continue;
    }
    // A descriptor already in m_nodes is not added a second time.
    if (m_nodes.count(wd)) continue;
    Node node;
    // A root's node holds its full path, so pathOf stops there with an absolute path.
    node.name = isRoot ? item.path : item.name;
    node.root = rootIndex;
    m_nodes.emplace(wd, std::move(node));
    if (isRoot)
      m_roots[rootIndex].wd = wd;
    else
      linkChild(item.parent, wd);

    // The folder is listed only after its watch is in place, so an entry created during the
    // listing still produces an event.
    DIR* dir = ::opendir(item.path.c_str());
    if (!dir) {
      // Watched, but what lies below cannot be listed, so not watched.
      recordWatchState(item.path, true);
      continue;
    }
    while (dirent* entry = ::readdir(dir)) {
      const char* n = entry->d_name;
      // Skips "." and "..".
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      bool isDir = entry->d_type == DT_DIR;
      std::string child = joinPath(item.path, n);
      // Some filesystems leave d_type unknown. lstat, not stat, so a symlink to a folder does not
      // count as a folder.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) stack.push_back({wd, n, std::move(child)});
    }
    ::closedir(dir);
  }
  return true;
}

void JournalRecorder::stopWatching() {
  for (const auto& [wd, node] : m_nodes) ::inotify_rm_watch(m_inotify, wd);
  m_nodes.clear();
  m_pendingMoves.clear();
  for (Root& root : m_roots) root.wd = -1;
}

void JournalRecorder::linkChild(int parentWd, int wd) {
  // The node is put at the head of the parent's child list. With an unknown parent it keeps the
  // parent descriptor but is in no list. A linked node takes its parent's root index.
  Node& node = m_nodes.at(wd);
  auto parent = m_nodes.find(parentWd);
  node.parent = parentWd;
  node.prevSibling = -1;
  node.nextSibling = -1;
  if (parent == m_nodes.end()) return;
  node.nextSibling = parent->second.firstChild;
  if (node.nextSibling >= 0) m_nodes.at(node.nextSibling).prevSibling = wd;
  parent->second.firstChild = wd;
  node.root = parent->second.root;
}

void JournalRecorder::unlinkChild(int wd) {
  Node& node = m_nodes.at(wd);
  // Siblings form a doubly linked list; the head has no previous sibling, so its parent's
  // firstChild is moved on instead.
  if (node.prevSibling >= 0)
    m_nodes.at(node.prevSibling).nextSibling = node.nextSibling;
  else if (auto parent = m_nodes.find(node.parent); parent != m_nodes.end())
    parent->second.firstChild = node.nextSibling;
  if (node.nextSibling >= 0) m_nodes.at(node.nextSibling).prevSibling = node.prevSibling;
  node.parent = node.prevSibling = node.nextSibling = -1;
}

void JournalRecorder::removeTree(int wd, bool removeWatches) {
  // Only the top node is unlinked; every descendant is erased as well, so their links need no
  // update. removeWatches is false when the kernel has already dropped the watch.
  if (!m_nodes.count(wd)) return;
  unlinkChild(wd);
  std::vector<int> stack{wd};
  while (!stack.empty()) {
    const int current = stack.back();
    stack.pop_back();
    auto it = m_nodes.find(current);
    if (it == m_nodes.end()) continue;
    // The children are pushed before the current node is erased, since the list is reached through
    // it.
    for (int child = it->second.firstChild; child >= 0;) {
      stack.push_back(child);
      auto c = m_nodes.find(child);
      child = c == m_nodes.end() ? -1 : c->second.nextSibling;
    }
    for (Root& root : m_roots)
      if (root.wd == current) root.wd = -1;
    if (removeWatches) ::inotify_rm_watch(m_inotify, current);
    m_nodes.erase(it);
  }
}

int JournalRecorder::childNamed(int parentWd, const std::string& name) const {
  auto parent = m_nodes.find(parentWd);
  if (parent == m_nodes.end()) return -1;
  // Linear scan of the parent's direct children.
  for (int child = parent->second.firstChild; child >= 0;) {
    const Node& node = m_nodes.at(child);
    if (node.name == name) return child;
    child = node.nextSibling;
  }
  return -1;
}

std::string JournalRecorder::pathOf(int wd) const {
  std::vector<const std::string*> names;
  // Walks parent links until a descriptor is not in m_nodes, then joins the names from the top:
  // nodes "/data", "a", "b" give "/data/a/b". An unknown descriptor gives "".
  for (auto it = m_nodes.find(wd); it != m_nodes.end(); it = m_nodes.find(it->second.parent))
    names.push_back(&it->second.name);
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path = path.empty() ? **it : joinPath(path, **it);
  return path;
}

// --- events -----------------------------------------------------------------------------

void JournalRecorder::record(const std::string& path, uint32_t flags) {
  uint64_t id = 0;
  for (auto& [device, journal] : m_journals) {
    // Unusable journals, and journals without an open file, take no events.
    if (journal.header.uuid.empty() || journal.fd < 0) continue;
    if (!std::any_of(journal.header.roots.begin(), journal.header.roots.end(),
                     [&](const std::string& root) { return isAtOrBelow(path, root); }))
      continue;
    // The same path with the same flags is recorded once per batch; flush() clears the set.
    if (!journal.pendingEvents.emplace(path, flags).second) continue;
    // One change takes a single id, shared by every journal that records it.
    if (!id) id = nextId();
    journal.pending += encodeEvent(Event{id, flags, path});
  }
}

void JournalRecorder::recordWatchState(const std::string& path, bool missing) {
  for (auto& [device, journal] : m_journals) {
    // A journal also matches through the current roots of its device, which covers a rebuild
    // during which its header roots may not be current.
    if (!std::any_of(journal.header.roots.begin(), journal.header.roots.end(),
                     [&](const std::string& root) { return isAtOrBelow(path, root); }) &&
        !std::any_of(m_roots.begin(), m_roots.end(),
                     [&](const Root& root) { return root.device == device && isAtOrBelow(path, root.path); }))
      continue;
    // Only a real flip counts: insert or erase must change the set, so a repeated report of the
    // same state appends nothing.
    const bool changed = missing ? journal.unwatched.insert(path).second : journal.unwatched.erase(path) > 0;
    if (changed && journal.fd >= 0) journal.pending += encodeWatchState(path, missing);
  }
}

void JournalRecorder::flush() {
  for (auto& [device, journal] : m_journals) {
    if (journal.pending.empty()) continue;
    // A failed or impossible append schedules a reset of that device; the batch is dropped either
    // way.
    if (journal.fd < 0 || !writeAll(journal.fd, journal.pending)) {
      QSLogError("\nJournalRecorder. Cannot append to %s: %s", journal.file.c_str(), std::strerror(errno));
      m_toReset.emplace(device, "journal file cannot be written");
    }
    journal.bytesSinceCompaction += journal.pending.size();
    journal.pending.clear();
    journal.pendingEvents.clear();
    // kCompactionGrowth is 1 << 20, that is 1 MiB appended since the last rewrite.
    if (journal.bytesSinceCompaction > kCompactionGrowth) m_toCompact.insert(device);
  }
}

void JournalRecorder::compactJournal(uint64_t device) {
  auto it = m_journals.find(device);
  if (it == m_journals.end() || it->second.header.uuid.empty()) return;
  Journal& journal = it->second;
  Contents contents;
  std::string why;
  const ReadResult result = read(journal.file, &contents, &why);
  // A different uuid means the file on disk is not this journal's, which is treated like a damaged
  // file.
  if (result != ReadResult::Ok || contents.header.uuid != journal.header.uuid) {
    resetJournal(device, result == ReadResult::Missing ? "journal file removed" : "journal file damaged " + why);
    return;
  }
  // With no consumer position on record, 0 is passed.
  compact(contents, lowestConsumerPosition(m_options.directory).value_or(0));
  journal.header.compactedThrough = contents.header.compactedThrough;
  if (!writeWhole(journal.file, contents, &why)) {
    QSLogError("\nJournalRecorder. Cannot compact the journal: %s", why.c_str());
    return;  // the old file is still complete
  }
  if (journal.fd >= 0) ::close(journal.fd);
  // If this reopen fails, fd stays -1, and the next flush with records schedules a reset.
  journal.fd = ::open(journal.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  journal.bytesSinceCompaction = 0;
}

void JournalRecorder::handleDirectoryEvent(const inotify_event& event) {
  // IN_IGNORED on this descriptor also means the folder's watch is gone.
  if (event.mask & (IN_DELETE_SELF | IN_IGNORED)) {
    m_directoryGone = true;
    return;
  }
  if (!event.len) return;
  const std::string name = event.name;
  if (name == kWatchConfigFileName && (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
    m_reloadRequested = true;
  } else if (name.rfind(kConsumerPrefix, 0) == 0 && (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) {
    for (const auto& [device, journal] : m_journals) m_toCompact.insert(device);
  } else if (event.mask & IN_DELETE) {
    // Only the deletion of a usable journal's file triggers a reset.
    for (const auto& [device, journal] : m_journals)
      if (journal.file.filename() == name && !journal.header.uuid.empty())
        m_toReset.emplace(device, "journal file removed");
  }
}

void JournalRecorder::handleEvent(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost, so every journal starts again once the batch is done.
    m_resetAllReason = "kernel event queue overflowed";
    return;
  }
  if (event.wd == m_directoryWd) {
    handleDirectoryEvent(event);
    return;
  }
  auto found = m_nodes.find(event.wd);
  if (found == m_nodes.end()) return;  // a watch removed since
  const int wd = event.wd;
  const bool isRoot = found->second.parent < 0;
  const uint32_t rootIndex = found->second.root;

  if (event.mask & IN_UNMOUNT) {
    // The reset is keyed by the device of the root this folder belongs to.
    if (rootIndex < m_roots.size()) m_toReset.emplace(m_roots[rootIndex].device, kReasonUnmounted);
    return;
  }
  if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A folder's own deletion or move is recorded through its parent; an
    // included folder has no watched parent, so it is reported whole from now
    // on (the scan finds what is, or is not, at its path).
    if (isRoot) {
      const std::string path = pathOf(wd);
      removeTree(wd, true);
      recordWatchState(path, true);
      record(path, kNewFolderFlags);
    } else if (event.mask & IN_IGNORED) {
      // The kernel has already removed this watch, so only the nodes of the subtree are dropped.
      // DELETE_SELF and MOVE_SELF of other folders are left to the parent's event.
      removeTree(wd, false);
    }
    return;
  }
  if (!event.len) return;  // the folder's own attributes: nothing inside changed

  const std::string name = event.name;
  const std::string folder = pathOf(wd);
  const std::string child = joinPath(folder, name);
  // Every named event inside a folder records that folder with flags 0.
  record(folder, 0);
  // Events about files end here; only folders change the watched set.
  if (!(event.mask & IN_ISDIR)) return;

  // The node is kept by cookie until the matching IN_MOVED_TO. An unmatched one is removed after
  // the batch, and the old path no longer counts as missing.
  if (event.mask & IN_MOVED_FROM) {
    const int moved = childNamed(wd, name);
    if (moved >= 0) m_pendingMoves[event.cookie] = moved;
    recordWatchState(child, false);
  } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    // A node still bearing this name, for example from a replaced folder, is dropped first.
    if (const int stale = childNamed(wd, name); stale >= 0) removeTree(stale, true);
    // Only IN_MOVED_TO looks up a cookie; a creation always builds new watches.
    auto pending = (event.mask & IN_MOVED_TO) ? m_pendingMoves.find(event.cookie) : m_pendingMoves.end();
    if (pending != m_pendingMoves.end() && m_nodes.count(pending->second)) {
      // Moved within the watched set: its watches follow it.
      const int moved = pending->second;
      m_pendingMoves.erase(pending);
      unlinkChild(moved);
      m_nodes.at(moved).name = name;
      linkChild(wd, moved);
      // A folder moved into an excluded path loses its watches, and nothing is recorded for it.
      if (isExcluded(child)) {
        removeTree(moved, true);
        return;
      }
    } else if (!isExcluded(child)) {
      // Reaching the limit is only flagged here; hitWatchLimit runs after the batch.
      if (!addTree(wd, name, child, rootIndex)) m_watchLimitHit = true;
    } else {
      return;
    }
    record(child, kNewFolderFlags);
  } else if (event.mask & IN_DELETE) {
    // A deleted folder no longer counts as missing. Its own node goes with the IN_IGNORED event of
    // its watch.
    recordWatchState(child, false);
  } else if ((event.mask & IN_ATTRIB) && childNamed(wd, name) < 0 && !isExcluded(child)) {
    // A folder that could not be watched may have become readable.
    bool wasMissing = false;
    // The folder counts as missing when any journal holds it in its unwatched set.
    for (const auto& [device, journal] : m_journals) wasMissing = wasMissing || journal.unwatched.count(child);
    if (wasMissing) {
      recordWatchState(child, false);
      if (!addTree(wd, name, child, rootIndex)) m_watchLimitHit = true;
      record(child, kNewFolderFlags);
    }
  }
}

// mountinfo fields are read in order: mount id, parent id, major:minor, root, mount point and
// options. Mounts at, below or above a root are kept, joined as one string per root device, so
// that handleMountChange can compare strings.
std::map<uint64_t, std::string> JournalRecorder::mountSnapshot() const {
  std::map<uint64_t, std::string> snapshot;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountPoint, options;
    // Lines with fewer than six fields are skipped.
    if (!(fields >> id >> parent >> devno >> root >> mountPoint >> options)) continue;
    mountPoint = unescapeMountPath(mountPoint);
    for (const Root& r : m_roots) {
      if (!r.device) continue;
      if (isAtOrBelow(mountPoint, r.path) || isAtOrBelow(r.path, mountPoint))
        snapshot[r.device] += id + " " + devno + " " + mountPoint + " " + options + "\n";
    }
  }
  return snapshot;
}

void JournalRecorder::handleMountChange() {
  const std::map<uint64_t, std::string> now = mountSnapshot();
  for (const Root& root : m_roots) {
    struct stat st {};
    // A root that stat cannot reach gives device 0, which differs from any watched device, so
    // everything is rebuilt.
    const uint64_t device = ::stat(root.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
    if (device != root.device) {
      m_resetAllReason = kReasonUnmounted;
      return;
    }
  }
  for (const auto& [device, journal] : m_journals) {
    auto before = m_mounts.find(device);
    auto after = now.find(device);
    const std::string a = before == m_mounts.end() ? std::string() : before->second;
    const std::string b = after == now.end() ? std::string() : after->second;
    // Example: mounting a disk at a folder below a root adds a line to that root device's string,
    // so its journal starts again.
    if (a != b) m_toReset.emplace(device, kReasonUnmounted);
  }
}

void JournalRecorder::processEvents() {
  // A poll of the mount table reports each change once; run() may have seen it.
  if (m_mountFd >= 0) {
    // Timeout 0: only checks whether the mount table changed; it never waits.
    pollfd mount{m_mountFd, POLLPRI, 0};
    if (::poll(&mount, 1, 0) > 0 && (mount.revents & (POLLPRI | POLLERR))) handleMountChange();
  }
  handleQueuedEvents();
}

void JournalRecorder::handleQueuedEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    // Reads until the queue is empty (EAGAIN) or read returns 0; only EINTR is retried.
    const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      handleEvent(*event);
      // Each record is the fixed header followed by len bytes of name, padding included.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // A folder moved away without arriving in a watched folder left the set.
  for (const auto& [cookie, wd] : m_pendingMoves) removeTree(wd, true);
  m_pendingMoves.clear();

  // Order matters: the batch is appended to the current journals before any reset replaces them. A
  // reset of everything then makes per-device resets moot, and compaction comes last.
  if (m_watchLimitHit) {
    m_watchLimitHit = false;
    hitWatchLimit();
  }
  flush();
  // Recreates the folder and locks a new lock file. If another process holds that lock, the old
  // lock descriptor is kept.
  if (m_directoryGone) {
    m_directoryGone = false;
    std::error_code ec;
    fs::create_directories(m_options.directory, ec);
    // The lock file went with the folder: lock a new one.
    const fs::path lock = m_options.directory / kLockFileName;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::pwrite(fd, pid.data(), pid.size(), 0) < 0) QSLogWarn("\nJournalRecorder. Cannot write the pid.");
      if (m_lockFd >= 0) ::close(m_lockFd);
      m_lockFd = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
    m_directoryWd = ::inotify_add_watch(m_inotify, m_options.directory.c_str(),
                                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR);
    // Every journal is forgotten, and the reset of everything below builds them again in the new
    // folder.
    for (auto& [device, journal] : m_journals)
      if (journal.fd >= 0) ::close(journal.fd);
    m_journals.clear();
    m_resetAllReason = "journal folder removed";
  }
  if (m_reloadRequested) {
    m_reloadRequested = false;
    const WatchConfig config = readWatchConfig(m_options.directory).value_or(WatchConfig{});
    // A reload resets only when the configuration actually differs.
    if (!(config == m_config)) {
      m_config = config;
      m_resetAllReason = "watched folders changed";
    }
  }
  if (!m_resetAllReason.empty()) {
    const std::string reason = std::move(m_resetAllReason);
    m_resetAllReason.clear();
    // startAll rebuilds every device, so per-device resets are dropped.
    m_toReset.clear();
    startAll(reason);
  }
  const std::map<uint64_t, std::string> resets = std::move(m_toReset);
  m_toReset.clear();
  for (const auto& [device, reason] : resets) {
    // While the watch limit holds, no single journal is rebuilt.
    if (m_limited) break;
    resetJournal(device, reason);
  }
  const std::set<uint64_t> compactions = std::move(m_toCompact);
  m_toCompact.clear();
  for (uint64_t device : compactions) compactJournal(device);
}

int JournalRecorder::run(int stopFd) {
  while (true) {
    // The mount table signals a change with POLLPRI. Without it, count is 2 and the third entry is
    // not polled.
    pollfd fds[3] = {{m_inotify, POLLIN, 0}, {stopFd, POLLIN, 0}, {m_mountFd, POLLPRI, 0}};
    const nfds_t count = m_mountFd >= 0 ? 3 : 2;
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      QSLogError("\nJournalRecorder.run. poll: %s", std::strerror(errno));
      return 1;
    }
    // A readable or hung-up stop descriptor ends the loop before events of that wake-up are
    // handled.
    if (fds[1].revents) return 0;
    if (count == 3 && (fds[2].revents & (POLLPRI | POLLERR))) handleMountChange();
    handleQueuedEvents();
  }
}

}  // namespace qs
