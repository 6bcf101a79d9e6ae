#pragma once

// MyDefaults: the reader of the factory values, the scan-setting and
// schedule defaults that a deployment ships in its information dictionary.
// The application delegate owns one, made on first use; at launch it
// registers the factory defaults (loadFactoryDefaults) so that the interface
// can show them, and a newly signed-in account takes its schedule and scan
// settings from the same values.
//
// Holds a reference to the bundle, which must outlive it. Stateless apart
// from that; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "config/Configuration.h"
#include "platform/UserDefaults.h"

namespace qs {

class MyDefaults {
 public:
  explicit MyDefaults(const Bundle& bundle = Bundle::mainBundle()) : m_config(bundle) {}

  // The folder lists as configured: tokens ("home directory", "documents",
  // "trash", ...) or paths, unresolved. A missing key gives an empty list.
  std::vector<std::string> getFactoryFilterDirInclusions() const;
  std::vector<std::string> getFactoryFilterDirExclusions() const;
  std::vector<std::string> getFactoryFilterMailInclusions() const;

  // The same lists resolved to paths (see pathsFromFolderList).
  std::vector<std::string> getFactoryFilterDirInclusionPaths() const;
  std::vector<std::string> getFactoryFilterDirExclusionPaths() const;
  std::vector<std::string> getFactoryFilterMailInclusionPaths() const;

  // Content-type name -> extensions ("jpg jpeg, png"), as configured.
  PlistValue::Dictionary getFactoryFilterFileExtInclusions() const;

  // The size limits in bytes when the value's text scans as an integer;
  // otherwise -1, with the error log "\nError: configuration value is NOT
  // integer".
  int64_t getFactoryFilterFileSizBytesMin() const;
  int64_t getFactoryFilterFileSizBytesMax() const;

  // The schedule texts as configured ("Daily", "Monday", "12:00"); empty
  // when missing, which the schedule reads as it reads any unknown text.
  std::string getFactoryScheduleFrequency() const;
  std::string getFactoryScheduleDayOfWeek() const;
  std::string getFactoryScheduleDailyTimeOfDay() const;
  std::string getFactoryScheduleWeeklyTimeOfDay() const;
  // SK_ScheduleDefaultNumberOfHours clamped to 1 ... 23 (missing reads as
  // 0, so 1).
  int64_t getFactoryScheduleNumberOfHours() const;

  // The registration-domain dictionary: SK_DirectoryInclusions,
  // SK_DirectoryExclusions and SK_MailInclusions as resolved paths,
  // SK_FileExtensionInclusionFilters as configured, and the two size limits
  // as 64-bit numbers.
  PlistValue::Dictionary factoryDefaults() const;
  // Registers factoryDefaults() as `defaults`' registration domain and logs
  // it ("\nfactory defaults: ...").
  void loadFactoryDefaults(UserDefaults& defaults) const;

  // Resolves a folder list, keeping its order: entries that are blank (only
  // white space) are dropped, every other entry, exactly as written, becomes
  // General::pathRepresentedByDirectoryString of it.
  static std::vector<std::string> pathsFromFolderList(const std::vector<std::string>& folders);

  const Configuration& configuration() const { return m_config; }

 private:
  int64_t factorySizeLimit(const char* key) const;

  Configuration m_config;
};

}  // namespace qs
