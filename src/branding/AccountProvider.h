#pragma once

// AccountProvider: the company, product and link details of this build,
// read from the information dictionary (Info.plist) on every call, each
// answer a new dictionary of strings:
//
//   getCompanyDetails           CompanyName (SK_CompanyName),
//                               CompanyShortName (SK_CompanyShortName)
//   getProductDetails           Quayside (SK_ProductName)
//   getMyAccountLinkDetails     MyAccountName (SK_MyAccountLinkName)
//   getForgotUnamePwdLinkDetails  ForgotUnamePwdURL (SK_ForgotUsrPwdUrl, only
//                               when it is a valid URL), ForgotUnamePwdLinkName
//   getSupportLinkDetails       GeneralSupportName, ChatSupportName,
//                               KnowledgebaseName, CreateTicketName
//
// Absent keys are simply missing from the answer. The localised "Generic"
// fallbacks of empty names are applied where the names are shown
// (companyNamesWithFallbacks, supportLabel).
//
// Thread-safety: stateless; any thread.

#include <map>
#include <optional>
#include <string>

namespace qs {

class AccountProvider {
 public:
  AccountProvider() = delete;

  using Details = std::map<std::string, std::string>;

  static Details getCompanyDetails();
  static Details getProductDetails();
  // "com.<company short name>.<product name>.ErrorDomain".
  static std::string getRebrandedErrorDomain();
  static Details getMyAccountLinkDetails();
  // An SK_ForgotUsrPwdUrl that is not a valid URL is left out and
  // `invalidUrl` set (the caller shows "Invalid URL in configuration").
  static Details getForgotUnamePwdLinkDetails(bool* invalidUrl = nullptr);
  static Details getSupportLinkDetails();

  // The company names as the application caches them at start-up: trimmed
  // of white space, the localised "Generic Long Name" / "Generic" when
  // nothing is left. {CompanyName, CompanyShortName}.
  static Details companyNamesWithFallbacks();

  // Whether `text` is an absolute URL with a scheme and a host (or a
  // "file:" path) that libcurl's parser accepts.
  static bool isValidURL(const std::string& text);
  // `text` with every byte outside the URL's unreserved and reserved
  // characters percent-escaped (UTF-8 bytes one by one).
  static std::string percentEscaped(const std::string& text);
  // The URL for `text`: as it is when valid, else percent-escaped when that
  // is valid; nullopt otherwise.
  static std::optional<std::string> urlFromString(const std::string& text);
};

}  // namespace qs
