#pragma once

// ScanSettings: which files of an account are backed up: folders to scan and
// to skip, individually selected items, hidden files and package contents,
// size limits, and the content-type filters.
//
// Path lists are stored in one string each. The current encoding is a series
// of entries, each U+0001, a kind letter ("d" a folder, "f" an individually
// selected item) and an absolute path; the empty list is "". A string not
// starting with U+0001 is the older encoding: paths joined by ":", whose kind
// is read from the disk.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/ManagedObject.h"

namespace qs {

class Account;
class ScanFilter;

class ScanSettings : public ManagedObject {
 public:
  static constexpr int kFolderPaths = 0;      // kind "d"
  static constexpr int kIndividualPaths = 1;  // kind "f"
  // Error code of a refused size limit (FileSizeInvalid).
  static constexpr int kFileSizeInvalid = 1;

  // The one-character string U+0001.
  static const std::string& stringsSeparator();
  // Decodes a path list: nullopt for nullopt, the entries of `type` without
  // duplicates (older encoding: existing items; folders only for type 0).
  // Any other type gives an empty list.
  static std::optional<std::vector<std::string>> pathsFromString(const std::optional<std::string>& text, int type);
  // Encodes a path list; empty paths are skipped; type 1 gives kind "f",
  // any other "d".
  static std::optional<std::string> stringFromPaths(const std::optional<std::vector<std::string>>& paths, int type);
  // Validation of minFileSize and maxFileSize: any value of 0 or more; a
  // negative one is refused with kFileSizeInvalid, "The value -5 is invalid".
  static bool validateFileSize(const PlistValue& value, Error* error);

  int64_t minFileSize() const { return integerForKey("minFileSize"); }
  void setMinFileSize(int64_t value) { setValue("minFileSize", value); }
  int64_t maxFileSize() const { return integerForKey("maxFileSize"); }
  void setMaxFileSize(int64_t value) { setValue("maxFileSize", value); }
  std::optional<std::string> includePaths() const { return stringForKey("includePaths"); }
  void setIncludePaths(const std::string& value) { setValue("includePaths", value); }
  std::optional<std::string> excludePaths() const { return stringForKey("excludePaths"); }
  void setExcludePaths(const std::string& value) { setValue("excludePaths", value); }
  bool scanHiddenFiles() const { return boolForKey("scanHiddenFiles"); }
  void setScanHiddenFiles(bool value) { setValue("scanHiddenFiles", value); }
  bool scanPackages() const { return boolForKey("scanPackages"); }
  void setScanPackages(bool value) { setValue("scanPackages", value); }
  std::vector<std::shared_ptr<ScanFilter>> scanFilters() const;
  void addScanFiltersObject(ManagedObject& filter) { addObject("scanFilters", filter); }
  void removeScanFiltersObject(ManagedObject& filter) { removeObject("scanFilters", filter); }
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);

  // Folders to scan; setting keeps the individually selected items.
  std::vector<std::string> includePathsArray() const { return getIncludePathsArrayWithType(kFolderPaths); }
  void setIncludePathsArray(const std::vector<std::string>& paths) { setIncludePathsArray(paths, kFolderPaths); }
  // Individually selected items; setting keeps the folders.
  std::vector<std::string> individuallySelectedPathsArray() const {
    return getIncludePathsArrayWithType(kIndividualPaths);
  }
  void setIndividuallySelectedPathsArray(const std::vector<std::string>& paths) {
    setIncludePathsArray(paths, kIndividualPaths);
  }
  std::vector<std::string> getIncludePathsArrayWithType(int type) const;
  // A type other than 0 or 1 changes nothing.
  void setIncludePathsArray(const std::vector<std::string>& paths, int type);
  std::vector<std::string> excludePathsArray() const;
  void setExcludePathsArray(const std::vector<std::string>& paths);
  // Individually selected items that exist and are files / folders.
  std::vector<std::string> individuallySelectedFiles() const;
  std::vector<std::string> individuallySelectedFolders() const;

  // The filter with the extensionless guid, created and attached when missing.
  std::shared_ptr<ScanFilter> extensionlessFilter();
  bool shouldProtectFilesWithoutExtensions();
  void setShouldProtectFilesWithoutExtensions(bool value);
  // The union of extensionsArray over all filters.
  std::set<std::string> allExtensionsSet() const;
  // The lists, flags, limits and extensions decoded once, for checking many
  // records against them (Update::passesScanSettings).
  struct Resolved {
    std::vector<std::string> individuallySelectedPaths, includePaths, excludePaths;
    bool scanHiddenFiles = false, scanPackages = false;
    int64_t minFileSize = 0, maxFileSize = 0;
    std::set<std::string> extensions;
  };
  Resolved resolved() const;
  // "Files Without Extensions" for "", else the content type of the first
  // filter (by guid order) naming the lower-cased extension, else
  // "Previously Protected Files".
  std::string contentTypeByFileExtension(const std::string& extension) const;
  // Extensions of the account's file records that no filter names, sorted.
  std::vector<std::string> previouslyProtectedFilesExtensions() const;
};

}  // namespace qs
