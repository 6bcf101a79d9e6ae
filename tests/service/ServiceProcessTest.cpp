// The real quayside-service executable as a child process (ServiceProcess):
// what it holds survives stopping and starting it again, and its fault and
// TLS flags reach the running service.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/ServiceProcess.h"
#include "platform/StringFormat.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using qs::test::ServiceProcess;

// Makes a fresh client for each request, with a 30-second read timeout so that delayed answers
// still arrive.
httplib::Client clientOf(const ServiceProcess& service) {
  httplib::Client c("127.0.0.1", service.port());
  c.set_read_timeout(30, 0);
  return c;
}

// The Authorization header is built for the request's userName parameter if there is one,
// otherwise for the account added last. It is sent only when a non-empty value exists. *status
// becomes 0 when there is no answer at all.
std::string soap(const ServiceProcess& service, const std::string& method,
                 const std::vector<std::pair<std::string, std::string>>& params, const std::string& element,
                 int* status = nullptr) {
  std::string user = test::testAccounts().lastAdded;
  for (const auto& [name, value] : params)
    if (name == "userName") user = value;
  httplib::Headers headers;
  if (std::string authorization = test::authorizationFor(user); !authorization.empty())
    headers.emplace("Authorization", authorization);
  auto res =
      clientOf(service).Post("/soap/server", headers, test::soapEnvelope(method, params), "text/xml; charset=utf-8");
  if (status) *status = res ? res->status : 0;
  // With no answer, "(no answer)" is returned; an answer that lacks the element yields the text
  // the failing Authenticate calls below are checked against.
  return res ? test::elementText(res->body, element) : "(no answer)";
}

// An http value of 0 means the request got no answer, for example when the connection was dropped.
struct PartState {
  int http = 0;
  std::string size, checkSum;
};

PartState partState(const httplib::Result& res) {
  if (!res) return {};
  return {res->status, res->get_header_value("Size"), res->get_header_value("CheckSum")};
}

// Lowercase hex with no zero padding, the same form as the CheckSum header.
std::string crcText(const std::string& bytes) {
  return stringWithFormat("%x", Base64::updateCRC32(0, bytes.data(), bytes.size()));
}

TEST(ServiceProcessTest, WhatIsHeldSurvivesRestarts) {
  qs::test::TempDir dir;
  ASSERT_EQ(ServiceProcess::run(dir / "data", {"account", "add", "alice", "pw"}), 0);
  // Remembers the password so that uploadHeaders and soap can build alice's authorization.
  test::rememberPassword("alice", "pw");
  ServiceProcess service(dir / "data");
  ASSERT_TRUE(service.running());
  const std::string folder =
      soap(service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R1"}}, "GetPhyPathResult");
  ASSERT_EQ(folder, "uploads\\alice\\R1");
  const std::string file = qs::test::randomBytes(5000, 11);
  httplib::Headers h = test::uploadHeaders("alice", folder, "/home/alice/__P.zip.aes256");
  auto send = [&](const std::string& bytes) {
    return partState(clientOf(service).Post("/upload/part", h, bytes, "application/octet-stream"));
  };
  ASSERT_EQ(send(file.substr(0, 3000)).size, "3000");

  EXPECT_EQ(service.stop(), 0);
  // The service restarts on another port with the same data folder; the 3000 bytes held before
  // must still be there, with the same checksum.
  service.start();  // another port, same folder
  PartState held = partState(clientOf(service).Get("/upload/partinfo", h));
  EXPECT_EQ(held.http, 200);
  EXPECT_EQ(held.size, "3000");
  EXPECT_EQ(held.checkSum, crcText(file.substr(0, 3000)));
  // The remaining 2000 bytes continue from offset 3000 and bring the size to 5000.
  ASSERT_EQ(send(file.substr(3000)).size, "5000");
  EXPECT_EQ(soap(service, "protect2",
                 {{"userName", "alice"},
                  {"password", "pw"},
                  {"actualFilePath", "/home/alice/p.txt"},
                  {"encryptedFileName", "__P.zip.aes256"},
                  {"encryptedFilePath", folder},
                  {"systemName", "alice-laptop"},
                  {"lngFileSizeInBytesFromClient", "5000"}},
                 "protect2Result"),
            "Success");

  EXPECT_EQ(service.stop(), 0);
  // The password is changed through the command line while the service is stopped.
  ASSERT_EQ(ServiceProcess::run(dir / "data", {"account", "set", "alice", "--password", "pw2"}), 0);
  service.start();
  // The old password no longer opens the upload requests; the new one does.
  EXPECT_EQ(partState(clientOf(service).Get("/upload/partinfo", h)).http, 401);
  test::rememberPassword("alice", "pw2");
  // The headers are rebuilt because the old ones still carry the authorization for "pw".
  h = test::uploadHeaders("alice", folder, "/home/alice/__P.zip.aes256");
  EXPECT_EQ(soap(service, "GetAccountSystems", {{"userName", "alice"}, {"password", "pw2"}}, "SystemName"),
            "alice-laptop");
  EXPECT_EQ(soap(service, "Authenticate", {{"userName", "alice"}, {"password", "pw"}}, "AuthenticateResult"),
            "InvalidCredentials");
  // The confirmed upload is a version now, not an upload in progress.
  EXPECT_EQ(partState(clientOf(service).Get("/upload/partinfo", h)).size, "0");
}

TEST(ServiceProcessTest, FaultFlagsReachTheRunningService) {
  qs::test::TempDir dir;
  ASSERT_EQ(ServiceProcess::run(dir / "data", {"account", "add", "alice", "pw"}), 0);
  test::rememberPassword("alice", "pw");
  // Authenticate fails twice, one part is kept to 4 bytes, one part is dropped before its body,
  // and every answer waits 20 ms.
  ServiceProcess service(dir / "data", {"--fault-fail", "Authenticate:2", "--fault-short-part", "4:1",
                                        "--fault-drop-part", "0:1", "--fault-delay", "20"});
  const std::vector<std::pair<std::string, std::string>> credentials = {{"userName", "alice"}, {"password", "pw"}};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    int status = 0;
    std::string result = soap(service, "Authenticate", credentials, "AuthenticateResult", &status);
    // The first two attempts use up the injected failures and get 500 with no result element; the
    // third succeeds.
    EXPECT_EQ(status, attempt <= 2 ? 500 : 200);
    EXPECT_EQ(result, attempt <= 2 ? "(missing)" : "Success");
  }
  const std::string folder =
      soap(service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}}, "GetPhyPathResult");
  httplib::Headers h = test::uploadHeaders("alice", folder, "__Q");
  // Upload parts: the first is cut off unanswered, the next is kept short.
  EXPECT_EQ(partState(clientOf(service).Post("/upload/part", h, "0123456789", "application/octet-stream")).http, 0);
  // The dropped part is already spent, so this send gets the short-answer fault and only "0123" is
  // held. The client then resends "456789" from offset 4, which brings the size to 10.
  EXPECT_EQ(partState(clientOf(service).Post("/upload/part", h, "0123456789", "application/octet-stream")).size, "4");
  EXPECT_EQ(partState(clientOf(service).Post("/upload/part", h, "456789", "application/octet-stream")).size, "10");
  EXPECT_EQ(partState(clientOf(service).Get("/upload/partinfo", h)).checkSum, crcText("0123456789"));
  EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceProcessTest, BadFlagsAreUsageErrors) {
  qs::test::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--fault-fail"},
      {"--fault-drop-part", "many"},
      {"--fault-500", "0"},
      {"--tls-cert", (dir / "cert.pem").string()},  // without a key
      {"--aes128"},
      {"--sign-in-failures", "0"},
      {"--sign-in-address-failures", "x"},
      {"--sign-in-backoff", "0"},
      {"--sign-in-backoff", "soon"},
      {"--idle-upload-seconds", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    // Each bad flag or flag value must end the process with the usage-error code 2.
    EXPECT_EQ(ServiceProcess::run(dir / "data", args), 2);
  }
}

TEST(ServiceProcessTest, TheDataFolderIsTheOwnersOnly) {
  // Everything in it holds account keys, password hashes or backed-up
  // files: folders 0700 and files 0600, also in a folder that an older
  // version left readable to every local user.
  namespace fs = std::filesystem;
  qs::test::TempDir dir;
  const fs::path data = dir / "data";
  ASSERT_EQ(ServiceProcess::run(data, {"account", "add", "alice", "pw"}), 0);
  fs::create_directories(data / "blobs" / "1");
  qs::test::writeFile(data / "blobs" / "1" / "u77", "bytes an older version kept");
  qs::test::writeFile(data / "service.sqlite-wal", "");
  // These looser modes, 0755 for folders and 0644 for files, stand for a data folder left readable
  // to other local users.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data))
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  fs::permissions(data, fs::perms(0755));

  test::rememberPassword("alice", "pw");
  ServiceProcess service(data);
  const std::string folder =
      soap(service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}}, "GetPhyPathResult");
  httplib::Headers h = test::uploadHeaders("alice", folder, "__M.zip.aes256");
  // This upload and the e-mail add a blob and an outbox entry, so the check below also covers
  // files the service creates while running.
  ASSERT_EQ(partState(clientOf(service).Post("/upload/part", h, "some bytes", "application/octet-stream")).size, "10");
  ASSERT_EQ(soap(service, "sendEmail",
                 {{"strToAddress", "alice@example.com"},
                  {"strFromAddress", "backup@example.com"},
                  {"strSubject", "Report"},
                  {"strBody", "Done"},
                  {"blnIsHtmlFormat", "0"}},
                 "sendEmailResult"),
            "true");

  // Checks that the data folder itself is 0700 and that every entry below it is 0700 for a folder
  // or 0600 for a file, and returns the relative paths it saw.
  auto check = [&] {
    std::vector<std::string> seen;
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::mask, fs::perms(0700));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data)) {
      const fs::path relative = fs::relative(entry.path(), data);
      seen.push_back(relative.string());
      EXPECT_EQ(entry.status().permissions() & fs::perms::mask,
                entry.is_directory() ? fs::perms(0700) : fs::perms(0600))
          << relative;
    }
    return seen;
  };
  const std::vector<std::string> seen = check();
  for (const char* expected :
       {"service.sqlite", "service.sqlite-wal", "service.sqlite-shm", "service.key", "outbox", "blobs/1/u77"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected;
  EXPECT_GE(
      std::count_if(seen.begin(), seen.end(), [](const std::string& path) { return path.rfind("outbox/", 0) == 0; }),
      1);
  EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceProcessTest, SignInAndIdleUploadSettingsReachTheRunningService) {
  qs::test::TempDir dir;
  ASSERT_EQ(ServiceProcess::run(dir / "data", {"account", "add", "alice", "pw"}), 0);
  test::rememberPassword("alice", "pw");
  {
    ServiceProcess service(dir / "data");
    const std::string folder =
        soap(service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}}, "GetPhyPathResult");
    httplib::Headers h = test::uploadHeaders("alice", folder, "__I.zip.aes256");
    ASSERT_EQ(partState(clientOf(service).Post("/upload/part", h, "idle bytes", "application/octet-stream")).size,
              "10");
  }
  // The upload's file as if its last part came two hours ago.
  std::filesystem::path blob;
  // Takes the last regular file under blobs as the upload's file; this test creates only the one
  // upload.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "data" / "blobs"))
    if (entry.is_regular_file()) blob = entry.path();
  ASSERT_FALSE(blob.empty());
  // Two hours without a write is longer than the 3600 idle seconds passed below, so the new
  // service should remove the file.
  std::filesystem::last_write_time(blob, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

  ServiceProcess service(dir / "data",
                         {"--idle-upload-seconds", "3600", "--sign-in-failures", "2", "--sign-in-backoff", "0.8"});
  // Polls for up to 100 × 20 ms, about 2 seconds, for the removal.
  for (int i = 0; i < 100 && std::filesystem::exists(blob); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(blob));

  const std::vector<std::pair<std::string, std::string>> wrong = {{"userName", "alice"}, {"password", "guess"}},
                                                         right = {{"userName", "alice"}, {"password", "pw"}};
  EXPECT_EQ(soap(service, "Authenticate", wrong, "AuthenticateResult"), "InvalidCredentials");
  EXPECT_EQ(soap(service, "Authenticate", wrong, "AuthenticateResult"), "InvalidCredentials");
  // After two failures the limit of 2 is reached, so even the right password is refused while the
  // 0.8-second backoff lasts; the test then waits until 900 ms after this point before trying
  // again.
  const auto backingOff = std::chrono::steady_clock::now();
  EXPECT_EQ(soap(service, "Authenticate", right, "AuthenticateResult"), "InvalidCredentials");
  std::this_thread::sleep_until(backingOff + std::chrono::milliseconds(900));
  EXPECT_EQ(soap(service, "Authenticate", right, "AuthenticateResult"), "Success");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace qs::service
