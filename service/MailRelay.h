#pragma once

// MailRelay: hands one finished message to an SMTP relay with libcurl
// ("smtp://HOST:PORT", no authentication, no TLS: a relay on this host or
// on a trusted network, such as the local MTA on port 25).
//
// Thread-safety: every call uses its own curl handle.

#include <string>

namespace qs::service {

class MailRelay {
 public:
  // Sends `message` (headers and body, CRLF line endings) from `from` to
  // `to` through the relay at `hostPort`. True once the relay accepted it;
  // otherwise false with the reason in `problem`. Gives up after 30 s.
  static bool send(const std::string& hostPort, const std::string& from, const std::string& to,
                   const std::string& message, std::string* problem);
};

}  // namespace qs::service
