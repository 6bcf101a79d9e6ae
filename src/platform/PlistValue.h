#pragma once

// PlistValue: one property-list value (string, integer, real, boolean, date,
// data, array, dictionary, or null for "no value"), read and written as XML or
// binary property lists through libplist.
//
// A plain value type; copies are deep. Not synchronised: share read-only or
// guard externally.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace qs {

class PlistValue {
 public:
  enum class Type { Null, String, Integer, Real, Boolean, Date, Data, Array, Dictionary };
  enum class Format { Xml, Binary };

  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;
  using Data = std::vector<uint8_t>;
  using Date = std::chrono::system_clock::time_point;

  // Errors of parsing and writing (besides POSIX errors of the file calls).
  static constexpr const char* kErrorDomain = "com.Quayside.PropertyList";
  static constexpr int kErrorMalformed = 1;  // bytes that are no property list
  static constexpr int kErrorTooDeep = 2;    // nesting beyond kMaxDepth
  static constexpr int kErrorTooLarge = 3;   // input beyond what the parser takes
  // Deepest nesting of arrays and dictionaries accepted from outside input.
  static constexpr int kMaxDepth = 512;

  // Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
  static constexpr int64_t kReferenceDateUnixSeconds = 978307200;
  static double secondsSinceReferenceDate(Date date);
  static Date dateWithSecondsSinceReferenceDate(double seconds);

  PlistValue() = default;  // null
  PlistValue(std::string v) : m_value(std::move(v)) {}
  PlistValue(const char* v) : m_value(std::string(v)) {}
  PlistValue(int v) : m_value(static_cast<int64_t>(v)) {}
  PlistValue(int64_t v) : m_value(v) {}
  PlistValue(uint64_t v) : m_value(static_cast<int64_t>(v)) {}
  PlistValue(double v) : m_value(v) {}
  PlistValue(bool v) : m_value(v) {}
  PlistValue(Date v) : m_value(v) {}
  PlistValue(Data v) : m_value(std::move(v)) {}
  PlistValue(Array v) : m_value(std::move(v)) {}
  PlistValue(Dictionary v) : m_value(std::move(v)) {}

  Type type() const { return static_cast<Type>(m_value.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isString() const { return type() == Type::String; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isBoolean() const { return type() == Type::Boolean; }
  bool isDate() const { return type() == Type::Date; }
  bool isData() const { return type() == Type::Data; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed access: null when the value holds another type.
  const std::string* asString() const { return std::get_if<std::string>(&m_value); }
  const int64_t* asInteger() const { return std::get_if<int64_t>(&m_value); }
  const double* asReal() const { return std::get_if<double>(&m_value); }
  const bool* asBoolean() const { return std::get_if<bool>(&m_value); }
  const Date* asDate() const { return std::get_if<Date>(&m_value); }
  const Data* asData() const { return std::get_if<Data>(&m_value); }
  const Array* asArray() const { return std::get_if<Array>(&m_value); }
  Array* asArray() { return std::get_if<Array>(&m_value); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&m_value); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&m_value); }

  // Lenient conversions in the manner of the platform's value objects:
  // numbers and booleans convert into each other; a string converts by its
  // leading integer or real value ("12abc" -> 12, "abc" -> 0) and to a
  // boolean by "YES"/"TRUE"/non-zero. Values of other types give `fallback`.
  int64_t integerValue(int64_t fallback = 0) const;
  double realValue(double fallback = 0.0) const;
  bool boolValue(bool fallback = false) const;
  // The string itself, or the text of a number or boolean; `fallback` else.
  std::string stringValue(const std::string& fallback = std::string()) const;
  // A readable rendering of any value (for logs), like the platform's
  // description of collections: { key = value; } and ( a, b ).
  std::string description() const;

  // Dictionary lookup: null when this is no dictionary or the key is absent.
  const PlistValue* get(const std::string& key) const;
  // Dictionary element, created (and this made a dictionary) when missing.
  PlistValue& operator[](const std::string& key);

  bool operator==(const PlistValue& other) const = default;

  // Parsing. The format (XML or binary) is detected from the bytes. Returns
  // nullopt with an error naming what is wrong on malformed input.
  static std::optional<PlistValue> fromBytes(const void* bytes, size_t length, Error* error = nullptr);
  static std::optional<PlistValue> fromBytes(const std::string& bytes, Error* error = nullptr);
  static std::optional<PlistValue> readFile(const std::filesystem::path& path, Error* error = nullptr);

  // Serialisation. Null values inside arrays and dictionaries are skipped (a
  // property list has no null); a null root serialises as an empty dictionary.
  std::string toXml() const;
  Data toBinary() const;
  // Writes atomically: a temporary file in the same folder, fsync, rename.
  [[nodiscard]] bool writeFile(const std::filesystem::path& path, Format format, Error* error = nullptr) const;

 private:
  std::variant<std::monostate, std::string, int64_t, double, bool, Date, Data, Array, Dictionary> m_value;
};

}  // namespace qs
