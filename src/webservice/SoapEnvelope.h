#pragma once

// SoapEnvelope: the SOAP 1.1 messages of a web-method call.
//
// Requests are written as text (2001 XML Schema namespaces, the method
// element in its namespace as the default namespace, parameters in their
// configured order, optional header elements). Answers are parsed with
// libxml2 into the result dictionary that SoapRelay hands to the
// application (service/PROTOCOL.md, sections 2, 3 and 10):
//
//   - every element child of the response element by local name, converted
//     recursively: element children -> dictionary (repeated names -> array),
//     no element children -> its text, xsi:nil="true" -> left out, SOAP
//     arrays -> array;
//   - kResultKey -> the dictionary of all those children;
//   - kFaultCodeKey, kFaultStringKey, kFaultExtraKey for a fault.
//
// Answers are outside input: malformed XML, oversized or overly deep
// documents, or a missing Envelope/Body turn into a fault dictionary made
// here ("Client.Parse"), never into a crash.
//
// Thread-safety: pure functions; libxml2 is initialised once.

#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace qs {

class SoapEnvelope {
 public:
  // Keys of the result dictionary that are not element names (no element
  // name can contain "/").
  static constexpr const char* kResultKey = "/Result";
  static constexpr const char* kHTTPResponseMessageKey = "/HTTPResponseMessage";
  static constexpr const char* kFaultCodeKey = "/FaultCode";
  static constexpr const char* kFaultStringKey = "/FaultString";
  static constexpr const char* kFaultExtraKey = "/FaultExtra";

  static constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
  static constexpr const char* kEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
  static constexpr const char* kSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
  static constexpr const char* kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

  // Limits on answers: bigger or deeper documents are rejected as malformed.
  static constexpr size_t kMaxResponseBytes = 64u << 20;
  static constexpr int kMaxDepth = 256;

  struct Parameter {
    std::string name;          // element name
    std::string templateText;  // value template with <<PLACEHOLDERS>>
  };

  // The request envelope. Each parameter's template is expanded with
  // `paramSubstitutions` and XML escaping; a value that still reads
  // "<<...>>" (its placeholder had no substitution) is sent as
  // <name xsi:nil="true" />. `headerElements` are complete XML texts put in
  // the SOAP Header in order (no Header element when empty).
  static std::string requestEnvelope(const std::string& methodName, const std::string& methodNamespace,
                                     const std::vector<std::string>& headerElements,
                                     const std::vector<Parameter>& parameters,
                                     const PlistValue::Dictionary& paramSubstitutions);

  // One parameter element for an already expanded value.
  static std::string parameterElement(const std::string& name, const std::string& expandedValue);

  // The result dictionary for an answer with HTTP status `httpStatus` and
  // body `body`. A SOAP fault gives a fault dictionary whatever the status;
  // a response element with a non-2xx status, or a body that is no SOAP
  // envelope, gives a fault made here.
  static PlistValue::Dictionary resultDictionaryFromResponse(int httpStatus, const std::string& body);

  // A fault dictionary made by the client itself (network, HTTP, parse).
  static PlistValue::Dictionary clientFault(const std::string& code, const std::string& text);

  // Whether a result dictionary describes a fault.
  static bool isFault(const PlistValue::Dictionary& result);
};

}  // namespace qs
