#pragma once

// FileTypeRegister: the number and total size of an account's files of one
// extension, for the statistics shown to the user and the protected size.
// Note the capitalised attribute names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/ManagedObject.h"

namespace qs {

class Account;

class FileTypeRegister : public ManagedObject {
 public:
  // Content type of an extension no filter names any more.
  static std::string defaultFileType() { return "Previously Protected Files"; }
  static std::string individuallySelectedFileType() { return "Individually Selected Files"; }
  static std::string individuallySelectedFileExtPlaceHolder() { return ":indfile:"; }
  static std::string extensionlessFileType() { return "Files Without Extensions"; }
  static std::string extensionlessExtPlaceholder() { return ":noext:"; }

  std::optional<std::string> FileExt() const { return stringForKey("FileExt"); }
  void setFileExt(const std::string& value) { setValue("FileExt", value); }
  std::optional<std::string> FileType() const { return stringForKey("FileType"); }
  void setFileType(const std::string& value) { setValue("FileType", value); }
  int64_t Count() const { return integerForKey("Count"); }
  void setCount(int64_t value) { setValue("Count", value); }
  uint64_t SizeInBytes() const { return static_cast<uint64_t>(integerForKey("SizeInBytes")); }
  void setSizeInBytes(uint64_t value) { setValue("SizeInBytes", static_cast<int64_t>(value)); }
  std::shared_ptr<Account> account() const;
  void setAccount(const Account* account);
};

}  // namespace qs
