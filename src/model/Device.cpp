#include "model/Device.h"

#include "model/Account.h"

namespace qs {

std::optional<uint64_t> Device::fsEventIdBeforePreviousScan() const {
  const int64_t* stored = valueForKey("fsEventIdBeforePreviousScan").asInteger();
  if (!stored) return std::nullopt;
  return static_cast<uint64_t>(*stored);
}

void Device::setFsEventIdBeforePreviousScan(std::optional<uint64_t> value) {
  // Journal positions use all 64 bits; the store keeps them in a signed
  // column and they come back unchanged.
  setValue("fsEventIdBeforePreviousScan", value ? PlistValue(*value) : PlistValue());
}

std::shared_ptr<Account> Device::account() const { return objectForKey<Account>("account"); }

void Device::setAccount(const Account* account) { setObject("account", account); }

std::vector<std::shared_ptr<Device>> Account::devices() const { return objectsForKey<Device>("devices"); }

}  // namespace qs
