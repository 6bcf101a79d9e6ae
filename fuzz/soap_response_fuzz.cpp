// Fuzzes the reading of SOAP answers, which come from the network: any bytes
// must give a result or a fault dictionary, never a crash, a hang or a leak.
// The first byte picks the HTTP status so non-2xx paths are covered too; the
// HTTP message reader and key-path lookups run on the same input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "webservice/HTTPResponseMessage.h"
#include "webservice/PlistKeyPath.h"
#include "webservice/SoapEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 201, 204, 301, 400, 404, 500, 502};
  int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  qs::PlistValue::Dictionary result = qs::SoapEnvelope::resultDictionaryFromResponse(status, body);
  qs::PlistValue value(result);
  (void)qs::PlistKeyPath::valueForKeyPath(value, "systems.SystemInfo.SystemName");
  (void)qs::PlistKeyPath::valueForKeyPath(value, "/Result.items.FileInfo");
  (void)value.toBinary();

  if (auto message = qs::HTTPResponseMessage::fromBytes(body)) (void)message->headerValue("Status");
  return 0;
}
