#pragma once

// RestoreItem and RestoreVersion: what the service lists of a stored file or
// folder and of one version of a file, as plain values read from the
// service's entries (all of whose fields are text). Tickets work on these,
// so that a restore asked for from the command line needs no local mirror
// of the account's tree.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace qs {

struct RestoreItem {
  std::string systemName;
  // The folder that holds the item, in the service's form ("\\Root\home");
  // empty for a drive (whose name is "\\Root"). A system is an item with an
  // empty name.
  std::string folderPath;
  std::string name;
  bool isFile = false;
  int64_t fileID = 0;
  int64_t deltaDetailsID = 0;
  int64_t fileSizeKb = 0;
  std::string backupDate;  // "yyyy-MM-dd HH:mm:ss", GMT

  bool isSystem() const { return name.empty(); }
  // The service path of the item itself (what listing the item's children
  // asks for): the folder and the name joined by a backslash.
  std::string servicePath() const {
    if (name.empty()) return std::string();
    return folderPath.empty() ? name : folderPath + "\\" + name;
  }

  // From a listing or search entry; nullopt when it lacks a name, or a file
  // lacks a FileID.
  static std::optional<RestoreItem> fromServiceEntry(const PlistValue& entry);
};

struct RestoreVersion {
  int64_t fileVersionID = 0;
  int64_t fileListID = 0;
  int64_t fileDetailsID = 0;
  int64_t deltaDetailsID = 0;  // 0 for a version stored whole
  int64_t sizeKb = 0;
  std::string backupDate;
  std::string versionDate;

  // The key by which the service knows the version ("FDLIST17?-1").
  std::string fileListIDDeltaID() const;
  // From a version entry; nullopt when FileListID is missing or no number.
  static std::optional<RestoreVersion> fromServiceEntry(const PlistValue& entry);
};

}  // namespace qs
