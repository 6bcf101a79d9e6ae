/*
 * Turns one service entry, whose fields all arrive as text, into a RestoreItem or a
 * RestoreVersion. The two local helpers read a key as text (empty when absent) and as a whole
 * decimal number. Each builder rejects an entry only when a field it cannot do without is missing.
 */
#include "restore/RestoreItem.h"

#include <charconv>

#include "model/FileVersionInfo.h"

namespace qs {

namespace {

std::string text(const PlistValue& entry, const char* key) {
  const PlistValue* v = entry.get(key);
  return v ? v->stringValue() : std::string();
}

// Accepts only a string that is entirely a number: "42" and "-7" parse, while "", "4k" and " 42"
// give nullopt, so a malformed field counts as missing rather than as a partial value.
std::optional<int64_t> number(const PlistValue& entry, const char* key) {
  const std::string t = text(entry, key);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RestoreItem> RestoreItem::fromServiceEntry(const PlistValue& entry) {
  RestoreItem item;
  item.name = text(entry, "Name");
  if (item.name.empty()) return std::nullopt;
  // Only the exact text "File" marks a file; any other type, or none, is treated as a folder and
  // keeps fileID and deltaDetailsID at 0.
  item.isFile = text(entry, "Type") == "File";
  item.systemName = text(entry, "SystemName");
  item.folderPath = text(entry, "Path");
  item.fileSizeKb = number(entry, "FileSize").value_or(0);
  item.backupDate = text(entry, "BackupDate");
  if (item.isFile) {
    std::optional<int64_t> id = number(entry, "FileID");
    if (!id) return std::nullopt;
    item.fileID = *id;
    item.deltaDetailsID = number(entry, "DeltaDetailsID").value_or(0);
  }
  return item;
}

std::string RestoreVersion::fileListIDDeltaID() const {
  return FileVersionInfo::fileListIDDeltaIDWithFileListID(static_cast<int32_t>(fileListID),
                                                          static_cast<int32_t>(deltaDetailsID));
}

std::optional<RestoreVersion> RestoreVersion::fromServiceEntry(const PlistValue& entry) {
  RestoreVersion v;
  std::optional<int64_t> list = number(entry, "FileListID");
  if (!list) return std::nullopt;
  v.fileListID = *list;
  v.fileVersionID = number(entry, "FileVersionID").value_or(0);
  v.fileDetailsID = number(entry, "FileDetailsID").value_or(0);
  v.deltaDetailsID = number(entry, "DeltaDetailsID").value_or(0);
  v.sizeKb = number(entry, "Size").value_or(0);
  v.backupDate = text(entry, "BackupDate");
  v.versionDate = text(entry, "VersionDate");
  return v;
}

}  // namespace qs
