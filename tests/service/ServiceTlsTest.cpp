// The service over TLS with a certificate and key of its own: a self-signed
// certificate made with `openssl req`, and clients that do not verify it (in
// this test only).

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ServiceProcess.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

// Paths of a PEM certificate and its private key, both placed inside a test's temporary directory.
struct Certificate {
  std::filesystem::path certificate, key;
};

// Runs openssl to write a new 2048-bit RSA key without a passphrase (-nodes) and a certificate
// valid for one day with CN 127.0.0.1. The paths are single-quoted for the shell and openssl's
// output is discarded, so the only signal is the exit status: any nonzero status throws, and the
// test stops here instead of failing later in the handshake.
Certificate makeSelfSigned(const qs::test::TempDir& dir) {
  Certificate c{dir / "cert.pem", dir / "key.pem"};
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                        c.key.string() + "' -out '" + c.certificate.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return c;
}

// libcurl write callback that appends each received chunk of size*count bytes to the std::string
// given as CURLOPT_WRITEDATA. It returns the full count, because libcurl treats any smaller return
// value as an error and aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// POSTs `body` with libcurl; the HTTP status, or 0 when no answer came.
long curlPost(const std::string& url, const std::string& body, std::string* answer) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // Peer and host verification are both off, because the service presents a self-signed
  // certificate; the 20-second timeout bounds the wait on a service that never answers.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
  long status = 0;
  // The status is read only when the transfer succeeded. A failed handshake, refused connection or
  // timeout leaves the 0 set above.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(ServiceTlsTest, InProcessServiceSpeaksTlsOnly) {
  qs::test::TempDir dir;
  Certificate cert = makeSelfSigned(dir);
  ServiceOptions options;
  options.tlsCertificateFile = cert.certificate.string();
  options.tlsKeyFile = cert.key.string();
  // Given the certificate and key files, the in-process service serves TLS on port().
  test::RunningService service(options);
  service.addAccount("alice", "pw");
  const std::string auth = test::soapEnvelope("Authenticate", {{"userName", "alice"}, {"password", "pw"}});

  httplib::SSLClient tls("127.0.0.1", service.port());
  // Verification is off, so the self-signed certificate is accepted and the request reaches the
  // SOAP handler.
  tls.enable_server_certificate_verification(false);
  auto res = tls.Post("/soap/account", auth, "text/xml; charset=utf-8");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(test::elementText(res->body, "AuthenticateResult"), "Success");

  // Uploads go over TLS the same way.
  std::string folder =
      test::elementText(tls.Post("/soap/server", {{"Authorization", test::basicAuthorization("alice", "pw")}},
                                 test::soapEnvelope("GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}}),
                                 "text/xml; charset=utf-8")
                            ->body,
                        "GetPhyPathResult");
  // A 70000-byte part sent through the same TLS client; the Size header reports the bytes now
  // held, so "70000" shows the whole body arrived.
  auto part = tls.Post("/upload/part", test::uploadHeaders("alice", folder, "__T"), std::string(70000, 't'),
                       "application/octet-stream");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->get_header_value("Size"), "70000");

  // A client that verifies certificates refuses the self-signed one; plain
  // HTTP gets no answer.
  httplib::SSLClient verifying("127.0.0.1", service.port());
  verifying.enable_server_certificate_verification(true);
  // The handshake fails on the self-signed certificate, so the Result is empty and converts to
  // false.
  EXPECT_FALSE(verifying.Post("/soap/account", auth, "text/xml; charset=utf-8"));
  httplib::Client plain("127.0.0.1", service.port());
  // The five-second read timeout ends the wait when a TLS listener gives a plain request no HTTP
  // answer.
  plain.set_read_timeout(5, 0);
  auto plainRes = plain.Post("/soap/account", auth, "text/xml; charset=utf-8");
  // Either outcome passes: no response at all, or a response whose status is not 200.
  EXPECT_TRUE(!plainRes || plainRes->status != 200);
}

TEST(ServiceTlsTest, ExecutableWithCertificateAndKey) {
  qs::test::TempDir dir;
  Certificate cert = makeSelfSigned(dir);
  // The account is added by running the executable's account command on the same data directory
  // before the service is started; exit status 0 means it was added.
  ASSERT_EQ(qs::test::ServiceProcess::run(dir / "data", {"account", "add", "alice", "pw"}), 0);
  qs::test::ServiceProcess service(dir / "data",
                                   {"--tls-cert", cert.certificate.string(), "--tls-key", cert.key.string()});
  std::string answer;
  // Goes through libcurl instead of httplib, so a client that does not share the service's HTTP
  // library also completes the handshake and gets 200.
  EXPECT_EQ(curlPost("https://" + service.address() + "/soap/account",
                     test::soapEnvelope("Authenticate", {{"userName", "alice"}, {"password", "pw"}}), &answer),
            200);
  EXPECT_EQ(test::elementText(answer, "AuthenticateResult"), "Success");
  EXPECT_EQ(service.stop(), 0);

  // Files that are not a certificate and its key: the service does not start.
  qs::test::writeFile(dir / "junk.pem", "not a certificate");
  // The three pairs are a file that is not PEM with a valid key, a valid certificate with a key
  // path that does not exist, and the certificate and key swapped. Every pair must make the
  // executable exit with status 1.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {(dir / "junk.pem").string(), cert.key.string()},
      {cert.certificate.string(), (dir / "missing.pem").string()},
      {cert.key.string(), cert.certificate.string()},
  };
  for (const auto& [certificate, key] : bad) {
    // Names the failing pair in the test output.
    SCOPED_TRACE(certificate + " " + key);
    EXPECT_EQ(qs::test::ServiceProcess::run(dir / "data",
                                            {"--listen", "127.0.0.1:0", "--tls-cert", certificate, "--tls-key", key}),
              1);
  }
}

}  // namespace
}  // namespace qs::service
