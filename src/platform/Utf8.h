#pragma once

// UTF-8 encoding of single code points, shared by the parsers that decode
// escapes or other encodings into UTF-8 text.

#include <cstdint>
#include <string>
#include <string_view>

namespace qs {

// Appends the UTF-8 form of `cp`. Surrogates and values past U+10FFFF are
// not characters and are written as U+FFFD instead.
void appendUtf8(std::string& out, uint32_t cp);

// Whether `text` is strict UTF-8: no overlong forms, no surrogates, nothing
// past U+10FFFF (the names the scan accepts).
bool isStrictUtf8(std::string_view text);

}  // namespace qs
