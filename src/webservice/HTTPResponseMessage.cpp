/*
 * Splits a raw HTTP response into its status code, status line, header pairs and body, and finds
 * headers by name ignoring case. fromBytes reads the status line first, then header lines up to
 * the first empty line; the bytes after that line are the body.
 */
#include "webservice/HTTPResponseMessage.h"

#include <strings.h>

namespace qs {

namespace {

// Strips spaces and tabs from both ends and a trailing carriage return, so " text/xml \r" gives
// "text/xml"; an all-blank string gives empty.
std::string trimmed(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<HTTPResponseMessage> HTTPResponseMessage::fromBytes(const std::string& bytes) {
  HTTPResponseMessage message;
  size_t lineEnd = bytes.find('\n');
  std::string statusLine = bytes.substr(0, lineEnd);
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.pop_back();
  // "HTTP/1.1 200 OK": the code is the three digits after the first space.
  if (statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  size_t space = statusLine.find(' ');
  if (space == std::string::npos || statusLine.size() < space + 4) return std::nullopt;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') return std::nullopt;
    code = code * 10 + (statusLine[i] - '0');
  }
  // A fourth character that is not a space rejects the line, so "HTTP/1.1 2000" fails while a bare
  // "HTTP/1.1 200" passes.
  if (statusLine.size() > space + 4 && statusLine[space + 4] != ' ') return std::nullopt;
  message.m_statusCode = code;
  message.m_statusLine = statusLine;

  // With no newline at all there is nothing after the status line, so headers and body stay empty.
  size_t pos = lineEnd == std::string::npos ? bytes.size() : lineEnd + 1;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    std::string line = bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? bytes.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first empty line ends the headers; everything after it, including any further blank
    // lines, is the body.
    if (line.empty()) {
      message.m_body = bytes.substr(pos);
      return message;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // not a header field; skipped
    message.m_headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return message;
}

std::optional<std::string> HTTPResponseMessage::headerValue(const std::string& name) const {
  for (const auto& [key, value] : m_headers) {
    // With duplicate names, the first received wins.
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace qs
