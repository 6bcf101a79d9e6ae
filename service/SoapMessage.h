#pragma once

// SoapMessage: the service's reading of SOAP 1.1 requests and writing of
// answers (service/PROTOCOL.md, sections 2, 3 and 5).
//
// A request is read with libxml2 without network access, DTD loading or
// entity expansion beyond the predefined entities and character references:
// the Envelope (matched by namespace, whatever the prefix), its Body, the
// first element child of the Body as the method, and the method's element
// children as parameters by local name. A parameter marked xsi:nil="true"
// is "not given" and left out. Anything else that is not such an envelope is
// refused with a reason that becomes a soap:Client fault.
//
// Answers are written as text: the response element `<Method>Response` in
// the method namespace with the children given, every value XML-escaped.
//
// Thread-safety: pure functions (libxml2 is initialised once per process).

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/RequestValues.h"

namespace qs::service {

struct SoapRequest {
  std::string method;
  std::map<std::string, std::string> parameters;
  // The request's "Authorization" header (not part of the body; set by the
  // HTTP layer).
  BasicCredentials credentials;

  // The parameter's text, or the empty text when not given.
  std::string operator[](const std::string& name) const {
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return parameters.count(name) != 0; }
};

class SoapMessage {
 public:
  static constexpr const char* kMethodNamespace = "urn:quayside:service";

  // Parses a request body. nullopt with `reason` set when it is not a SOAP
  // envelope with a method element.
  static std::optional<SoapRequest> parseRequest(const std::string& body, std::string* reason);

  // One element of an answer: a text value (escaped) or raw XML children.
  struct Element {
    std::string name;
    std::string text;
    std::vector<Element> children;
    bool hasChildren = false;

    static Element value(std::string name, std::string text) {
      return Element{std::move(name), std::move(text), {}, false};
    }
    static Element parent(std::string name, std::vector<Element> children) {
      return Element{std::move(name), {}, std::move(children), true};
    }
  };

  // The whole answer envelope for `method` (response element "<method>Response").
  static std::string response(const std::string& method, const std::vector<Element>& children);
  // A SOAP fault envelope; `faultCode` is "Client" or "Server".
  static std::string fault(const std::string& faultCode, const std::string& faultString, const std::string& detailCode);

  static std::string escape(const std::string& text);
};

}  // namespace qs::service
