/*
 * Builds links that carry the signed-in account's credentials, the support window's link list and
 * product-named menu titles. A branding template string goes through accountSpecificURL2, which
 * gets the encrypted password from encryptedPassword, fills the placeholders by replaceAll with
 * componentEscaped values, and lets AccountProvider::urlFromString settle the final link. The
 * account's `encpassword` field is shared state: encryptedPassword fills it from the service and
 * reuses it on later non-fresh calls. supportLinks and myAccountURL only feed branding templates
 * into accountSpecificURL2, so their links have the same rules.
 */
#include "branding/AccountLinks.h"

#include "branding/AccountProvider.h"
#include "branding/BrandingController.h"
#include "logging/Log.h"
#include "model/Account.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

// Every byte but the unreserved ones percent-escaped: a value inside a link.
std::string componentEscaped(const std::string& text) {
  // Works byte by byte, so a multibyte UTF-8 character becomes several escapes; for example "a
  // b&c" becomes "a%20b%26c".
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    out += unreserved ? std::string(1, static_cast<char>(c)) : stringWithFormat("%%%02X", c);
  }
  return out;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // expanded again and the loop ends.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// With `fresh` false a non-empty cached value is returned without asking the service; with `fresh`
// true the service is always asked and the cache is overwritten.
std::optional<std::string> encryptedPassword(Account& account, BackupService* service, bool fresh) {
  if (!fresh && account.encpassword && !account.encpassword->empty()) return account.encpassword;
  // The service is needed only when nothing usable is cached, so a cached value still works with a
  // null service on non-fresh calls.
  if (!account.username() || !account.password || !service) return std::nullopt;
  std::optional<std::string> encrypted = service->encryptString(*account.password);
  // An empty answer counts as failure and is not cached, so the next call asks again.
  if (!encrypted || encrypted->empty()) return std::nullopt;
  account.encpassword = *encrypted;
  return encrypted;
}

}  // namespace

std::optional<std::string> AccountLinks::accountSpecificURL2(const std::string& linkTemplate, Account* account,
                                                             BackupService* service) {
  if (linkTemplate.empty() || !account) return std::nullopt;
  const std::optional<std::string> username = account->username();
  const std::optional<std::string> encrypted = encryptedPassword(*account, service, false);
  if (!username || username->empty() || !encrypted) return std::nullopt;
  std::string text = linkTemplate;
  replaceAll(text, "{username}", componentEscaped(*username));
  replaceAll(text, "{encryptpassword}", componentEscaped(*encrypted));
  return AccountProvider::urlFromString(text);
}

std::optional<std::string> AccountLinks::accountSpecificURL(const std::string& format, Account* account,
                                                            BackupService* service) {
  if (format.empty() || !account) return std::nullopt;
  const std::optional<std::string> username = account->username();
  const std::optional<std::string> encrypted = encryptedPassword(*account, service, true);
  if (!username || username->empty() || !encrypted) return std::nullopt;
  std::string text;
  int argument = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "%@") == 0 && argument < 2) {
      text += componentEscaped(argument++ == 0 ? *username : *encrypted);
      // Skips the '@' of the pair just consumed.
      ++i;
    } else {
      text += format[i];
    }
  }
  // percentEscaped keeps '%', so the escapes already put in for each component are not escaped
  // twice. Unlike urlFromString, there is only this one escaped try.
  const std::string escaped = AccountProvider::percentEscaped(text);
  if (!AccountProvider::isValidURL(escaped)) return std::nullopt;
  return escaped;
}

std::optional<std::string> AccountLinks::myAccountURL(const BrandingController& branding, Account* account,
                                                      BackupService* service) {
  std::optional<std::string> linkTemplate = branding.stringForKey(std::string("WebportalUrl"));
  if (!linkTemplate) return std::nullopt;
  return accountSpecificURL2(*linkTemplate, account, service);
}

std::vector<AccountLinks::SupportLink> AccountLinks::supportLinks(const BrandingController& branding, Account* account,
                                                                  BackupService* service) {
  struct Row {
    const char* key;
    const char* nameKey;
    const char* invalidText;
  };
  static constexpr Row rows[] = {
      {"ContactUrl", "GeneralSupportName", "Invalid link to General Support"},
      {"LiveChatUrl", "ChatSupportName", "Invalid link to Chat Support"},
      {"KnowledgeBaseUrl", "KnowledgebaseName", "Invalid link to Knowledgebase"},
      {"SubmitTicketUrl", "CreateTicketName", "Invalid link to Create Support Ticket"},
  };
  // Fetched once and used for all four rows.
  const AccountProvider::Details names = AccountProvider::getSupportLinkDetails();
  std::vector<SupportLink> links;
  for (const Row& row : rows) {
    SupportLink link;
    link.key = row.key;
    // A missing branding key leaves `url` empty, so the link is hidden with its invalid-link text.
    if (std::optional<std::string> linkTemplate = branding.stringForKey(std::string(row.key)))
      link.url = accountSpecificURL2(*linkTemplate, account, service);
    if (link.url) {
      // A name of white space only is no name.
      auto name = names.find(row.nameKey);
      const bool named = name != names.end() && name->second.find_first_not_of(" \t\r\n") != std::string::npos;
      link.label = named ? name->second : QSLocalizedString("Generic Support Label");
    } else {
      link.hidden = true;
      link.label = QSLocalizedString(row.invalidText);
    }
    links.push_back(std::move(link));
  }
  return links;
}

void AccountLinks::replaceAppNameTemplate(std::vector<MenuItem>& menu, const std::string& productName) {
  for (MenuItem& item : menu) {
    replaceAll(item.title, "AppNameTemplate", productName);
    // Goes depth first, so every nested title is rewritten in the same pass.
    replaceAppNameTemplate(item.submenu, productName);
  }
}

std::string AccountLinks::productNameForMenus() {
  AccountProvider::Details product = AccountProvider::getProductDetails();
  // Indexing the local copy gives an empty string when SK_ProductName is absent.
  return product["Quayside"];
}

}  // namespace qs
