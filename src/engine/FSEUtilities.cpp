/*
 * Picks the change source used by every query (one installed through setChangeSource, else a
 * shared JournalChangeSource) and turns its events into the folder-list dictionary.
 * getChangedFoldersInfoSinceLastEventId checks that the device has a UUID, asks the source for
 * events since a position, and folds each one with addEvent, which merges entries per folder path
 * and tracks lastEventId.
 */
#include "engine/FSEUtilities.h"

#include <sys/stat.h>

#include <mutex>

#include "engine/JournalChangeSource.h"
#include "logging/Log.h"

namespace qs {

namespace {

// The mutex guards every read and swap of the installed source pointer.
std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<FileSystemChangeSource>& installedSource() {
  static std::shared_ptr<FileSystemChangeSource> source;
  return source;
}

std::shared_ptr<FileSystemChangeSource> platformSource() {
  // Built once on first use; with an empty folder it resolves the journal directory at each call.
  static const std::shared_ptr<FileSystemChangeSource> source = std::make_shared<JournalChangeSource>();
  return source;
}

}  // namespace

std::shared_ptr<FileSystemChangeSource> FSEUtilities::changeSource() {
  std::lock_guard lock(sourceMutex());
  // A null installed source falls back to the platform one, so setChangeSource(nullptr) restores
  // the default.
  return installedSource() ? installedSource() : platformSource();
}

std::shared_ptr<FileSystemChangeSource> FSEUtilities::setChangeSource(std::shared_ptr<FileSystemChangeSource> source) {
  std::lock_guard lock(sourceMutex());
  // When nothing was installed the platform source is returned rather than null, so the caller
  // always gets back a usable source.
  std::shared_ptr<FileSystemChangeSource> previous = installedSource() ? installedSource() : platformSource();
  installedSource() = std::move(source);
  return previous;
}

uint64_t FSEUtilities::getCurrentEventId() { return changeSource()->currentEventId(); }

bool FSEUtilities::getDevice(const std::string& path, dev_t* outDevice) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (outDevice) *outDevice = st.st_dev;
  return true;
}

std::optional<std::string> FSEUtilities::getDeviceUUID(dev_t device) { return changeSource()->uuidForDevice(device); }

void FSEUtilities::addEvent(const FileSystemChangeSource::Event& event, PlistValue::Dictionary& result) {
  std::string path = event.path;
  // Example: "a/b" and "/a/b" both become "/a/b/"; an empty path becomes "/".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path.push_back('/');
  const bool mustRescan =
      (event.flags & (kFlagMustScanSubDirs | kFlagEventIdsWrapped | kFlagRootChanged | kFlagItemIsDir)) != 0;

  PlistValue& infos = result[kFolderInfosArrayKey];
  if (!infos.isArray()) infos = PlistValue(PlistValue::Array());
  PlistValue::Array& entries = *infos.asArray();
  // Entries are searched by path, so repeated events on one folder collapse into its first entry
  // and keep first-appearance order; mustRescan is only ever set to true there, never cleared.
  bool found = false;
  for (PlistValue& entry : entries) {
    const PlistValue* entryPath = entry.get(kPathKey);
    if (entryPath && entryPath->isString() && *entryPath->asString() == path) {
      if (mustRescan) entry[kMustRescanSubDirsKey] = PlistValue(true);
      found = true;
      break;
    }
  }
  if (!found) {
    entries.push_back(PlistValue(
        PlistValue::Dictionary{{kPathKey, PlistValue(path)}, {kMustRescanSubDirsKey, PlistValue(mustRescan)}}));
  }
  // Root-changed events leave lastEventId alone; any other event overwrites it, so it ends at the
  // id of the last such event folded in.
  if (!(event.flags & kFlagRootChanged)) result[kLastEventIdKey] = PlistValue(event.eventId);
}

std::optional<PlistValue::Dictionary> FSEUtilities::getChangedFoldersInfoSinceLastEventId(
    std::optional<uint64_t> lastEventId, const std::vector<std::string>& foldersToWatch, dev_t device) {
  std::shared_ptr<FileSystemChangeSource> source = changeSource();
  // Without a UUID the journal cannot vouch for the device, so no events are asked for.
  if (!source->uuidForDevice(device)) return std::nullopt;

  // The array exists even when no event arrives; lastEventId is then absent.
  PlistValue::Dictionary result{{kFolderInfosArrayKey, PlistValue(PlistValue::Array())}};
  // With no position the query starts at the current id, so only events recorded after it are
  // returned.
  const uint64_t since = lastEventId ? *lastEventId : source->currentEventId();
  std::vector<FileSystemChangeSource::Event> events;
  if (!source->eventsSince(device, since, foldersToWatch, &events)) {
    QSLogWarn(
        "\nFSEUtilities.getChangedFoldersInfoSinceLastEventId. The change journal could not answer for device "
        "%llu; its folders are rescanned whole.",
        static_cast<unsigned long long>(device));
    return std::nullopt;
  }
  for (const FileSystemChangeSource::Event& event : events) addEvent(event, result);
  return result;
}

}  // namespace qs
