#pragma once

// The error domains of the application code that are not fixed texts.
//
// Account, scan-settings and folder-helper errors use the branded domain
// "com.<company>.<product>.ErrorDomain". Until the branding layer supplies the
// company and product this is "com.Quayside.Quayside.ErrorDomain"; every
// caller takes it from here so the change happens in one place.

#include <string>

namespace qs::ErrorDomains {

std::string brandedErrorDomain();

}  // namespace qs::ErrorDomains
