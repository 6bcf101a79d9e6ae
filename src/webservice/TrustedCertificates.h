#pragma once

// TrustedCertificates: which certificate authorities the client trusts for
// the service's HTTPS connections, and how a refused certificate is told.
//
// By default the system's authorities are trusted (libcurl's own list). A
// self-hosted service with a certificate authority of its own is trusted by
// naming that authority's PEM file in the setting SK_ADM_TrustedCAFile: a
// user default (defaults.plist, set with `quayside settings trusted-ca`),
// else the same key in the bundle's Info.plist. The file then takes the place
// of the system's list for every connection to the service: SOAP calls (the
// helper receives the path in its request), uploads and downloads.
//
// A refused certificate fails the transfer with a description that says so
// and gives libcurl's reason; such a failure is never transient.
//
// Thread-safety: any thread.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace qs {

class TrustedCertificates {
 public:
  // Key of the request dictionary that carries the file to SoapRelay.
  static constexpr const char* kRequestKey = "trustedCAFile";
  // Fault code of a SOAP call whose certificate was refused (its fault
  // string is refusalDescription()).
  static constexpr const char* kFaultCode = "Client.Certificate";

  // The configured file as an absolute path ("~/" expanded, a relative path
  // taken from the working folder); empty when none is set.
  static std::string caFile();
  // The same from a setting's text (exposed for tests and the command line).
  static std::string resolvedPath(const std::string& setting);

  // Makes `curl` trust only `caFile` (when it is not empty).
  static void apply(CURL* curl, const std::string& caFile);

  // Whether `code` is a refusal of the peer's certificate or of the trusted
  // authorities themselves (a file that cannot be read or used).
  static bool isCertificateFailure(CURLcode code);
  // "The service's certificate was refused: <why>", with libcurl's error
  // text (`errorText`, or its description of `code` when that is empty).
  static std::string refusalDescription(CURLcode code, const char* errorText, const std::string& caFile);
};

}  // namespace qs
