#pragma once

// Configuration: typed reading of the deployment configuration, the keys of
// a bundle's information dictionary (see ConfigurationKeys.h). Values are
// read on every call and never written. A missing key or a value of the
// wrong type never fails: lists and dictionaries read as empty, numbers as
// 0, strings as empty, and the tuning values below fall back to a safe
// value with a log line.
//
// Holds a reference to the bundle, which must outlive it. Thread-safety: as
// the bundle (the information dictionary is immutable); any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigurationKeys.h"
#include "platform/Bundle.h"

namespace qs {

class Configuration {
 public:
  // Interval of the schedule check when the configuration gives none.
  static constexpr double kDefaultSecondsAppScheduleCheck = 60.0;
  static constexpr int64_t kMinimumFilesToScanBeforeSave = 100;
  static constexpr uint32_t kMinimumPartSizeBytes = 1000;
  static constexpr double kDefaultHoursToWaitForService = 6.0;

  explicit Configuration(const Bundle& bundle = Bundle::mainBundle()) : m_bundle(bundle) {}

  // The raw value; null when absent.
  const PlistValue* objectForKey(const std::string& key) const { return m_bundle.objectForInfoDictionaryKey(key); }
  // A string value (numbers as their text); empty when absent or of another type.
  std::string stringForKey(const std::string& key) const;
  // The strings of an array value. A missing key or a value that is no array
  // gives an empty list; entries that are no strings are left out (logged).
  std::vector<std::string> stringArrayForKey(const std::string& key) const;
  // A dictionary value; empty when absent or of another type.
  PlistValue::Dictionary dictionaryForKey(const std::string& key) const;
  // Lenient integer (see PlistValue::integerValue); 0 when absent.
  int64_t integerForKey(const std::string& key) const;
  // Lenient boolean; false when absent.
  bool boolForKey(const std::string& key) const;
  // The value's text form scanned as an integer (optional white space, sign
  // and at least one digit; trailing text ignored; out-of-range values
  // saturate); nullopt when absent or when the text does not begin with an
  // integer.
  std::optional<int64_t> scannedIntegerForKey(const std::string& key) const;
  // How a value is shown in log lines: its text, or "(null)" when absent.
  std::string describeKey(const std::string& key) const;

  // --- tuning values, each with its fallback ------------------------------

  // SK_ADM_SecondsAppScheduleCheck; kDefaultSecondsAppScheduleCheck (with a
  // warning) when missing or not positive.
  double secondsAppScheduleCheck() const;
  // SK_ADM_DaysBeforeBaselineRefresh, SK_ADM_NbrHistoryRecsToRetain,
  // SK_ADM_NbrSessionRecsToRetain as configured (0 when missing, warned).
  int64_t daysBeforeBaselineRefresh() const;
  int64_t nbrHistoryRecsToRetain() const;
  int64_t nbrSessionRecsToRetain() const;
  // SK_ADM_NbrFilesToScanBeforeSave; below 1 (or missing) it is replaced by
  // 100 and logged.
  int64_t nbrFilesToScanBeforeSave() const;
  // SK_ResTransferPartSizeBytes as an unsigned 32-bit count; below 1000 (or
  // missing, or negative) it is replaced by 1000 and logged; above the
  // 32-bit range it is cut to the largest 32-bit value.
  uint32_t resTransferPartSizeBytes() const;
  // SK_ADM_HoursToWaitForService as a duration; kDefaultHoursToWaitForService
  // when missing, not a number or not positive.
  std::chrono::milliseconds timeToWaitForService() const;
  bool disableCentralMonitoring() const { return boolForKey(ConfigKeys::SK_DisableCentralMonitoring); }
  std::string emailReportsFromAddress() const { return stringForKey(ConfigKeys::SK_EmailReportsFromAddress); }
  std::string webServicesSettingsFilename() const { return stringForKey(ConfigKeys::SK_WebServicesSettingsFilename); }

  std::string bundleIdentifier() const { return stringForKey(ConfigKeys::CFBundleIdentifier); }
  std::string bundleVersion() const { return stringForKey(ConfigKeys::CFBundleVersion); }
  std::string bundleExecutable() const { return stringForKey(ConfigKeys::CFBundleExecutable); }

 private:
  int64_t countForKey(const char* key) const;

  const Bundle& m_bundle;
};

}  // namespace qs
