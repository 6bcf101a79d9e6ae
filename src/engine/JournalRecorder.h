#pragma once

// JournalRecorder: the work of quayside-journal. Watches the included folders
// of watch.conf with inotify (every folder below them, following folders that
// appear, disappear and move) and appends folder-level events to the
// per-volume journals of ChangeJournal.
//
// What is appended for a change:
// - something created, written, changed, renamed or deleted directly inside
//   a folder: an event for that folder (flags 0: look at its direct entries);
// - a folder created or moved in (from outside or from elsewhere in the set):
//   the same for its parent, and an event with the must-scan-subfolders flag
//   for the folder itself (its whole subtree is new at that path); its
//   watches are added before the event is written, so whatever the scan of
//   that subtree does not see is recorded later;
// - a folder whose watch cannot be added (not readable): a "missing watch"
//   record, which makes every query report it with the must-scan-subfolders
//   flag until it is watched again.
//
// Whenever changes may have been missed, the journal starts again under a new
// UUID (the client then rescans that volume in full): at start-up (nothing
// was recorded while the recorder was not running), after a kernel queue
// overflow, an unmount or a change of the mounts below or above an included
// folder, a change of watch.conf, a removed or damaged journal file. When
// the watch limit (the kernel's, or maxWatches of watch.conf) is reached, all
// watches are dropped and every journal says "watch limit" until the watched
// set changes: a journal that knows it is incomplete answers nothing.
//
// Bounded resources: one node per watched folder (its name, links to parent,
// children and siblings, and the inotify watch, about 100 bytes); journal
// files are compacted when a client position moves or they grow by
// kCompactionGrowth bytes; nothing runs while nothing changes (run() blocks
// in poll).
//
// Not thread-safe: one thread owns the recorder.

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/ChangeJournal.h"

namespace qs {

class JournalRecorder {
 public:
  static constexpr uint64_t kCompactionGrowth = 1 << 20;

  struct Options {
    std::filesystem::path directory;  // the journal folder
    // Overrides watch.conf's limit when non-zero.
    uint64_t maxWatches = 0;
  };

  explicit JournalRecorder(Options options);
  ~JournalRecorder();
  JournalRecorder(const JournalRecorder&) = delete;
  JournalRecorder& operator=(const JournalRecorder&) = delete;

  // Takes the recorder lock (false with `error` when another recorder holds
  // it), reads watch.conf and starts every journal under a new UUID.
  bool start(std::string* error);

  // Handles every queued inotify event and mount change without blocking.
  void processEvents();

  // Blocks in poll and handles events until `stopFd` becomes readable (or
  // hangs up). Returns 0, or 1 after a fatal error.
  int run(int stopFd);

  // Reads watch.conf again and starts every journal again, whether or not
  // anything changed.
  void restart(const std::string& reason);

  size_t watchCount() const { return m_nodes.size(); }
  int inotifyDescriptor() const { return m_inotify; }

 private:
  struct Node {
    std::string name;  // a root's node holds the root's whole path
    int parent = -1;
    int firstChild = -1;
    int nextSibling = -1;
    int prevSibling = -1;
    uint32_t root = 0;
  };
  struct Root {
    std::string path;
    uint64_t device = 0;
    int wd = -1;  // -1: not watched
  };
  struct Journal {
    std::filesystem::path file;
    int fd = -1;
    ChangeJournal::Header header;
    std::set<std::string> unwatched;
    std::string pending;  // records of the current batch
    std::set<std::pair<std::string, uint32_t>> pendingEvents;
    uint64_t bytesSinceCompaction = 0;
  };

  void startAll(const std::string& reasonWhileRebuilding);
  void stopWatching();
  void startJournal(uint64_t device);
  void markUnusable(uint64_t device, const std::string& reason);
  void resetJournal(uint64_t device, const std::string& reason);
  bool buildRoot(uint32_t rootIndex);
  // Adds watches for `path` and every folder below it; false when the
  // watch limit was reached.
  bool addTree(int parentWd, const std::string& name, const std::string& path, uint32_t rootIndex);
  void removeTree(int wd, bool removeWatches);
  void unlinkChild(int wd);
  void linkChild(int parentWd, int wd);
  int childNamed(int parentWd, const std::string& name) const;
  std::string pathOf(int wd) const;
  bool isExcluded(const std::string& path) const;
  void hitWatchLimit();

  void handleEvent(const inotify_event& event);
  void handleDirectoryEvent(const inotify_event& event);
  void handleMountChange();
  void handleQueuedEvents();
  std::map<uint64_t, std::string> mountSnapshot() const;

  void record(const std::string& path, uint32_t flags);
  void recordWatchState(const std::string& path, bool missing);
  void flush();
  void compactAll();
  void compactJournal(uint64_t device);
  void writeHeaderFile(Journal& journal);
  uint64_t nextId();

  Options m_options;
  ChangeJournal::WatchConfig m_config;
  int m_lockFd = -1;
  int m_inotify = -1;
  int m_directoryWd = -1;
  int m_mountFd = -1;
  bool m_limited = false;
  uint64_t m_lastId = 0;
  std::vector<Root> m_roots;
  std::map<uint64_t, Journal> m_journals;
  std::unordered_map<int, Node> m_nodes;
  std::map<uint32_t, int> m_pendingMoves;  // cookie -> wd of a folder moved away
  std::map<uint64_t, std::string> m_mounts;
  // Work decided while events are read, done once the batch is handled.
  std::map<uint64_t, std::string> m_toReset;  // device -> reason
  std::set<uint64_t> m_toCompact;
  std::string m_resetAllReason;
  bool m_watchLimitHit = false;
  bool m_reloadRequested = false;
  bool m_directoryGone = false;
};

}  // namespace qs
