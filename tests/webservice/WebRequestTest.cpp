// Plain HTTP web requests, the upload requests and template requests against
// a loopback server inside the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "util/Base64.h"
#include "util/General.h"
#include "webservice/LoopbackServer.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds one entry of a request's header list. The broker expands the placeholders in the template
// text before sending the header under the given name.
PlistValue headerTemplate(const char* name, const char* text) {
  PlistValue entry;
  entry["name"] = PlistValue(name);
  entry["template"] = PlistValue(text);
  return entry;
}

// Builds the description of an upload endpoint. The URL keeps "%@" for the server address, and
// every header value is a placeholder. The POST variant gets five request headers and the GET
// variant four. The four response header names choose which headers of the answer are handed back
// to the caller.
PlistValue uploadRequest(const std::string& url, const char* method) {
  PlistValue info;
  info["URL"] = PlistValue(url);
  info["httpMethod"] = PlistValue(method);
  info["httpVersion"] = PlistValue("1.1");
  PlistValue::Array headers{headerTemplate("X-Quayside-FileName", "<<BASE64FILENAME>>"),
                            headerTemplate("X-Quayside-Guid", "<<GUID>>"),
                            headerTemplate("X-Quayside-UserName", "<<BASE64USERNAME>>"),
                            headerTemplate("X-Quayside-ServerDirPath", "<<BASE64SERVERDIRPATH>>")};
  // Only POST sends a part, so only POST carries the part-size header; the GET part-info request
  // has none.
  if (std::string(method) == "POST") headers.push_back(headerTemplate("X-Quayside-PartSize", "<<PORTIONSIZE>>"));
  info["requestHeaders"] = PlistValue(headers);
  info["responseHeaderNames"] = PlistValue(
      PlistValue::Array{PlistValue("Status"), PlistValue("CheckSum"), PlistValue("Size"), PlistValue("Exists")});
  return info;
}

// Starts a loopback HTTP server with fixed routes and installs a settings bundle of named requests
// and templates. Each test calls WebServiceBroker statics and then checks what the server recorded
// through m_http.requests().
class WebRequestTest : public ::testing::Test {
 protected:
  // Every route is registered before m_http.start(), so all of them exist when the first request
  // arrives.
  void SetUp() override {
    httplib::Server& s = m_http.server();
    // Answers with the length of the request body rather than the body itself. The tests can then
    // check exact upload sizes, for example "echo:1048576", without a megabyte coming back.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Status", "true");
      res.set_content("echo:" + std::to_string(req.body.size()), "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    // GET is redirected with 302 and POST with 307. The redirect test expects the POST body to
    // still reach /echo after the 307.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
    });
    s.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/echo");
    });
    // The headers arrive as "status" and "CHECKSUM", plus one header that no request lists. The
    // test expects them back under the configured spelling, with the unlisted one left out. The
    // 404 shows the body is still returned.
    s.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;  // the status code is not what decides
      res.set_header("status", "true");
      res.set_header("CHECKSUM", "9ae0daaf");
      res.set_header("X-Unlisted", "dropped");
      res.set_content("not found", "text/plain");
    });
    // Waits four seconds before answering. That is far longer than the 0.4 s of the Quick request,
    // so the client has to give up first.
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      m_http.pause(4s);
      res.set_content("late", "text/plain");
    });
    // Sends one byte every 150 ms for 0.9 s: never silent for 400 ms.
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // offset counts the bytes already sent, so six calls write six "x" and the seventh ends the
      // stream. stopping() ends it early while the fixture tears down. Each byte after the first
      // waits 150 ms, so no gap reaches 400 ms, yet the whole body takes longer than 600 ms.
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= 6 || m_http.stopping()) {
          sink.done();
          return true;
        }
        if (offset > 0) m_http.pause(150ms);
        sink.write("x", 1);
        return true;
      });
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The body is 3 * 1024 * 1024 + 17 = 3145745 bytes. Byte i is (i * 131) >> 7 narrowed to
      // char; for i = 1000 that is 131000 >> 7 = 1023 before narrowing. The test recomputes the
      // same expression at sampled offsets.
      std::string body(3 * 1024 * 1024 + 17, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
      res.set_content(body, "application/octet-stream");
    });
    // A body past the accepted maximum, streamed without holding it.
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // One 1 MiB chunk is built once and shared across calls because it is static. Chunks go
        // out until offset passes kMaxWebResponseBytes, so the body always ends just beyond the
        // broker's limit. A false return from sink.write is passed on and ends the response.
        static const std::string chunk(1 << 20, 'h');
        if (offset > WebServiceBroker::kMaxWebResponseBytes) {
          sink.done();
          return true;
        }
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Reports a stored part. The Status header comes from m_statusHeader, so a test can answer
    // "False" or leave it out with nullptr. X-Got-User is not among the configured response names,
    // so it never reaches the caller.
    s.Get("/upload/partinfo", [this](const httplib::Request& req, httplib::Response& res) {
      if (m_statusHeader) res.set_header("Status", m_statusHeader);
      res.set_header("Exists", "True");
      res.set_header("Size", "1500");
      res.set_header("CheckSum", "9ae0daaf");
      res.set_header("X-Got-User", req.get_header_value("X-Quayside-UserName"));
    });
    // Size echoes the length of the received body, which the upload test reads back as "100000".
    s.Post("/upload/part", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Status", "True");
      res.set_header("Exists", "True");
      res.set_header("Size", std::to_string(req.body.size()));
      res.set_header("CheckSum", "0");
    });
    // Wraps the request body, so a test sees both the body the broker built and that a 500 answer
    // still yields content.
    s.Post("/template", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 500;  // the body is the answer whatever the status
      res.set_content("<Answer>" + req.body + "</Answer>", "text/xml");
    });
    // If start() reports zero or less, SetUp fails fatally and the test body does not run.
    ASSERT_GT(m_http.start(), 0);
    useSettings("127.0.0.1");
  }

  // Cached connections are closed before the server stops. The broker reuses connections between
  // requests, so this keeps a cached connection from outliving its server.
  void TearDown() override {
    WebServiceBroker::closeCachedConnections();
    m_http.stop();
  }

  // Installs the named requests used below. Plain has header templates and two response names,
  // Post10 is POST over HTTP 1.0, Quick has a 0.4 s timeout, and there are two upload requests
  // plus an Echo template. reachabilityHost fills URLS/ReachabilityHost, which the last test
  // switches to a name that cannot resolve.
  void useSettings(const std::string& reachabilityHost) {
    PlistValue settings;
    PlistValue& plain = settings["WebRequests"]["Plain"];
    // <<B>> appears in two headers, and both are expected expanded. The User-Agent given here is
    // expected to be replaced by the broker's own.
    plain["requestHeaders"] =
        PlistValue(PlistValue::Array{headerTemplate("X-Second", "b=<<B>>"), headerTemplate("X-First", "<<A>> & <<B>>"),
                                     headerTemplate("User-Agent", "Configured/1.0")});
    plain["responseHeaderNames"] = PlistValue(PlistValue::Array{PlistValue("Status"), PlistValue("CheckSum")});
    PlistValue& post = settings["WebRequests"]["Post10"];
    post["httpMethod"] = PlistValue("POST");
    post["httpVersion"] = PlistValue("1.0");
    PlistValue& put = settings["WebRequests"]["Put"];
    put["httpMethod"] = PlistValue("PUT");
    PlistValue& quick = settings["WebRequests"]["Quick"];
    quick["requestTimeout"] = PlistValue(0.4);
    settings["WebRequests"]["GetServerPartInfo"] = uploadRequest("http://%@/upload/partinfo", "GET");
    settings["WebRequests"]["UploadFilePart"] = uploadRequest("http://%@/upload/part", "POST");
    PlistValue& templ = settings["Templates"]["Echo"];
    templ["URL"] = PlistValue("http://%@/template");
    templ["body"] = PlistValue("<v><<VALUE>></v><w><<OTHER>></w>");
    templ["httpHeaders"]["Content-Type"] = PlistValue("text/xml; charset=utf-8");
    templ["httpHeaders"]["SOAPAction"] = PlistValue("\"urn:quayside:service/Echo\"");
    settings["URLS"]["ReachabilityHost"] = PlistValue(reachabilityHost);
    // Resetting first destroys the old bundle before the new one is built, so two bundles never
    // exist together.
    m_bundle.reset();
    m_bundle = std::make_unique<test::TestBundle>(&settings);
  }

  std::string url(const char* path) const { return m_http.base() + path; }

  test::LoopbackServer m_http;
  std::unique_ptr<test::TestBundle> m_bundle;
  // Status value the partinfo route sends; nullptr leaves the header out.
  const char* m_statusHeader = "True";
};

TEST_F(WebRequestTest, RequestCarriesExpandedHeadersInOrderAndOurUserAgent) {
  // Substitutions map placeholder text to values. The integer 2 is expected to render as "2", and
  // "a<1>" to stay unescaped in a header.
  PlistValue::Dictionary subs{{"<<A>>", PlistValue("a<1>")}, {"<<B>>", PlistValue(int64_t{2})}};
  Error error;
  std::optional<std::string> body =
      WebServiceBroker::sendWebRequestWithURL(url("/echo"), "Plain", subs, {}, nullptr, &error);
  ASSERT_TRUE(body) << error.description;
  EXPECT_EQ(*body, "echo:0");
  auto received = m_http.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& req = received[0];
  EXPECT_EQ(req.method, "GET");  // no "httpMethod": GET over HTTP 1.1
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.header("X-First"), "a<1> & 2");  // header templates are not XML-escaped
  EXPECT_EQ(req.header("X-Second"), "b=2");
  // The configured "Configured/1.0" is expected to be overridden by "Mac/" plus the bundle
  // version.
  EXPECT_EQ(req.header("User-Agent"), std::string("Mac/") + test::TestBundle::kVersion);
  EXPECT_FALSE(req.hasHeader("Content-Length"));
}

TEST_F(WebRequestTest, BodyAndContentLengthAndMethodAndVersion) {
  struct Case {
    const char* request;
    size_t bodySize;
    const char* method;
    const char* version;
  };
  // Covers a 1 MiB body, a small POST, a PUT and an empty GET. Each must reach /echo with its
  // exact method, HTTP version and body.
  const Case cases[] = {
      {"Post10", 1048576, "POST", "HTTP/1.0"},
      {"Post10", 5, "POST", "HTTP/1.0"},
      {"Put", 5, "PUT", "HTTP/1.1"},
      {"Plain", 0, "GET", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.bodySize));
    std::string payload(c.bodySize, 'q');
    // Every 4099th byte holds its offset narrowed to char; byte 4099 gets the low byte 3. A
    // shifted or truncated body then cannot compare equal.
    for (size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>(i);
    // Counted before each call because requests pile up across the loop's iterations within one
    // fixture.
    size_t before = m_http.requests().size();
    Error error;
    auto body = WebServiceBroker::sendWebRequestWithURL(url("/echo"), c.request, {}, payload, nullptr, &error);
    ASSERT_TRUE(body) << error.description;
    EXPECT_EQ(*body, "echo:" + std::to_string(c.bodySize));
    auto received = m_http.requests();
    ASSERT_EQ(received.size(), before + 1);
    const auto& req = received.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.version, c.version);
    EXPECT_EQ(req.body, payload);
    // An empty body is expected to go out with no Content-Length header at all, not with zero.
    if (c.bodySize == 0)
      EXPECT_FALSE(req.hasHeader("Content-Length")) << req.header("Content-Length");
    else
      EXPECT_EQ(req.header("Content-Length"), std::to_string(c.bodySize));
  }
}

TEST_F(WebRequestTest, SelectedResponseHeadersComeBackUnderTheConfiguredNames) {
  // The "stale" key must be gone afterwards, which shows the dictionary is replaced rather than
  // merged.
  PlistValue::Dictionary headers{{"stale", PlistValue("x")}};
  Error error;
  auto body = WebServiceBroker::sendWebRequestWithURL(url("/headers"), "Plain", {}, {}, &headers, &error);
  ASSERT_TRUE(body) << error.description;
  EXPECT_EQ(*body, "not found");
  PlistValue::Dictionary expected{{"Status", PlistValue("true")}, {"CheckSum", PlistValue("9ae0daaf")}};
  // Only the two configured names come back, spelled as configured and holding the server's
  // values.
  EXPECT_EQ(PlistValue(headers), PlistValue(expected));
}

TEST_F(WebRequestTest, RedirectsAreFollowedWithTheBody) {
  Error error;
  auto body = WebServiceBroker::sendWebRequestWithURL(url("/moved"), "Plain", {}, {}, nullptr, &error);
  ASSERT_TRUE(body) << error.description;
  EXPECT_EQ(*body, "echo:0");
  // Post10 against /moved gets the 307. The five-byte body is expected to reach /echo, giving
  // "echo:5".
  body = WebServiceBroker::sendWebRequestWithURL(url("/moved"), "Post10", {}, "12345", nullptr, &error);
  ASSERT_TRUE(body) << error.description;
  EXPECT_EQ(*body, "echo:5");
}

TEST_F(WebRequestTest, SilentServerTripsTheIdleLimit) {
  PlistValue::Dictionary headers{{"stale", PlistValue("x")}};
  Error error;
  auto start = Clock::now();
  auto body = WebServiceBroker::sendWebRequestWithURL(url("/silent"), "Quick", {}, {}, &headers, &error);
  auto elapsed = Clock::now() - start;
  EXPECT_FALSE(body);
  // On failure the headers dictionary is emptied, which removes "stale".
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(error.domain, Error::kApplicationDomain);
  EXPECT_EQ(error.code, 250);
  EXPECT_EQ(error.description, "Request timeout");
  // The elapsed time must be at least the limit and well under the server's 4 s pause. That shows
  // the client gave up on its own.
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 2s);
}

TEST_F(WebRequestTest, ServerThatKeepsSendingWithinTheLimitIsNotCutOff) {
  Error error;
  auto start = Clock::now();
  auto body = WebServiceBroker::sendWebRequestWithURL(url("/trickle"), "Quick", {}, {}, nullptr, &error);
  ASSERT_TRUE(body) << error.description;
  EXPECT_EQ(*body, "xxxxxx");
  // The request lasts longer than the limit overall while no single gap does. This shows the limit
  // measures silence, not total time.
  EXPECT_GT(Clock::now() - start, 600ms);  // longer than the limit overall
}

TEST_F(WebRequestTest, LargeResponseArrivesIntact) {
  Error error;
  auto body = WebServiceBroker::sendWebRequestWithURL(url("/big"), "Plain", {}, {}, nullptr, &error);
  ASSERT_TRUE(body) << error.description;
  ASSERT_EQ(body->size(), 3u * 1024 * 1024 + 17);
  // Checks every 9973rd byte against the server's formula; ASSERT stops at the first mismatch and
  // prints its offset.
  for (size_t i = 0; i < body->size(); i += 9973) ASSERT_EQ((*body)[i], static_cast<char>((i * 131) >> 7)) << i;
}

TEST_F(WebRequestTest, FailuresReportAnError) {
  struct Case {
    std::string url;
    const char* request;
    const char* domain;
    const char* description;  // empty: any
  };
  // The cases are a connection to port 1 where nothing here listens, a non-HTTP scheme, an
  // unparsable URL, an unknown request name, and a body past the broker's maximum. The first and
  // last fail during transfer. The rest fail before any connection with "Unable to create network
  // stream".
  const Case cases[] = {
      {"http://127.0.0.1:1/echo", "Plain", WebServiceBroker::kTransferErrorDomain, ""},
      {"ftp://127.0.0.1/x", "Plain", Error::kApplicationDomain, "Unable to create network stream"},
      {"not a url", "Plain", Error::kApplicationDomain, "Unable to create network stream"},
      {url("/echo"), "NoSuchRequest", Error::kApplicationDomain, "Unable to create network stream"},
      {url("/huge"), "Plain", WebServiceBroker::kTransferErrorDomain,
       "The answer's body is larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.request);
    PlistValue::Dictionary headers{{"stale", PlistValue("x")}};
    Error error;
    EXPECT_FALSE(WebServiceBroker::sendWebRequestWithURL(c.url, c.request, {}, {}, &headers, &error));
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(error.domain, c.domain);
    EXPECT_NE(error.code, 0);
    // Where the table gives no text, any non-empty description is accepted.
    if (*c.description)
      EXPECT_EQ(error.description, c.description);
    else
      EXPECT_FALSE(error.description.empty());
  }
}

// Three requests in a row from one thread. Equal client ports on the server side mean one
// connection carried all three.
TEST_F(WebRequestTest, RequestsOfOneThreadReuseTheirConnection) {
  for (int i = 0; i < 3; ++i) {
    Error error;
    ASSERT_TRUE(WebServiceBroker::sendWebRequestWithURL(url("/echo"), "Plain", {}, "abc", nullptr, &error))
        << error.description;
  }
  auto received = m_http.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].remotePort, received[0].remotePort);
  EXPECT_EQ(received[2].remotePort, received[0].remotePort);
}

TEST_F(WebRequestTest, ServerPartInfoSendsBase64HeadersAndDecidesByStatus) {
  Error error;
  // The file name and server directory are expected base64-encoded, as their BASE64 placeholders
  // ask. The GUID is sent as given.
  auto info = WebServiceBroker::getServerFileInfoForClientFilename(
      "\\home\\alice\\__A1.zip.aes256", "GUID-1", "alice", "uploads\\alice\\6F2A", m_http.hostAndPort(), &error);
  ASSERT_TRUE(info) << error.description;
  PlistValue::Dictionary expected{{"Status", PlistValue("True")},
                                  {"Exists", PlistValue("True")},
                                  {"Size", PlistValue("1500")},
                                  {"CheckSum", PlistValue("9ae0daaf")}};
  // The four configured response headers come back; X-Got-User is not among them.
  EXPECT_EQ(PlistValue(*info), PlistValue(expected));
  auto received = m_http.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].header("X-Quayside-FileName"), General::base64EncodeString("\\home\\alice\\__A1.zip.aes256"));
  EXPECT_EQ(received[0].header("X-Quayside-Guid"), "GUID-1");
  EXPECT_EQ(received[0].header("X-Quayside-UserName"), "YWxpY2U=");
  EXPECT_EQ(received[0].header("X-Quayside-ServerDirPath"), General::base64EncodeString("uploads\\alice\\6F2A"));

  // "Status" false or missing: nil without an error.
  for (const char* status : {"False", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(status ? status : "(missing)");
    // With Status "False" or with no Status header, the call is expected to return nothing and
    // leave the error code at 0. A missing result alone therefore does not mean failure.
    m_statusHeader = status;
    Error none;
    EXPECT_FALSE(WebServiceBroker::getServerFileInfoForClientFilename("f", "g", "u", "p", m_http.hostAndPort(), &none));
    EXPECT_EQ(none.code, 0);
  }
}

TEST_F(WebRequestTest, WebAndTemplateRequestsCarryTheCredentialTheyAreGiven) {
  auto basic = [](const std::string& credentials) {
    // Expected Authorization value: "Basic " plus the base64 of "user:password", with no line
    // breaks.
    return "Basic " + Base64::base64EncodingWithLineLength(credentials, Base64::kNoLineBreaks);
  };
  // A colon in the password, as in "pw:1", is still expected to be sent. Basic splits user and
  // password at the first colon, so only a colon in the user name is ambiguous.
  const ServiceCredential alice{"alice", "pw:1"};
  const ServiceCredential bob{"bob", "pw-2"};
  const ServiceCredential odd{"odd:name", "pw-3"};  // Basic cannot carry it
  const ServiceCredential blank{"carol", ""};
  const std::string server = m_http.hostAndPort();
  // Passes nullptr for the error, so only whether a result came back counts here.
  auto partInfo = [&](const std::string& user, const ServiceCredential* credential) {
    return WebServiceBroker::getServerFileInfoForClientFilename("f", "g", user, "p", server, nullptr, credential)
        .has_value();
  };
  auto echo = [&](PlistValue::Dictionary params, const ServiceCredential* credential) {
    return WebServiceBroker::sendTemplateRequestWithName("Echo", params, "", {server}, credential).has_value();
  };
  struct Case {
    const char* name;
    std::function<bool()> send;
    std::string authorization;
  };
  const Case cases[] = {
      {"web request of alice", [&] { return partInfo("alice", &alice); }, basic("alice:pw:1")},
      {"upload part of bob",
       [&] {
         // Uploads the three bytes "xyz" as a part of size 3 with the given credential and no
         // error out-parameter.
         return WebServiceBroker::uploadForUser("bob", "xyz", "f", 3, server, "p", "g", nullptr, &bob).has_value();
       },
       basic("bob:pw-2")},
      {"template of bob",
       [&] {
         return echo({{"<<USERNAME>>", PlistValue("bob")}}, &bob);
       },
       basic("bob:pw-2")},
      // The parameters name alice, but the request goes out with the
      // credential it was given: nothing is guessed from the placeholders.
      {"template naming alice, sent with bob's credential",
       [&] {
         return echo({{"<<USERNAME>>", PlistValue("alice")}}, &bob);
       },
       basic("bob:pw-2")},
      {"no credential", [&] { return partInfo("alice", nullptr); }, "<none>"},
      {"template without credential",
       [&] {
         return echo({{"<<USERNAME>>", PlistValue("bob")}}, nullptr);
       },
       "<none>"},
      {"user name holding a colon", [&] { return partInfo("odd:name", &odd); }, "<none>"},
      {"empty password", [&] { return partInfo("carol", &blank); }, "<none>"},
  };
  // Each case must cause exactly one request, and the Authorization header of that last request is
  // compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = m_http.requests().size();
    EXPECT_TRUE(c.send());
    auto received = m_http.requests();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().header("Authorization"), c.authorization);
  }
}

// Five calls each leave one argument empty, with index 4 standing for the server. Every call must
// fail without reaching the server, so the arguments are checked before anything is sent.
TEST_F(WebRequestTest, ServerPartInfoSendsNothingWithoutAllArguments) {
  std::optional<std::string> server = m_http.hostAndPort();
  std::optional<std::string> given = "x";
  for (int missing = 0; missing < 5; ++missing) {
    SCOPED_TRACE(missing);
    // Only the index under test is empty; with missing == 2, the user name is left out.
    auto arg = [&](int i) { return i == missing ? std::optional<std::string>() : given; };
    Error error;
    EXPECT_FALSE(WebServiceBroker::getServerFileInfoForClientFilename(arg(0), arg(1), arg(2), arg(3),
                                                                      missing == 4 ? std::nullopt : server, &error));
  }
  EXPECT_TRUE(m_http.requests().empty());
}

TEST_F(WebRequestTest, UploadPartPostsThePartWithItsSize) {
  // The part's size is expected both in the part-size header and as Content-Length, and both read
  // "100000".
  std::string part(100000, 'p');
  Error error;
  auto result = WebServiceBroker::uploadForUser("alice", part, "/home/alice/f", part.size(), m_http.hostAndPort(),
                                                "uploads\\alice\\1", "GUID-2", &error);
  ASSERT_TRUE(result) << error.description;
  EXPECT_EQ(result->at("Size").stringValue(), "100000");
  auto received = m_http.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, part);
  EXPECT_EQ(received[0].header("X-Quayside-PartSize"), "100000");
  EXPECT_EQ(received[0].header("Content-Length"), "100000");
  EXPECT_EQ(received[0].header("X-Quayside-Guid"), "GUID-2");

  Error refused;
  // Nothing answers on port 1, so the failure is expected in the transfer domain rather than the
  // application domain.
  EXPECT_FALSE(WebServiceBroker::uploadForUser("alice", part, "/f", part.size(), "127.0.0.1:1", "u", "g", &refused));
  EXPECT_EQ(refused.domain, WebServiceBroker::kTransferErrorDomain);
}

TEST_F(WebRequestTest, UploadErrorDescribesPartResponseAndAdditionalInfo) {
  PlistValue::Dictionary response{{"Status", PlistValue("False")}};
  // The trailing arguments are printf-style: "offset %d of %s" with 4096 and "f" becomes "offset
  // 4096 of f". The response appears through its description().
  Error error =
      WebServiceBroker::formatUploadErrorFromResponseDictionary(&response, "part 2 of f", "offset %d of %s", 4096, "f");
  EXPECT_EQ(error.domain, Error::kApplicationDomain);
  EXPECT_EQ(error.code, 250);
  EXPECT_EQ(error.description, "Upload error. Client file part: part 2 of f. Server response dictionary: " +
                                   PlistValue(response).description() + ". Additional info: offset 4096 of f");
}

TEST_F(WebRequestTest, TemplateRequestPostsTheEscapedBodyAndReturnsTheAnswer) {
  // <<VALUE>> holds XML special characters that are expected escaped in the template body, unlike
  // in header templates. The integer 7 renders as "7".
  PlistValue::Dictionary params{{"<<VALUE>>", PlistValue("a<b>&c")}, {"<<OTHER>>", PlistValue(int64_t{7})}};
  // The server address fills the "%@" of the template URL.
  auto answer = WebServiceBroker::sendTemplateRequestWithName("Echo", params, "unused", {m_http.hostAndPort()});
  ASSERT_TRUE(answer);
  const std::string body = "<v>a&lt;b&gt;&amp;c</v><w>7</w>";
  // Although /template answers 500, its body is returned as the answer.
  EXPECT_EQ(*answer, "<Answer>" + body + "</Answer>");
  auto received = m_http.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, body);
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(body.size()));
  // SOAPAction and Content-Type come from the template's httpHeaders; User-Agent is again the
  // broker's own.
  EXPECT_EQ(received[0].header("SOAPAction"), "\"urn:quayside:service/Echo\"");
  EXPECT_EQ(received[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(received[0].header("User-Agent"), std::string("Mac/") + test::TestBundle::kVersion);
}

TEST_F(WebRequestTest, TemplateRequestFailuresGiveNil) {
  // No such template, and no answer at all.
  EXPECT_FALSE(WebServiceBroker::sendTemplateRequestWithName("Missing", {}, "", {m_http.hostAndPort()}));
  // Nothing answers on port 1, so neither this call nor the missing-template call reaches the
  // loopback server.
  EXPECT_FALSE(WebServiceBroker::sendTemplateRequestWithName("Echo", {}, "", {"127.0.0.1:1"}));
  EXPECT_TRUE(m_http.requests().empty());
  // An unreachable service host: nothing is sent.
  useSettings("no-such-host.invalid");
  EXPECT_FALSE(WebServiceBroker::sendTemplateRequestWithName("Echo", {}, "", {m_http.hostAndPort()}));
  EXPECT_TRUE(m_http.requests().empty());
}

}  // namespace
}  // namespace qs
