/*
 * Typed, forgiving reads of the bundle's information dictionary. Every getter starts from
 * objectForKey and turns a missing key or a value of the wrong type into an empty or zero result
 * instead of failing, logging where the mismatch is reported. The tuning getters add range checks
 * on top and fall back to class constants, using describeKey to show the offending value in the
 * log line.
 */
#include "config/Configuration.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "logging/Log.h"

namespace qs {

namespace {

// The leading integer of a text: optional white space, an optional sign and
// at least one digit. Out-of-range values saturate.
std::optional<int64_t> scanInteger(const std::string& text) {
  // Traced: "  -42abc" skips the spaces, takes the sign, reads 42 and stops at 'a', giving -42,
  // while "x1" and "-" both give nullopt.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    // The test guarantees that value * 10 + digit stays within int64; after it fails, the
    // remaining digits are only consumed, so "99999999999999999999" gives the int64 maximum and
    // its negative form gives the minimum.
    if (saturated || value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return negative ? -value : value;
}

}  // namespace

std::string Configuration::stringForKey(const std::string& key) const {
  const PlistValue* value = objectForKey(key);
  if (!value) return std::string();
  return value->stringValue();
}

std::vector<std::string> Configuration::stringArrayForKey(const std::string& key) const {
  std::vector<std::string> strings;
  const PlistValue* value = objectForKey(key);
  if (!value) return strings;
  const PlistValue::Array* array = value->asArray();
  // A scalar under a list key is logged and treated as an empty list, not as a one-item list.
  if (!array) {
    QSLogError("\nConfiguration. %s is not a list; using an empty list.", key.c_str());
    return strings;
  }
  // Entries that are not strings are dropped one by one, and the rest keep their order.
  for (const auto& item : *array) {
    if (const std::string* text = item.asString()) {
      strings.push_back(*text);
    } else {
      QSLogError("\nConfiguration. %s holds an entry that is not text (%s); it is ignored.", key.c_str(),
                 item.description().c_str());
    }
  }
  return strings;
}

PlistValue::Dictionary Configuration::dictionaryForKey(const std::string& key) const {
  const PlistValue* value = objectForKey(key);
  if (!value) return {};
  // Returns a copy of the stored dictionary.
  if (const PlistValue::Dictionary* dict = value->asDictionary()) return *dict;
  QSLogError("\nConfiguration. %s is not a dictionary; using an empty one.", key.c_str());
  return {};
}

int64_t Configuration::integerForKey(const std::string& key) const {
  const PlistValue* value = objectForKey(key);
  return value ? value->integerValue(0) : 0;
}

bool Configuration::boolForKey(const std::string& key) const {
  const PlistValue* value = objectForKey(key);
  return value ? value->boolValue(false) : false;
}

std::optional<int64_t> Configuration::scannedIntegerForKey(const std::string& key) const {
  const PlistValue* value = objectForKey(key);
  if (!value) return std::nullopt;
  // Integers and booleans convert directly; every type not listed here gives nullopt.
  switch (value->type()) {
    case PlistValue::Type::Integer:
    case PlistValue::Type::Boolean:
      return value->integerValue();
    case PlistValue::Type::Real:
      // A real's text form scans up to its decimal point.
      if (!std::isfinite(*value->asReal())) return std::nullopt;
      return value->integerValue();
    case PlistValue::Type::String:
      return scanInteger(*value->asString());
    default:
      return std::nullopt;
  }
}

std::string Configuration::describeKey(const std::string& key) const {
  const PlistValue* value = objectForKey(key);
  if (!value) return "(null)";
  // Containers, data and dates are shown through description(), and scalars through their plain
  // text.
  if (value->isArray() || value->isDictionary() || value->isData() || value->isDate()) return value->description();
  return value->stringValue();
}

double Configuration::secondsAppScheduleCheck() const {
  const PlistValue* value = objectForKey(ConfigKeys::SK_ADM_SecondsAppScheduleCheck);
  // A missing key reads as 0, so it takes the same fallback as zero or negative values; NaN and
  // infinity fail isfinite.
  const double seconds = value ? value->realValue(0.0) : 0.0;
  if (std::isfinite(seconds) && seconds > 0) return seconds;
  QSLogWarn("\nConfiguration. SK_ADM_SecondsAppScheduleCheck set to %s. Using %g seconds.",
            describeKey(ConfigKeys::SK_ADM_SecondsAppScheduleCheck).c_str(), kDefaultSecondsAppScheduleCheck);
  return kDefaultSecondsAppScheduleCheck;
}

std::chrono::milliseconds Configuration::timeToWaitForService() const {
  const PlistValue* value = objectForKey(ConfigKeys::SK_ADM_HoursToWaitForService);
  double hours = value ? value->realValue(0.0) : 0.0;
  // Anything outside (0, 8760] hours falls back to the default without a log line, and the cap
  // bounds the millisecond product. Example: 1.5 hours gives 5,400,000 ms, and the default of 6
  // gives 21,600,000 ms.
  if (!std::isfinite(hours) || hours <= 0 || hours > 24.0 * 365) hours = kDefaultHoursToWaitForService;
  return std::chrono::milliseconds(static_cast<int64_t>(hours * 3600.0 * 1000.0));
}

int64_t Configuration::countForKey(const char* key) const {
  // Only absence is warned about; a present value of another type goes through the lenient
  // integerForKey and may read as 0 with no warning.
  if (!objectForKey(key)) QSLogWarn("\nConfiguration. %s is missing; using 0.", key);
  return integerForKey(key);
}

int64_t Configuration::daysBeforeBaselineRefresh() const {
  return countForKey(ConfigKeys::SK_ADM_DaysBeforeBaselineRefresh);
}

int64_t Configuration::nbrHistoryRecsToRetain() const { return countForKey(ConfigKeys::SK_ADM_NbrHistoryRecsToRetain); }

int64_t Configuration::nbrSessionRecsToRetain() const { return countForKey(ConfigKeys::SK_ADM_NbrSessionRecsToRetain); }

int64_t Configuration::nbrFilesToScanBeforeSave() const {
  const int64_t count = integerForKey(ConfigKeys::SK_ADM_NbrFilesToScanBeforeSave);
  // Zero, negative and missing values (missing reads as 0) are all replaced by 100.
  if (count >= 1) return count;
  QSLogError(
      "\nScanOperation.initWithScanPaths. SK_ADM_NbrFilesToScanBeforeSave set to %s.Now resetting to minimum of 100.",
      describeKey(ConfigKeys::SK_ADM_NbrFilesToScanBeforeSave).c_str());
  return kMinimumFilesToScanBeforeSave;
}

uint32_t Configuration::resTransferPartSizeBytes() const {
  // Compared as a signed count: a negative value is no huge part size.
  const int64_t size = integerForKey(ConfigKeys::SK_ResTransferPartSizeBytes);
  // Compared as signed, so -5 gives 1000 rather than wrapping to a huge unsigned size.
  if (size < kMinimumPartSizeBytes) {
    QSLogError(
        "\nProtectOperation.uploadFile.  SK_ResTransferPartSizeBytes set to %s.Now resetting to minimum of 1000.",
        describeKey(ConfigKeys::SK_ResTransferPartSizeBytes).c_str());
    return kMinimumPartSizeBytes;
  }
  // Example: 5,000,000,000 gives 4,294,967,295.
  if (size > std::numeric_limits<uint32_t>::max()) {
    QSLogError("\nConfiguration. SK_ResTransferPartSizeBytes set to %lld. Using the largest part size, %u.",
               static_cast<long long>(size), std::numeric_limits<uint32_t>::max());
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(size);
}

}  // namespace qs
