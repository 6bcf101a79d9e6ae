/*
 * Turns the deployment's factory values into scan and schedule defaults. Each getter reads through
 * the owned Configuration on every call, and pathsFromFolderList resolves the folder lists to
 * paths. factoryDefaults gathers the scan settings into one dictionary, which loadFactoryDefaults
 * registers in the given UserDefaults and logs.
 */
#include "config/MyDefaults.h"

#include <algorithm>
#include <cctype>

#include "logging/Log.h"
#include "util/General.h"

namespace qs {

namespace {

// Each string becomes one array element, and the order is kept.
PlistValue::Array toArray(const std::vector<std::string>& strings) {
  return PlistValue::Array(strings.begin(), strings.end());
}

// An empty string also counts as blank, so empty entries are dropped too.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::vector<std::string> MyDefaults::getFactoryFilterDirInclusions() const {
  return m_config.stringArrayForKey(ConfigKeys::SK_DirectoryInclusions);
}

std::vector<std::string> MyDefaults::getFactoryFilterDirExclusions() const {
  return m_config.stringArrayForKey(ConfigKeys::SK_DirectoryExclusions);
}

std::vector<std::string> MyDefaults::getFactoryFilterMailInclusions() const {
  return m_config.stringArrayForKey(ConfigKeys::SK_MailInclusions);
}

std::vector<std::string> MyDefaults::pathsFromFolderList(const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  paths.reserve(folders.size());
  for (const auto& folder : folders) {
    // A blank entry would resolve to a meaningless relative path.
    if (isBlank(folder)) continue;
    // Surviving entries are passed untrimmed, so leading or trailing spaces remain part of the
    // token or path.
    paths.push_back(General::pathRepresentedByDirectoryString(folder));
  }
  return paths;
}

std::vector<std::string> MyDefaults::getFactoryFilterDirInclusionPaths() const {
  return pathsFromFolderList(getFactoryFilterDirInclusions());
}

std::vector<std::string> MyDefaults::getFactoryFilterDirExclusionPaths() const {
  return pathsFromFolderList(getFactoryFilterDirExclusions());
}

std::vector<std::string> MyDefaults::getFactoryFilterMailInclusionPaths() const {
  return pathsFromFolderList(getFactoryFilterMailInclusions());
}

PlistValue::Dictionary MyDefaults::getFactoryFilterFileExtInclusions() const {
  return m_config.dictionaryForKey(ConfigKeys::SK_FileExtensionInclusionFilters);
}

int64_t MyDefaults::factorySizeLimit(const char* key) const {
  // The -1 result marks a value that is missing or does not begin with an integer; the log line is
  // the same for both size keys, so it does not say which one failed.
  if (const auto value = m_config.scannedIntegerForKey(key)) return *value;
  QSLogError("\nError: configuration value is NOT integer");
  return -1;
}

int64_t MyDefaults::getFactoryFilterFileSizBytesMin() const {
  return factorySizeLimit(ConfigKeys::SK_FileSizeBytesMinInclusionFilter);
}

int64_t MyDefaults::getFactoryFilterFileSizBytesMax() const {
  return factorySizeLimit(ConfigKeys::SK_FileSizeBytesMaxInclusionFilter);
}

std::string MyDefaults::getFactoryScheduleFrequency() const {
  return m_config.stringForKey(ConfigKeys::SK_ScheduleDefaultFrequency);
}

std::string MyDefaults::getFactoryScheduleDayOfWeek() const {
  return m_config.stringForKey(ConfigKeys::SK_ScheduleDefaultDayOfWeek);
}

std::string MyDefaults::getFactoryScheduleDailyTimeOfDay() const {
  return m_config.stringForKey(ConfigKeys::SK_ScheduleDefaultDailyTimeOfDay);
}

std::string MyDefaults::getFactoryScheduleWeeklyTimeOfDay() const {
  return m_config.stringForKey(ConfigKeys::SK_ScheduleDefaultWeeklyTimeOfDay);
}

int64_t MyDefaults::getFactoryScheduleNumberOfHours() const {
  // Examples: missing or 0 gives 1, 30 gives 23, and 6 stays 6.
  return std::clamp<int64_t>(m_config.integerForKey(ConfigKeys::SK_ScheduleDefaultNumberOfHours), 1, 23);
}

PlistValue::Dictionary MyDefaults::factoryDefaults() const {
  // Each call rereads the configuration and resolves the folder lists again; a size limit that
  // failed to scan is registered as -1, and the schedule values are not part of this dictionary.
  return {
      {ConfigKeys::SK_DirectoryInclusions, toArray(getFactoryFilterDirInclusionPaths())},
      {ConfigKeys::SK_DirectoryExclusions, toArray(getFactoryFilterDirExclusionPaths())},
      {ConfigKeys::SK_FileExtensionInclusionFilters, getFactoryFilterFileExtInclusions()},
      {ConfigKeys::SK_FileSizeBytesMinInclusionFilter, getFactoryFilterFileSizBytesMin()},
      {ConfigKeys::SK_FileSizeBytesMaxInclusionFilter, getFactoryFilterFileSizBytesMax()},
      {ConfigKeys::SK_MailInclusions, toArray(getFactoryFilterMailInclusionPaths())},
  };
}

void MyDefaults::loadFactoryDefaults(UserDefaults& defaults) const {
  // Built once so that the registered dictionary and the logged one are the same.
  const PlistValue::Dictionary factory = factoryDefaults();
  defaults.registerDefaults(factory);
  QSLogInfo("\nfactory defaults: %s", PlistValue(factory).description().c_str());
}

}  // namespace qs
