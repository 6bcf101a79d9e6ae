// Account: the schedule and scan settings a newly signed-in account starts
// with, taken from the deployment's factory values.

#include "config/MyDefaults.h"
#include "logging/Log.h"
#include "model/Account.h"
#include "model/AccountSchedule.h"
#include "model/Keychain.h"
#include "model/ManagedObjectContext.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "util/General.h"

namespace qs {

namespace {

// A configured size limit as it stands (a missing one is 0, no limit). A
// negative limit would be refused by every later save of the scan settings,
// so it counts as no limit.
int64_t sizeLimit(const Configuration& config, const char* key) {
  const PlistValue* value = config.objectForKey(key);
  const int64_t limit = value ? value->integerValue() : 0;
  if (limit >= 0) return limit;
  QSLogWarn("\nAccount.writePerAccountDefaults. %s is negative (%lld); no limit is set.", key,
            static_cast<long long>(limit));
  return 0;
}

// The extension list of a content type: a text as it stands, an array of
// texts joined by ", ".
std::string extensionList(const PlistValue& value) {
  const PlistValue::Array* list = value.asArray();
  if (!list) return value.stringValue();
  std::string joined;
  for (const PlistValue& entry : *list) {
    if (!joined.empty()) joined += ", ";
    joined += entry.stringValue();
  }
  return joined;
}

std::vector<std::string> resolvedFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  paths.reserve(folders.size());
  for (const std::string& folder : folders) paths.push_back(General::pathRepresentedByDirectoryString(folder));
  return paths;
}

void saveContext(ManagedObjectContext& context, const char* what) {
  Error error;
  if (!context.save(&error)) {
    QSLogError("\nAccount.writePerAccountDefaults. Failed to save the %s: %s", what, describeError(error).c_str());
  }
}

}  // namespace

void Account::writePerAccountDefaults() { writePerAccountDefaults(MyDefaults()); }

void Account::writePerAccountDefaults(const MyDefaults& factory) {
  ManagedObjectContext& context = requireContext();
  const Configuration& config = factory.configuration();

  if (!schedule()) {
    auto created = context.insertNewObject<AccountSchedule>("AccountSchedule");
    created->setFrequencyScalar(AccountSchedule::frequencyFromDesc(factory.getFactoryScheduleFrequency()));
    created->setDayOfWeekScalar(AccountSchedule::dayOfWeekFromDesc(factory.getFactoryScheduleDayOfWeek()));
    created->setNumberOfHours(factory.getFactoryScheduleNumberOfHours());
    created->setDailyTimeOfDay(factory.getFactoryScheduleDailyTimeOfDay());
    created->setWeeklyTimeOfDay(factory.getFactoryScheduleWeeklyTimeOfDay());
    created->setForAccount(this);
    saveContext(context, "new schedule");
  }

  std::shared_ptr<ScanSettings> settings = scanSettings();
  if (!settings) {
    settings = context.insertNewObject<ScanSettings>("ScanSettings");
    settings->setMinFileSize(sizeLimit(config, ConfigKeys::SK_FileSizeBytesMinInclusionFilter));
    settings->setMaxFileSize(sizeLimit(config, ConfigKeys::SK_FileSizeBytesMaxInclusionFilter));
    for (const auto& [contentType, extensions] : factory.getFactoryFilterFileExtInclusions()) {
      auto filter = ScanFilter::createScanFilter(context);
      filter->setContentType(contentType);
      filter->setExtensions(extensionList(extensions));
      settings->addScanFiltersObject(*filter);
    }
    setScanSettings(settings.get());
  }
  // Every configured entry is resolved as written; none is dropped here.
  if (settings->includePaths().value_or("").empty()) {
    settings->setIncludePathsArray(resolvedFolders(factory.getFactoryFilterDirInclusions()));
  }
  if (settings->excludePaths().value_or("").empty()) {
    settings->setExcludePathsArray(resolvedFolders(factory.getFactoryFilterDirExclusions()));
  }
  saveContext(context, "account defaults");
}

}  // namespace qs
