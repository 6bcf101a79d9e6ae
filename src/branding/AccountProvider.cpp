/*
 * Reads the build's branding strings from the main bundle's information dictionary and checks and
 * escapes link text. infoString yields only string values, and put copies each one under the fixed
 * name its getter uses, so a missing or non-string key is left out of the map. isValidURL combines
 * a libcurl parse with its own byte scan. urlFromString tries a text as it is, then
 * percentEscaped, and stops at the first one that passes.
 */
#include "branding/AccountProvider.h"

#include <curl/curl.h>

#include "config/Configuration.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"

namespace qs {

namespace {

// The information dictionary's string under `key`; nullopt when absent or
// not a string.
std::optional<std::string> infoString(const std::string& key) {
  const PlistValue* value = Bundle::mainBundle().objectForInfoDictionaryKey(key);
  if (!value || !value->isString()) return std::nullopt;
  return *value->asString();
}

void put(AccountProvider::Details& details, const std::string& name, const std::string& key) {
  if (std::optional<std::string> value = infoString(key)) details[name] = *value;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  // Text made only of white space becomes empty; "  Name \n" becomes "Name".
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

AccountProvider::Details AccountProvider::getCompanyDetails() {
  Details details;
  put(details, "CompanyName", "SK_CompanyName");
  put(details, "CompanyShortName", "SK_CompanyShortName");
  return details;
}

AccountProvider::Details AccountProvider::getProductDetails() {
  Details details;
  put(details, "Quayside", "SK_ProductName");
  return details;
}

std::string AccountProvider::getRebrandedErrorDomain() {
  Details company = getCompanyDetails();
  Details product = getProductDetails();
  // Missing names become empty parts, because operator[] on the local copies inserts "". For
  // example, with no product name the result is "com.<short name>..ErrorDomain".
  return stringWithFormat("com.%s.%s.ErrorDomain", company["CompanyShortName"].c_str(), product["Quayside"].c_str());
}

AccountProvider::Details AccountProvider::getMyAccountLinkDetails() {
  Details details;
  put(details, "MyAccountName", "SK_MyAccountLinkName");
  return details;
}

AccountProvider::Details AccountProvider::getForgotUnamePwdLinkDetails(bool* invalidUrl) {
  Details details;
  // Reset first, so it stays false both when the key is absent and when the URL is valid.
  if (invalidUrl) *invalidUrl = false;
  if (std::optional<std::string> url = infoString("SK_ForgotUsrPwdUrl")) {
    // An invalid URL is dropped, but the link name below is still put.
    if (isValidURL(*url))
      details["ForgotUnamePwdURL"] = *url;
    else if (invalidUrl)
      *invalidUrl = true;
  }
  put(details, "ForgotUnamePwdLinkName", "SK_ForgotUnamePwdLinkName");
  return details;
}

AccountProvider::Details AccountProvider::getSupportLinkDetails() {
  Details details;
  put(details, "GeneralSupportName", "SK_SupportLinkName");
  put(details, "ChatSupportName", "SK_SupportChatLinkName");
  put(details, "KnowledgebaseName", "SK_SupportKbLinkName");
  put(details, "CreateTicketName", "SK_SupportCreateTicketLinkName");
  return details;
}

AccountProvider::Details AccountProvider::companyNamesWithFallbacks() {
  Details details = getCompanyDetails();
  std::string name = trimmed(details["CompanyName"]);
  std::string shortName = trimmed(details["CompanyShortName"]);
  if (name.empty()) name = QSLocalizedString("Generic Long Name");
  if (shortName.empty()) shortName = QSLocalizedString("Generic");
  return {{"CompanyName", name}, {"CompanyShortName", shortName}};
}

bool AccountProvider::isValidURL(const std::string& text) {
  if (text.empty()) return false;
  CURLU* url = curl_url();
  if (!url) return false;
  // With no flags, the parse fails on a text without a scheme; the scheme must then also be
  // readable.
  bool valid = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (valid) {
    char* scheme = nullptr;
    valid = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme;
    // Releases the string libcurl allocated.
    curl_free(scheme);
  }
  curl_url_cleanup(url);
  // The parser is lenient about spaces and other bytes a URL never holds.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return false;
  return valid;
}

std::string AccountProvider::percentEscaped(const std::string& text) {
  // '%' is allowed, so escapes already present pass through unchanged; "é" (two UTF-8 bytes)
  // becomes "%C3%A9".
  static const std::string allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  for (unsigned char c : text) {
    if (allowed.find(static_cast<char>(c)) != std::string::npos)
      out += static_cast<char>(c);
    else
      out += stringWithFormat("%%%02X", c);
  }
  return out;
}

std::optional<std::string> AccountProvider::urlFromString(const std::string& text) {
  // A text that is already valid is returned untouched, so its existing escapes are kept as they
  // are.
  if (isValidURL(text)) return text;
  const std::string escaped = percentEscaped(text);
  if (isValidURL(escaped)) return escaped;
  return std::nullopt;
}

}  // namespace qs
