#pragma once

// Shared pieces of the reporting tests: a fixed time zone, and the parts of
// an outbox message (subject and HTML body decoded).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "util/Base64.h"

namespace qs::test {

// Sets TZ for the life of the object (dates in texts are local time).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* saved = getenv("TZ")) m_saved = saved;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

struct MailMessage {
  std::string headers;
  std::string subject;  // decoded
  std::string body;     // decoded
};

// The .eml files of an outbox folder.
inline std::vector<std::filesystem::path> outboxMessages(const std::filesystem::path& outbox) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(outbox, ec))
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  return files;
}

inline std::string decodeBase64(const std::string& text) {
  std::vector<uint8_t> bytes = Base64::dataWithBase64EncodedString(text);
  return std::string(bytes.begin(), bytes.end());
}

inline MailMessage readMail(const std::filesystem::path& file) {
  MailMessage m;
  const std::string eml = readFile(file);
  const size_t split = eml.find("\r\n\r\n");
  m.headers = eml.substr(0, split);
  m.body = decodeBase64(split == std::string::npos ? std::string() : eml.substr(split + 4));
  const std::string prefix = "Subject: =?utf-8?B?";
  const size_t at = m.headers.find(prefix);
  if (at != std::string::npos) {
    const size_t start = at + prefix.size();
    m.subject = decodeBase64(m.headers.substr(start, m.headers.find("?=", start) - start));
  }
  return m;
}

inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace qs::test
