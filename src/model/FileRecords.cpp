// Baseline, Update and FileTypeRegister: the per-file records of an account.
#include <algorithm>

#include "model/Account.h"
#include "model/Baseline.h"
#include "model/FileTypeRegister.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "model/ValueCoding_p.h"
#include "util/General.h"

namespace qs {

// The account link is stored as a relationship under the key "forAccount", the same key Update
// uses for its own account link.
std::shared_ptr<Account> Baseline::forAccount() const { return objectForKey<Account>("forAccount"); }

void Baseline::setForAccount(const Account* account) { setObject("forAccount", account); }

void Baseline::markForceReupload() {
  // Moves the stored modification date back by one second, so it no longer equals the date it held
  // before; a baseline without a date is left unchanged.
  if (std::optional<Date> modified = dateModified()) setDateModified(*modified - std::chrono::seconds(1));
}

std::shared_ptr<Account> Update::forAccount() const { return objectForKey<Account>("forAccount"); }

void Update::setForAccount(const Account* account) { setObject("forAccount", account); }

std::shared_ptr<Account> FileTypeRegister::account() const { return objectForKey<Account>("account"); }

void FileTypeRegister::setAccount(const Account* account) { setObject("account", account); }

bool Update::passesScanSettings(const ScanSettings& settings) const { return passesScanSettings(settings.resolved()); }

// The order of the checks matters: a path under any individually selected path passes at once,
// ahead of the hidden, package, folder, size and extension filters.
bool Update::passesScanSettings(const ScanSettings::Resolved& settings) const {
  // A record without a path is checked as an empty path.
  const std::string filePath = path().value_or(std::string());
  for (const std::string& item : settings.individuallySelectedPaths) {
    if (General::path(filePath, item)) return true;
  }
  if (!settings.scanHiddenFiles && General::isItemHidden(filePath)) return false;
  if (!settings.scanPackages && General::isItemInPackage(filePath)) return false;
  const std::vector<std::string>& folders = settings.includePaths;
  // An empty include list rejects every file that was not individually selected.
  if (std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return General::path(filePath, f); })) {
    return false;
  }
  for (const std::string& folder : settings.excludePaths) {
    if (General::path(filePath, folder)) return false;
  }
  const int64_t size = static_cast<int64_t>(sizeBytes());
  if (size < settings.minFileSize) return false;
  // A maxFileSize of 0 means there is no upper limit. Example: with a minimum of 1024, a 500-byte
  // file fails the line above.
  if (settings.maxFileSize != 0 && size > settings.maxFileSize) return false;
  std::string ext = model_internal::foldText(fileExt().value_or(std::string()), true, false);
  // Files without an extension are looked up under the placeholder, so the extensions set can
  // select them like any other type.
  if (ext.empty()) ext = FileTypeRegister::extensionlessExtPlaceholder();
  return settings.extensions.count(ext) > 0;
}

}  // namespace qs
