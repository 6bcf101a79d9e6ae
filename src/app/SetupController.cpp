#include "app/SetupController.h"

#include <array>
#include <cstdio>
#include <random>

#include "config/ConfigurationKeys.h"
#include "logging/Log.h"
#include "util/FileMethods.h"

namespace qs {

std::string SetupController::newGloballyUniqueString() {
  std::random_device source;  // the kernel's random source
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = source();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

void SetupController::setUpApplication() {
  Error error;
  if (!FileMethods::SK_appSupportDirectory(&error)) {
    QSLogError("\nSetupController.setUpApplication. Failed to create main application support directory: %s",
               error.description.c_str());
  }

  // The identifier names this installation's upload locations on the server,
  // so once made it must never change. A value that is no usable text (not a
  // string, or empty) identifies nothing and is made anew.
  const auto existing = m_defaults.objectForKey(DefaultsKeys::ResTransferPhysicalPathGuidComponent);
  if (existing && existing->isString() && !existing->asString()->empty()) return;
  if (existing) {
    QSLogWarn("\nSetupController.setUpApplication. Replacing unusable ResTransferPhysicalPathGuidComponent %s",
              existing->description().c_str());
  }
  if (!m_defaults.setObject(newGloballyUniqueString(), DefaultsKeys::ResTransferPhysicalPathGuidComponent)) {
    QSLogError("\nSetupController.setUpApplication. Could not save ResTransferPhysicalPathGuidComponent to %s",
               m_defaults.path().c_str());
  }
}

}  // namespace qs
