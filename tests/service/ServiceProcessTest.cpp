// The real quayside-service executable as a child process (ServiceProcess):
// what it holds survives stopping and starting it again, and its fault and
// TLS flags reach the running service.

#include <gtest/gtest.h>

#include <chrono>

#include "common/ServiceProcess.h"
#include "platform/StringFormat.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using qs::test::ServiceProcess;

httplib::Client clientOf(const ServiceProcess& service) {
  httplib::Client c("127.0.0.1", service.port());
  c.set_read_timeout(30, 0);
  return c;
}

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
  return res ? test::elementText(res->body, element) : "(no answer)";
}

struct PartState {
  int http = 0;
  std::string size, checkSum;
};

PartState partState(const httplib::Result& res) {
  if (!res) return {};
  return {res->status, res->get_header_value("Size"), res->get_header_value("CheckSum")};
}

std::string crcText(const std::string& bytes) {
  return stringWithFormat("%x", Base64::updateCRC32(0, bytes.data(), bytes.size()));
}

TEST(ServiceProcessTest, WhatIsHeldSurvivesRestarts) {
  qs::test::TempDir dir;
  ASSERT_EQ(ServiceProcess::run(dir / "data", {"account", "add", "alice", "pw"}), 0);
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
  service.start();  // another port, same folder
  PartState held = partState(clientOf(service).Get("/upload/partinfo", h));
  EXPECT_EQ(held.http, 200);
  EXPECT_EQ(held.size, "3000");
  EXPECT_EQ(held.checkSum, crcText(file.substr(0, 3000)));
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
  ASSERT_EQ(ServiceProcess::run(dir / "data", {"account", "set", "alice", "--password", "pw2"}), 0);
  service.start();
  // The old password no longer opens the upload requests; the new one does.
  EXPECT_EQ(partState(clientOf(service).Get("/upload/partinfo", h)).http, 401);
  test::rememberPassword("alice", "pw2");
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
  ServiceProcess service(dir / "data", {"--fault-fail", "Authenticate:2", "--fault-short-part", "4:1",
                                        "--fault-drop-part", "0:1", "--fault-delay", "20"});
  const std::vector<std::pair<std::string, std::string>> credentials = {{"userName", "alice"}, {"password", "pw"}};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    int status = 0;
    std::string result = soap(service, "Authenticate", credentials, "AuthenticateResult", &status);
    EXPECT_EQ(status, attempt <= 2 ? 500 : 200);
    EXPECT_EQ(result, attempt <= 2 ? "(missing)" : "Success");
  }
  const std::string folder =
      soap(service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}}, "GetPhyPathResult");
  httplib::Headers h = test::uploadHeaders("alice", folder, "__Q");
  // Upload parts: the first is cut off unanswered, the next is kept short.
  EXPECT_EQ(partState(clientOf(service).Post("/upload/part", h, "0123456789", "application/octet-stream")).http, 0);
  EXPECT_EQ(partState(clientOf(service).Post("/upload/part", h, "0123456789", "application/octet-stream")).size, "4");
  EXPECT_EQ(partState(clientOf(service).Post("/upload/part", h, "456789", "application/octet-stream")).size, "10");
  EXPECT_EQ(partState(clientOf(service).Get("/upload/partinfo", h)).checkSum, crcText("0123456789"));
  EXPECT_EQ(service.stop(), 0);
}

TEST(ServiceProcessTest, BadFlagsAreUsageErrors) {
  qs::test::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--fault-fail"},     {"--fault-drop-part", "many"},
      {"--fault-500", "0"}, {"--tls-cert", (dir / "cert.pem").string()},  // without a key
      {"--aes128"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(ServiceProcess::run(dir / "data", args), 2);
  }
}

}  // namespace
}  // namespace qs::service
