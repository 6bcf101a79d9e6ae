// Fuzzes the reading of the service's restore answers, which come from the
// network: the pieces of a stored version (getMetaDataAboutFilesToRecover)
// and the entries of listings, searches and version lists. The input is a
// SOAP answer body; every dictionary in its result is read by each parser,
// as any of them may meet any shape. Besides never crashing, hanging or
// leaking, what the parsers accept must hold:
//  - a download address carries no space, control or non-ASCII byte (it
//    goes to the HTTP client as it is) and names its piece (rand2=...);
//  - a version has one piece or two (the whole file, then the delta);
//  - an item has a name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "restore/AdditionalRecoveryDetails.h"
#include "restore/RestoreItem.h"
#include "restore/RestorePlacement.h"
#include "webservice/SoapEnvelope.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void readEverything(const qs::PlistValue& value, int depth) {
  if (depth > 64) return;
  if (const qs::PlistValue::Dictionary* dictionary = value.asDictionary()) {
    if (auto details = qs::AdditionalRecoveryDetails::fromRecoveryAnswer(*dictionary)) {
      check(details->size() == 1 || details->size() == 2);
      for (const auto& d : *details)
        for (unsigned char c : d.downloadURL) check(c > 0x20 && c < 0x7f);
    }
    if (auto item = qs::RestoreItem::fromServiceEntry(value)) {
      check(!item->name.empty());
      (void)qs::RestorePlacement::isSafeItemName(item->name);
      (void)item->servicePath();
    }
    if (auto version = qs::RestoreVersion::fromServiceEntry(value)) (void)version->fileListIDDeltaID();
    for (const auto& [key, child] : *dictionary) readEverything(child, depth + 1);
  } else if (const qs::PlistValue::Array* array = value.asArray()) {
    for (const qs::PlistValue& child : *array) readEverything(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const qs::PlistValue::Dictionary result = qs::SoapEnvelope::resultDictionaryFromResponse(200, body);
  // The recovery answer is read from the whole result, as the client does.
  if (auto details = qs::AdditionalRecoveryDetails::fromRecoveryAnswer(result)) {
    check(details->size() == 1 || details->size() == 2);
    const qs::PlistValue* recovery = result.at("getMetaDataAboutFilesToRecoverResult").get("Recovery");
    check(recovery && recovery->get("DownLoadPath"));
    for (const auto& d : *details) {
      for (unsigned char c : d.downloadURL) check(c > 0x20 && c < 0x7f);
      check(d.downloadURL.find("?rand2=") != std::string::npos);
    }
  }
  readEverything(qs::PlistValue(result), 0);
  return 0;
}
