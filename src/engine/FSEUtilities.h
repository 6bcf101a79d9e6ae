#pragma once

// FSEUtilities: the stateless queries over the file-system change journal
// that let a run scan only the folders that changed since the last one.
//
// The journal itself is a FileSystemChangeSource. A source that keeps a
// per-volume journal gives each volume an identifier (UUID) and replays the
// events recorded after a position. The default source reads the journals of
// quayside-journal (JournalChangeSource). Where no journal can answer for
// sure (no recorder running, a gap, a missing watch limit), it gives the
// device no UUID or answers nullopt, and the caller rescans those folders
// whole.
//
// Folder-list entries (elements of "folderInfosArray") are dictionaries with
// "path" (absolute, beginning and ending with "/") and "mustRescanSubDirs"
// (bool: YES walks the folder's whole subtree, NO only its direct entries).
//
// Thread-safety: every operation may be called from any thread; the queries
// run synchronously on the caller's thread. setChangeSource() is meant for
// start-up and tests.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace qs {

// A journal of file-system events per device.
class FileSystemChangeSource {
 public:
  struct Event {
    std::string path;    // absolute, or relative to the device's root
    uint32_t flags = 0;  // FSEUtilities::kFlag...
    uint64_t eventId = 0;
  };

  virtual ~FileSystemChangeSource() = default;
  // The journal's current position.
  virtual uint64_t currentEventId() = 0;
  // The journal's identifier of the device; nullopt when it keeps none.
  virtual std::optional<std::string> uuidForDevice(dev_t device) = 0;
  // Every event recorded on `device` after `sinceEventId` at or under one of
  // `foldersToWatch`, oldest first. False when the journal cannot answer.
  [[nodiscard]] virtual bool eventsSince(dev_t device, uint64_t sinceEventId,
                                         const std::vector<std::string>& foldersToWatch,
                                         std::vector<Event>* events) = 0;
};

class FSEUtilities {
 public:
  FSEUtilities() = delete;

  // Event flags that demand a rescan of the folder's whole subtree.
  static constexpr uint32_t kFlagMustScanSubDirs = 0x1;
  static constexpr uint32_t kFlagEventIdsWrapped = 0x8;
  static constexpr uint32_t kFlagRootChanged = 0x20;
  static constexpr uint32_t kFlagItemIsDir = 0x20000;

  // Keys of the answer of getChangedFoldersInfoSinceLastEventId and of its entries.
  static constexpr const char* kFolderInfosArrayKey = "folderInfosArray";
  static constexpr const char* kLastEventIdKey = "lastEventId";
  static constexpr const char* kPathKey = "path";
  static constexpr const char* kMustRescanSubDirsKey = "mustRescanSubDirs";

  // The journal's current position. Without a journal: the clock, which lies
  // below every id a journal started later hands out.
  static uint64_t getCurrentEventId();
  // The device number (st_dev, links followed) of the item at `path`; false
  // when the path cannot be examined.
  [[nodiscard]] static bool getDevice(const std::string& path, dev_t* outDevice);
  // The journal's identifier of the device; nullopt when no journal can
  // answer for the volume.
  static std::optional<std::string> getDeviceUUID(dev_t device);
  // The folders under `foldersToWatch` changed on `device` since
  // `lastEventId` (nullopt: since now, which reports only what happens while
  // the journal is read): {"folderInfosArray": [entry, ...], "lastEventId":
  // id of the last event that was not a root change (absent when none)}, each
  // folder once, in order of first appearance. nullopt when the device has
  // no UUID or the journal cannot answer: the caller rescans whole.
  static std::optional<PlistValue::Dictionary> getChangedFoldersInfoSinceLastEventId(
      std::optional<uint64_t> lastEventId, const std::vector<std::string>& foldersToWatch, dev_t device);

  // Folds one event into an answer being built (the journal callback):
  // the path gets a leading and a trailing "/"; a must-scan-subdirectories,
  // ids-wrapped or root-changed flag, or an event on a folder, demands a
  // subtree rescan (which a later event without it never clears); the event
  // id becomes "lastEventId" unless the event is a root change.
  static void addEvent(const FileSystemChangeSource::Event& event, PlistValue::Dictionary& result);

  // Replaces the journal (null: back to the platform's own). Returns the
  // previous one.
  static std::shared_ptr<FileSystemChangeSource> setChangeSource(std::shared_ptr<FileSystemChangeSource> source);
  static std::shared_ptr<FileSystemChangeSource> changeSource();
};

}  // namespace qs
