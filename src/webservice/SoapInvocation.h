#pragma once

// SoapInvocation: one SOAP 1.1 call, as SoapRelay performs it for the
// application.
//
// The request dictionary carries "url", "methodInfo" (the method's entry of
// the settings file), "methodName" and optionally "soapParamSubstitutions",
// "soapHeaderSubstitutions" and "httpHeaders". The call POSTs the envelope built by
// SoapEnvelope over libcurl with "Content-Type: text/xml; charset=utf-8", a
// SOAPAction header (the configured one, else "<namespace>/<method>"), and
// the method's "httpHeaders" with "User-Agent" set to General::userAgent()
// (a method without "httpHeaders" sends no User-Agent at all), then the
// headers of the request's own "httpHeaders" dictionary (name -> text; the
// application puts the account's "Authorization" there). Redirects are
// followed (the envelope is posted again; libcurl sends a set Authorization
// only to the original host), only http and https are spoken, and the whole
// call is bounded by a time limit.
//
// Each thread keeps one transfer handle between its calls, so a thread's
// later calls to the same server reuse the connection (and TLS session) of
// its earlier ones.
//
// Thread-safety: calls may run on several threads at once.

#include <chrono>
#include <optional>

#include "platform/PlistValue.h"

namespace qs {

class SoapInvocation {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{60000};

  // The result dictionary (SoapEnvelope) with the raw HTTP response under
  // SoapEnvelope::kHTTPResponseMessageKey, or a fault dictionary for a
  // request without url, method name or method info, a connection that
  // failed, or an answer that is no SOAP message. nullopt when no answer
  // came within `timeLimit`.
  static std::optional<PlistValue::Dictionary> invoke(const PlistValue::Dictionary& request,
                                                      std::chrono::milliseconds timeLimit = kDefaultTimeLimit);
};

}  // namespace qs
