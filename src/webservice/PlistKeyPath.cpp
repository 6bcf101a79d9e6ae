/*
 * Resolves dotted key paths by walking dictionaries key by key and mapping the path over arrays.
 */
#include "webservice/PlistKeyPath.h"

#include <string>

namespace qs::PlistKeyPath {

std::optional<PlistValue> valueForKeyPath(const PlistValue& value, std::string_view keyPath) {
  if (keyPath.empty()) return value;
  size_t dot = keyPath.find('.');
  std::string_view key = keyPath.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : keyPath.substr(dot + 1);

  // The whole path, not just its rest, goes to each element; elements giving nullopt or a null
  // value are dropped.
  if (const PlistValue::Array* array = value.asArray()) {
    PlistValue::Array mapped;
    for (const PlistValue& element : *array) {
      std::optional<PlistValue> found = valueForKeyPath(element, keyPath);
      if (found && !found->isNull()) mapped.push_back(std::move(*found));
    }
    return PlistValue(std::move(mapped));
  }
  const PlistValue* next = value.get(std::string(key));
  // A missing key gives nullopt.
  if (!next) return std::nullopt;
  if (dot == std::string_view::npos) return *next;
  return valueForKeyPath(*next, rest);
}

}  // namespace qs::PlistKeyPath
