// Fuzzes quayside-service's reading of requests, which come from anyone who
// can reach it: SOAP envelopes (libxml2 with no DTDs, no external entities
// and no network) and the values read from headers and parameters (Basic
// credentials, integers, names). Any bytes must give a request or a refusal,
// never a crash, a hang or a leak; and a request that was read must give an
// answer envelope that reads back with the same values.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/RequestValues.h"
#include "service/SoapMessage.h"

namespace {

using qs::service::SoapMessage;

// Text that an XML document can carry unchanged: UTF-8 without control
// characters (a carriage return would be read back as a line feed).
bool xmlCarries(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 0xC0) != 0x80) return false;
    // Overlong three-byte forms, surrogates and the non-characters FFFE/FFFF
    // are not XML characters either.
    if (c == 0xE0 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    if (c == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return false;
    if (c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF && static_cast<unsigned char>(text[i + 2]) >= 0xBE)
      return false;
    if (c == 0xF0 && static_cast<unsigned char>(text[i + 1]) < 0x90) return false;
    if (c == 0xF4 && static_cast<unsigned char>(text[i + 1]) >= 0x90) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  qs::service::BasicCredentials credentials = qs::service::BasicCredentials::fromHeader(text);
  if (credentials.readable && credentials.userName.empty()) abort();
  (void)qs::service::parseInteger(text);
  if (qs::service::isSafeComponent(text) && text.find_first_of("/\\") != std::string::npos) abort();
  (void)qs::service::lastComponent(text);

  std::string reason;
  std::optional<qs::service::SoapRequest> request = SoapMessage::parseRequest(text, &reason);
  if (!request) {
    if (reason.empty()) abort();
    return 0;
  }
  // The service answers with the values it read: written into an envelope
  // they must read back unchanged (the first of equal names is the one read).
  std::vector<SoapMessage::Element> children;
  for (const auto& [name, value] : request->parameters) {
    (void)qs::service::parseInteger(value);
    (void)qs::service::isSafeComponent(value);
    if (xmlCarries(value)) children.push_back(SoapMessage::Element::value("p", value));
  }
  const std::string answer = SoapMessage::response("Echo", children);
  std::optional<qs::service::SoapRequest> back = SoapMessage::parseRequest(answer, &reason);
  if (!back) {
    fprintf(stderr, "An answer envelope does not read back: %s\n%s\n", reason.c_str(), answer.c_str());
    abort();
  }
  if (!children.empty() && back->parameters.at("p") != children.front().text) {
    fprintf(stderr, "A value does not read back unchanged:\n[%s]\n[%s]\n", children.front().text.c_str(),
            back->parameters.at("p").c_str());
    abort();
  }
  return 0;
}
