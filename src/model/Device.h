#pragma once

// Device: what an account remembers of one volume for change tracking: the
// identifier its change journal gives the volume, the journal position taken
// just before the last scan that covered it, and where it is mounted now.
//
// A volume whose journal was reset or replaced gets a new identifier and so a
// new Device (and a full rescan). A volume without a journal has no
// identifier and never gets a Device: its folders are always rescanned whole.
//
// Lifetime: created by the run that first meets an included folder on the
// volume; deleted with its account (cascade).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/ManagedObject.h"

namespace qs {

class Account;

class Device : public ManagedObject {
 public:
  std::optional<std::string> UUID() const { return stringForKey("UUID"); }
  void setUUID(const std::string& value) { setValue("UUID", value); }
  // nullopt until the first scan covering the volume has ended.
  std::optional<uint64_t> fsEventIdBeforePreviousScan() const;
  void setFsEventIdBeforePreviousScan(std::optional<uint64_t> value);
  // Cleared when a folder list is built and when the volume is unmounted.
  std::optional<std::string> mountPath() const { return stringForKey("mountPath"); }
  void setMountPath(std::optional<std::string> value) {
    setValue("mountPath", value ? PlistValue(*value) : PlistValue());
  }
  std::shared_ptr<Account> account() const;
  void setAccount(const Account* account);
};

}  // namespace qs
