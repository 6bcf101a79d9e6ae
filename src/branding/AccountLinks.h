#pragma once

// AccountLinks: the web links made for the signed-in account (its web
// portal, the support pages), the support window's link list, and the
// application name in menu titles.
//
// Account-specific links: a link text may hold "{username}" and
// "{encryptpassword}"; they are replaced by the account's user name and its
// password as the service encrypts it ("EncryptString", asked once and kept
// in the account's transient `encpassword`). Both values are
// percent-escaped as they go in, so a user name with "&", "#" or a space
// stays one value of the link. A text that is no valid URL then is
// percent-escaped whole and tried again. No user name or no encrypted
// password: no link.
//
// Thread-safety: as the account (its context's thread).

#include <optional>
#include <string>
#include <vector>

namespace qs {

class Account;
class BackupService;
class BrandingController;

class AccountLinks {
 public:
  AccountLinks() = delete;

  // currentAccountSpecificURL2: the link for `linkTemplate`; nullopt when
  // the template is empty, the account (or its user name) is missing or no
  // encrypted password can be had.
  static std::optional<std::string> accountSpecificURL2(const std::string& linkTemplate, Account* account,
                                                        BackupService* service);
  // currentAccountSpecificURL: the older form, a format whose two "%@"
  // take the user name and a freshly encrypted password.
  static std::optional<std::string> accountSpecificURL(const std::string& format, Account* account,
                                                       BackupService* service);
  // myAccountURL: the link of "WebportalUrl".
  static std::optional<std::string> myAccountURL(const BrandingController& branding, Account* account,
                                                 BackupService* service);

  // One link of the support window.
  struct SupportLink {
    std::string key;    // "ContactUrl", "LiveChatUrl", "KnowledgeBaseUrl", "SubmitTicketUrl"
    std::string label;  // the link's text: its name, or the invalid-link text when hidden
    std::optional<std::string> url;
    bool hidden = false;
  };
  // The four support links: URL from stringForKey through
  // accountSpecificURL2, label from AccountProvider::getSupportLinkDetails
  // (the localised "Generic Support Label" when empty or white space only);
  // a link without URL is hidden and its text says so ("Invalid link to
  // General Support", ...).
  static std::vector<SupportLink> supportLinks(const BrandingController& branding, Account* account,
                                               BackupService* service);

  // A menu of the desktop application: titles and submenus.
  struct MenuItem {
    std::string title;
    std::vector<MenuItem> submenu;
  };
  // Replaces "AppNameTemplate" in every title, through every submenu, by
  // `productName`.
  static void replaceAppNameTemplate(std::vector<MenuItem>& menu, const std::string& productName);
  // The product name of AccountProvider::getProductDetails.
  static std::string productNameForMenus();
};

}  // namespace qs
