#pragma once

// HTTPResponseMessage: an HTTP response as it was received (status line,
// header lines, empty line, body), taken apart for callers that need the
// status code or a header. SoapRelay hands the response of a SOAP call to the
// application in this raw form.
//
// A plain value; thread-safe to share read-only.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qs {

class HTTPResponseMessage {
 public:
  // Parses the raw bytes. nullopt unless they begin with a status line
  // "HTTP/<version> <3-digit code>[ reason]". A message without the empty
  // line after its headers has an empty body.
  static std::optional<HTTPResponseMessage> fromBytes(const std::string& bytes);

  int statusCode() const { return m_statusCode; }
  const std::string& statusLine() const { return m_statusLine; }
  // Header fields in order of arrival, names as received.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return m_headers; }
  // The value of the first header whose name equals `name` ignoring case.
  std::optional<std::string> headerValue(const std::string& name) const;
  const std::string& body() const { return m_body; }

 private:
  int m_statusCode = 0;
  std::string m_statusLine;
  std::vector<std::pair<std::string, std::string>> m_headers;
  std::string m_body;
};

}  // namespace qs
