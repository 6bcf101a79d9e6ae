/*
 * Answers FileSystemChangeSource queries by reading the journal files on every call, keeping no
 * state besides the folder. Each query first checks that a recorder holds the lock, then reads the
 * device's journal and refuses (false or nullopt) when it is missing, damaged or has an empty
 * uuid. eventsSince further requires the asked position and folders to lie within what the header
 * covers, then emits must-scan events for unwatched folders before the recorded events past the
 * position.
 */
#include "engine/JournalChangeSource.h"

#include <algorithm>

#include "engine/ChangeJournal.h"
#include "logging/Log.h"

namespace qs {

namespace fs = std::filesystem;
using namespace ChangeJournal;

JournalChangeSource::JournalChangeSource(fs::path directory) : m_directory(std::move(directory)) {}

// An empty directory is resolved again on each call, so the journal folder follows the environment
// at that moment.
fs::path JournalChangeSource::folder() const { return m_directory.empty() ? ChangeJournal::directory() : m_directory; }

uint64_t JournalChangeSource::currentEventId() {
  // Every journal's ids lie above every id handed out before it and above the
  // clock at its start, so without a journal the clock is a position below
  // any event that a later journal records.
  bool any = false;
  uint64_t current = 0;
  for (const fs::path& file : journalFiles(folder())) {
    Contents contents;
    // Missing or damaged files are skipped; the result is the highest lastId over every readable
    // journal, including ones whose uuid is empty.
    if (read(file, &contents) != ReadResult::Ok) continue;
    any = true;
    current = std::max(current, contents.lastId());
  }
  return any ? current : clockPosition();
}

std::string JournalChangeSource::unavailableReason(dev_t device) {
  const fs::path dir = folder();
  if (!recorderRunning(dir)) return "the recorder is not running";
  Contents contents;
  std::string why;
  switch (read(fileForDevice(dir, device), &contents, &why)) {
    case ReadResult::Missing:
      return "no journal for this volume";
    case ReadResult::Damaged:
      return "the journal is damaged (" + why + ")";
    case ReadResult::Ok:
      break;
  }
  // A journal with an empty uuid reports its header reason, or "stopped" when none was recorded.
  if (contents.header.uuid.empty()) return contents.header.reason.empty() ? "stopped" : contents.header.reason;
  return {};
}

std::optional<uint64_t> JournalChangeSource::earliestPosition(dev_t device) {
  const fs::path dir = folder();
  if (!recorderRunning(dir)) return std::nullopt;
  Contents contents;
  if (read(fileForDevice(dir, device), &contents) != ReadResult::Ok || contents.header.uuid.empty())
    return std::nullopt;
  // Example: baseId 100 and compactedThrough 250 give 250, the lowest position above which every
  // event is still in the file.
  return std::max(contents.header.baseId, contents.header.compactedThrough);
}

std::optional<std::string> JournalChangeSource::uuidForDevice(dev_t device) {
  const fs::path dir = folder();
  if (!recorderRunning(dir)) return std::nullopt;
  Contents contents;
  if (read(fileForDevice(dir, device), &contents) != ReadResult::Ok || contents.header.uuid.empty())
    return std::nullopt;
  return contents.header.uuid;
}

bool JournalChangeSource::eventsSince(dev_t device, uint64_t sinceEventId,
                                      const std::vector<std::string>& foldersToWatch, std::vector<Event>* events) {
  const fs::path dir = folder();
  if (!recorderRunning(dir)) return false;
  Contents contents;
  std::string why;
  if (read(fileForDevice(dir, device), &contents, &why) != ReadResult::Ok) {
    if (!why.empty()) QSLogWarn("\nJournalChangeSource.eventsSince. %s", why.c_str());
    return false;
  }
  const Header& header = contents.header;
  if (header.uuid.empty()) return false;
  // Events between the position and the journal's start (or its dropped
  // part) are unknown.
  if (sinceEventId < std::max(header.baseId, header.compactedThrough)) return false;
  // Each asked folder must lie at or below a root named in the header; any folder outside them
  // makes the whole query fail.
  for (const std::string& folder : foldersToWatch) {
    if (!std::any_of(header.roots.begin(), header.roots.end(),
                     [&](const std::string& root) { return isAtOrBelow(folder, root); }))
      return false;
  }
  auto asked = [&](const std::string& path) {
    return std::any_of(foldersToWatch.begin(), foldersToWatch.end(),
                       [&](const std::string& folder) { return isAtOrBelow(path, folder); });
  };
  // Unwatched-folder events carry the journal's highest id and are reported whatever sinceEventId
  // is.
  const uint64_t last = contents.lastId();
  for (const std::string& path : contents.unwatched) {
    // A missing watch above an asked folder leaves that whole folder unseen.
    for (const std::string& folder : foldersToWatch) {
      // When the unwatched path lies at or below an asked folder that path is reported, otherwise
      // an asked folder below it is reported instead; example: unwatched /a/b with asked /a gives
      // /a/b, with asked /a/b/c gives /a/b/c.
      if (isAtOrBelow(path, folder))
        events->push_back(Event{path, FSEUtilities::kFlagMustScanSubDirs, last});
      else if (isAtOrBelow(folder, path))
        events->push_back(Event{folder, FSEUtilities::kFlagMustScanSubDirs, last});
    }
  }
  for (const ChangeJournal::Event& e : contents.events) {
    // Only events newer than the position and at or under an asked folder pass, keeping the file's
    // increasing id order.
    if (e.id <= sinceEventId || !asked(e.path)) continue;
    events->push_back(Event{e.path, e.flags, e.id});
  }
  return true;
}

}  // namespace qs
