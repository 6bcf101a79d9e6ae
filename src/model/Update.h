#pragma once

// Update: a file a scan found that may need backing up. Created with
// okToProtect NO, released when the scan ends, and deleted once sent and
// confirmed, found unchanged or gone.

#include <memory>
#include <optional>
#include <string>

#include "model/FileAttributesContainer.h"
#include "model/ScanSettings.h"

namespace qs {

class Account;

class Update : public FileAttributesContainer {
 public:
  bool okToProtect() const { return boolForKey("okToProtect"); }
  void setOkToProtect(bool value) { setValue("okToProtect", value); }
  bool processed() const { return boolForKey("processed"); }
  void setProcessed(bool value) { setValue("processed", value); }
  std::optional<std::string> uploadFilename() const { return stringForKey("uploadFilename"); }
  void setUploadFilename(std::optional<std::string> value) {
    setValue("uploadFilename", value ? PlistValue(*value) : PlistValue());
  }
  std::optional<std::string> statusDesc() const { return stringForKey("statusDesc"); }
  void setStatusDesc(std::optional<std::string> value) {
    setValue("statusDesc", value ? PlistValue(*value) : PlistValue());
  }
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);

  // Whether the file still belongs to the backup set of `settings`, checked
  // in order: inside an individually selected item passes; hidden (unless
  // hidden files count) fails; inside a package (unless packages count)
  // fails; outside every scanned folder fails; inside a skipped folder fails;
  // smaller than minFileSize fails; larger than a non-zero maxFileSize fails;
  // otherwise it passes exactly when a filter names its lower-cased extension
  // (":noext:" for none). The hidden and package checks and the folder tests
  // look at the disk.
  bool passesScanSettings(const ScanSettings& settings) const;
  // The same check against settings decoded once (ScanSettings::resolved).
  bool passesScanSettings(const ScanSettings::Resolved& settings) const;
};

}  // namespace qs
