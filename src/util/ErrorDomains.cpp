/*
 * Builds the branded error domain by formatting two fixed name parts into a reverse-domain
 * pattern.
 */
#include "util/ErrorDomains.h"

#include "platform/StringFormat.h"

namespace qs::ErrorDomains {

std::string brandedErrorDomain() {
  static const char* const kCompany = "Quayside";
  static const char* const kProduct = "Quayside";
  return stringWithFormat("com.%s.%s.ErrorDomain", kCompany, kProduct);
}

}  // namespace qs::ErrorDomains
