// Fuzzes the property-list reader (binary and XML), which reads SoapRelay's
// argument and reply, the settings file and stored defaults. Any bytes must
// give a value or an error, never a crash, a hang or a leak; and whatever
// was read must survive being written again: our own binary and XML output
// has to read back, and a second write of what was read back must give the
// same value (the first may normalise, for example sub-microsecond dates).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/PlistValue.h"

namespace {

using qs::PlistValue;

// Values the writer cannot carry as they are, so a round trip may change
// them: NaN (never equal to itself), text with a NUL byte (written as a C
// string) and dates the writer clamps to 32-bit seconds.
bool roundTrips(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::Real:
      return !std::isnan(*value.asReal());
    case PlistValue::Type::String:
      return value.asString()->find('\0') == std::string::npos;
    case PlistValue::Type::Date: {
      double seconds = PlistValue::secondsSinceReferenceDate(*value.asDate());
      return std::fabs(seconds) < 2147483647.0;
    }
    case PlistValue::Type::Array:
      for (const PlistValue& item : *value.asArray())
        if (!roundTrips(item)) return false;
      return true;
    case PlistValue::Type::Dictionary:
      for (const auto& [key, item] : *value.asDictionary())
        if (key.find('\0') != std::string::npos || !roundTrips(item)) return false;
      return true;
    default:
      return true;
  }
}

PlistValue reread(const PlistValue& value, bool xml, const char* what) {
  std::string bytes;
  if (xml) {
    bytes = value.toXml();
  } else {
    PlistValue::Data data = value.toBinary();
    bytes.assign(data.begin(), data.end());
  }
  qs::Error error;
  std::optional<PlistValue> back = PlistValue::fromBytes(bytes, &error);
  if (!back) {
    fprintf(stderr, "%s output does not read back: %s\n", what, error.description.c_str());
    abort();
  }
  return *back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qs::Error error;
  std::optional<PlistValue> value = PlistValue::fromBytes(data, size, &error);
  if (!value) return 0;
  (void)value->description();
  (void)value->stringValue();
  (void)value->integerValue();
  if (!roundTrips(*value)) return 0;
  for (bool xml : {false, true}) {
    PlistValue once = reread(*value, xml, xml ? "XML" : "binary");
    PlistValue twice = reread(once, xml, xml ? "XML (second)" : "binary (second)");
    if (!(once == twice)) {
      fprintf(stderr, "%s round trip is not stable:\n%s\n---\n%s\n", xml ? "XML" : "binary", once.description().c_str(),
              twice.description().c_str());
      abort();
    }
  }
  return 0;
}
