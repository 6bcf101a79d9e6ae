// The SOAP methods of sign-in and upload folders over real HTTP, and the
// answers to requests that are not what the protocol allows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using test::callSoap;
using test::RunningService;

// Each test gets its own RunningService over a fresh temporary data folder. addAccount also
// records the password for the request helpers, so callSoap sends the named user's Basic
// credentials. Requests that name no user carry those of bob, the account added last.
class ServiceSoapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This password holds &, < and >, so it only matches if the envelope escapes it and the
    // service unescapes it before checking.
    m_service.addAccount("alice", "s3cr&t<1>");
    m_service.addAccount("bob", "hunter2");
  }
  // Constructed before SetUp runs, already listening on a free loopback port; its destructor stops
  // the server and closes the store.
  RunningService m_service;
};

// Sends raw bytes and returns the server's answer up to the end of its
// headers (or whatever came before it closed the connection).
std::string rawExchange(int port, const std::string& bytes) {
  int fd = test::connectToService(port);
  // The marker text makes the caller's status-line comparison fail and show this text, instead of
  // the helper asserting.
  if (fd < 0) return "(no connection)";
  (void)!write(fd, bytes.data(), bytes.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  // The header check comes before each read, so once the headers are in, the loop never blocks on
  // a body. The 10 s receive limit set by connectToService ends a stalled read with -1.
  while (answer.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

TEST_F(ServiceSoapTest, AuthenticateChecksTheCredentials) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    const char* result;
  };
  // Every case but the first expects the same refusal, whatever the cause: wrong password, another
  // account's password, unknown user, missing password or different letter case.
  const Case cases[] = {
      {"right password", {{"userName", "alice"}, {"password", "s3cr&t<1>"}}, "Success"},
      {"wrong password", {{"userName", "alice"}, {"password", "s3cr&t<2>"}}, "InvalidCredentials"},
      {"another account's password", {{"userName", "alice"}, {"password", "hunter2"}}, "InvalidCredentials"},
      {"unknown user", {{"userName", "carol"}, {"password", "s3cr&t<1>"}}, "InvalidCredentials"},
      {"no password", {{"userName", "alice"}}, "InvalidCredentials"},
      {"user name in another case", {{"userName", "ALICE"}, {"password", "s3cr&t<1>"}}, "InvalidCredentials"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round meets the checked-password cache
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? " (again)" : ""));
      // callSoap picks credentials by the userName value. For "carol" and "ALICE" the map finds no
      // password, so no Authorization header is sent. In the alice cases the header still carries
      // alice's right password, so only the envelope's password differs.
      test::SoapAnswer a = callSoap(m_service, "Authenticate", c.params);
      // A refusal is still a 200 answer with a result code, not a SOAP fault.
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a["AuthenticateResult"], c.result);
      if (std::string(c.result) == "Success") {
        EXPECT_EQ(a["accountStatus"], "Active");
        // An account with no server name set reports the service's own address.
        EXPECT_EQ(a["backupServerName"], m_service.address());
      } else {
        // elementText answers "(missing)" only when the tag is absent, so these check that the
        // elements are left out, not sent empty.
        EXPECT_EQ(a["accountStatus"], "(missing)");
        EXPECT_EQ(a["backupServerName"], "(missing)");
      }
    }
  }
}

TEST_F(ServiceSoapTest, AccountChangesApplyToTheRunningService) {
  // This first sign-in runs before the change, so the later calls show that an earlier successful
  // check is not reused after the password changes.
  ASSERT_EQ(callSoap(m_service, "Authenticate", {{"userName", "bob"}, {"password", "hunter2"}})["AuthenticateResult"],
            "Success");
  AccountChanges changes;
  changes.password = "correct horse";
  changes.status = "Suspended";
  changes.serverName = "backup7.example:8470";
  Error error;
  // The change goes straight to the store that the running server was built over, with no restart
  // in between.
  ASSERT_TRUE(m_service.store().updateAccount("bob", changes, &error)) << error.description;
  EXPECT_EQ(callSoap(m_service, "Authenticate", {{"userName", "bob"}, {"password", "hunter2"}})["AuthenticateResult"],
            "InvalidCredentials");
  test::SoapAnswer a = callSoap(m_service, "Authenticate", {{"userName", "bob"}, {"password", "correct horse"}});
  EXPECT_EQ(a["AuthenticateResult"], "Success");
  // A suspended account still signs in; the status is reported, not refused.
  EXPECT_EQ(a["accountStatus"], "Suspended");
  EXPECT_EQ(a["backupServerName"], "backup7.example:8470");
}

TEST_F(ServiceSoapTest, AccountInfoRecordsTheSystemAndIssuesTokens) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"userName", "alice"},          {"password", "s3cr&t<1>"},   {"installationId", "6F2A-1"}, {"osBits", "x64"},
      {"systemName", "alice-laptop"}, {"productName", "Quayside"}, {"productVersion", "0.1.0"},  {"osVersion", "12"}};
  test::SoapAnswer first = callSoap(m_service, "GetAccountInfo", params);
  // Same parameters twice, to show that each call issues a fresh token but records the system only
  // once.
  test::SoapAnswer second = callSoap(m_service, "GetAccountInfo", params);
  ASSERT_EQ(first["Result"], "Success") << first.body;
  EXPECT_EQ(first["AccountStatus"], "Active");
  EXPECT_EQ(first["EntityName"], "default");
  EXPECT_EQ(first["IsUltraSafe"], "False");
  EXPECT_EQ(first["AccountSizeInMB"], "5000");
  // Only the length is compared, since the value depends on when the account was added: 22
  // characters in the sample's format.
  EXPECT_EQ(first["SignupDate"].size(), std::string("2013-05-07T14:03:09.00").size());
  std::string token1 = first["AuthenticationToken"], token2 = second["AuthenticationToken"];
  EXPECT_NE(token1, token2);
  // Dereferenced below without a check, so a missing alice would crash the test rather than fail
  // it.
  std::optional<AccountRecord> alice = m_service.store().accountNamed("alice");
  EXPECT_EQ(m_service.store().systemNames(alice->id), std::vector<std::string>{"alice-laptop"});

  // Earlier tokens stay valid; a token only works for its own account.
  for (const std::string& token : {token1, token2}) {
    test::SoapAnswer settings =
        callSoap(m_service, "GetSettings",
                 {{"userName", "alice"}, {"authToken", token}, {"systemName", "alice-laptop"}}, "/soap/monitoring");
    EXPECT_EQ(settings.status, 200);
    EXPECT_EQ(settings["DoSendEvents"], "true");
    EXPECT_EQ(settings["PingInterval"], "90");
  }
  // The three tokens are another account's token, an invented token and an empty one. callSoap
  // still attaches the named user's right Basic credentials, so only the token is wrong.
  for (const auto& [user, token] :
       std::vector<std::pair<std::string, std::string>>{{"bob", token1}, {"alice", "not-a-token"}, {"alice", ""}}) {
    SCOPED_TRACE(user + " " + token);
    test::SoapAnswer settings =
        callSoap(m_service, "GetSettings", {{"userName", user}, {"authToken", token}}, "/soap/monitoring");
    // GetSettings refuses with an HTTP 500 SOAP fault.
    EXPECT_EQ(settings.status, 500);
    EXPECT_EQ(settings["faultstring"], "InvalidAuthenticationTokenFault");
    test::SoapAnswer event =
        callSoap(m_service, "LogEvent", {{"eventType", "BackupStarted"}, {"userName", user}, {"authToken", token}},
                 "/soap/monitoring");
    EXPECT_EQ(event.status, 200);
    // LogEvent refuses with a 200 answer that names the fault in Code.
    EXPECT_EQ(event["Code"], "InvalidAuthenticationTokenFault");
  }
  test::SoapAnswer event =
      callSoap(m_service, "LogEvent", {{"eventType", "BackupStarted"}, {"userName", "alice"}, {"authToken", token1}},
               "/soap/monitoring");
  // Run after the refused calls, to show that they did not spoil alice's first token.
  EXPECT_EQ(event["Code"], "Success");

  test::SoapAnswer refused = callSoap(m_service, "GetAccountInfo", {{"userName", "alice"}, {"password", "x"}});
  EXPECT_EQ(refused["Result"], "InvalidCredentials");
  // With wrong credentials, the whole AccountInfo element is left out.
  EXPECT_EQ(refused["AccountInfo"], "(missing)");
}

TEST_F(ServiceSoapTest, EncryptionKeyIsPerAccountAndLastsAcrossRestarts) {
  // Calls getenckey on /soap/server and returns its result text, or "(missing)" if the element is
  // absent.
  auto key = [&](const std::string& user, const std::string& password) {
    return callSoap(m_service, "getenckey", {{"userName", user}, {"password", password}},
                    "/soap/server")["getenckeyResult"];
  };
  std::string alice = key("alice", "s3cr&t<1>");
  std::string bob = key("bob", "hunter2");
  EXPECT_GE(alice.size(), 32u);
  EXPECT_NE(alice, bob);
  // "hunter2" is bob's password. A wrong password yields an empty result element, not a fault.
  EXPECT_EQ(key("alice", "hunter2"), "");
  // No password is known for "nobody", so this request also goes without an Authorization header.
  EXPECT_EQ(key("nobody", "hunter2"), "");
  m_service.restart();
  // After the restart, a new store is opened on the same data folder. An equal key shows the key
  // is kept on disk, not made anew each run.
  EXPECT_EQ(key("alice", "s3cr&t<1>"), alice);
}

TEST_F(ServiceSoapTest, UploadFolderIsOnlyMadeFromAPlainRegistryId) {
  test::SoapAnswer ok =
      callSoap(m_service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "6F2A-77"}}, "/soap/server");
  // The folder is joined with backslashes: "uploads", the user name, then the registry id as
  // given.
  EXPECT_EQ(ok["GetPhyPathResult"], "uploads\\alice\\6F2A-77");
  // Each id is refused if it is empty, is a dot name, holds a path separator or control character,
  // or is over-long (300 characters).
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"dot dot", ".."},
      {"dot", "."},
      {"backslash", "a\\..\\b"},
      {"slash", "../../etc"},
      {"tab", "a\tz"},
      {"too long", std::string(300, 'r')},
  };
  for (const auto& [name, id] : refused) {
    SCOPED_TRACE(name);
    test::SoapAnswer a =
        callSoap(m_service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", id}}, "/soap/server");
    // A refused id gets a normal 200 answer with an empty result, not a fault.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a["GetPhyPathResult"], "");
  }
  // An unknown user gets the same empty result, even with a plain id.
  EXPECT_EQ(callSoap(m_service, "GetPhyPath", {{"userName", "carol"}, {"strRegistryId", "R1"}},
                     "/soap/server")["GetPhyPathResult"],
            "");
}

TEST_F(ServiceSoapTest, EncryptStringGivesAUrlSafeTextOnlyTheServiceReadsBack) {
  // The text holds XML special characters, a two-byte UTF-8 sequence, and "/", "+" and "=", which
  // a plain Base64 form would carry.
  const std::string source = "s3cr&t <pw> \xC3\xA9/+=";
  std::string first = callSoap(m_service, "EncryptString", {{"sourceString", source}})["EncryptStringResult"];
  std::string second = callSoap(m_service, "EncryptString", {{"sourceString", source}})["EncryptStringResult"];
  // Two seals of the same text differ, so each encryption must bring its own random part.
  EXPECT_NE(first, second);
  for (const std::string& sealed : {first, second}) {
    // The alphabet allows only letters, digits, "-" and "_", so the sealed text can go into a URL
    // unescaped.
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << sealed;
    EXPECT_EQ(decryptText(m_service.store().serviceSecret(), sealed), source);
  }
  std::string altered = first;
  // Swapping between 'A' and 'B' always changes the middle character, whatever it was.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  // A changed seal yields nullopt, not garbled text, so tampering is detected rather than decoded.
  EXPECT_EQ(decryptText(m_service.store().serviceSecret(), altered), std::nullopt);
  // The key survives a restart, so links made earlier stay readable.
  m_service.restart();
  EXPECT_EQ(decryptText(m_service.store().serviceSecret(), first), source);
}

TEST_F(ServiceSoapTest, SendEmailWritesOneMessageToTheOutbox) {
  struct Case {
    const char* name;
    std::string to, from;
    const char* result;
  };
  const Case cases[] = {
      {"no recipient", "", "backup@example.org", "false"},
      {"no sender", "alice@example.org", "", "false"},
      {"header injection in recipient", "alice@example.org\r\nBcc: eve@example.org", "backup@example.org", "false"},
      {"header injection in sender", "alice@example.org", "backup@example.org\nBcc: eve@example.org", "false"},
      {"accepted", "alice@example.org", "backup@example.org", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No userName is sent, so the call carries bob's credentials, bob being the account added
    // last.
    test::SoapAnswer a = callSoap(m_service, "sendEmail",
                                  {{"strToAddress", c.to},
                                   {"strFromAddress", c.from},
                                   {"strSubject", "Backup report \xE2\x9C\x93"},
                                   {"strBody", "<p>3 files & 2 folders</p>"},
                                   {"blnIsHtmlFormat", "1"}});
    EXPECT_EQ(a["sendEmailResult"], c.result);
  }
  std::vector<std::filesystem::path> messages;
  // Every file in the outbox is counted. Exactly one file means the four refused cases wrote
  // nothing.
  for (const auto& entry : std::filesystem::directory_iterator(m_service.dataDirectory() / "outbox"))
    messages.push_back(entry.path());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].extension(), ".eml");
  std::string eml = qs::test::readFile(messages[0]);
  // rfind(…, 0) == 0 is a prefix test: the message must open with From, then To, with CRLF line
  // ends.
  EXPECT_EQ(eml.rfind("From: backup@example.org\r\nTo: alice@example.org\r\n", 0), 0u) << eml;
  EXPECT_NE(eml.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // The injected Bcc address appears nowhere, not even in a header or body.
  EXPECT_EQ(eml.find("eve@"), std::string::npos);
  // The body starts after the first blank line and is Base64. Decoding it must give the HTML
  // exactly, with "&" unescaped.
  std::vector<uint8_t> body = Base64::dataWithBase64EncodedString(eml.substr(eml.find("\r\n\r\n") + 4));
  EXPECT_EQ(std::string(body.begin(), body.end()), "<p>3 files & 2 folders</p>");
}

TEST_F(ServiceSoapTest, RequestsThatAreNotSoapGetFaultsAndBadHttpGets400) {
  httplib::Client c = m_service.client();
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* faultString;
  };
  const Case cases[] = {
      {"not XML", "hello", 500, nullptr},
      {"not an envelope", "<Authenticate><userName>alice</userName></Authenticate>", 500, nullptr},
      {"unknown method", test::soapEnvelope("FormatDisk", {{"userName", "alice"}}), 500, "UnknownMethod"},
      {"oversized body", test::soapEnvelope("Authenticate", {{"userName", std::string(5u << 20, 'a')}}), 413, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.Post("/soap/account", k.body, "text/xml; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    // Only the 500 answers are SOAP faults; the 413 answer is not checked for an envelope.
    if (k.status == 500) {
      EXPECT_EQ(test::elementText(res->body, "faultcode"), "soap:Client") << res->body;
      if (k.faultString) {
        EXPECT_EQ(test::elementText(res->body, "faultstring"), k.faultString);
      }
    }
  }
  const std::pair<const char*, std::string> badHttp[] = {
      {"garbage request line", "GARBAGE\r\n\r\n"},
      {"unknown HTTP version", "POST /soap/account HTTP/9.9\r\n\r\n"},
      {"length not a number", "POST /soap/account HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n"},
      {"negative length", "POST /soap/account HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
      {"two lengths", "POST /upload/part HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"bad chunk size", "POST /upload/part HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      // A length and a chunked body: two readers could split the bytes into
      // requests differently.
      {"length and chunked",
       "POST /soap/account HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked and length",
       "POST /upload/part HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\n0\r\n\r\n"},
      {"coding other than chunked",
       "POST /soap/account HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const auto& [name, bytes] : badHttp) {
    SCOPED_TRACE(name);
    // rawExchange stops after the headers, so the first 12 characters ("HTTP/1.1 400") are enough.
    std::string answer = rawExchange(m_service.port(), bytes);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
  }
  // A POST that gives neither a length nor chunking is refused with 411, not read until the
  // connection closes.
  EXPECT_EQ(rawExchange(m_service.port(), "POST /soap/account HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12),
            "HTTP/1.1 411");
  // Nothing of that disturbed the service.
  EXPECT_EQ(callSoap(m_service, "Authenticate", {{"userName", "bob"}, {"password", "hunter2"}})["AuthenticateResult"],
            "Success");
}

// Bodies that no route may take are refused by what the request announces,
// before they are read: the answer comes although the body never does.
TEST_F(ServiceSoapTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  // size_t{4} << 20 is 4,194,304, whose low bit is clear, so OR-ing 1 gives 4,194,305 bytes. The
  // chunk header 500000 is hex for 5,242,880.
  const std::string limitPlusOne(size_t{4} << 20 | 1, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"SOAP body announced at 60 MB", "POST /soap/account HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n",
       "HTTP/1.1 413"},
      {"body announced at 60 MB on a download",
       "GET /download/t HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n", "HTTP/1.1 413"},
      // A chunk announced at 5 MiB of which only the first 4 MiB + 1 come:
      // refused once the limit is passed, without waiting for the rest.
      {"chunked SOAP body past the limit",
       "POST /soap/account HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n500000\r\n" + limitPlusOne,
       "HTTP/1.1 413"},
      {"chunked body on a download", "GET /download/t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411"},
      // An upload refused before its body is read: the body, whatever it
      // holds, is never taken for a request of its own.
      {"upload part refused unread",
       "POST /upload/part HTTP/1.1\r\nHost: x\r\nContent-Length: 41\r\n\r\nGET /rebranding/a/b HTTP/1.1\r\nHost: "
       "x\r\n\r\n",
       "HTTP/1.1 4"},
  };
  // Each case writes its bytes on a raw socket and reads until the service closes the connection
  // or the receive limit expires.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = test::connectToService(m_service.port());
    ASSERT_GE(fd, 0);
    // The 3 s limit replaces the helper's 10 s. A server that waits for the unsent body makes read
    // fail, and the test fails instead of hanging.
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The whole request, including the 4 MiB + 1 chunk, must be accepted by the socket before
    // reading starts.
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    // n == 0 is an orderly close by the service. A negative n means the receive limit expired with
    // the connection still open.
    const bool closed = n == 0;
    close(fd);
    // The upload case accepts any 4xx, as the prefix "HTTP/1.1 4" stands for the class.
    EXPECT_EQ(answer.substr(0, strlen(c.status)), c.status) << answer;
    // No second status line may follow. This proves the GET hidden in the upload body was never
    // served as a request of its own.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_TRUE(closed) << "the unread body ends the connection";
  }
  // After all the refused connections, a normal sign-in must still succeed.
  EXPECT_EQ(callSoap(m_service, "Authenticate", {{"userName", "bob"}, {"password", "hunter2"}})["AuthenticateResult"],
            "Success");
}

}  // namespace
}  // namespace qs::service
