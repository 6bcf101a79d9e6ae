// The client's own SOAP path against the service: WebServiceBroker starts the
// real SoapRelay helper with the shipped settings file (pointed at a service
// on a free loopback port), so envelopes, answers and result key paths are
// those both sides really use.

#include <gtest/gtest.h>

#include <functional>

#include "model/Account.h"
#include "model/Keychain.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "service/ServiceTestSupport.h"
#include "webservice/BackupService.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs::service {
namespace {

using test::RunningService;

// This is the credential for calls whose parameters carry no password. It must match the password
// SetUp gives the account.
const ServiceCredential kAlice{"alice", "s3cr&t <pw>"};

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service.addAccount("alice", "s3cr&t <pw>");
    std::string settings = qs::test::readFile(QS_SOURCE_DIR "/bundle/Resources/WebServicesSettings.plist");
    ASSERT_FALSE(settings.empty());
    for (size_t at; (at = settings.find("127.0.0.1:8470")) != std::string::npos;)
      settings.replace(at, 14, m_service.address());
    Error error;
    std::optional<PlistValue> plist = PlistValue::fromBytes(settings, &error);
    ASSERT_TRUE(plist) << error.description;
    m_bundle = std::make_unique<qs::test::TestBundle>(&*plist);
  }

  // The keys are the placeholders that the request templates substitute.
  static PlistValue::Dictionary credentials(const std::string& user, const std::string& password) {
    return {{"<<USERNAME>>", PlistValue(user)}, {"<<PASSWORD>>", PlistValue(password)}};
  }

  RunningService m_service;
  std::unique_ptr<qs::test::TestBundle> m_bundle;
};

TEST_F(ServiceClientTest, SignInThroughTheRelay) {
  PlistValue::Dictionary params = credentials("alice", "s3cr&t <pw>");
  Error error;
  std::optional<PlistValue> auth = WebServiceBroker::invokeSOAPMethodWithName("Authenticate", nullptr, &params, &error);
  ASSERT_TRUE(auth && auth->isDictionary()) << error.description;
  EXPECT_EQ(auth->get("AuthenticateResult")->stringValue(), "Success");
  EXPECT_EQ(auth->get("accountStatus")->stringValue(), "Active");
  // The sign-in answer names the service's own address. Later calls use that name as their server.
  std::string server = auth->get("backupServerName")->stringValue();
  EXPECT_EQ(server, m_service.address());

  // This password lacks only the final ">".
  PlistValue::Dictionary wrong = credentials("alice", "s3cr&t <pw");
  std::optional<PlistValue> refused =
      WebServiceBroker::invokeSOAPMethodWithName("Authenticate", nullptr, &wrong, &error);
  // A wrong password still gets an ordinary dictionary answer, not a fault. That answer says
  // InvalidCredentials and carries no server name.
  ASSERT_TRUE(refused && refused->isDictionary());
  EXPECT_EQ(refused->get("AuthenticateResult")->stringValue(), "InvalidCredentials");
  EXPECT_EQ(refused->get("backupServerName"), nullptr);

  // GetAccountInfo takes the sign-in placeholders plus the installation and system fields.
  PlistValue::Dictionary info = params;
  info["<<INSTALLATIONID>>"] = PlistValue("6F2A0000-1111-2222-3333-444455556666");
  info["<<OSBITS>>"] = PlistValue("x64");
  info["<<SYSTEMNAME>>"] = PlistValue("alice-laptop");
  info["<<PRODUCTNAME>>"] = PlistValue("Quayside");
  info["<<PRODUCTVERSION>>"] = PlistValue("0.1.0");
  info["<<OSVERSION>>"] = PlistValue("12");
  std::optional<PlistValue> account =
      WebServiceBroker::invokeSOAPMethodWithName("GetAccountInfo", nullptr, &info, &error);
  ASSERT_TRUE(account && account->isDictionary()) << error.description;
  EXPECT_EQ(account->get("Result")->stringValue(), "Success");
  const PlistValue* accountInfo = account->get("AccountInfo");
  ASSERT_TRUE(accountInfo && accountInfo->isDictionary());
  EXPECT_EQ(accountInfo->get("AccountStatus")->stringValue(), "Active");
  // This authentication token, not the password, is what the GetSettings request below carries.
  std::string token = accountInfo->get("AuthenticationToken")->stringValue();
  EXPECT_FALSE(token.empty());

  std::optional<PlistValue> key =
      WebServiceBroker::invokeSOAPMethodWithName("getenckey", nullptr, &params, &error, "", {server});
  ASSERT_TRUE(key) << error.description;
  EXPECT_EQ(key->stringValue(), m_service.store().accountNamed("alice")->encryptionKey);

  PlistValue::Dictionary monitoring{{"<<USERNAME>>", PlistValue("alice")},
                                    {"<<AUTHTOKEN>>", PlistValue(token)},
                                    {"<<SYSTEMNAME>>", PlistValue("alice-laptop")}};
  // GetSettings carries the username, the token and the system name. kAlice is passed alongside as
  // the credential.
  std::optional<PlistValue> settings =
      WebServiceBroker::invokeSOAPMethodWithName("GetSettings", nullptr, &monitoring, &error, &kAlice);
  ASSERT_TRUE(settings && settings->isDictionary()) << error.description;
  EXPECT_EQ(settings->get("PingInterval")->stringValue(), "90");
  // With an unknown token the service answers with a SOAP fault. The wrapper then returns no value
  // and sets kSoapFault, unlike the wrong-password case above, which returned a dictionary.
  monitoring["<<AUTHTOKEN>>"] = PlistValue("expired");
  Error faultError;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("GetSettings", nullptr, &monitoring, &faultError, &kAlice));
  EXPECT_EQ(faultError.code, Error::kSoapFault);
}

TEST_F(ServiceClientTest, UploadedFileIsConfirmedThroughTheRelay) {
  std::string server = m_service.address();
  Error error;
  PlistValue::Dictionary folderParams{{"<<USERNAME>>", PlistValue("alice")},
                                      {"<<STRREGISTRYID>>", PlistValue("6F2A-REG")}};
  // The folder comes from the username and the registry id: alice with "6F2A-REG" gives
  // uploads\alice\6F2A-REG.
  std::optional<PlistValue> folder =
      WebServiceBroker::invokeSOAPMethodWithName("GetPhyPath", nullptr, &folderParams, &error, "", {server}, &kAlice);
  ASSERT_TRUE(folder) << error.description;
  EXPECT_EQ(folder->stringValue(), "uploads\\alice\\6F2A-REG");

  const std::string bytes(3000, 'q');
  // The 3000 bytes go up as one part, and the service echoes the stored size in its Size header.
  httplib::Headers h = test::uploadHeaders("alice", folder->stringValue(), "/home/alice/.q/__A1.zip.aes256");
  h.emplace("X-Quayside-PartSize", "3000");
  auto part = m_service.client().Post("/upload/part", h, bytes, "application/octet-stream");
  ASSERT_TRUE(part);
  ASSERT_EQ(part->get_header_value("Size"), "3000");

  PlistValue::Dictionary protect = credentials("alice", "s3cr&t <pw>");
  // The file name and path contain XML-special characters, so the stored path checked below proves
  // they crossed the envelope intact.
  protect["<<ACTUALFILE_NAME>>"] = PlistValue("a&b <c>.txt");
  protect["<<ACTUALFILE_PATH>>"] = PlistValue("/home/alice/a&b <c>.txt");
  protect["<<ACTUALFILE_SIZE>>"] = PlistValue("2990");
  protect["<<ENCRYPTEDFILE_NAME>>"] = PlistValue("__A1.zip.aes256");
  // "2" is the encrypted size in whole KiB, 3000 / 1024 rounded down.
  protect["<<ENCRYPTEDFILE_SIZE>>"] = PlistValue("2");
  protect["<<ENCRYPTEDFILE_PATH>>"] = PlistValue(folder->stringValue());
  protect["<<CLIENTDATE>>"] = PlistValue("2013-05-07 14:03:09");
  protect["<<ISDELTA>>"] = PlistValue("0");
  protect["<<SYSTEMNAME>>"] = PlistValue("alice-laptop");
  protect["<<CACHEFILESIZE>>"] = PlistValue("0");
  protect["<<UNIQUEKEY>>"] = PlistValue("key-1");
  protect["<<IISCOMPRESSED>>"] = PlistValue("1");
  protect["<<LNGFILESIZEINBYTESFROMCLIENT>>"] = PlistValue("3000");
  protect["<<LNGBASELINEPKFORTHISDELTA>>"] = PlistValue("0");
  // The same confirmation is sent twice. Both answers are Success, yet the store must end up
  // holding a single version.
  for (int round = 0; round < 2; ++round) {
    std::optional<PlistValue> result =
        WebServiceBroker::invokeSOAPMethodWithName("protect2", nullptr, &protect, &error, "", {server});
    ASSERT_TRUE(result) << error.description;
    EXPECT_EQ(result->stringValue(), "Success");
  }
  std::vector<VersionRecord> versions = m_service.store().versions(m_service.store().accountNamed("alice")->id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].actualFilePath, "/home/alice/a&b <c>.txt");
  // The version's blob must hold exactly the uploaded part.
  EXPECT_EQ(qs::test::readFile(versions[0].blobPath), bytes);
}

TEST_F(ServiceClientTest, EachAccountsServiceCarriesItsOwnCredentialOnEveryRequest) {
  const std::string password = "s3cr&t <pw>";
  m_service.addAccount("bob", "bob-pw");
  qs::test::TempDir dir;
  Error error;
  // The Account lives in a throwaway store in the temp directory, so its state starts fresh each
  // run.
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
  ASSERT_TRUE(coordinator) << error.description;
  ManagedObjectContext context(coordinator, MergePolicy::StoreTrumpByProperty);
  std::shared_ptr<Account> account = context.insertNewObject<Account>("Account");
  account->setUsername("alice");
  // Each sign-in builds a WebBackupService from the credential given, so the account's current
  // password is what gets sent.
  auto signIn = [&](const std::string& user, const std::string& pw, Error* e) {
    return WebBackupService({user, pw}).authenticate(e);
  };
  account->password = "wrong";
  // A wrong password fails. The correct one succeeds and records the backupServerName from the
  // answer on the account.
  EXPECT_FALSE(account->authenticate(signIn, nullptr));
  account->password = password;
  ASSERT_TRUE(account->authenticate(signIn, nullptr));
  EXPECT_EQ(account->backupServerName().value_or(""), m_service.address());

  // Requests without a password parameter (the upload folder) are answered
  // only with the right credential of the account they name.
  struct Case {
    const char* name;
    ServiceCredential credential;
    std::string folder;
  };
  const Case cases[] = {
      {"alice", {"alice", password}, "uploads\\alice\\REG"},
      {"bob", {"bob", "bob-pw"}, "uploads\\bob\\REG"},
      {"alice with a wrong password", {"alice", "wrong"}, "(none)"},
      {"alice with bob's password", {"alice", "bob-pw"}, "(none)"},
      {"no password", {"alice", ""}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each service is built with its own credential and the service address. This shows that one
    // account's credential never answers for another, as in the case of alice with bob's password.
    WebBackupService service(c.credential, m_service.address());
    EXPECT_EQ(service.uploadFolder("REG").value_or("(none)"), c.folder);
  }
}

}  // namespace
}  // namespace qs::service
