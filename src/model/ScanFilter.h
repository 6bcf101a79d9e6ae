#pragma once

// ScanFilter: a content type ("Photos", "Documents", ...) named by a list of
// file extensions. The filter of files without extension has the fixed guid
// "extensionlessFilterGuid" and holds ":noext:" while such files are backed up.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/ManagedObject.h"

namespace qs {

class ManagedObjectContext;
class ScanSettings;

class ScanFilter : public ManagedObject {
 public:
  static std::string extensionlessFilterGuid() { return "extensionlessFilterGuid"; }
  // A new filter with a fresh UUID guid, inserted into `context`.
  static std::shared_ptr<ScanFilter> createScanFilter(ManagedObjectContext& context);

  std::optional<std::string> contentType() const { return stringForKey("contentType"); }
  void setContentType(const std::string& value) { setValue("contentType", value); }
  std::optional<std::string> extensions() const { return stringForKey("extensions"); }
  void setExtensions(std::optional<std::string> value) {
    setValue("extensions", value ? PlistValue(*value) : PlistValue());
  }
  std::optional<std::string> guid() const { return stringForKey("guid"); }
  void setGuid(const std::string& value) { setValue("guid", value); }
  std::shared_ptr<ScanSettings> scanSettings() const;

  bool isExtensionlessFilter() const { return guid() == extensionlessFilterGuid(); }
  // `extensions` split at spaces, commas and semicolons, each piece trimmed of
  // white space, empty pieces dropped, lower-cased, in order (duplicates kept).
  std::vector<std::string> extensionsArray() const;
};

}  // namespace qs
