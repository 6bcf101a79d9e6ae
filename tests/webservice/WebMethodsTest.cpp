// The web-method wrappers against a fake service inside the test that
// answers as service/PROTOCOL.md describes. The client uses the shipped
// settings file with its service address moved to the fake's port, so these
// tests also hold the settings file to the placeholders the wrappers fill.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <map>

#include "util/General.h"
#include "webservice/LoopbackServer.h"
#include "webservice/PlistKeyPath.h"
#include "webservice/RelayModes.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Wraps `inner` in a SOAP envelope and body. answer() applies it to every stored reply, while
// answerRaw() stores bodies as given, so tests that need an envelope-less or broken body use the
// raw form.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>" +
         inner + "</soap:Body></soap:Envelope>";
}

// Builds a SOAP Fault whose faultstring and detail Code both carry `code`. Tests pair it with
// status 500, and the broker then reports error code 200, "Web Service call returned fault", as
// CodeMethodFailuresAndTheirErrors checks.
std::string fault(const std::string& code) {
  return "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>" + code + "</faultstring><detail><Code>" + code +
         "</Code></detail></soap:Fault>";
}

// <Method>Response around `children`.
std::string response(const std::string& method, const std::string& children) {
  // For example, response("GetSettings", "<x/>") gives `<GetSettingsResponse
  // xmlns="urn:quayside:service"><x/></GetSettingsResponse>`.
  return "<" + method + "Response xmlns=\"urn:quayside:service\">" + children + "</" + method + "Response>";
}

// Puts `code` in a Code element inside <Method>Result and appends `rest` as siblings of that
// result, e.g. codeResult("LogEvent", "Success") gives `<LogEventResponse
// ...><LogEventResult><Code>Success</Code></LogEventResult></LogEventResponse>`.
std::string codeResult(const std::string& method, const std::string& code, const std::string& rest = "") {
  return response(method, "<" + method + "Result><Code>" + code + "</Code></" + method + "Result>" + rest);
}

// For methods whose result element holds plain text (or nested elements passed in `value`) rather
// than a Code child.
std::string single(const std::string& method, const std::string& value) {
  return response(method, "<" + method + "Result>" + value + "</" + method + "Result>");
}

// Rewrites every string of the settings: the shipped service address
// becomes `base`.
void moveService(PlistValue& value, const std::string& base) {
  if (const std::string* s = value.asString()) {
    std::string text = *s;
    const std::string shipped = "http://127.0.0.1:8470";
    for (size_t pos; (pos = text.find(shipped)) != std::string::npos;) text.replace(pos, shipped.size(), base);
    // asString() only gives a const view, so the edited copy is written back by replacing the
    // whole value.
    value = PlistValue(text);
  } else if (auto* array = value.asArray()) {
    // Arrays and dictionaries are walked through non-const pointers, so nested strings are edited
    // in place.
    for (PlistValue& element : *array) moveService(element, base);
  } else if (auto* dictionary = value.asDictionary()) {
    for (auto& [key, element] : *dictionary) moveService(element, base);
  }
}

// Looks up a dotted key path such as "AccountInfo.AccountType". An absent path yields "(missing)"
// and a non-string value yields "(not text)", so a failed lookup shows up in the assertion message
// instead of dereferencing an empty optional.
std::string PlistKeyPathValue(const PlistValue::Dictionary& dictionary, const char* path) {
  std::optional<PlistValue> value = PlistKeyPath::valueForKeyPath(PlistValue(dictionary), path);
  return value ? value->stringValue("(not text)") : std::string("(missing)");
}

// One canned reply per SOAP method name, looked up by the fake server's handler.
struct Answer {
  int status = 200;
  std::string body;  // the whole HTTP body
};

class WebMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The method is the last '/'-separated part of the SOAPAction header with one trailing quote
    // dropped: `"urn:quayside:service/GetSettings"` gives `GetSettings`. With no '/', rfind gives
    // npos and npos + 1 wraps to 0, so the whole header is used.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::string action = req.get_header_value("SOAPAction");
      std::string method = action.substr(action.rfind('/') + 1);
      if (!method.empty() && method.back() == '"') method.pop_back();
      // The handler runs on the server's thread while tests call answer() on the test thread, so
      // both sides lock m_mutex around m_answers.
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_answers.find(method);
      // A method the test never answered gets a 500 UnknownMethod fault, so a forgotten answer()
      // shows up as a failed call.
      if (it == m_answers.end()) {
        res.status = 500;
        res.set_content(envelope(fault("UnknownMethod")), "text/xml; charset=utf-8");
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "text/xml; charset=utf-8");
    };
    // The same handler serves all three endpoints; which endpoint a wrapper chose is checked
    // afterwards through lastPath().
    for (const char* path : {"/soap/account", "/soap/server", "/soap/monitoring"}) m_http.server().Post(path, handler);
    // A fatal assertion in SetUp stops the test body from running, so no test talks to a server
    // that did not start.
    ASSERT_GT(m_http.start(), 0);

    // Reads the settings file from the source tree so the tests exercise the shipped placeholders,
    // not a copy made for the tests.
    std::optional<PlistValue> settings =
        PlistValue::readFile(std::filesystem::path(QS_SOURCE_DIR) / "bundle/Resources/WebServicesSettings.plist");
    ASSERT_TRUE(settings);
    moveService(*settings, m_http.base());
    (*settings)["URLS"]["ReachabilityHost"] = PlistValue(m_http.hostAndPort());
    // The broker reads its settings through this bundle, so it must exist before any wrapper is
    // called.
    m_bundle = std::make_unique<test::TestBundle>(&*settings);
  }
  void TearDown() override {
    // Cached connections are dropped before the server stops, so no connection to this test's fake
    // carries over into the next test.
    WebServiceBroker::closeCachedConnections();
    m_http.stop();
  }

  // Replaces any earlier reply for the method. Tests rely on the last call winning when they
  // change the reply partway through.
  void answer(const std::string& method, const std::string& inner, int status = 200) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[method] = {status, envelope(inner)};
  }
  void answerRaw(const std::string& method, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[method] = {status, body};
  }

  // The text of element `name` in the last request ("(nil)" for a nil
  // element, "(missing)" when absent).
  std::string sent(const std::string& name) {
    // Only the most recent request is inspected, so each check must follow the call it is about.
    auto received = m_http.requests();
    if (received.empty()) return "(no request)";
    const std::string& body = received.back().body;
    // This is a plain substring search with no XML parsing. It matches only the exact nil form
    // `<name xsi:nil="true" />` and an opening tag without attributes. The text comes back still
    // escaped, which is why tests compare against "&amp;" and "&lt;".
    if (body.find("<" + name + " xsi:nil=\"true\" />") != std::string::npos) return "(nil)";
    size_t open = body.find("<" + name + ">");
    if (open == std::string::npos) return "(missing)";
    // Skips '<', the name and '>'. For example, with `<path>Root</path>` and name "path", open
    // moves 6 past the '<' to "Root", and the length is 4.
    open += name.size() + 2;
    return body.substr(open, body.find("</" + name + ">", open) - open);
  }
  std::string lastPath() {
    auto received = m_http.requests();
    return received.empty() ? std::string("(no request)") : received.back().path;
  }
  // Tests compare counts before and after a call to show that a call missing a required argument
  // sent nothing.
  size_t requestCount() { return m_http.requests().size(); }
  // host:port of the fake, passed where a wrapper takes a server name.
  std::string server() const { return m_http.hostAndPort(); }

  test::LoopbackServer m_http;
  std::unique_ptr<test::TestBundle> m_bundle;
  std::mutex m_mutex;
  std::map<std::string, Answer> m_answers;
};

// ---- Result-code methods ----

TEST_F(WebMethodsTest, AccountSystemsAreAlwaysAList) {
  // Each case answers GetAccountSystems with a different systems element. One SystemInfo still
  // gives a list, and an empty or absent systems element gives an empty list, not a failure.
  struct Case {
    const char* name;
    std::string systems;
    PlistValue::Array expected;
  };
  const Case cases[] = {
      {"two",
       "<systems><SystemInfo><SystemName>a</SystemName></SystemInfo><SystemInfo><SystemName>b</SystemName>"
       "</SystemInfo></systems>",
       {PlistValue("a"), PlistValue("b")}},
      {"one", "<systems><SystemInfo><SystemName>only</SystemName></SystemInfo></systems>", {PlistValue("only")}},
      {"none", "<systems/>", {}},
      {"missing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mixed-case "sUcCeSs" shows that the result code is compared without regard to case.
    answer("GetAccountSystems", codeResult("GetAccountSystems", "sUcCeSs", c.systems));
    Error error;
    auto systems = WebServiceBroker::getAccountSystemsForUsername("alice", "pw", "backup1", &error);
    ASSERT_TRUE(systems) << error.description;
    // Comparing as PlistValue uses PlistValue equality on the whole array, element by element.
    EXPECT_EQ(PlistValue(*systems), PlistValue(c.expected));
    EXPECT_EQ(error.code, 0);
  }
  // These checks see only the last request, which was made by the final loop iteration.
  EXPECT_EQ(lastPath(), "/soap/account");
  EXPECT_EQ(sent("userName"), "alice");
  EXPECT_EQ(sent("password"), "pw");
  EXPECT_EQ(sent("serverName"), "backup1");
}

TEST_F(WebMethodsTest, CodeMethodFailuresAndTheirErrors) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    int code;
    const char* description;
  };
  // A code other than Success gives 250, with a description built by splitting the camel-case code
  // into words: "InvalidAuthenticationTokenFault" becomes "Invalid authentication token fault". A
  // fault, a truncated envelope and non-XML bytes all give 200. A result with no Code fails but
  // leaves code 0 and an empty description.
  const Case cases[] = {
      {"other code", envelope(codeResult("GetAccountSystems", "InvalidAuthenticationTokenFault")), 200, 250,
       "Invalid authentication token fault"},
      {"fault", envelope(fault("InvalidCredentials")), 500, 200, "Web Service call returned fault"},
      {"no code", envelope(response("GetAccountSystems", "<GetAccountSystemsResult/>")), 200, 0, ""},
      {"malformed", "<soap:Envelope><soap:Body><GetAccountSystemsResponse>", 200, 200,
       "Web Service call returned fault"},
      {"not xml", std::string(100000, '\x01'), 200, 200, "Web Service call returned fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerRaw("GetAccountSystems", c.body, c.status);
    Error error;
    EXPECT_FALSE(WebServiceBroker::getAccountSystemsForUsername("alice", "pw", "backup1", &error));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.description, c.description);
  }
}

// The total and the start index both exceed 32 bits, so this checks that 64-bit values pass
// through unchanged in both directions.
TEST_F(WebMethodsTest, FilesAndFoldersSendsPagingAndReadsTheTotal) {
  answer("GetAccountFilesAndFolders",
         codeResult("GetAccountFilesAndFolders", "Success",
                    "<totalCount>123456789012</totalCount><items><FileInfo><Name>notes.txt</Name><FileID>41</FileID>"
                    "</FileInfo></items>"));
  // Starting at -1 shows that the total was actually written.
  int64_t total = -1;
  Error error;
  // Passing false for the sort flag is sent as "Descending" and true as "Ascending", as the second
  // call checks. The page size of -1 is sent as is.
  auto items = WebServiceBroker::getAccountFilesAndFoldersForUserName("alice", "pw", "backup1", "laptop", "Root\\home",
                                                                      "Name", false, 9000000000LL, -1, &total, &error);
  ASSERT_TRUE(items) << error.description;
  ASSERT_EQ(items->size(), 1u);  // a single entry comes as a list of one
  EXPECT_EQ((*items)[0].get("Name")->stringValue(), "notes.txt");
  EXPECT_EQ(total, 123456789012LL);
  EXPECT_EQ(sent("systemName"), "laptop");
  EXPECT_EQ(sent("path"), "Root\\home");
  EXPECT_EQ(sent("sortField"), "Name");
  EXPECT_EQ(sent("sortDirection"), "Descending");
  EXPECT_EQ(sent("startIndex"), "9000000000");
  EXPECT_EQ(sent("pageSize"), "-1");

  // A total that is no number leaves the caller's value; a page past the
  // end is an empty list.
  answer("GetAccountFilesAndFolders",
         codeResult("GetAccountFilesAndFolders", "Success", "<totalCount>many</totalCount><items/>"));
  total = 7;
  // A null error pointer is accepted.
  items = WebServiceBroker::getAccountFilesAndFoldersForUserName("alice", "pw", "backup1", "laptop", "", "Name", true,
                                                                 0, 50, &total, nullptr);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(total, 7);
  EXPECT_EQ(sent("sortDirection"), "Ascending");
}

TEST_F(WebMethodsTest, FileVersionsAndSearchSendTheirFixedValues) {
  answer("GetFileVersions",
         codeResult("GetFileVersions", "Success",
                    "<fileVersions><FileVersion><FileListID>17</FileListID></FileVersion><FileVersion>"
                    "<FileListID>18</FileListID></FileVersion></fileVersions>"));
  Error error;
  auto versions = WebServiceBroker::getFileVersionsForUsername("alice", "pw", "backup1", 41, &error);
  ASSERT_TRUE(versions) << error.description;
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[1].get("FileListID")->stringValue(), "18");
  EXPECT_EQ(sent("fileId"), "41");

  answer("SearchFilesEx", codeResult("SearchFilesEx", "Success", "<totalCount>3</totalCount><items/>"));
  int64_t total = 0;
  // The std::nullopt system name is sent as an empty element. The remaining expected fields
  // (subfolder search "1", empty file type and extensions, sort by Name, Ascending) are not
  // arguments, so the wrapper fixes them.
  auto hits = WebServiceBroker::searchFilesForUsername("alice", "pw", "backup1", std::nullopt, "Root", "*.txt", 5, 20,
                                                       &total, &error);
  ASSERT_TRUE(hits) << error.description;
  EXPECT_EQ(total, 3);
  const std::map<std::string, std::string> expected{
      {"serverName", "backup1"},      {"systemName", ""},  {"path", "Root"},       {"fileName", "*.txt"},
      {"searchInSubFolders", "1"},    {"fileType", ""},    {"fileExtensions", ""}, {"sortField", "Name"},
      {"sortDirection", "Ascending"}, {"startIndex", "5"}, {"pageSize", "20"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(sent(name), value) << name;
}

// ---- Account methods ----

TEST_F(WebMethodsTest, AuthenticateAddsTheStatusCode) {
  // The broker adds resStatusCode to the result dictionary from the HTTP status of the reply.
  answer("Authenticate",
         response("Authenticate",
                  "<AuthenticateResult>Success</AuthenticateResult><accountStatus>Active</accountStatus>"
                  "<backupServerName>127.0.0.1:8470</backupServerName>"));
  Error error;
  auto result = WebServiceBroker::authenticateForUsername("alice", "s3cr&t", &error);
  ASSERT_TRUE(result) << error.description;
  EXPECT_EQ(result->at("resStatusCode").stringValue(), "200");
  EXPECT_EQ(result->at("AuthenticateResult").stringValue(), "Success");
  EXPECT_EQ(result->at("backupServerName").stringValue(), "127.0.0.1:8470");
  // XML-special characters in arguments are escaped on the wire.
  EXPECT_EQ(sent("password"), "s3cr&amp;t");

  // A fault with HTTP 500 fails the call with error code 200.
  answer("Authenticate", fault("InvalidCredentials"), 500);
  EXPECT_FALSE(WebServiceBroker::authenticateForUsername("alice", "x", &error));
  EXPECT_EQ(error.code, 200);
}

TEST_F(WebMethodsTest, AuthenticateWithoutAResponseMessageGivesStatusMinusOne) {
  // A one-call helper whose result dictionary carries no HTTP response message.
  test::ScopedRelayMode perCall(SoapRelayClient::Mode::PerCall);
  test::TempDir dir;
  PlistValue::Dictionary reply{{"AuthenticateResult", PlistValue("Success")}};
  PlistValue::Data bytes = PlistValue(reply).toBinary();
  test::writeFile(dir / "reply.plist", std::string(bytes.begin(), bytes.end()));
  std::filesystem::path script = dir / "fake-relay";
  // The script writes the reply, closes its stdout with `exec >&-`, and then reads up to 4 bytes
  // of stdin and discards them.
  test::writeFile(script, "#!/bin/sh\ncat '" + (dir / "reply.plist").string() + "'\nexec >&-\nhead -c 4 >/dev/null\n");
  // Permission bits 0755 make the script executable, which it must be before the broker runs it.
  chmod(script.c_str(), 0755);
  WebServiceBroker::TEST_setSoapRelayPath(script);
  Error error;
  auto result = WebServiceBroker::authenticateForUsername("alice", "pw", &error);
  WebServiceBroker::TEST_setSoapRelayPath({});
  ASSERT_TRUE(result) << error.description;
  // With no response message to take a status from, resStatusCode is "-1" and not an HTTP code.
  EXPECT_EQ(result->at("resStatusCode").stringValue(), "-1");
  EXPECT_EQ(result->at("AuthenticateResult").stringValue(), "Success");
}

TEST_F(WebMethodsTest, AccountInfoSendsTheMachineFacts) {
  answer("GetAccountInfo", response("GetAccountInfo",
                                    "<Result>Success</Result><AccountInfo><AccountType>Personal</AccountType>"
                                    "</AccountInfo>"));
  // This wrapper takes no error out-parameter; failure is only an empty optional.
  auto info = WebServiceBroker::getAccountInfoForUsername2("alice", "pw");
  ASSERT_TRUE(info);
  EXPECT_EQ(PlistKeyPathValue(*info, "AccountInfo.AccountType"), "Personal");
  // The machine facts are not arguments. They come from General and from the test bundle's
  // version.
  EXPECT_EQ(sent("osBits"), "x64");
  EXPECT_EQ(sent("systemName"), General::localHostName());
  EXPECT_EQ(sent("productVersion"), test::TestBundle::kVersion);
  EXPECT_EQ(sent("installationId"), General::hardwareId().value_or(""));

  answer("GetAccountInfo", fault("Boom"), 500);
  EXPECT_FALSE(WebServiceBroker::getAccountInfoForUsername2("alice", "pw"));
}

TEST_F(WebMethodsTest, TextResultsAndTheirFailures) {
  answer("EncryptString", single("EncryptString", "ZW5j"));
  // value_or("(null)") turns an empty result into visible text in the failure message.
  EXPECT_EQ(WebServiceBroker::encryptString("pw&1").value_or("(null)"), "ZW5j");
  EXPECT_EQ(sent("sourceString"), "pw&amp;1");

  answer("GetPhyPath", single("GetPhyPath", "uploads\\alice\\6F2A"));
  EXPECT_EQ(WebServiceBroker::getUploadServerPathForUsername("alice", server(), "6F2A").value_or("(null)"),
            "uploads\\alice\\6F2A");
  // GetPhyPath goes to the server endpoint, not the account one.
  EXPECT_EQ(lastPath(), "/soap/server");
  EXPECT_EQ(sent("strRegistryId"), "6F2A");
  size_t before = requestCount();
  // A missing username, server or registry id fails before any request is sent, as the unchanged
  // request count shows.
  EXPECT_FALSE(WebServiceBroker::getUploadServerPathForUsername(std::nullopt, server(), "6F2A"));
  EXPECT_FALSE(WebServiceBroker::getUploadServerPathForUsername("alice", std::nullopt, "6F2A"));
  EXPECT_FALSE(WebServiceBroker::getUploadServerPathForUsername("alice", server(), std::nullopt));
  EXPECT_EQ(requestCount(), before);
  // An empty text result is treated as failure.
  answer("GetPhyPath", single("GetPhyPath", ""));
  EXPECT_FALSE(WebServiceBroker::getUploadServerPathForUsername("nobody", server(), "6F2A"));

  answer("getenckey", single("getenckey", "key-1"));
  EXPECT_EQ(WebServiceBroker::getEncKeyForUserName("alice", "pw", server()).value_or("(null)"), "key-1");
  answer("getenckey", single("getenckey", ""));
  EXPECT_FALSE(WebServiceBroker::getEncKeyForUserName("alice", "bad", server()));
  // A result made of child elements is not text, so no key is returned.
  answer("getenckey", response("getenckey", "<getenckeyResult><a>1</a><a>2</a></getenckeyResult>"));
  EXPECT_FALSE(WebServiceBroker::getEncKeyForUserName("alice", "pw", server()));
}

TEST_F(WebMethodsTest, PreparePackageReportsTheResultAsAnError) {
  // "SUCCESS" in upper case is accepted, matching the case-insensitive code check elsewhere.
  answer("PreparePackagedFilesForProtection", single("PreparePackagedFilesForProtection", "SUCCESS"));
  Error error;
  EXPECT_TRUE(WebServiceBroker::preparePackagedFilesForProtectionForUserName("alice", "pw", server(), "up\\p.zip",
                                                                             18446744073709551615ULL, &error));
  EXPECT_EQ(sent("packagePath"), "up\\p.zip");
  // The byte count is the largest 64-bit unsigned value, sent in full without sign or truncation.
  EXPECT_EQ(sent("packageByteCount"), "18446744073709551615");

  answer("PreparePackagedFilesForProtection", single("PreparePackagedFilesForProtection", "PackageNotFound"));
  // Any other result text becomes error 250, with a description naming the method and the returned
  // text.
  EXPECT_FALSE(WebServiceBroker::preparePackagedFilesForProtectionForUserName("alice", "pw", server(), "p", 1, &error));
  EXPECT_EQ(error.code, 250);
  EXPECT_EQ(error.description, "WebMethod PreparePackagedFilesForProtection returned PackageNotFound result");

  answer("PreparePackagedFilesForProtection", fault("Boom"), 500);
  EXPECT_FALSE(WebServiceBroker::preparePackagedFilesForProtectionForUserName("alice", "pw", server(), "p", 1, &error));
  EXPECT_EQ(error.code, 200);  // the invocation's own error is kept
}

TEST_F(WebMethodsTest, Protect2SendsEveryValueInItsForm) {
  answer("protect2", single("protect2", "success"));
  auto date = std::chrono::system_clock::from_time_t(1767582249);  // 2026-01-05 03:04:09 GMT
  Error error;
  // The boolean arguments true and false are sent as "1" and "0", the date goes out in GMT as
  // "yyyy-MM-dd HH:mm:ss", and the negative baseline keeps its sign.
  EXPECT_TRUE(WebServiceBroker::protect2UploadedFileForUser("alice", "pw", server(), "a.txt", "/home/alice/a.txt", 12,
                                                            "__A1.zip.aes256", 1, "uploads\\alice\\1", date, true,
                                                            "laptop", 4096, "key-9", false, 1500, -42, &error));
  const std::map<std::string, std::string> expected{{"actualFileName", "a.txt"},
                                                    {"actualFilePath", "/home/alice/a.txt"},
                                                    {"actualFileSize", "12"},
                                                    {"encryptedFileName", "__A1.zip.aes256"},
                                                    {"encryptedFileSize", "1"},
                                                    {"encryptedFilePath", "uploads\\alice\\1"},
                                                    {"clientDate", "2026-01-05 03:04:09"},
                                                    {"isDelta", "1"},
                                                    {"systemName", "laptop"},
                                                    {"cacheFileSize", "4096"},
                                                    {"uniqueKey", "key-9"},
                                                    {"iIsCompressed", "0"},
                                                    {"lngFileSizeInBytesFromClient", "1500"},
                                                    {"lngBaselinePkForThisDelta", "-42"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(sent(name), value) << name;

  answer("protect2", single("protect2", "SizeMismatch"));
  Error none;
  // A rejecting result text fails the call without filling in the caller's error.
  EXPECT_FALSE(WebServiceBroker::protect2UploadedFileForUser("alice", "pw", server(), "a", "/a", 1, "e", 1, "p", date,
                                                             false, "s", 0, "k", false, 1, 0, &none));
  EXPECT_EQ(none.code, 0);  // no error of its own
}

TEST_F(WebMethodsTest, SendEmailReadsTheAnswerAsABoolean) {
  struct Case {
    const char* answer;
    bool expected;
  };
  // "True", "yes" and "1" count as true; "0", "false" and an empty answer count as false.
  const Case cases[] = {{"True", true}, {"yes", true}, {"1", true}, {"0", false}, {"false", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer("sendEmail", single("sendEmail", c.answer));
    EXPECT_EQ(WebServiceBroker::sendEmailTo("to@x", "from@x", std::nullopt, "<b>hi</b>", true), c.expected);
  }
  // A std::nullopt subject is sent as an empty element, and the HTML body arrives escaped.
  EXPECT_EQ(sent("strSubject"), "");
  EXPECT_EQ(sent("strBody"), "&lt;b&gt;hi&lt;/b&gt;");
  EXPECT_EQ(sent("blnIsHtmlFormat"), "1");
  size_t before = requestCount();
  // A missing recipient or sender fails before any request is sent.
  EXPECT_FALSE(WebServiceBroker::sendEmailTo(std::nullopt, "from@x", "s", "b", false));
  EXPECT_FALSE(WebServiceBroker::sendEmailTo("to@x", std::nullopt, "s", "b", false));
  EXPECT_EQ(requestCount(), before);
}

// ---- Server and monitoring methods ----

TEST_F(WebMethodsTest, RecoveryMetadataDeleteAndSettings) {
  answer("getMetaDataAboutFilesToRecover",
         response("getMetaDataAboutFilesToRecover",
                  "<getMetaDataAboutFilesToRecoverResult><Recovery><DownLoadPath>http://h/d</DownLoadPath>"
                  "</Recovery></getMetaDataAboutFilesToRecoverResult>"));
  Error error;
  auto meta =
      WebServiceBroker::getMetaDataAboutFilesToRecoverForFileVersion("FDLIST17?-1", "alice", server(), "", &error);
  ASSERT_TRUE(meta) << error.description;
  EXPECT_EQ(PlistKeyPathValue(*meta, "getMetaDataAboutFilesToRecoverResult.Recovery.DownLoadPath"), "http://h/d");
  EXPECT_EQ(sent("strArrInp"), "FDLIST17?-1");
  EXPECT_EQ(sent("uName"), "alice");
  EXPECT_EQ(sent("timeOfRecovery").size(), std::string("MM/dd/yyyy HH:mm:ss").size());

  // Only "true" means the delete succeeded; "false" and an empty answer give false.
  for (const auto& [text, expected] : std::map<std::string, bool>{{"true", true}, {"false", false}, {"", false}}) {
    SCOPED_TRACE(text);
    answer("DeleteFilesInBulk", single("DeleteFilesInBulk", text));
    EXPECT_EQ(WebServiceBroker::deleteFileVersionWithFileListID("FDLIST17", "alice", server()), expected);
  }
  EXPECT_EQ(sent("fileListId"), "FDLIST17");

  answer("GetSettings", response("GetSettings",
                                 "<GetSettingsResult><DoSendEvents>true</DoSendEvents>"
                                 "<PingInterval>90</PingInterval></GetSettingsResult>"));
  auto settings = WebServiceBroker::centralMonitoringGetSettingsForUserName("alice", "tok", "laptop");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("PingInterval").stringValue(), "90");
  // Central monitoring calls go to the monitoring endpoint and send the auth token, not a
  // password.
  EXPECT_EQ(lastPath(), "/soap/monitoring");
  EXPECT_EQ(sent("authToken"), "tok");
  // A text result where a dictionary is expected fails, as does a fault.
  answer("GetSettings", single("GetSettings", "plain text"));
  EXPECT_FALSE(WebServiceBroker::centralMonitoringGetSettingsForUserName("alice", "tok", "laptop"));
  answer("GetSettings", fault("InvalidAuthenticationTokenFault"), 500);
  EXPECT_FALSE(WebServiceBroker::centralMonitoringGetSettingsForUserName("alice", "tok", "laptop"));
}

// ---- Template requests ----

TEST_F(WebMethodsTest, BeginDeleteFolderReturnsTheProcessGuid) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> expected;
  };
  // Some answers are stored raw with no envelope, showing that the wrapper searches the reply text
  // for tags. Tag names match in any case, so `<code>SUCCESS</code><PROCESSGUID>g2</processguid>`
  // gives "g2". A Code that is never closed, a non-Success code, or a missing guid all give
  // std::nullopt.
  const Case cases[] = {
      {"success", codeResult("BeginDeleteFolders", "Success", "<ProcessGuid>0d8f-1</ProcessGuid>"), "0d8f-1"},
      {"tags in other case", "<code>SUCCESS</code><PROCESSGUID>g2</processguid>", "g2"},
      {"other code", codeResult("BeginDeleteFolders", "SystemNotFound"), std::nullopt},
      {"no guid", codeResult("BeginDeleteFolders", "Success"), std::nullopt},
      {"unclosed code", "<Code>Success <ProcessGuid>g</ProcessGuid>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerRaw("BeginDeleteFolders", c.answer);
    EXPECT_EQ(WebServiceBroker::beginDeleteFolderForUsername("alice", "p<w", "laptop", "Root\\a&b", server()),
              c.expected);
  }
  EXPECT_EQ(lastPath(), "/soap/server");
  EXPECT_EQ(sent("password"), "p&lt;w");
  EXPECT_EQ(sent("path"), "Root\\a&amp;b");
}

TEST_F(WebMethodsTest, CheckDeleteFolderSaysWhenPollingMayStop) {
  struct Case {
    const char* name;
    std::string answer;
    bool stop;
  };
  // True means polling may stop. Only a Success code with both flags false keeps polling; a
  // missing cancelled flag, an unknown process or a missing code all stop. "False" and "True"
  // match in any case.
  const Case cases[] = {
      {"running",
       "<Code>Success</Code><ProcessIsCompleted>false</ProcessIsCompleted>"
       "<ProcessIsCancelled>false</ProcessIsCancelled>",
       false},
      {"completed",
       "<Code>Success</Code><ProcessIsCompleted>true</ProcessIsCompleted>"
       "<ProcessIsCancelled>false</ProcessIsCancelled>",
       true},
      {"cancelled",
       "<Code>Success</Code><ProcessIsCompleted>False</ProcessIsCompleted>"
       "<ProcessIsCancelled>True</ProcessIsCancelled>",
       true},
      {"no cancelled flag", "<Code>Success</Code><ProcessIsCompleted>false</ProcessIsCompleted>", true},
      {"unknown process", "<Code>ProcessNotFound</Code>", true},
      {"no code", "<ProcessIsCompleted>false</ProcessIsCompleted><ProcessIsCancelled>false</ProcessIsCancelled>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerRaw("CheckDeleteFolders", c.answer);
    EXPECT_EQ(WebServiceBroker::checkDeleteFolderForUsername("alice", "pw", "guid-1", server()), c.stop);
  }
  EXPECT_EQ(sent("processGuid"), "guid-1");
  // No answer at all: stop.
  EXPECT_TRUE(WebServiceBroker::checkDeleteFolderForUsername("alice", "pw", "guid-1", "127.0.0.1:1"));

  // The cancel wrapper returns nothing, so only the request it sent is checked.
  answerRaw("BeginCancelDeleteFolders", codeResult("BeginCancelDeleteFolders", "Success"));
  WebServiceBroker::cancelDeleteFolderForUsername("alice", "pw", "guid-2", server());
  EXPECT_EQ(sent("processGuid"), "guid-2");
}

TEST_F(WebMethodsTest, LogEventSendsTheCountsAndSpotsAnExpiredToken) {
  answerRaw("LogEvent", envelope(codeResult("LogEvent", "Success")));
  // Here the duration is 93 and the counts and sizes are 1, 2, 3, uint64 max, 5, 6, 7 and 8, each
  // sent as decimal. clientVersion is not an argument; isScheduled is sent as the word "false"
  // rather than "0".
  EXPECT_TRUE(WebServiceBroker::centralMonitoringLogEvent("BackupCompleted", "alice", "tok", "laptop", 93, 1, 2, 3,
                                                          18446744073709551615ULL, 5, 6, 7, 8));
  EXPECT_EQ(lastPath(), "/soap/monitoring");
  const std::map<std::string, std::string> expected{
      {"eventType", "BackupCompleted"}, {"authToken", "tok"},        {"backupDuration", "93"},
      {"clientVersion", "9.8.7"},       {"isScheduled", "false"},    {"errorFilesCount", "1"},
      {"errorFilesSize", "2"},          {"totalFilesCount", "3"},    {"totalFilesSize", "18446744073709551615"},
      {"unchangedFilesCount", "5"},     {"unchangedFilesSize", "6"}, {"uploadedFilesCount", "7"},
      {"uploadedFilesSize", "8"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(sent(name), value) << name;
  // clientDate depends on the current clock, so only its length, 19 characters, is checked.
  EXPECT_EQ(sent("clientDate").size(), std::string("yyyy-MM-ddTHH:mm:ss").size());

  // This body has no envelope and no Code, only the fault name inside other text, yet the wrapper
  // reports failure, so the token fault is spotted by a text search.
  answerRaw("LogEvent", "<x>prefix InvalidAuthenticationTokenFault</x>");
  EXPECT_FALSE(WebServiceBroker::centralMonitoringLogEvent("BackupStarted", "alice", "old", "laptop", 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0));
}

// ---- Forms of dates and the tag search ----

class ScopedTimeZone {
 public:
  // Saves any existing TZ, sets the new one and calls tzset() so local-time conversions in this
  // process use it.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // Restores the earlier TZ, or removes it if there was none, then calls tzset() again so later
    // tests see the original zone.
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

TEST(WebMethodForms, DatesInTheirThreeForms) {
  // New York is UTC-5 in January, so 03:04:09 GMT becomes 22:04:09 on the previous day in local
  // time.
  ScopedTimeZone zone("America/New_York");
  auto date = std::chrono::system_clock::from_time_t(1767582249);  // 2026-01-05 03:04:09 GMT
  // clientTimeString uses GMT, while eventTimeString ("yyyy-MM-ddTHH:mm:ss") and
  // recoveryTimeString ("MM/dd/yyyy HH:mm:ss") use the local zone set above.
  EXPECT_EQ(WebServiceBroker::clientTimeString(date), "2026-01-05 03:04:09");
  EXPECT_EQ(WebServiceBroker::eventTimeString(date), "2026-01-04T22:04:09");
  EXPECT_EQ(WebServiceBroker::recoveryTimeString(date), "01/04/2026 22:04:09");
}

TEST(WebMethodForms, TagSearch) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Tags match in any case, the text between them comes back raw, an empty element gives "", and a
  // missing opening or closing tag gives std::nullopt.
  const Case cases[] = {
      {"<a><Code>Success</Code></a>", "Success"},
      {"<CODE>x &amp; y</code>", "x &amp; y"},  // no entity decoding
      {"<Code></Code>", ""},
      {"</Code><Code>late</Code>", "late"},  // the closing tag is looked for after the opening one
      {"<Code>open only", std::nullopt},
      {"no tags", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WebServiceBroker::textBetweenTags(c.text, "<Code>", "</Code>"), c.expected);
  }
}

}  // namespace
}  // namespace qs
