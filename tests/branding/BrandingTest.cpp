// Branding against a real quayside-service serving rebranding documents per
// entity: the platform-specific and general elements, missing ones, a
// document that does not parse, is huge or carries a DTD, an entity name
// with spaces, the download-once rule; the information dictionary's keys
// behind them; the account's links; menu titles.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "branding/AccountLinks.h"
#include "branding/AccountProvider.h"
#include "branding/BrandingController.h"
#include "branding/LibXMLParser.h"
#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "service/ServiceTestSupport.h"
#include "webservice/BackupService.h"
#include "webservice/FakeBackupService.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServicesSettings.h"

namespace qs {
namespace {

using test::readFile;
using test::writeFile;

// The PNG file signature followed by marker text, so a test can tell this logo apart from both the
// built-in logo and the service's default one.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "acme-logo-bytes";

// A loopback port that counts the connections made to it (a stand-in for
// "somewhere outside" that a document must never make us fetch from).
class ConnectionCounter {
 public:
  // Binds a loopback socket to port 0 so the kernel picks a free port, which getsockname then
  // reads back. A thread accepts each incoming connection, counts it and closes it.
  ConnectionCounter() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_fd, 8);
    socklen_t n = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      // The loop ends when accept fails, which the shutdown in the destructor causes.
      for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0; close(c)) ++m_count;
    });
  }
  // Shutdown comes before join because otherwise the thread would stay blocked in accept and join
  // would never return.
  ~ConnectionCounter() {
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  int port() const { return m_port; }
  int count() const { return m_count; }

 private:
  int m_fd = -1, m_port = 0;
  // Atomic because the accept thread writes it while the test thread reads it.
  std::atomic<int> m_count{0};
  std::thread m_thread;
};

// A bundle whose settings point at the service and whose information
// dictionary switches dynamic rebranding on (or off) and holds static links.
class BrandingWorld {
 public:
  // Builds a temporary bundle from the settings file in the source tree, whose host and port are
  // rewritten to the running service. It writes an Info.plist from the static keys below, then
  // points both QS_BUNDLE_DIR and the main bundle at it.
  explicit BrandingWorld(bool dynamic = true, PlistValue::Dictionary extraInfo = {}) {
    std::string settings = readFile(QS_SOURCE_DIR "/bundle/Resources/WebServicesSettings.plist");
    // Replaces every occurrence of the fixed 14-character loopback address in the settings text,
    // so all service URLs reach this test's service.
    for (size_t at; (at = settings.find("127.0.0.1:8470")) != std::string::npos;)
      settings.replace(at, 14, m_service.address());
    writeFile(m_bundle / "Resources" / "WebServicesSettings.plist", settings);
    // This is the logo the controller reports when dynamic rebranding is off, as the static test
    // checks with "built-in-logo".
    writeFile(m_bundle / "Resources" / "Images.bundle" / "Logo-200x144.png", "built-in-logo");
    // SK_SupportChatLinkName holds white space only; the support-links test relies on it to get
    // the generic label.
    PlistValue::Dictionary info{
        {"SK_WebServicesSettingsFilename", PlistValue("WebServicesSettings.plist")},
        {"CFBundleName", PlistValue("Quayside")},
        {"SK_UseDynamicRebranding", PlistValue(dynamic)},
        {"SK_ProductName", PlistValue("Quayside Static")},
        {"SK_CompanyName", PlistValue("Quayside Backup")},
        {"SK_CompanyShortName", PlistValue("Quayside")},
        {"SK_ContactUrl", PlistValue("http://static.example/contact")},
        {"SK_LiveChatUrl", PlistValue("http://static.example/chat?u={username}")},
        {"KnowledgeBaseUrl", PlistValue("http://static.example/kb")},
        {"SK_SupportLinkName", PlistValue("Support")},
        {"SK_SupportChatLinkName", PlistValue("  ")},
    };
    // Entries in extraInfo override default keys of the same name.
    for (const auto& [k, v] : extraInfo) info[k] = v;
    Error error;
    if (!PlistValue(info).writeFile(m_bundle / "Info.plist", PlistValue::Format::Xml, &error))
      throw std::runtime_error(error.description);
    setenv("QS_BUNDLE_DIR", m_bundle.path().c_str(), 1);
    Bundle::TEST_setMainBundle(m_bundle.path());
    // Clears the cached settings so the next use reads the new bundle's settings file.
    WebServicesSettings::TEST_reset();
  }
  // Undoes the constructor: it drops cached connections and settings, unsets the variable and
  // restores the default main bundle, so the next world starts clean.
  ~BrandingWorld() {
    WebServiceBroker::closeCachedConnections();
    WebServicesSettings::TEST_reset();
    unsetenv("QS_BUNDLE_DIR");
    Bundle::TEST_setMainBundle(Bundle::defaultBundlePath());
  }
  // Each file is placed under rebranding/<entityFolder>/ in the service's data directory, where
  // the service serves it for that entity.
  void serve(const std::string& entityFolder, const std::string& file, const std::string& bytes) {
    writeFile(m_service.dataDirectory() / "rebranding" / entityFolder / file, bytes);
  }
  service::test::RunningService& service() { return m_service; }

  // Downloads through the real fetcher, counted.
  BrandingController::Fetcher countingFetcher() {
    // Counts each call and then downloads through the controller's own fetcher, so behaviour stays
    // real.
    return [this](const std::string& url, size_t max) {
      ++fetches;
      return BrandingController::fetchURL(url, max);
    };
  }
  int fetches = 0;

 private:
  service::test::RunningService m_service;
  test::TempDir m_bundle;
};

// The Mac element carries a padded ProductName and a blank ContactUrl, and the general elements
// follow it. &amp; is the XML escape, so the parsed portal link holds a plain '&' between its two
// values.
const char* kAcmePrefs =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Rebranding>\n"
    "  <Mac>\n"
    "    <ProductName>  Acme Backup for Mac \n</ProductName>\n"
    "    <ContactUrl>   </ContactUrl>\n"
    "  </Mac>\n"
    "  <ProductName>Acme Backup</ProductName>\n"
    "  <ContactUrl>http://acme.example/support?u={username}</ContactUrl>\n"
    "  <WebportalUrl>http://acme.example/portal?user={username}&amp;key={encryptpassword}</WebportalUrl>\n"
    "</Rebranding>\n";

// Loads the entity's documents, then checks which value wins for each key: the platform element,
// the general element, or the static Info.plist keys with and without the SK_ prefix.
TEST(BrandingControllerTest, EntityDocumentsWithPlatformAndGeneralElementsAndTheStaticKeysBehindThem) {
  BrandingWorld world;
  world.serve("Acme_Corp", "prefs.xml", kAcmePrefs);
  world.serve("Acme_Corp", "logo.png", kPng);
  BrandingController branding(world.countingFetcher());
  int notifications = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(
      BrandingController::kDidChangeDataNotification, &branding, [&](const Notification&) { ++notifications; });
  // The entity is passed with a space; the check below shows it reported as Acme_Corp.
  branding.reloadWithEntity(std::string("Acme Corp"));
  NotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_EQ(branding.entity().value_or(""), "Acme_Corp");
  EXPECT_EQ(branding.logo(), kPng);
  ASSERT_TRUE(branding.prefs());
  // The three names are the Mac ProductName, the general ContactUrl (the Mac one is blank) and
  // WebportalUrl.
  EXPECT_EQ(branding.prefs()->size(), 3u) << "names without a value are left out";
  struct Case {
    std::string key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ProductName", "Acme Backup for Mac"},                         // the platform's element, trimmed
      {"ContactUrl", "http://acme.example/support?u={username}"},     // platform element blank: general one
      {"SK_ContactUrl", "http://acme.example/support?u={username}"},  // downloaded beats the static key
      {"LiveChatUrl", "http://static.example/chat?u={username}"},     // missing: SK_ key of Info.plist
      {"SK_KnowledgeBaseUrl", "http://static.example/kb"},            // missing: key without SK_
      {"SubmitTicketUrl", std::nullopt},                              // nowhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(branding.stringForKey(c.key), c.expected);
  }
  // A missing key yields no value rather than an empty string.
  EXPECT_EQ(branding.stringForKey(std::nullopt), std::nullopt);
  // One reload posts the change notification exactly once.
  EXPECT_EQ(notifications, 1);

  // The same entity again, with both loaded: nothing is downloaded.
  const int fetched = world.fetches;
  // Two downloads: the entity's prefs.xml and its logo.png.
  EXPECT_EQ(fetched, 2);
  branding.reloadWithEntity(std::string("Acme Corp"));
  EXPECT_EQ(world.fetches, fetched);
}

TEST(BrandingControllerTest, DocumentsThatCannotBeUsedFallBackToTheDefaultAndFetchNothingElse) {
  ConnectionCounter outside;
  // Any entity, DTD or other reference in a document that is followed would connect to this
  // counter's port and be counted.
  const std::string leak = "http://127.0.0.1:" + std::to_string(outside.port()) + "/leak";
  struct Case {
    const char* name;
    std::string prefs;  // empty: none served for the entity
  };
  const Case cases[] = {
      {"no documents for the entity", ""},
      {"a document that does not parse", "<Rebranding><ContactUrl>http://x</Rebranding"},
      {"a document larger than 1 MiB",
       "<Rebranding><ContactUrl>" + std::string(1100000, 'x') + "</ContactUrl></Rebranding>"},
      {"an external entity", "<?xml version=\"1.0\"?><!DOCTYPE Rebranding [<!ENTITY leak SYSTEM \"" + leak +
                                 "\">]><Rebranding><ContactUrl>&leak;</ContactUrl></Rebranding>"},
      {"an external DTD", "<?xml version=\"1.0\"?><!DOCTYPE Rebranding SYSTEM \"" + leak +
                              "\"><Rebranding><ContactUrl>http://evil.example</ContactUrl></Rebranding>"},
      {"a local file entity",
       "<?xml version=\"1.0\"?><!DOCTYPE Rebranding [<!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
       "<Rebranding><ContactUrl>&f;</ContactUrl></Rebranding>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrandingWorld world;
    if (!c.prefs.empty()) world.serve("broken", "prefs.xml", c.prefs);
    // The logo served is HTML, so the logo must fall back to the default too.
    world.serve("broken", "logo.png", "<html>not an image</html>");
    BrandingController branding;
    branding.reloadWithEntity(std::string("broken"));
    // The service's built-in default documents.
    ASSERT_TRUE(branding.prefs());
    // The default documents name the product "Quayside Backup", which differs from the static
    // Info.plist name, so the check tells the two apart.
    EXPECT_EQ(branding.stringForKey(std::string("ProductName")).value_or(""), "Quayside Backup");
    const std::string contact = branding.stringForKey(std::string("ContactUrl")).value_or("");
    EXPECT_EQ(contact.find("evil"), std::string::npos);
    EXPECT_EQ(contact.find("root:"), std::string::npos);
    EXPECT_NE(contact.find("/support?user={username}"), std::string::npos) << contact;
    // The default logo's bytes start with the PNG signature, while the served page does not.
    EXPECT_EQ(branding.logo().rfind("\x89PNG", 0), 0u) << "the default logo, not the page";
  }
  EXPECT_EQ(outside.count(), 0) << "a document made us fetch from elsewhere";
}

TEST(BrandingControllerTest, NothingDownloadedKeepsWhatWasThereAndDownloadsAgainNextTime) {
  BrandingWorld world;
  world.serve("Acme_Corp", "prefs.xml", kAcmePrefs);
  world.serve("Acme_Corp", "logo.png", kPng);
  bool offline = false;
  int fetches = 0;
  // A fetcher that returns nothing while offline, simulating a failed download.
  BrandingController branding([&](const std::string& url, size_t max) -> std::optional<std::string> {
    ++fetches;
    if (offline) return std::nullopt;
    return BrandingController::fetchURL(url, max);
  });
  branding.reloadWithEntity(std::string("Acme Corp"));
  ASSERT_EQ(branding.logo(), kPng);
  offline = true;
  // With every download failing, the previous logo and prefs are kept rather than cleared.
  branding.getAllResources();
  EXPECT_EQ(branding.logo(), kPng) << "the previous logo stays";
  EXPECT_EQ(branding.stringForKey(std::string("ProductName")).value_or(""), "Acme Backup for Mac");
  // Neither loaded the last time: the same entity downloads again.
  const int before = fetches;
  branding.reloadWithEntity(std::string("Acme Corp"));
  // Because the offline reload left neither document loaded, the download-once rule seen earlier
  // does not apply and everything is fetched again.
  EXPECT_EQ(fetches, before + 4) << "entity and default URL of both documents";
}

// With SK_UseDynamicRebranding false, nothing is fetched, no prefs are held, and values come only
// from Info.plist and the built-in logo.
TEST(BrandingControllerTest, WithoutDynamicRebrandingOnlyTheStaticKeysAndTheBuiltInLogoCount) {
  BrandingWorld world(false);
  world.serve("Acme_Corp", "prefs.xml", kAcmePrefs);
  BrandingController branding(world.countingFetcher());
  branding.reloadWithEntity(std::string("Acme Corp"));
  EXPECT_EQ(world.fetches, 0);
  EXPECT_FALSE(branding.prefs());
  EXPECT_EQ(branding.logo(), "built-in-logo");
  EXPECT_EQ(branding.stringForKey(std::string("ProductName")).value_or(""), "Quayside Static");
  EXPECT_EQ(branding.stringForKey(std::string("ContactUrl")).value_or(""), "http://static.example/contact");
}

// Spaces become underscores and other reserved characters are percent-encoded. ".." is encoded
// fully so it cannot act as a parent path, and each byte of multi-byte UTF-8 text is encoded on
// its own.
TEST(BrandingControllerTest, EntityNamesBecomeOneSegmentOfTheURL) {
  struct Case {
    std::string entity, segment;
  };
  const Case cases[] = {{"Acme Corp", "Acme_Corp"},
                        {"a/b", "a%2Fb"},
                        {"..", "%2E%2E"},
                        {"x.y-z", "x.y-z"},
                        {"caf\xC3\xA9?#", "caf%C3%A9%3F%23"}};
  for (const Case& c : cases)
    EXPECT_EQ(BrandingController::entityForURL(BrandingController::normalizedEntity(c.entity)), c.segment) << c.entity;
}

// The first matching node's text or attribute value is returned. A missing node, an expression
// that does not compile, or a result that is not a node set all give no value.
TEST(LibXMLParserTest, XPathReadsFirstNodeValues) {
  auto parser = LibXMLParser::initWithData("<a><b>one</b><b>two</b><c x=\"attr\"/></a>");
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->firstValueByXPath("/a/b"), std::optional<std::string>("one"));
  EXPECT_EQ(parser->firstValueByXPath("/a/c/@x"), std::optional<std::string>("attr"));
  EXPECT_EQ(parser->firstValueByXPath("/a/d"), std::nullopt);
  EXPECT_EQ(parser->firstValueByXPath("/a/["), std::nullopt) << "an expression that does not compile";
  EXPECT_EQ(parser->firstValueByXPath("count(/a/b)"), std::nullopt) << "not a node set";
  // An empty document and an unclosed one both yield no parser.
  EXPECT_FALSE(LibXMLParser::initWithData(""));
  EXPECT_FALSE(LibXMLParser::initWithData("<a>"));
}

// An account in a store of its own, with a password.
struct AccountFixture {
  // Members are built in declaration order, so dir exists before the store is opened inside it,
  // and the directory is removed only after the account, context and coordinator are gone.
  AccountFixture(const std::string& username, const std::string& password) {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    context = std::make_unique<ManagedObjectContext>(coordinator);
    account = context->insertNewObject<Account>("Account");
    account->setUsername(username);
    account->password = password;
  }
  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> context;
  std::shared_ptr<Account> account;
};

// Builds links from the branding's WebportalUrl template and the older "%@" template, for a user
// name containing a space and '&'.
TEST(AccountLinksTest, LinksCarryTheUserNameAndThePasswordTheServiceEncrypted) {
  BrandingWorld world;
  world.service().addAccount("alice & bob", "pw-1");
  world.serve("Acme_Corp", "prefs.xml", kAcmePrefs);
  BrandingController branding;
  branding.reloadWithEntity(std::string("Acme Corp"));
  AccountFixture fixture("alice & bob", "pw-1");
  std::shared_ptr<BackupService> service = makeAccountService({"alice & bob", "pw-1"});

  std::optional<std::string> portal = AccountLinks::myAccountURL(branding, fixture.account.get(), service.get());
  ASSERT_TRUE(portal);
  ASSERT_TRUE(fixture.account->encpassword);
  // The space becomes %20 and '&' becomes %26, so the user name cannot split the query into extra
  // values.
  const std::string prefix = "http://acme.example/portal?user=alice%20%26%20bob&key=";
  EXPECT_EQ(portal->rfind(prefix, 0), 0u) << *portal << ": the user name stays one value of the link";
  EXPECT_GT(portal->size(), prefix.size());
  // Nothing after key= adds another query value or a fragment, so the encrypted password is
  // encoded as well.
  EXPECT_EQ(portal->find_first_of("&#", prefix.size()), std::string::npos) << *portal;
  // The stored encrypted password does not contain the plain one.
  EXPECT_EQ(fixture.account->encpassword->find("pw-1"), std::string::npos);

  // The older form: "%@" twice.
  std::optional<std::string> older =
      AccountLinks::accountSpecificURL("http://h.example/%@/%@", fixture.account.get(), service.get());
  ASSERT_TRUE(older);
  EXPECT_EQ(older->rfind("http://h.example/alice%20%26%20bob/", 0), 0u) << *older;

  // An empty template or a missing account gives no link.
  EXPECT_EQ(AccountLinks::accountSpecificURL2("", fixture.account.get(), service.get()), std::nullopt);
  EXPECT_EQ(AccountLinks::accountSpecificURL2("http://x/{username}", nullptr, service.get()), std::nullopt);
}

TEST(AccountLinksTest, TheEncryptedPasswordIsAskedForOnceAndNeededForAnyLink) {
  AccountFixture fixture("alice", "pw");
  FakeBackupService service({"alice", "pw"}, "pw");
  const std::string link = "http://portal.example/?u={username}";
  EXPECT_TRUE(AccountLinks::accountSpecificURL2(link, fixture.account.get(), &service));
  EXPECT_TRUE(AccountLinks::accountSpecificURL2(link, fixture.account.get(), &service));
  // The second link reuses the encrypted password stored on the account, so the service is asked
  // only once.
  EXPECT_EQ(service.callCount(FakeBackupService::Call::EncryptString), 1);

  AccountFixture noPassword("carol", "");
  noPassword.account->password.reset();
  // With no password there is nothing to encrypt, and so no link.
  EXPECT_EQ(AccountLinks::accountSpecificURL2(link, noPassword.account.get(), &service), std::nullopt);
  AccountFixture refused("dave", "pw");
  FakeBackupService down({"dave", "pw"}, "pw");
  // One failed encryption call is enough to give no link.
  down.failNextCalls(FakeBackupService::Call::EncryptString, 1, Error());
  EXPECT_EQ(AccountLinks::accountSpecificURL2(link, refused.account.get(), &down), std::nullopt);
}

// With dynamic rebranding off, links are built from the Info.plist keys. The chat name is white
// space only and gets the generic label, its {username} is filled in, and the ticket link has no
// URL key and is hidden with the invalid text.
TEST(AccountLinksTest, SupportLinksAreShownWithTheirNamesOrHiddenWithTheInvalidText) {
  BrandingWorld world(false);
  BrandingController branding;
  branding.resetAll();
  AccountFixture fixture("alice", "pw");
  FakeBackupService service({"alice", "pw"}, "pw");
  const std::vector<AccountLinks::SupportLink> links =
      AccountLinks::supportLinks(branding, fixture.account.get(), &service);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].key, "ContactUrl");
  EXPECT_EQ(links[0].label, "Support");
  EXPECT_EQ(links[0].url.value_or(""), "http://static.example/contact");
  EXPECT_EQ(links[1].label, "Generic Support Label") << "a name of white space only";
  EXPECT_EQ(links[1].url.value_or(""), "http://static.example/chat?u=alice");
  EXPECT_FALSE(links[2].hidden);
  EXPECT_TRUE(links[3].hidden);
  EXPECT_EQ(links[3].label, "Invalid link to Create Support Ticket");
  EXPECT_FALSE(links[3].url);
}

TEST(AccountProviderTest, DetailsFallbacksAndTheForgottenPasswordLink) {
  {
    BrandingWorld world(false, {{"SK_ForgotUsrPwdUrl", PlistValue("http://example.org/forgot")},
                                {"SK_ForgotUnamePwdLinkName", PlistValue("Forgot?")}});
    EXPECT_EQ(AccountProvider::getCompanyDetails().at("CompanyName"), "Quayside Backup");
    EXPECT_EQ(AccountProvider::getProductDetails().at("Quayside"), "Quayside Static");
    // The domain is built from the short company name and the static product name.
    EXPECT_EQ(AccountProvider::getRebrandedErrorDomain(), "com.Quayside.Quayside Static.ErrorDomain");
    bool invalid = true;
    AccountProvider::Details forgot = AccountProvider::getForgotUnamePwdLinkDetails(&invalid);
    EXPECT_FALSE(invalid);
    EXPECT_EQ(forgot["ForgotUnamePwdURL"], "http://example.org/forgot");
    EXPECT_EQ(AccountProvider::getSupportLinkDetails().count("CreateTicketName"), 0u) << "absent names are missing";
  }
  {
    // Text that is not a URL gives no link and sets the invalid flag. A company name of white
    // space only and an empty short name fall back to the generic names.
    BrandingWorld world(false, {{"SK_ForgotUsrPwdUrl", PlistValue("not a url")},
                                {"SK_CompanyName", PlistValue(" \n\t")},
                                {"SK_CompanyShortName", PlistValue("")}});
    bool invalid = false;
    EXPECT_EQ(AccountProvider::getForgotUnamePwdLinkDetails(&invalid).count("ForgotUnamePwdURL"), 0u);
    EXPECT_TRUE(invalid);
    AccountProvider::Details names = AccountProvider::companyNamesWithFallbacks();
    EXPECT_EQ(names["CompanyName"], "Generic Long Name");
    EXPECT_EQ(names["CompanyShortName"], "Generic");
  }
}

TEST(AccountLinksTest, MenuTitlesGetTheProductNameThroughEverySubmenu) {
  std::vector<AccountLinks::MenuItem> menu{
      {"About AppNameTemplate", {}},
      {"File", {{"Quit AppNameTemplate", {}}, {"Help", {{"AppNameTemplate Help (AppNameTemplate)", {}}}}}}};
  // The replacement text itself contains AppNameTemplate, yet each title gets one substitution per
  // original occurrence, so inserted text is not rescanned. The titles below show this at every
  // submenu depth.
  AccountLinks::replaceAppNameTemplate(menu, "Acme AppNameTemplate");
  EXPECT_EQ(menu[0].title, "About Acme AppNameTemplate");
  EXPECT_EQ(menu[1].title, "File");
  EXPECT_EQ(menu[1].submenu[0].title, "Quit Acme AppNameTemplate");
  EXPECT_EQ(menu[1].submenu[1].submenu[0].title, "Acme AppNameTemplate Help (Acme AppNameTemplate)");
}

}  // namespace
}  // namespace qs
