#pragma once

// Key-path lookups into property-list values, in the manner of the
// platform's key-value coding: "a.b.c" walks dictionaries by key; applied to
// an array, the rest of the path is applied to every element and the results
// form an array (elements that give nothing are left out). So for
// { systems = { SystemInfo = ( { SystemName = a; }, { SystemName = b; } ); }; }
// "systems.SystemInfo.SystemName" gives ( a, b ), and with a single
// SystemInfo dictionary it gives the string a.
//
// Thread-safety: pure functions.

#include <optional>
#include <string_view>

#include "platform/PlistValue.h"

namespace qs::PlistKeyPath {

// The value at `keyPath`, or nullopt when a key is missing or a step meets a
// value that is neither a dictionary nor an array. An empty path gives the
// value itself.
std::optional<PlistValue> valueForKeyPath(const PlistValue& value, std::string_view keyPath);

}  // namespace qs::PlistKeyPath
