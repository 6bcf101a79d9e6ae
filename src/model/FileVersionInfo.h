#pragma once

// FileVersionInfo: one version of a file that the backup service stores, a
// child of the file's BaseRecoveryItem. A generic version is a placeholder
// made from the file record alone before the real versions are known; its
// identifiers are missing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/ManagedObject.h"

namespace qs {

class BaseRecoveryItem;

class FileVersionInfo : public ManagedObject {
 public:
  // Service identifiers; missing on a generic version.
  std::optional<int64_t> fileVersionID() const { return optionalInteger("fileVersionID"); }
  void setFileVersionID(std::optional<int64_t> v) { setOptionalInteger("fileVersionID", v); }
  std::optional<int64_t> fileListID() const { return optionalInteger("fileListID"); }
  void setFileListID(std::optional<int64_t> v) { setOptionalInteger("fileListID", v); }
  std::optional<int64_t> fileDetailsID() const { return optionalInteger("fileDetailsID"); }
  void setFileDetailsID(std::optional<int64_t> v) { setOptionalInteger("fileDetailsID", v); }
  // The delta that produces this version; 0 for a version stored whole.
  std::optional<int64_t> deltaDetailsID() const { return optionalInteger("deltaDetailsID"); }
  void setDeltaDetailsID(std::optional<int64_t> v) { setOptionalInteger("deltaDetailsID", v); }
  int64_t sizeKb() const { return integerForKey("sizeKb"); }
  void setSizeKb(int64_t value) { setValue("sizeKb", value); }
  std::optional<Date> backupDate() const { return dateForKey("backupDate"); }
  void setBackupDate(std::optional<Date> value) { setValue("backupDate", value ? PlistValue(*value) : PlistValue()); }
  std::optional<Date> versionDate() const { return dateForKey("versionDate"); }
  void setVersionDate(std::optional<Date> value) { setValue("versionDate", value ? PlistValue(*value) : PlistValue()); }

  std::shared_ptr<BaseRecoveryItem> recoveryItem() const;
  void setRecoveryItem(const BaseRecoveryItem* item);

  // YES when any of the four identifiers is missing.
  bool isGeneric() const;
  // The text by which the service knows this version (see below); a missing
  // identifier counts as 0.
  std::string fileListIDDeltaID() const;

  // A placeholder version of `item` in its context: versionDate and
  // backupDate are the item's backupDate, sizeKb its fileSizeKb, no
  // identifiers. Does not save.
  static std::shared_ptr<FileVersionInfo> createGenericFileVersionForItem(BaseRecoveryItem& item);
  // "FDLIST<list>?<delta part>": the delta part is "DELT<delta>" for a
  // positive delta, "-1" for 0 and the number itself for a negative one.
  // Both identifiers are taken as 32-bit signed integers (the service's
  // width). Example: list 17, delta 0 gives "FDLIST17?-1".
  static std::string fileListIDDeltaIDWithFileListID(int32_t fileListID, int32_t deltaID);

 private:
  std::optional<int64_t> optionalInteger(const char* key) const {
    if (valueForKey(key).isNull()) return std::nullopt;
    return integerForKey(key);
  }
  void setOptionalInteger(const char* key, std::optional<int64_t> v) {
    setValue(key, v ? PlistValue(*v) : PlistValue());
  }
};

}  // namespace qs
