// Rebranding preference documents as downloaded from a reseller's URL:
// parsed (no DTD, nothing loaded from outside) and read name by name.

#include <cstddef>
#include <cstdint>
#include <string>

#include "branding/BrandingController.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto prefs = qs::BrandingController::parsePrefs(bytes)) {
    for (const auto& [name, value] : *prefs)
      if (name.empty() || value.empty()) __builtin_trap();  // names without a value are left out
  }
  return 0;
}
