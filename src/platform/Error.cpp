#include "platform/Error.h"

#include <cstring>

namespace qs {

Error Error::fromErrno(int errnum, const std::string& context) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error{kPosixDomain, errnum, context.empty() ? std::string(text) : context + ": " + text, false};
}

}  // namespace qs
