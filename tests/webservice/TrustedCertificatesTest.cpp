// The three ways to the service over HTTPS (SOAP calls through the helper in
// either transport, upload requests, downloads) against a real service whose
// certificate comes from an authority of the test's own. Each refuses the
// certificate, and says so with libcurl's reason, until SK_ADM_TrustedCAFile
// names that authority; the refusal is never transient (nothing retries it).

#include <gtest/gtest.h>

#include "common/TestCertificates.h"
#include "config/ConfigurationKeys.h"
#include "platform/UserDefaults.h"
#include "service/ServiceTestSupport.h"
#include "webservice/RelayModes.h"
#include "webservice/TrustedCertificates.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

// Every refusal, from any of the three paths, must begin with this text. The checks use
// rfind(kRefused, 0), which returns 0 only when the description starts with it.
constexpr const char* kRefused = "The service's certificate was refused: ";

// The fixture is parameterised by the helper transport mode, so each test runs once for every mode
// in test::kRelayModes.
class TrustedCertificatesTest : public ::testing::TestWithParam<SoapRelayClient::Mode> {
 protected:
  // Points the service at the server certificate and key of the given set, so it serves HTTPS
  // under a certificate issued by that set's authority.
  static service::ServiceOptions tlsOptions(const test::TestCertificates& certificates) {
    service::ServiceOptions options;
    options.tlsCertificateFile = certificates.serverCertificate().string();
    options.tlsKeyFile = certificates.serverKey().string();
    return options;
  }

  void SetUp() override {
    // Rewrites the shipped settings so every service URL reaches the test service over HTTPS. The
    // fixed loopback URL becomes https plus the service address, and %@ templates keep their
    // placeholder but switch scheme. Any bare loopback host:port left over becomes the service
    // address. The full URL is replaced before the bare host:port, because doing that pair first
    // would leave an http URL behind. Each pair is replaced over and over, searching from the
    // start, until none is left.
    std::string text = test::readFile(QS_SOURCE_DIR "/bundle/Resources/WebServicesSettings.plist");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"http://127.0.0.1:8470/", "https://" + m_service.address() + "/"},
          {"http://%@/", "https://%@/"},
          {"127.0.0.1:8470", m_service.address()}})
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    Error error;
    std::optional<PlistValue> settings = PlistValue::fromBytes(text, &error);
    // Stops the test with the parse error's description when the rewritten text is not a
    // dictionary.
    ASSERT_TRUE(settings && settings->isDictionary()) << error.description;
    m_bundle = std::make_unique<test::TestBundle>(&*settings);
    // The account that the SOAP and upload calls sign in with; the test's credential uses the same
    // name and password.
    m_service.addAccount("alice", "harbour99");
  }
  // Removes the trusted-authority entry from the process-wide defaults and closes the broker's
  // cached connections, so the next test starts without this test's trust choice.
  void TearDown() override {
    UserDefaults::standardUserDefaults().removeObject(ConfigKeys::SK_ADM_TrustedCAFile);
    WebServiceBroker::closeCachedConnections();
  }

  // With a file, SK_ADM_TrustedCAFile is set to its path. Without one the entry is removed, which
  // is the "system's authorities" case.
  void trust(const std::optional<fs::path>& file) {
    if (file)
      UserDefaults::standardUserDefaults().setObject(PlistValue(file->string()), ConfigKeys::SK_ADM_TrustedCAFile);
    else
      UserDefaults::standardUserDefaults().removeObject(ConfigKeys::SK_ADM_TrustedCAFile);
  }

  // Members are built in declaration order: the temp directory first, then both certificate sets
  // inside it, then the service that uses m_ours. Reordering them would build the sets or the
  // service before what they need exists.
  test::TempDir m_dir;
  // m_ours issued the service's certificate; m_other is an unrelated authority whose trust must
  // still lead to refusal.
  test::TestCertificates m_ours{m_dir / "ours", "Quayside Test CA", true};
  test::TestCertificates m_other{m_dir / "other", "Another CA", false};
  service::test::RunningService m_service{tlsOptions(m_ours)};
  std::unique_ptr<test::TestBundle> m_bundle;
};

// For each trust setting, the three paths run in this order: SOAP sign-in, the upload part-info
// request, then a download.
TEST_P(TrustedCertificatesTest, EveryPathRefusesAnUnknownAuthorityAndSaysWhy) {
  test::ScopedRelayMode mode(GetParam());
  const ServiceCredential credential{"alice", "harbour99"};
  struct Case {
    const char* name;
    std::optional<fs::path> trusted;
    const char* why;  // part of the refusal; empty when the certificate is accepted
  };
  // This path is never created, so trusting it must fail with the file reason rather than a
  // certificate problem.
  const fs::path gone = m_dir / "gone.pem";
  const Case cases[] = {
      {"the system's authorities", std::nullopt, "SSL certificate problem"},
      {"another authority", m_other.authority(), "SSL certificate problem"},
      {"a file that is not there", gone, "cannot be used"},
      {"the service's authority", m_ours.authority(), ""},
  };
  // Gives each case its own download target (download0 to download3), so no case sees a file left
  // by another.
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust(c.trusted);
    // A case expects refusal exactly when its why text is non-empty; only the last case, which
    // trusts the service's own authority, gets through.
    const bool refused = *c.why != '\0';

    Error soapError;
    std::optional<PlistValue::Dictionary> signedIn =
        WebServiceBroker::authenticateForUsername("alice", "harbour99", &soapError);
    EXPECT_EQ(signedIn.has_value(), !refused);
    if (refused) {
      // rfind with position 0 matches only at the start, so this checks that the description
      // begins with kRefused.
      EXPECT_EQ(soapError.description.rfind(kRefused, 0), 0u) << soapError.description;
      EXPECT_NE(soapError.description.find(c.why), std::string::npos) << soapError.description;
      // A certificate refusal must not be marked transient.
      EXPECT_FALSE(soapError.isTransient());
    }

    Error uploadError;
    std::optional<PlistValue::Dictionary> partInfo = WebServiceBroker::getServerFileInfoForClientFilename(
        "f.txt", "GUID", "alice", "nowhere", m_service.address(), &uploadError, &credential);
    if (refused) {
      EXPECT_FALSE(partInfo);
      EXPECT_EQ(uploadError.domain, WebServiceBroker::kTransferErrorDomain);
      EXPECT_EQ(uploadError.description.rfind(kRefused, 0), 0u) << uploadError.description;
      EXPECT_NE(uploadError.description.find(c.why), std::string::npos) << uploadError.description;
      EXPECT_FALSE(uploadError.isTransient());
    } else {
      // Once the certificate is accepted the request reaches the service. "nowhere" may still draw
      // an error, but it must not be a transfer-domain one.
      EXPECT_NE(uploadError.domain, WebServiceBroker::kTransferErrorDomain) << uploadError.description;
    }

    Error downloadError;
    const fs::path into = m_dir / ("download" + std::to_string(file++));
    // The ticket does not exist, so the download fails in every case; only the reason changes.
    EXPECT_FALSE(WebServiceBroker::downloadURLToFile("https://" + m_service.address() + "/download/no-such-ticket",
                                                     into.string(), {}, &downloadError));
    // No file may be left at the target after any failure, refused or not.
    EXPECT_FALSE(fs::exists(into));
    if (refused) {
      EXPECT_EQ(downloadError.description.rfind(kRefused, 0), 0u) << downloadError.description;
      EXPECT_NE(downloadError.description.find(c.why), std::string::npos) << downloadError.description;
      EXPECT_FALSE(downloadError.isTransient());
    } else {
      // Through to the service, which knows no such ticket.
      EXPECT_NE(downloadError.description.find("answered with status 4"), std::string::npos)
          << downloadError.description;
    }
  }
}

// Instantiates the suite once per relay mode, each named by relayModeName.
INSTANTIATE_TEST_SUITE_P(Transports, TrustedCertificatesTest, test::kRelayModes, test::relayModeName);

// Expected results: empty stays empty, ".." segments collapse in absolute paths, a leading "~/"
// expands from HOME, and a bare name goes under the current directory.
TEST(TrustedCertificatesSetting, PathsAreMadeAbsolute) {
  const char* home = std::getenv("HOME");
  // HOME is needed to build the expected expansion of "~/ca.pem".
  ASSERT_TRUE(home);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/etc/ca.pem", "/etc/ca.pem"},
      {"/etc/../etc/ca.pem", "/etc/ca.pem"},
      {"~/ca.pem", (fs::path(home) / "ca.pem").string()},
      {"ca.pem", (fs::current_path() / "ca.pem").string()},
  };
  for (const auto& [setting, expected] : cases)
    EXPECT_EQ(TrustedCertificates::resolvedPath(setting), expected) << setting;
}

}  // namespace
}  // namespace qs
