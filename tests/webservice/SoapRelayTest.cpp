// SoapRelay end to end: the real helper executable as a child process,
// talking to a small HTTP server inside the test on a loopback port.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "util/Base64.h"
#include "webservice/HTTPResponseMessage.h"
#include "webservice/SoapEnvelope.h"
#include "webservice/SoapRelay.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

std::string responseEnvelope(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inner + "</soap:Body></soap:Envelope>";
}

// Reads the text of the first <name>...</name> of a request body.
std::string elementText(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "(missing)";
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

struct ReceivedRequest {
  std::string path;
  std::string body;
  httplib::Headers headers;
};

class SoapRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server.Post("/soap", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    m_server.Post("/old", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/soap");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(m_port, 0);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
    useSettings("127.0.0.1");
  }
  void TearDown() override {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
    unsetenv(SoapRelay::kTimeLimitVariable);
    WebServiceBroker::TEST_setSoapRelayPath({});
  }

  void useSettings(const std::string& reachabilityHost) {
    std::string base = "http://127.0.0.1:" + std::to_string(m_port);
    PlistValue settings;
    PlistValue::Array echoParams;
    for (const char* name : {"userName", "password", "note"}) {
      PlistValue p;
      p["name"] = PlistValue(name);
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(toupper(c));
      p["template"] = PlistValue("<<" + upper + ">>");
      echoParams.push_back(p);
    }
    PlistValue& echo = settings["WebServices"]["Echo"];
    echo["URL"] = PlistValue(base + "/soap");
    echo["namespace"] = PlistValue("urn:quayside:service");
    echo["httpHeaders"]["SOAPAction"] = PlistValue("\"urn:quayside:service/Echo\"");
    echo["httpHeaders"]["X-Extra"] = PlistValue("yes");
    PlistValue header;
    header["template"] = PlistValue("<Token xmlns=\"urn:h\"><<TOKEN>></Token>");
    echo["soapHeaders"] = PlistValue(PlistValue::Array{header});
    echo["soapParams"] = PlistValue(echoParams);

    PlistValue& bare = settings["WebServices"]["Bare"];
    bare["URL"] = PlistValue("http://%@/soap");
    bare["namespace"] = PlistValue("urn:quayside:service");
    bare["soapParams"] = PlistValue(PlistValue::Array{echoParams[0]});
    bare["resultKeyPath"] = PlistValue("BareResult.Value");

    settings["WebServices"]["Redirected"] = echo;
    settings["WebServices"]["Redirected"]["URL"] = PlistValue(base + "/old");
    settings["WebServices"]["Refused"] = echo;
    settings["WebServices"]["Refused"]["URL"] = PlistValue("http://127.0.0.1:1/soap");
    settings["URLS"]["ReachabilityHost"] = PlistValue(reachabilityHost);
    m_bundle.reset();
    m_bundle = std::make_unique<test::TestBundle>(&settings);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back({req.path, req.body, req.headers});
    }
    std::string action = req.get_header_value("SOAPAction");
    if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
    if (m_fault) {
      res.status = 500;
      res.set_content(responseEnvelope("<soap:Fault><faultcode>soap:Client</faultcode>"
                                       "<faultstring>InvalidCredentials</faultstring></soap:Fault>"),
                      "text/xml; charset=utf-8");
      return;
    }
    std::string user = elementText(req.body, "userName");
    std::string answer =
        "<EchoResponse xmlns=\"urn:quayside:service\"><EchoResult>Success</EchoResult>"
        "<user>" +
        user + "</user><BareResult><Value>bare:" + user + "</Value></BareResult>";
    if (m_bigPayload) answer += "<big>" + std::string(m_bigPayload, 'z') + "</big>";
    answer += "</EchoResponse>";
    res.set_content(responseEnvelope(answer), "text/xml; charset=utf-8");
  }

  std::vector<ReceivedRequest> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

  std::unique_ptr<test::TestBundle> m_bundle;
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::mutex m_mutex;
  std::vector<ReceivedRequest> m_requests;
  std::chrono::milliseconds m_delay{0};
  std::atomic<bool> m_fault{false};
  size_t m_bigPayload = 0;
};

TEST_F(SoapRelayTest, CallSendsTheEnvelopeAndReturnsTheAnswer) {
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("al<i&ce>")}, {"<<NOTE>>", PlistValue(int64_t{42})}};
  PlistValue::Dictionary headers{{"<<TOKEN>>", PlistValue("t&1")}};
  Error error;
  std::optional<PlistValue> result = WebServiceBroker::invokeSOAPMethodWithName("Echo", &headers, &params, &error);
  ASSERT_TRUE(result && result->isDictionary());
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(result->get("EchoResult")->stringValue(), "Success");
  EXPECT_EQ(result->get("user")->stringValue(), "al<i&ce>");  // escaped on the way out, decoded on the way back
  const PlistValue* raw = result->get(SoapEnvelope::kHTTPResponseMessageKey);
  ASSERT_TRUE(raw && raw->isData());
  auto message = HTTPResponseMessage::fromBytes(std::string(raw->asData()->begin(), raw->asData()->end()));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->statusCode(), 200);
  EXPECT_NE(message->body().find("<EchoResult>Success</EchoResult>"), std::string::npos);

  auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  const ReceivedRequest& req = received[0];
  auto header = [&](const char* name) {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), std::string("Mac/") + test::TestBundle::kVersion);
  EXPECT_EQ(header("SOAPAction"), "\"urn:quayside:service/Echo\"");
  EXPECT_EQ(header("X-Extra"), "yes");
  EXPECT_EQ(header("Content-Type"), "text/xml; charset=utf-8");
  size_t user = req.body.find("<userName>al&lt;i&amp;ce&gt;</userName>");
  size_t pass = req.body.find("<password xsi:nil=\"true\" />");
  size_t note = req.body.find("<note>42</note>");
  EXPECT_NE(user, std::string::npos) << req.body;
  EXPECT_NE(pass, std::string::npos) << req.body;
  EXPECT_NE(note, std::string::npos) << req.body;
  EXPECT_TRUE(user < pass && pass < note) << req.body;
  EXPECT_NE(req.body.find("<SOAP-ENV:Header>\n<Token xmlns=\"urn:h\">t&amp;1</Token>"), std::string::npos) << req.body;
}

TEST_F(SoapRelayTest, MethodWithoutHttpHeadersSendsNoUserAgentAndUsesItsResultKeyPath) {
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("bob")}};
  Error error;
  std::string server = "127.0.0.1:" + std::to_string(m_port);
  std::optional<PlistValue> result =
      WebServiceBroker::invokeSOAPMethodWithName("Bare", nullptr, &params, &error, "", {server});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PlistValue("bare:bob"));
  auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].headers.count("User-Agent"), 0u);
  EXPECT_EQ(received[0].headers.find("SOAPAction")->second, "\"urn:quayside:service/Bare\"");
}

TEST_F(SoapRelayTest, TheGivenCredentialGoesOutAsBasicAuthorization) {
  const ServiceCredential alice{"alice", "pw:al&ice"};
  const std::string server = "127.0.0.1:" + std::to_string(m_port);
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> user;  // nullopt: no parameters at all
    const ServiceCredential* credential;
    std::string authorization;
  };
  const Case cases[] = {
      {"credential given", "Echo", "alice", &alice,
       "Basic " + Base64::base64EncodingWithLineLength("alice:pw:al&ice", Base64::kNoLineBreaks)},
      {"method without configured headers", "Bare", "alice", &alice,
       "Basic " + Base64::base64EncodingWithLineLength("alice:pw:al&ice", Base64::kNoLineBreaks)},
      {"no parameters, credential given", "Echo", std::nullopt, &alice,
       "Basic " + Base64::base64EncodingWithLineLength("alice:pw:al&ice", Base64::kNoLineBreaks)},
      {"no credential given", "Echo", "alice", nullptr, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlistValue::Dictionary params;
    if (c.user) params["<<USERNAME>>"] = PlistValue(*c.user);
    size_t before = requests().size();
    EXPECT_TRUE(WebServiceBroker::invokeSOAPMethodWithName(c.method, nullptr, c.user ? &params : nullptr, nullptr, "",
                                                           {server}, c.credential));
    auto received = requests();
    ASSERT_EQ(received.size(), before + 1);
    auto it = received.back().headers.find("Authorization");
    EXPECT_EQ(it == received.back().headers.end() ? std::string("<none>") : it->second, c.authorization);
    EXPECT_EQ(received.back().body.find("al&amp;ice"), std::string::npos);
  }
}

TEST_F(SoapRelayTest, FaultGivesError200) {
  m_fault = true;
  Error error;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  EXPECT_EQ(error.domain, Error::kApplicationDomain);
  EXPECT_EQ(error.code, Error::kSoapFault);
  EXPECT_EQ(error.description, "Web Service call returned fault");
}

TEST_F(SoapRelayTest, RefusedConnectionIsAFaultNotAHang) {
  Error error;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Refused", nullptr, nullptr, &error));
  EXPECT_EQ(error.code, Error::kSoapFault);
}

TEST_F(SoapRelayTest, RedirectIsFollowedWithTheSameEnvelope) {
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("carol")}};
  Error error;
  std::optional<PlistValue> result = WebServiceBroker::invokeSOAPMethodWithName("Redirected", nullptr, &params, &error);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get("user")->stringValue(), "carol");
  auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/soap");
}

TEST_F(SoapRelayTest, SlowServerIsNotWaitedForBeyondTheTimeLimit) {
  setenv(SoapRelay::kTimeLimitVariable, "1", 1);
  m_delay = 3000ms;
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_EQ(error.code, 0) << "a helper that gives up reports no error object";
}

TEST_F(SoapRelayTest, UnreachableHostFailsAtOnceWithError250) {
  useSettings("quayside-test.invalid");
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(error.domain, Error::kApplicationDomain);
  EXPECT_EQ(error.code, Error::kServiceFailure);
  EXPECT_EQ(error.description,
            "Sorry, we can't sign you in right now. Please check your Internet connection before trying again.");
  EXPECT_TRUE(requests().empty());
}

TEST_F(SoapRelayTest, UnknownMethodFailsWithoutError) {
  Error error;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("NoSuchMethod", nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 0);
  EXPECT_TRUE(requests().empty());
}

TEST_F(SoapRelayTest, MultiMegabyteResultPassesIntact) {
  m_bigPayload = 6u << 20;
  Error error;
  std::optional<PlistValue> result = WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error);
  ASSERT_TRUE(result) << error.code << " " << error.description;
  const PlistValue* big = result->get("big");
  ASSERT_TRUE(big && big->isString());
  EXPECT_EQ(big->asString()->size(), m_bigPayload);
  EXPECT_EQ(big->asString()->find_first_not_of('z'), std::string::npos);
}

TEST_F(SoapRelayTest, CallsFromSeveralThreadsStayApart) {
  constexpr int kThreads = 6;
  std::vector<std::optional<PlistValue>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &results] {
      PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("user" + std::to_string(i))}};
      results[i] = WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, &params, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i]->get("user")->stringValue(), "user" + std::to_string(i));
  }
  EXPECT_EQ(requests().size(), static_cast<size_t>(kThreads));
}

TEST_F(SoapRelayTest, HelperExitStatusesForBadArguments) {
  auto encoded = [](const PlistValue& v) {
    PlistValue::Data bytes = v.toBinary();
    return Base64::base64EncodingWithLineLength(bytes, Base64::kNoLineBreaks);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"no argument", {}, SoapRelay::kStatusBadArgumentCount},
      {"two arguments", {"a", "b"}, SoapRelay::kStatusBadArgumentCount},
      {"not base64", {"!!!!"}, SoapRelay::kStatusUndecodableArgument},
      {"base64 of no property list",
       {Base64::base64EncodingWithLineLength(std::string("hello"), 0)},
       SoapRelay::kStatusNotADictionary},
      {"archive of an array",
       {encoded(PlistValue(PlistValue::Array{PlistValue("x")}))},
       SoapRelay::kStatusNotADictionary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = WebServiceBroker::runRelayProcess(WebServiceBroker::soapRelayPath(), c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.output.empty());
  }
  // A well-formed request that names no method still ends with a reply.
  PlistValue::Dictionary request{{"url", PlistValue("http://127.0.0.1:1/")}};
  auto outcome = WebServiceBroker::runRelayProcess(WebServiceBroker::soapRelayPath(), {encoded(PlistValue(request))});
  EXPECT_EQ(outcome.status, SoapRelay::kStatusOK);
  auto reply = PlistValue::fromBytes(outcome.output);
  ASSERT_TRUE(reply && reply->isDictionary());
  EXPECT_TRUE(SoapEnvelope::isFault(*reply->asDictionary()));
}

TEST_F(SoapRelayTest, BrokenHelperRepliesGiveNil) {
  struct Case {
    const char* name;
    std::string script;
  };
  PlistValue::Data array = PlistValue(PlistValue::Array{PlistValue("x")}).toBinary();
  PlistValue::Data dict = PlistValue(PlistValue::Dictionary{{"a", PlistValue("b")}}).toBinary();
  auto printfBytes = [](const PlistValue::Data& data) {
    std::string s = "printf '";
    for (uint8_t b : data) s += "\\" + std::to_string(b / 64) + std::to_string(b / 8 % 8) + std::to_string(b % 8);
    return s + "'";
  };
  const Case cases[] = {
      {"garbage", "printf 'garbage\\001\\002'; exec >&-; head -c 4"},
      {"not a dictionary", printfBytes(array)},
      {"failing status with a reply", printfBytes(dict) + "; exit 3"},
      {"killed", "kill -9 $$"},
      {"silent", "exit 0"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path script = dir / "fake-relay";
    test::writeFile(script, "#!/bin/sh\n" + c.script + "\n");
    chmod(script.c_str(), 0755);
    WebServiceBroker::TEST_setSoapRelayPath(script);
    Error error;
    EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
    EXPECT_EQ(error.code, 0);
  }
  WebServiceBroker::TEST_setSoapRelayPath(dir / "missing-relay");
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace qs
