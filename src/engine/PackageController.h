#pragma once

// PackageController: the bookkeeping of one package, a zip archive that
// carries many small, already encrypted files to the server in one upload.
//
// The bookkeeping lives in "PackageInfo.plist" in the account's working
// folder (an XML property list holding one dictionary), so that a package
// built but not fully sent survives a quit and is finished by the next run:
//   "kZipFileNameKey"         string   the package zip's file name in the
//                                      working folder ("__<unique>.zip"), made
//                                      on first need and kept until reset
//   "kUpdateURIsKey"          array    URI texts of the packaged Update
//                                      records, in the order they were added
//   "kIsPreparedOnServerKey"  boolean  YES once the server was told about the
//                                      uploaded package
// A file without a zip file name means no package. Changes reach the disk
// only through savePkgInfoFile().
//
// Thread-safety: none; one protect run owns its controller.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/PlistValue.h"

namespace qs {

class PackageController {
 public:
  static constexpr const char* kPkgInfoFileName = "PackageInfo.plist";
  static constexpr const char* kZipFileNameKey = "kZipFileNameKey";
  static constexpr const char* kUpdateURIsKey = "kUpdateURIsKey";
  static constexpr const char* kIsPreparedOnServerKey = "kIsPreparedOnServerKey";

  // Keeps the folder and loads the bookkeeping found there.
  explicit PackageController(std::string workingDirectory);

  // Empties the bookkeeping, then takes the zip name, the prepared flag and
  // the URIs from the file. True when the file holds a package; false (and
  // an empty package) when it is missing, unreadable, or holds no usable zip
  // file name (one that is not a plain name inside the working folder).
  bool loadPkgInfo();
  // Writes the bookkeeping atomically.
  [[nodiscard]] bool savePkgInfoFile(Error* error = nullptr) const;

  std::string pkgInfoFilePath() const;
  // The package zip's name, made ("__<unique>.zip") and kept on first use.
  std::string zipFileName();
  std::string pkgZipPath();

  std::vector<std::string> updateURIs() const;
  void addUpdateURI(const std::string& uri);
  // Removes the first occurrence; nothing when absent.
  void removeUpdateURI(const std::string& uri);
  bool hasUpdateURI(const std::string& uri) const;
  // nullopt when the index is out of range.
  std::optional<std::string> updateURIAtIndex(size_t index) const;
  size_t count() const;

  bool isPreparedOnServer() const;
  void setIsPreparedOnServer();
  // Empties the package; the next zipFileName() makes a new name.
  void reset();
  // "%d files package" (from the string table) filled with count(): the
  // package's display name.
  std::string generalName() const;

  const std::string& workingDirectory() const { return m_workingDirectory; }

  // An upper-case random UUID (8-4-4-4-12), unique across machines and runs:
  // the unique part of the working files' names.
  static std::string newGloballyUniqueString();

 private:
  PlistValue::Array& mutableURIs();

  std::string m_workingDirectory;
  PlistValue::Dictionary m_pkgInfo;
};

}  // namespace qs
