#pragma once

// printf-style formatting into a std::string. Messages of the application
// keep their exact texts; a "%@" of an object argument is written "%s" here.

#include <cstdarg>
#include <string>

namespace qs {

std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringWithFormatV(const char* format, va_list args);

}  // namespace qs
