#pragma once

// FileAttributesContainer: what a Baseline (a backed-up file) and an Update
// (a file a scan found) share. Abstract: fetching it returns both kinds.
// `path` links an update to the baseline of the same file; equal
// `dateModified` values mean the file is unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "model/ManagedObject.h"

namespace qs {

class FileAttributesContainer : public ManagedObject {
 public:
  std::optional<std::string> path() const { return stringForKey("path"); }
  void setPath(const std::string& value) { setValue("path", value); }
  std::optional<std::string> filename() const { return stringForKey("filename"); }
  void setFilename(const std::string& value) { setValue("filename", value); }
  // The extension as in the file name (case kept); missing or empty when none.
  std::optional<std::string> fileExt() const { return stringForKey("fileExt"); }
  void setFileExt(const std::string& value) { setValue("fileExt", value); }
  std::optional<std::string> fileType() const { return stringForKey("fileType"); }
  void setFileType(const std::string& value) { setValue("fileType", value); }
  uint64_t sizeBytes() const { return static_cast<uint64_t>(integerForKey("sizeBytes")); }
  void setSizeBytes(uint64_t value) { setValue("sizeBytes", static_cast<int64_t>(value)); }
  std::optional<Date> dateCreated() const { return dateForKey("dateCreated"); }
  void setDateCreated(std::optional<Date> value) { setValue("dateCreated", value ? PlistValue(*value) : PlistValue()); }
  std::optional<Date> dateModified() const { return dateForKey("dateModified"); }
  void setDateModified(std::optional<Date> value) {
    setValue("dateModified", value ? PlistValue(*value) : PlistValue());
  }
  std::optional<Date> dateLastBackedUp() const { return dateForKey("dateLastBackedUp"); }
  void setDateLastBackedUp(std::optional<Date> value) {
    setValue("dateLastBackedUp", value ? PlistValue(*value) : PlistValue());
  }
  std::optional<std::string> volume() const { return stringForKey("volume"); }
  void setVolume(const std::string& value) { setValue("volume", value); }
  bool shouldUpload() const { return boolForKey("shouldUpload"); }
  void setShouldUpload(bool value) { setValue("shouldUpload", value); }
  bool isArchived() const { return boolForKey("isArchived"); }
};

}  // namespace qs
