#pragma once

// ChangeJournal: the on-disk change journal that quayside-journal (the
// recorder) writes and FSEUtilities reads.
//
// The recorder watches the included folders with inotify and appends one
// folder-level event per change to the journal of the included folder's
// volume: "volume-<major>-<minor>.qsj" in the journal folder
// ($QS_JOURNAL_DIR, else $XDG_STATE_HOME/Quayside/journal). Event ids grow
// across every journal of the folder and across restarts of the recorder, so
// one position orders events of all volumes.
//
// File layout: the magic "QSJRNL1\n", then records. A record is
//   u32 length of the body | body | u32 CRC-32 of the body   (little-endian)
// and the body's first byte is its type:
//   'H' header (first record, once): fields uuid, reason, device, baseId,
//       compactedThrough, then one field per watched root folder;
//   'E' event: u64 id, u32 flags, path;
//   'U' / 'W' a folder whose watch is missing / present again: path.
// A field is u32 length + bytes. Every event of the journal has an id above
// baseId (the position at which the journal started) and above
// compactedThrough (events up to it were dropped). A journal whose uuid is
// empty cannot answer at all (reason says why: watch limit, unmounted, ...).
// A record cut short at the end of the file is a write in progress and is
// ignored; any other broken record makes the file damaged.
//
// Next to the journals: "recorder.lock" (held with flock by the running
// recorder, which writes its pid into it), "watch.conf" (what to watch,
// written by the client) and "consumer-<name>" files (the lowest position a
// client may still ask about; compaction keeps everything above the lowest).
//
// Thread-safety: free functions without shared state.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qs::ChangeJournal {

// Event flags (the values FSEUtilities understands).
inline constexpr uint32_t kFlagMustScanSubDirs = 0x1;
inline constexpr uint32_t kFlagItemIsDir = 0x20000;

inline constexpr const char* kMagic = "QSJRNL1\n";
inline constexpr size_t kMagicSize = 8;
inline constexpr const char* kLockFileName = "recorder.lock";
inline constexpr const char* kWatchConfigFileName = "watch.conf";
inline constexpr const char* kConsumerPrefix = "consumer-";

// Reasons of a journal that cannot answer (also shown by `quayside status`).
inline constexpr const char* kReasonWatchLimit = "watch limit";
inline constexpr const char* kReasonUnmounted = "volume unmounted or remounted";
inline constexpr const char* kReasonNoFolders = "no included folder on this volume";

struct Header {
  std::string uuid;  // empty: the journal cannot answer
  std::string reason;
  uint64_t device = 0;
  uint64_t baseId = 0;
  uint64_t compactedThrough = 0;
  std::vector<std::string> roots;
};

struct Event {
  uint64_t id = 0;
  uint32_t flags = 0;
  std::string path;  // absolute, without a trailing "/"
};

struct Contents {
  Header header;
  std::vector<Event> events;        // in file order (ids increase)
  std::set<std::string> unwatched;  // folders whose changes are not seen
  // The highest id of the journal (baseId when it has no event).
  uint64_t lastId() const;
};

enum class ReadResult { Ok, Missing, Damaged };

// The journal folder: $QS_JOURNAL_DIR when set and non-empty, else
// $XDG_STATE_HOME/Quayside/journal.
std::filesystem::path directory();
std::filesystem::path fileForDevice(const std::filesystem::path& directory, uint64_t device);
// Every journal file of the folder.
std::vector<std::filesystem::path> journalFiles(const std::filesystem::path& directory);

// Record encoders (complete records, ready to append).
std::string encodeHeader(const Header& header);
std::string encodeEvent(const Event& event);
std::string encodeWatchState(const std::string& path, bool missing);

// Reads a whole journal file. `why` (may be null) gets a description of damage.
ReadResult read(const std::filesystem::path& file, Contents* contents, std::string* why = nullptr);

// Writes a complete journal (magic, header, the unwatched folders and the
// events) to `file` through a temporary file and a rename.
bool writeWhole(const std::filesystem::path& file, const Contents& contents, std::string* why = nullptr);

// Drops the events at or below `floor` and keeps one event per folder (the
// latest id, every flag of the folder's events): a query since any position
// above the floor still names the same folders, with at least the same flags.
void compact(Contents& contents, uint64_t floor);

// Whether a recorder holds the lock of the folder; its pid when it does.
bool recorderRunning(const std::filesystem::path& directory, pid_t* pid = nullptr);

// A fresh random UUID, upper case.
std::string newUUID();
// Nanoseconds since the epoch: the floor of a new journal's first id.
uint64_t clockPosition();

// What the recorder watches: folders (with their subfolders) and the folders
// skipped below them. maxWatches 0 means the kernel's limit.
struct WatchConfig {
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  uint64_t maxWatches = 0;
  bool operator==(const WatchConfig&) const = default;
};
std::string encodeWatchConfig(const WatchConfig& config);
WatchConfig parseWatchConfig(const std::string& text);
std::optional<WatchConfig> readWatchConfig(const std::filesystem::path& directory);
// Writes watch.conf when its content differs; true when it was (re)written.
bool writeWatchConfig(const std::filesystem::path& directory, const WatchConfig& config);

// The lowest position a client may still ask about, per client name.
bool writeConsumerPosition(const std::filesystem::path& directory, const std::string& name, uint64_t position);
// The lowest position of every consumer; nullopt when there is none.
std::optional<uint64_t> lowestConsumerPosition(const std::filesystem::path& directory);

// True when `path` is `folder` or lies below it (both absolute; trailing
// slashes ignored).
bool isAtOrBelow(const std::string& path, const std::string& folder);

}  // namespace qs::ChangeJournal
