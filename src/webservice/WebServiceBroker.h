#pragma once

// WebServiceBroker: the application's side of every exchange with the
// backup service. Holds no state; every operation is a class operation that
// blocks its calling thread for the whole exchange.
//
// Built so far:
//   - template expansion (plain text replacement of <<PLACEHOLDERS>>);
//   - SOAP method calls through the SoapRelay helper process (one process
//     per call) and the normalisation of their results;
//   - the sentence made from a service result code.
// The web-method wrappers and the plain HTTP requests are built on these.
//
// Errors are in the domain "com.Quayside.Application": 200 for a SOAP fault,
// 250 for an unreachable service host.
//
// Thread-safety: every operation may run on any thread, several at once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/PlistValue.h"

namespace qs {

class WebServiceBroker {
 public:
  // Replaces every occurrence of each substitution key (the whole
  // placeholder, brackets included) with its value, key by key in the
  // dictionary's order. Non-string values are written as their text
  // (numbers in decimal). With `escapeXmlEntities` values pass through
  // SK_escapeXMLEntities first. Placeholders without a value stay as they
  // are.
  static std::string expandTemplate(const std::string& templateText, const PlistValue::Dictionary& substitutions,
                                    bool escapeXmlEntities);
  // The same for each template of the array, in order; nullopt for nullopt.
  static std::optional<std::vector<std::string>> expandTemplates(
      const std::optional<std::vector<std::string>>& templates, const PlistValue::Dictionary& substitutions,
      bool escapeXmlEntities);

  // Calls the SOAP method `name` through SoapRelay. `urlSubstitutions` fill
  // the "%@" of the method's "URL" in order (`anyString` is not used).
  // Returns the value at the method's "resultKeyPath" inside the result, or
  // without one the whole result dictionary; nullopt on failure:
  //   - service host unreachable: error 250, no process started;
  //   - SOAP fault: error 200;
  //   - no such method, helper failure, empty or malformed reply: no error.
  static std::optional<PlistValue> invokeSOAPMethodWithName(const std::string& name,
                                                            const PlistValue::Dictionary* headerSubstitutions,
                                                            const PlistValue::Dictionary* paramSubstitutions,
                                                            Error* error, const std::string& anyString,
                                                            const std::vector<std::string>& urlSubstitutions);
  // The same for methods whose URL takes no argument; logs whether the
  // result is a dictionary and its count.
  static std::optional<PlistValue> invokeSOAPMethodWithName(const std::string& name,
                                                            const PlistValue::Dictionary* soapHeaderSubstitutions,
                                                            const PlistValue::Dictionary* soapParamSubstitutions,
                                                            Error* error);

  // The dictionary from SoapRelay with its HTTP response message checked:
  // bytes that do not read as an HTTP response are dropped, so that callers
  // of responseMessage() never see a half message.
  static PlistValue::Dictionary prepareIncomingResultDictionary(const PlistValue::Dictionary& fromRelay);
  // Error 200 "Web Service call returned fault".
  static Error errorFromFaultDictionary(const PlistValue::Dictionary& fault);
  // "InvalidAuthenticationTokenFault" -> "Invalid authentication token fault":
  // cut before every upper-case letter, first piece capitalised, the others
  // lower case after a space.
  static std::string messageFromCode(const std::string& code);

  // The "URL" format filled with `arguments` in order ("%@" placeholders;
  // missing arguments leave the empty text), then percent-escaped as UTF-8.
  static std::string urlFromFormat(const std::string& format, const std::vector<std::string>& arguments);
  // Escapes every byte outside the characters a URL may hold as they stand
  // (letters, digits and -._~:/?#[]@!$&'()*+,;=), "%" included.
  static std::string percentEscapedString(const std::string& text);

  // Path of the helper: "SoapRelay" in the folder of the running executable.
  static std::filesystem::path soapRelayPath();
  // Tests: run another helper executable (empty path restores the default).
  static void TEST_setSoapRelayPath(const std::filesystem::path& path);

  // Raw exchange with one helper process: start `helper` with `arguments`,
  // read its standard output to end of file, acknowledge with the byte count
  // and wait for it. Returns the exit status (-1 when it could not be
  // started or did not exit normally) and the bytes read.
  struct RelayOutcome {
    int status = -1;
    std::string output;
  };
  static RelayOutcome runRelayProcess(const std::filesystem::path& helper, const std::vector<std::string>& arguments);
};

}  // namespace qs
