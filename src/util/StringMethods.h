#pragma once

// Helpers on strings. Strings are UTF-8; "character" means a Unicode code
// point (a malformed byte counts as one character of its own).
//
// Thread-safety: pure functions.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qs::StringMethods {

// "TRUE"/"YES" (any case) give true, "FALSE"/"NO" false; anything else is
// true exactly when its leading integer value is non-zero ("7" true; "0", ""
// and "maybe" false). Used on every boolean the service returns as text.
bool SK_parseBool(std::string_view s);

// True when the string holds at least one U+0020 (tabs and other white space
// do not count).
bool SK_hasSpaces(std::string_view s);

// The string without its letters, marks and digits of any script; the other
// characters keep their order.
std::string SK_stripAlphaNumeric(std::string_view s);

// The string without any character that occurs in `characters`.
std::string SK_stripCharacters(std::string_view s, std::string_view characters);

// The first `n` characters; the whole string when it has fewer than two
// characters or no more than `n`.
std::string SK_FirstLetters(std::string_view s, size_t n);

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;". Quotes are left.
std::string SK_escapeXMLEntities(std::string_view s);

// The local-time date written as "yyyy-MM-dd'T'HH:mm:ss.SS" (for example
// "2026-03-01T14:05:09.25"); nullopt when the text does not match that form
// or names no valid date. One or more fraction digits are accepted.
std::optional<std::chrono::system_clock::time_point> SK_dateFromISO8601DateTime(std::string_view s);

// A local file or folder name in the service's path form. The service's
// paths separate components with "\" and cannot carry ":"; both are written
// as characters of the Unicode private-use area (":" as U+F03A, "\" as
// U+F05C), so that "a:b.txt" and "a b.txt", or a file "x\y.txt" and a file
// "y.txt" in a folder "x", stay distinct files on the service. Everything
// else passes unchanged.
std::string SK_servicePathComponent(std::string_view name);
// The local name again from a service path component: the inverse of
// SK_servicePathComponent.
std::string SK_localNameFromServicePathComponent(std::string_view component);

}  // namespace qs::StringMethods
