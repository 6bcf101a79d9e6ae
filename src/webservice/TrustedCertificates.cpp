/*
 * Chooses the certificate-authority file that libcurl checks servers against, and words the
 * message shown when that check fails. caFile reads the setting from user defaults, falling back
 * to the main bundle's configuration, and resolvedPath makes it an absolute, normalised path.
 * apply gives that path to a curl handle, while isCertificateFailure and refusalDescription
 * classify and explain a failed transfer.
 */
#include "webservice/TrustedCertificates.h"

#include <cstdlib>
#include <filesystem>

#include "config/Configuration.h"
#include "platform/UserDefaults.h"

namespace qs {

std::string TrustedCertificates::resolvedPath(const std::string& setting) {
  // An empty setting stays empty, and apply then leaves curl's own authorities in place.
  if (setting.empty()) return std::string();
  std::filesystem::path path = setting;
  // Only "~" alone or a "~/" prefix is expanded, and only when HOME is set and not empty. Example:
  // with HOME=/h, "~/ca.pem" becomes /h/ca.pem.
  if (setting == "~" || setting.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) path = std::filesystem::path(home) / setting.substr(setting.size() > 1 ? 2 : 1);
  }
  std::error_code ec;
  // A relative path is resolved against the current working directory. If that fails, the path as
  // given is normalised instead.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

std::string TrustedCertificates::caFile() {
  std::optional<std::string> chosen =
      UserDefaults::standardUserDefaults().stringForKey(ConfigKeys::SK_ADM_TrustedCAFile);
  // A missing or empty user default falls back to the bundle's setting.
  if (!chosen || chosen->empty())
    chosen = Configuration(Bundle::mainBundle()).stringForKey(ConfigKeys::SK_ADM_TrustedCAFile);
  return resolvedPath(chosen.value_or(std::string()));
}

void TrustedCertificates::apply(CURL* curl, const std::string& caFile) {
  if (caFile.empty()) return;
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  // Only the named file: no folder of the system's authorities beside it.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

bool TrustedCertificates::isCertificateFailure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

std::string TrustedCertificates::refusalDescription(CURLcode code, const char* errorText, const std::string& caFile) {
  // curl's detailed error text is preferred; when it is null or empty, the generic text for the
  // code is used.
  std::string why = errorText && *errorText ? std::string(errorText) : std::string(curl_easy_strerror(code));
  std::string description = "The service's certificate was refused: " + why;
  // File-reading failures point at the named authority file, or at the system's store when none is
  // named. Other refusals say what the certificate was checked against.
  if (code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CRL_BADFILE) {
    description += caFile.empty() ? std::string(" (the system's certificate authorities cannot be read)")
                                  : " (the trusted certificate authority file " + caFile +
                                        ", set as SK_ADM_TrustedCAFile, cannot be used)";
  } else if (caFile.empty()) {
    description +=
        " (no certificate authority of the system vouches for it; a service with an authority of its own "
        "is trusted by naming its file in SK_ADM_TrustedCAFile)";
  } else {
    description += " (checked against " + caFile + ", set as SK_ADM_TrustedCAFile)";
  }
  return description;
}

}  // namespace qs
