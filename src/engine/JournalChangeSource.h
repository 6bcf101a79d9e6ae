#pragma once

// JournalChangeSource: the change source of FSEUtilities over the journals
// that quayside-journal writes (see ChangeJournal.h).
//
// It answers only what the journal knows for sure:
// - a device has a UUID only while a recorder runs and the device's journal
//   is readable and complete (not stopped by the watch limit, an unmount,
//   damage);
// - events since a position are given only when the journal started at or
//   before that position and has not dropped events after it, and when every
//   asked folder lies below a folder the journal watches since its start.
//   Folders whose watch is missing are always reported, with the
//   must-scan-subfolders flag.
// Anything else makes FSEUtilities answer nil, and the caller rescans whole.
//
// Thread-safety: stateless apart from the folder; every call reads the files.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/FSEUtilities.h"

namespace qs {

class JournalChangeSource final : public FileSystemChangeSource {
 public:
  // An empty folder means ChangeJournal::directory() at each call.
  explicit JournalChangeSource(std::filesystem::path directory = {});

  uint64_t currentEventId() override;
  std::optional<std::string> uuidForDevice(dev_t device) override;
  [[nodiscard]] bool eventsSince(dev_t device, uint64_t sinceEventId, const std::vector<std::string>& foldersToWatch,
                                 std::vector<Event>* events) override;

  // Why the journal of `device` cannot answer now; empty when it can.
  std::string unavailableReason(dev_t device);
  // The lowest position the journal of `device` answers for (it started
  // there, or dropped what came before); nullopt when it cannot answer.
  std::optional<uint64_t> earliestPosition(dev_t device);

 private:
  std::filesystem::path folder() const;
  std::filesystem::path m_directory;
};

}  // namespace qs
