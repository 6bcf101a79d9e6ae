// The service over HTTPS with a certificate from a certificate authority of
// its own, made with openssl for the test: the client refuses it, says so
// and why, until that authority is named in SK_ADM_TrustedCAFile; then
// sign-in, backup (SOAP and uploads) and restore (downloads) all go through.

#include <gtest/gtest.h>

#include "cli/CliTestSupport.h"
#include "common/ServiceProcess.h"
#include "common/TestCertificates.h"
#include "platform/UserDefaults.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

// The bundle's settings file with https:// addresses for the service.
void useHttps(const test::ClientHome& home, const std::string& address) {
  // The client reads its service addresses from this file inside its bundle, so rewriting it here
  // changes where this home's commands connect.
  const fs::path settings = home.bundlePath() / "Resources" / "WebServicesSettings.plist";
  std::string text = test::readFile(settings);
  // Both the service's own address and entries that use "%@" as the host are switched to https.
  for (const std::string& host : {address, std::string("%@")}) {
    const std::string plain = "http://" + host + "/";
    for (size_t at; (at = text.find(plain)) != std::string::npos;)
      text.replace(at, plain.size(), "https://" + host + "/");
  }
  // Stops the test if any loopback address is still plain HTTP; the ASSERT returns before the file
  // is written, so a half-converted file is never saved.
  ASSERT_EQ(text.find("http://127.0.0.1"), std::string::npos);
  test::writeFile(settings, text);
}

// The prefix every refused-certificate message starts with; sign-in, backup and restore failures
// below are all checked for it.
constexpr const char* kRefused = "The service's certificate was refused: ";

class TrustedCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // From "ours" the service takes server.pem and server.key, and the tests trust its ca.pem;
    // from "other" only ca.pem is used, as an authority that did not sign the service's
    // certificate.
    test::TestCertificates ours(dir / "ours", "Harbour Test CA", true);
    test::TestCertificates other(dir / "other", "Another CA", false);
    // The account is written by running the executable to its end over the data folder before the
    // serving process starts there.
    ASSERT_EQ(test::ServiceProcess::run(dir / "data", {"account", "add", "dana", "harbour99"}), 0);
    service = std::make_unique<test::ServiceProcess>(
        dir / "data", std::vector<std::string>{"--tls-cert", (dir / "ours/server.pem").string(), "--tls-key",
                                               (dir / "ours/server.key").string()});
    home = std::make_unique<test::ClientHome>(service->address());
    // The home is made from the address first, then its settings file is rewritten to https.
    useHttps(*home, service->address());
  }

  // The exit status says whether the file was accepted; the checks made when the setting is made
  // are covered by TheSettingIsCheckedWhenItIsMade.
  test::CommandRun trust(const fs::path& file) { return home->run({"settings", "trusted-ca", file.string()}); }

  test::TempDir dir;
  std::unique_ptr<test::ServiceProcess> service;
  std::unique_ptr<test::ClientHome> home;
};

TEST_F(TrustedCertificateTest, SignInSaysTheCertificateWasRefusedAndWhyUntilItsAuthorityIsTrusted) {
  for (const char* mode : {"serve", "per-call"}) {
    SCOPED_TRACE(mode);
    home->setInfoValue("SK_ADM_SoapRelayMode", PlistValue(std::string(mode)));
    // "none" clears any trusted file, so each relay mode starts with the system's authorities
    // only.
    ASSERT_EQ(home->run({"settings", "trusted-ca", "none"}).code, 0);

    // The system's authorities know nothing of the service's.
    test::CommandRun untrusted = home->run({"signin", "dana"}, "harbour99\n");
    EXPECT_EQ(untrusted.code, 1);
    EXPECT_NE(untrusted.err.find(kRefused), std::string::npos) << untrusted.err;
    EXPECT_NE(untrusted.err.find("SSL certificate problem"), std::string::npos) << untrusted.err;
    EXPECT_NE(untrusted.err.find("SK_ADM_TrustedCAFile"), std::string::npos) << untrusted.err;
    // The refusal must be reported as a certificate problem, not as a service fault.
    EXPECT_EQ(untrusted.err.find("Web Service call returned fault"), std::string::npos) << untrusted.err;

    // Another authority does not vouch for it either.
    ASSERT_EQ(trust(dir / "other/ca.pem").code, 0);
    test::CommandRun wrong = home->run({"signin", "dana"}, "harbour99\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find(kRefused), std::string::npos) << wrong.err;
    // The message names the trusted file that failed to vouch.
    EXPECT_NE(wrong.err.find((dir / "other/ca.pem").string()), std::string::npos) << wrong.err;

    // A trusted file that went away (or never was one) fails as clearly.
    const fs::path gone = dir / "gone.pem";
    // The copy passes the check at setting time and is then removed, so only the check made at
    // sign-in can catch it.
    fs::copy_file(dir / "ours/ca.pem", gone, fs::copy_options::overwrite_existing);
    ASSERT_EQ(trust(gone).code, 0);
    fs::remove(gone);
    test::CommandRun missing = home->run({"signin", "dana"}, "harbour99\n");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find(kRefused), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("cannot be used"), std::string::npos) << missing.err;

    // The service's own authority.
    ASSERT_EQ(trust(dir / "ours/ca.pem").code, 0);
    test::CommandRun trusted = home->run({"signin", "dana"}, "harbour99\n");
    EXPECT_EQ(trusted.code, 0) << trusted.err;
    // Signing out leaves the next mode to start signed out again.
    ASSERT_EQ(home->run({"signout"}).code, 0);
  }
}

TEST_F(TrustedCertificateTest, TheSettingIsCheckedWhenItIsMade) {
  test::writeFile(dir / "notes.txt", "no certificate here\n");
  test::writeFile(dir / "empty.pem", "");
  // Each path with part of the reason it is refused: a missing file and a folder cannot be read; a
  // text file and an empty file hold no certificate.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {dir / "missing.pem", "cannot be read"},
      {dir.path(), "cannot be read"},
      {dir / "notes.txt", "holds no PEM certificate"},
      {dir / "empty.pem", "holds no PEM certificate"},
  };
  for (const auto& [file, why] : refused) {
    test::CommandRun run = trust(file);
    EXPECT_EQ(run.code, 1) << file;
    EXPECT_NE(run.err.find(why), std::string::npos) << file << ": " << run.err;
  }
  // None of the refused attempts stored the key.
  EXPECT_FALSE(UserDefaults(home->defaultsFile()).stringForKey("SK_ADM_TrustedCAFile"));
  ASSERT_EQ(trust(dir / "ours/ca.pem").code, 0);
  EXPECT_EQ(UserDefaults(home->defaultsFile()).stringForKey("SK_ADM_TrustedCAFile"), (dir / "ours/ca.pem").string());
  // "none" removes the key rather than storing the word.
  ASSERT_EQ(home->run({"settings", "trusted-ca", "none"}).code, 0);
  EXPECT_FALSE(UserDefaults(home->defaultsFile()).stringForKey("SK_ADM_TrustedCAFile"));
}

TEST_F(TrustedCertificateTest, BackupAndRestoreGoOverHttpsWithTheTrustedAuthority) {
  ASSERT_EQ(trust(dir / "ours/ca.pem").code, 0);
  ASSERT_EQ(home->run({"signin", "dana"}, "harbour99\n").code, 0);
  const fs::path sample = home->folder() / "sample";
  test::writeFile(sample / "notes.txt", "notes over TLS\n");
  test::writeFile(sample / "media/clip.mp4", test::randomBytes(3 << 20, 7));  // several upload parts
  ASSERT_EQ(home->run({"settings", "include", "remove", home->path("").string()}).code, 0);
  ASSERT_EQ(home->run({"settings", "include", "add", sample.string()}).code, 0);
  test::CommandRun settings = home->run({"settings"});
  // The settings listing shows which trusted file is in force.
  EXPECT_NE(settings.out.find("Trusted CA file:   " + (dir / "ours/ca.pem").string()), std::string::npos)
      << settings.out;

  test::CommandRun backup = home->run({"backup"});
  ASSERT_EQ(backup.code, 0) << backup.err << backup.out;
  const fs::path restored = home->folder() / "restored";
  test::CommandRun get = home->run({"restore", "get", sample.string(), "--to", restored.string()});
  ASSERT_EQ(get.code, 0) << get.err << get.out;
  // The restored files land under restored/sample, and their bytes are compared with the
  // originals.
  EXPECT_EQ(test::readFile(restored / "sample/notes.txt"), "notes over TLS\n");
  EXPECT_TRUE(test::readFile(restored / "sample/media/clip.mp4") == test::readFile(sample / "media/clip.mp4"));

  // Trusting another authority now: backup and restore say why they fail.
  ASSERT_EQ(trust(dir / "other/ca.pem").code, 0);
  // A changed file gives the backup something to upload, so it has to reach the service.
  test::writeFile(sample / "notes.txt", "changed\n");
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"backup"},
           {"restore", "ls"},
           {"restore", "get", sample.string(), "--to", (home->folder() / "r2").string()}}) {
    test::CommandRun run = home->run(command);
    // Only a non-zero status is required here, whatever its value.
    EXPECT_NE(run.code, 0) << command[0];
    EXPECT_NE(run.err.find(kRefused), std::string::npos) << command[0] << ": " << run.err << run.out;
  }
}

}  // namespace
}  // namespace qs
