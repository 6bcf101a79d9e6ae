// SoapRelay end to end: the real helper executable as a child process
// (serving, and one process per call), talking to a small HTTP server inside
// the test on a loopback port.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "config/Configuration.h"
#include "platform/Process.h"
#include "util/Base64.h"
#include "webservice/HTTPResponseMessage.h"
#include "webservice/RelayModes.h"
#include "webservice/SoapEnvelope.h"
#include "webservice/SoapRelay.h"
#include "webservice/SoapRelayClient.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

// Declares only the soap prefix, which is all the fake server's answers need.
std::string responseEnvelope(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         inner + "</soap:Body></soap:Envelope>";
}

// Reads the text of the first <name>...</name> of a request body.
std::string elementText(const std::string& xml, const std::string& name) {
  // Only an opening tag without attributes is found. An absent element reads as "(missing)", which
  // the server then echoes back.
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "(missing)";
  // Skips "<", the name and ">": name.size() + 2 characters.
  open += name.size() + 2;
  // When there is no closing tag, find returns npos and substr takes the rest of the body.
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// One record per request the fake server handled. remotePort shows whether consecutive requests
// came over the same TCP connection.
struct ReceivedRequest {
  std::string path;
  std::string body;
  httplib::Headers headers;
  int remotePort = 0;
};

using Mode = SoapRelayClient::Mode;

// The argument vectors of this process's children (empty for a zombie).
std::vector<std::vector<std::string>> childArgumentLists() {
  // Walks /proc, keeps the numeric entries whose stat names this process as parent, and splits
  // each one's cmdline.
  std::vector<std::vector<std::string>> lists;
  const std::string parent = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::readFile(entry.path() / "stat");
    // The command name in parentheses may itself contain blanks or ')', so the last ')' marks
    // where the fixed fields begin.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "pid (comm) state ppid ..."
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    // After ") " the fields are the state and then the parent pid.
    fields >> state >> ppid;
    if (ppid != parent) continue;
    // cmdline separates arguments with NUL bytes. A zombie's is empty, which gives an empty list.
    std::string cmdline = test::readFile(entry.path() / "cmdline");
    std::vector<std::string> args;
    // The trailing NUL sets start to cmdline.size(), so no empty argument is added at the end.
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    lists.push_back(args);
  }
  return lists;
}

// Those of SoapRelay children.
std::vector<std::vector<std::string>> helperArgumentLists() {
  // Matches on the file name of argv[0] only, so the fake scripts, which have other names, are
  // never counted.
  std::vector<std::vector<std::string>> lists;
  for (auto& args : childArgumentLists())
    if (!args.empty() && std::filesystem::path(args[0]).filename() == "SoapRelay") lists.push_back(std::move(args));
  return lists;
}

// Whether `pid` is gone: neither running nor a zombie waiting to be reaped.
bool processIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A shell command that writes `data` as it is.
std::string printfBytes(const PlistValue::Data& data) {
  // Each byte becomes a three-digit octal escape, so any byte can pass through printf. For
  // example, 200 gives \310, since 200/64 = 3, 200/8%8 = 1 and 200%8 = 0.
  std::string s = "printf '";
  for (uint8_t b : data) s += "\\" + std::to_string(b / 64) + std::to_string(b / 8 % 8) + std::to_string(b % 8);
  return s + "'";
}

// Uses the helper's own encoder, so these tests write the exact layout the helper reads. Requests
// carry (length, time limit); replies carry (status, length).
PlistValue::Data frameHeader(uint32_t first, uint32_t second) {
  PlistValue::Data header(SoapRelay::kFrameHeaderBytes);
  SoapRelay::encodeFrameHeader(first, second, header.data());
  return header;
}

// Polls every 10 ms. The final check after the deadline still counts a condition that became true
// at the very end.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class SoapRelayTest : public ::testing::Test {
 protected:
  // /soap and /secret share one handler. /old answers only with a 307 to /soap and so never
  // appears in the request log.
  void SetUp() override {
    m_server.Post("/soap", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    m_server.Post("/secret", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    m_server.Post("/old", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/soap");
    });
    // Binding to any port gives a free loopback port, which is known before listening starts on
    // its own thread.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(m_port, 0);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
    // The settings can only be written now, because every URL in them embeds m_port.
    useSettings("127.0.0.1");
  }
  void TearDown() override {
    // Serving helpers keep a connection to the server, which it would wait
    // for when stopping.
    SoapRelayClient::endServingHelpers();
    // The serving helpers have already been ended, so stopping does not wait on their kept
    // connection.
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
    // Later tests get the helper's default time limit again.
    unsetenv(SoapRelay::kTimeLimitVariable);
    // An empty path brings back the real helper.
    WebServiceBroker::TEST_setSoapRelayPath({});
    SoapRelayClient::TEST_setMode(std::nullopt);
    SoapRelayClient::TEST_setIdleLimit(std::nullopt);
    SoapRelayClient::endServingHelpers();
  }

  // Builds five methods in a throw-away bundle. Parameters and headers are templates whose
  // "<<...>>" placeholders the call's substitution dictionaries fill.
  void useSettings(const std::string& reachabilityHost) {
    std::string base = "http://127.0.0.1:" + std::to_string(m_port);
    PlistValue settings;
    PlistValue::Array echoParams;
    // userName, password and note get the templates <<USERNAME>>, <<PASSWORD>> and <<NOTE>>, in
    // that order.
    for (const char* name : {"userName", "password", "note"}) {
      PlistValue p;
      p["name"] = PlistValue(name);
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(toupper(c));
      p["template"] = PlistValue("<<" + upper + ">>");
      echoParams.push_back(p);
    }
    // Echo is the complete method: custom HTTP headers plus a SOAP header template with <<TOKEN>>.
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
    // "%@" stands for the server, which the caller's server list fills in. Bare has no
    // httpHeaders, and its resultKeyPath makes the call return one value instead of a dictionary.
    bare["URL"] = PlistValue("http://%@/soap");
    bare["namespace"] = PlistValue("urn:quayside:service");
    bare["soapParams"] = PlistValue(PlistValue::Array{echoParams[0]});
    bare["resultKeyPath"] = PlistValue("BareResult.Value");

    // Redirected is Echo with its URL pointed at the redirecting path.
    settings["WebServices"]["Redirected"] = echo;
    settings["WebServices"]["Redirected"]["URL"] = PlistValue(base + "/old");
    // A method whose password, token and credential must stay out of every
    // argument list.
    PlistValue& secret = settings["WebServices"]["Secret"];
    // Secret carries a password parameter and an auth-token header, for the test that scans helper
    // argument lists.
    secret["URL"] = PlistValue(base + "/secret");
    secret["namespace"] = PlistValue("urn:quayside:service");
    secret["soapParams"] = PlistValue(PlistValue::Array{echoParams[0], echoParams[1]});
    PlistValue authHeader;
    authHeader["template"] = PlistValue("<Auth xmlns=\"urn:h\"><<AUTHTOKEN>></Auth>");
    secret["soapHeaders"] = PlistValue(PlistValue::Array{authHeader});
    settings["WebServices"]["Refused"] = echo;
    // Port 1 on loopback is where this test expects its connection to be refused.
    settings["WebServices"]["Refused"]["URL"] = PlistValue("http://127.0.0.1:1/soap");
    // The host checked before any call. A name under ".invalid" makes the service count as
    // unreachable.
    settings["URLS"]["ReachabilityHost"] = PlistValue(reachabilityHost);
    m_bundle.reset();
    m_bundle = std::make_unique<test::TestBundle>(&settings);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The request is logged and the hook is copied under the lock. The hook then runs outside it,
    // so a slow hook does not hold up the other server threads.
    std::function<void()> onRequest;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back({req.path, req.body, req.headers, req.remote_port});
      onRequest = m_onRequest;
    }
    if (onRequest) onRequest();
    std::string action = req.get_header_value("SOAPAction");
    // Delays the answer to imitate a slow service. The test thread sets m_delay while server
    // threads read it.
    if (const std::chrono::milliseconds delay = m_delay.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
    // In fault mode every call gets a SOAP fault with status 500.
    if (m_fault) {
      res.status = 500;
      res.set_content(responseEnvelope("<soap:Fault><faultcode>soap:Client</faultcode>"
                                       "<faultstring>InvalidCredentials</faultstring></soap:Fault>"),
                      "text/xml; charset=utf-8");
      return;
    }
    // Echoes userName back twice: as <user>, and as "bare:" plus the name under BareResult.Value
    // for Bare's result key path.
    std::string user = elementText(req.body, "userName");
    std::string answer =
        "<EchoResponse xmlns=\"urn:quayside:service\"><EchoResult>Success</EchoResult>"
        "<user>" +
        user + "</user><BareResult><Value>bare:" + user + "</Value></BareResult>";
    // An optional block of 'z' characters of m_bigPayload bytes, for the large-answer test.
    if (m_bigPayload) answer += "<big>" + std::string(m_bigPayload, 'z') + "</big>";
    answer += "</EchoResponse>";
    res.set_content(responseEnvelope(answer), "text/xml; charset=utf-8");
  }

  // Returns a copy taken under the lock, so the caller can read it while server threads go on
  // appending.
  std::vector<ReceivedRequest> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

  std::unique_ptr<test::TestBundle> m_bundle;
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  // Guards m_requests and m_onRequest.
  std::mutex m_mutex;
  std::vector<ReceivedRequest> m_requests;
  // Set by the test while the server's threads read them.
  std::atomic<std::chrono::milliseconds> m_delay{std::chrono::milliseconds(0)};
  std::atomic<bool> m_fault{false};
  size_t m_bigPayload = 0;
  // Runs in the server while the helper waits for the answer; guarded by
  // m_mutex (setOnRequest), as the server's threads take it.
  std::function<void()> m_onRequest;
  void setOnRequest(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onRequest = std::move(hook);
  }
};

// The cases that hold for both transports.
class SoapRelayExchangeTest : public SoapRelayTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    SoapRelayTest::SetUp();
    // The mode is set after the server and settings are ready. TearDown clears it again.
    SoapRelayClient::TEST_setMode(GetParam());
  }
};
// Every TEST_P below runs once per transport in kRelayModes, named by relayModeName.
INSTANTIATE_TEST_SUITE_P(Transports, SoapRelayExchangeTest, test::kRelayModes, test::relayModeName);

TEST_P(SoapRelayExchangeTest, CallSendsTheEnvelopeAndReturnsTheAnswer) {
  // NOTE is an integer and must reach the wire as the text "42".
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("al<i&ce>")}, {"<<NOTE>>", PlistValue(int64_t{42})}};
  PlistValue::Dictionary headers{{"<<TOKEN>>", PlistValue("t&1")}};
  Error error;
  std::optional<PlistValue> result = WebServiceBroker::invokeSOAPMethodWithName("Echo", &headers, &params, &error);
  ASSERT_TRUE(result && result->isDictionary());
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(result->get("EchoResult")->stringValue(), "Success");
  EXPECT_EQ(result->get("user")->stringValue(), "al<i&ce>");  // escaped on the way out, decoded on the way back
  // The raw HTTP answer is kept as data under kHTTPResponseMessageKey next to the decoded result.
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
  // Echo has httpHeaders, so the User-Agent "Mac/" plus the bundle version is sent with them.
  EXPECT_EQ(header("User-Agent"), std::string("Mac/") + test::TestBundle::kVersion);
  EXPECT_EQ(header("SOAPAction"), "\"urn:quayside:service/Echo\"");
  EXPECT_EQ(header("X-Extra"), "yes");
  EXPECT_EQ(header("Content-Type"), "text/xml; charset=utf-8");
  size_t user = req.body.find("<userName>al&lt;i&amp;ce&gt;</userName>");
  // No password substitution was given, so the password parameter goes out nil.
  size_t pass = req.body.find("<password xsi:nil=\"true\" />");
  size_t note = req.body.find("<note>42</note>");
  EXPECT_NE(user, std::string::npos) << req.body;
  EXPECT_NE(pass, std::string::npos) << req.body;
  EXPECT_NE(note, std::string::npos) << req.body;
  EXPECT_TRUE(user < pass && pass < note) << req.body;
  // The header substitution "t&1" is escaped inside the SOAP header block.
  EXPECT_NE(req.body.find("<SOAP-ENV:Header>\n<Token xmlns=\"urn:h\">t&amp;1</Token>"), std::string::npos) << req.body;
}

TEST_P(SoapRelayExchangeTest, MethodWithoutHttpHeadersSendsNoUserAgentAndUsesItsResultKeyPath) {
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("bob")}};
  Error error;
  std::string server = "127.0.0.1:" + std::to_string(m_port);
  // The empty string and the one-entry server list fill Bare's "%@" with this server's address.
  std::optional<PlistValue> result =
      WebServiceBroker::invokeSOAPMethodWithName("Bare", nullptr, &params, &error, "", {server});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PlistValue("bare:bob"));
  auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  // A method without httpHeaders gets no User-Agent.
  EXPECT_EQ(received[0].headers.count("User-Agent"), 0u);
  // SOAPAction is still sent, built from the namespace and method name.
  EXPECT_EQ(received[0].headers.find("SOAPAction")->second, "\"urn:quayside:service/Bare\"");
}

TEST_P(SoapRelayExchangeTest, TheGivenCredentialGoesOutAsBasicAuthorization) {
  // The password contains ':' and '&', to show it is sent as given inside the Base64 of
  // "user:password".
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
    // Counting first lets each case check only the request it sent itself.
    size_t before = requests().size();
    EXPECT_TRUE(WebServiceBroker::invokeSOAPMethodWithName(c.method, nullptr, c.user ? &params : nullptr, nullptr, "",
                                                           {server}, c.credential));
    auto received = requests();
    ASSERT_EQ(received.size(), before + 1);
    auto it = received.back().headers.find("Authorization");
    EXPECT_EQ(it == received.back().headers.end() ? std::string("<none>") : it->second, c.authorization);
    // The credential goes only into the header. Its escaped form must never appear in the
    // envelope.
    EXPECT_EQ(received.back().body.find("al&amp;ice"), std::string::npos);
  }
}

TEST_P(SoapRelayExchangeTest, FaultGivesError200) {
  // The server now answers every call with status 500 and a SOAP fault.
  m_fault = true;
  Error error;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  EXPECT_EQ(error.domain, Error::kApplicationDomain);
  EXPECT_EQ(error.code, Error::kSoapFault);
  EXPECT_EQ(error.description, "Web Service call returned fault");
}

TEST_P(SoapRelayExchangeTest, RefusedConnectionIsAFaultNotAHang) {
  Error error;
  // Refused points at a port that refuses the connection. The call must end as a SOAP fault
  // instead of waiting.
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Refused", nullptr, nullptr, &error));
  EXPECT_EQ(error.code, Error::kSoapFault);
}

TEST_P(SoapRelayExchangeTest, RedirectIsFollowedWithTheSameEnvelope) {
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("carol")}};
  Error error;
  std::optional<PlistValue> result = WebServiceBroker::invokeSOAPMethodWithName("Redirected", nullptr, &params, &error);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get("user")->stringValue(), "carol");
  auto received = requests();
  // A single logged request at /soap shows the redirect was followed with the same POST and
  // envelope.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/soap");
}

TEST_P(SoapRelayExchangeTest, SlowServerIsNotWaitedForBeyondTheTimeLimit) {
  // The helper reads a one-second limit from its environment, while the server takes three
  // seconds.
  setenv(SoapRelay::kTimeLimitVariable, "1", 1);
  m_delay = 3000ms;
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Under 2.5 s shows the call ended near the one-second limit and did not wait for the answer.
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_EQ(error.code, 0) << "a helper that gives up reports no error object";
}

TEST_P(SoapRelayExchangeTest, UnreachableHostFailsAtOnceWithError250) {
  // Rewrites the settings so the reachability host cannot be resolved.
  useSettings("quayside-test.invalid");
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(error.domain, Error::kApplicationDomain);
  EXPECT_EQ(error.code, Error::kServiceFailure);
  EXPECT_EQ(error.description,
            "Sorry, we can't sign you in right now. Please check your Internet connection before trying again.");
  // Failing at the reachability check means no request reached the server.
  EXPECT_TRUE(requests().empty());
}

TEST_P(SoapRelayExchangeTest, UnknownMethodFailsWithoutError) {
  Error error;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("NoSuchMethod", nullptr, nullptr, &error));
  // A method missing from the settings fails quietly, sets no error code and sends nothing.
  EXPECT_EQ(error.code, 0);
  EXPECT_TRUE(requests().empty());
}

TEST_P(SoapRelayExchangeTest, MultiMegabyteResultPassesIntact) {
  // 6 << 20 is 6,291,456 'z' characters, which must come back whole.
  m_bigPayload = 6u << 20;
  Error error;
  std::optional<PlistValue> result = WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error);
  ASSERT_TRUE(result) << error.code << " " << error.description;
  const PlistValue* big = result->get("big");
  ASSERT_TRUE(big && big->isString());
  EXPECT_EQ(big->asString()->size(), m_bigPayload);
  EXPECT_EQ(big->asString()->find_first_not_of('z'), std::string::npos);
}

TEST_P(SoapRelayExchangeTest, CallsFromSeveralThreadsStayApart) {
  constexpr int kThreads = 6;
  std::vector<std::optional<PlistValue>> results(kThreads);
  std::vector<std::optional<pid_t>> helpers(kThreads);
  std::vector<std::thread> threads;
  // Each answer takes 200 ms, so the six calls are in flight together.
  m_delay = 200ms;  // the calls overlap
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &results, &helpers] {
      PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("user" + std::to_string(i))}};
      results[i] = WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, &params, nullptr);
      // Recorded on the calling thread, so each entry is the serving helper that thread used.
      helpers[i] = SoapRelayClient::TEST_servingHelperPid();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(results[i]->get("user")->stringValue(), "user" + std::to_string(i));
  }
  EXPECT_EQ(requests().size(), static_cast<size_t>(kThreads));
  // In serve mode, each thread had its own helper, and each was ended and reaped when its thread
  // finished.
  if (GetParam() == Mode::Serve) {
    // One helper per thread, ended and reaped with its thread.
    std::set<pid_t> distinct;
    for (const auto& pid : helpers) {
      ASSERT_TRUE(pid);
      distinct.insert(*pid);
      EXPECT_TRUE(processIsGone(*pid)) << *pid;
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(SoapRelayClient::servingHelperCount(), 0u);
  }
}

TEST_P(SoapRelayExchangeTest, NoSecretInAnyHelpersArgumentList) {
  const std::string password = "pw-Secret-4711";
  const std::string token = "tok-Secret-0815";
  const std::string authorization =
      "Basic " + Base64::base64EncodingWithLineLength("carol:" + password, Base64::kNoLineBreaks);
  std::mutex seenMutex;
  std::vector<std::vector<std::string>> seen;
  // The hook runs inside the server while the helper waits for the answer, so the helper is alive
  // and its /proc cmdline can be read.
  setOnRequest([&] {
    auto lists = helperArgumentLists();
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.insert(seen.end(), lists.begin(), lists.end());
  });
  std::optional<PlistValue> methodInfo = WebServicesSettings::webMethodInfo("Secret");
  ASSERT_TRUE(methodInfo);
  using Dictionary = PlistValue::Dictionary;
  // A request dictionary with the same keys the tests feed to the helper directly. The password,
  // token and Authorization header are all real values here.
  Dictionary request{
      {"url", PlistValue("http://127.0.0.1:" + std::to_string(m_port) + "/secret")},
      {"methodInfo", *methodInfo},
      {"methodName", PlistValue("Secret")},
      {"soapParamSubstitutions",
       PlistValue(Dictionary{{"<<USERNAME>>", PlistValue("carol")}, {"<<PASSWORD>>", PlistValue(password)}})},
      {"soapHeaderSubstitutions", PlistValue(Dictionary{{"<<AUTHTOKEN>>", PlistValue(token)}})},
      {"httpHeaders", PlistValue(Dictionary{{"Authorization", PlistValue(authorization)}})},
  };
  SoapRelayClient::Outcome outcome = SoapRelayClient::call(WebServiceBroker::soapRelayPath(), request);
  ASSERT_EQ(outcome.status, SoapRelay::kStatusOK);
  auto reply = PlistValue::fromBytes(outcome.output);
  ASSERT_TRUE(reply && reply->get("user"));
  EXPECT_EQ(reply->get("user")->stringValue(), "carol");

  // The service got all three...
  auto received = requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("<password>" + password + "</password>"), std::string::npos) << received[0].body;
  EXPECT_NE(received[0].body.find("<Auth xmlns=\"urn:h\">" + token + "</Auth>"), std::string::npos) << received[0].body;
  auto header = received[0].headers.find("Authorization");
  ASSERT_NE(header, received[0].headers.end());
  EXPECT_EQ(header->second, authorization);

  // ...while no helper's argument list held any of them, not even inside the
  // Base64 argument.
  std::lock_guard<std::mutex> lock(seenMutex);
  // Exactly one helper must have been seen during the one request, or the scan proves nothing.
  ASSERT_EQ(seen.size(), 1u) << "the helper of the call was not found";
  const std::vector<std::string>& args = seen[0];
  // The helper gets its path plus exactly one argument.
  ASSERT_EQ(args.size(), 2u);
  if (GetParam() == Mode::Serve) {
    EXPECT_EQ(args[1], SoapRelay::kServeArgument);
  }
  // The argument is decoded as Base64 in both modes. In per-call mode it is the request itself.
  std::vector<uint8_t> decoded = Base64::dataWithBase64EncodedString(args[1]);
  const std::string decodedText(decoded.begin(), decoded.end());
  if (GetParam() == Mode::PerCall) {
    EXPECT_NE(decodedText.find("carol"), std::string::npos) << "the request is there";
  }
  // Each secret is checked in both the raw argument and its decoded text.
  for (const std::string& secret : {password, token, authorization}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(args[1].find(secret), std::string::npos);
    EXPECT_EQ(decodedText.find(secret), std::string::npos);
  }
}

TEST_P(SoapRelayExchangeTest, StuckHelperIsKilledAfterTheTimeLimit) {
  setenv(SoapRelay::kTimeLimitVariable, "1", 1);
  test::TempDir dir;
  std::filesystem::path script = dir / "stuck-relay";
  test::writeFile(script, "#!/bin/sh\nexec sleep 30\n");
  chmod(script.c_str(), 0755);
  WebServiceBroker::TEST_setSoapRelayPath(script);
  Error error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.code, 0);
  // The client waits out at least the helper's one-second limit before ending it, but ends it well
  // before the 30-second sleep.
  EXPECT_GE(elapsed, 1900ms) << "the helper's own limit comes first";
  EXPECT_LT(elapsed, 4s);
  // No child of any kind is left: the stuck helper was killed and reaped.
  EXPECT_TRUE(childArgumentLists().empty()) << "killed and reaped";
  EXPECT_TRUE(SoapRelayClient::TEST_servingHelperPid() == std::nullopt);

  // The next call gets a working helper.
  WebServiceBroker::TEST_setSoapRelayPath({});
  // Restoring the real helper path, the call succeeds, so the failure left no broken state behind.
  EXPECT_TRUE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
}

TEST_F(SoapRelayTest, HelperExitStatusesForBadArguments) {
  // A binary property list in Base64 without line breaks, the form the helper takes as its
  // argument.
  auto encoded = [](const PlistValue& v) {
    PlistValue::Data bytes = v.toBinary();
    return Base64::base64EncodingWithLineLength(bytes, Base64::kNoLineBreaks);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // The helper needs exactly one argument. That argument must decode as Base64, then as a property
  // list, then as a dictionary. Each failure has its own exit status.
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
    // Every argument failure exits without writing any reply.
    EXPECT_TRUE(outcome.output.empty());
  }
  // A well-formed request that names no method still ends with a reply.
  PlistValue::Dictionary request{{"url", PlistValue("http://127.0.0.1:1/")}};
  auto outcome = WebServiceBroker::runRelayProcess(WebServiceBroker::soapRelayPath(), {encoded(PlistValue(request))});
  EXPECT_EQ(outcome.status, SoapRelay::kStatusOK);
  auto reply = PlistValue::fromBytes(outcome.output);
  ASSERT_TRUE(reply && reply->isDictionary());
  EXPECT_TRUE(SoapEnvelope::isFault(*reply->asDictionary()));

  // Secrets that cannot be decoded fail the call rather than send it without them.
  outcome = WebServiceBroker::RelayOutcome();
  // kSecretsVariable in the helper's environment must decode too. "!!!" ends the call with
  // kStatusUndecodableArgument and no output.
  auto withBadSecrets = SoapRelayClient::runOneCall(WebServiceBroker::soapRelayPath(), {encoded(PlistValue(request))},
                                                    {{SoapRelay::kSecretsVariable, "!!!"}}, 10s);
  EXPECT_EQ(withBadSecrets.status, SoapRelay::kStatusUndecodableArgument);
  EXPECT_TRUE(withBadSecrets.output.empty());
}

TEST_F(SoapRelayTest, BrokenOneCallHelperRepliesGiveNil) {
  SoapRelayClient::TEST_setMode(Mode::PerCall);
  struct Case {
    const char* name;
    std::string script;
  };
  PlistValue::Data array = PlistValue(PlistValue::Array{PlistValue("x")}).toBinary();
  PlistValue::Data dict = PlistValue(PlistValue::Dictionary{{"a", PlistValue("b")}}).toBinary();
  // Each script stands in for a per-call helper: unreadable output, an array, a good dictionary
  // with a failing exit status, death by signal, and a clean exit with no output.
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
    // The same path is rewritten for each case, since per-call helpers are started afresh for
    // every call.
    test::writeFile(script, "#!/bin/sh\n" + c.script + "\n");
    chmod(script.c_str(), 0755);
    WebServiceBroker::TEST_setSoapRelayPath(script);
    Error error;
    EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
    // Every broken reply makes the call fail with no error code.
    EXPECT_EQ(error.code, 0);
  }
  // A helper path with no file behind it must also just fail.
  WebServiceBroker::TEST_setSoapRelayPath(dir / "missing-relay");
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, nullptr));
}

// ---- The serving helper ----

// Writes request frames to a `SoapRelay --serve` and reads its replies.
class ServingHelperDriver {
 public:
  ServingHelperDriver() {
    // The real helper in serve mode, with both standard input and output piped to this driver.
    m_process.setArguments({WebServiceBroker::soapRelayPath().string(), SoapRelay::kServeArgument});
    m_process.setStandardInput(Process::Stdio::Pipe);
    m_process.setStandardOutput(Process::Stdio::Pipe);
    if (!m_process.launch()) throw std::runtime_error("cannot start the helper");
  }
  bool sendRaw(const PlistValue::Data& bytes) { return m_process.writeStandardInput(bytes.data(), bytes.size()); }
  // A request frame is the header (request length, time limit in ms) followed by the request
  // bytes. A limit of 0 is the default.
  bool send(const PlistValue::Data& request, uint32_t limitMs = 0) {
    PlistValue::Data frame = frameHeader(static_cast<uint32_t>(request.size()), limitMs);
    frame.insert(frame.end(), request.begin(), request.end());
    return sendRaw(frame);
  }
  // Status and body of the next reply; nullopt when none came within 10 s.
  std::optional<std::pair<uint32_t, std::string>> receive() {
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // The header is decoded only once enough bytes are buffered, and the reply is taken only
      // once its whole body has arrived.
      if (m_buffer.size() >= SoapRelay::kFrameHeaderBytes) {
        uint32_t status, length;
        SoapRelay::decodeFrameHeader(reinterpret_cast<const uint8_t*>(m_buffer.data()), &status, &length);
        if (m_buffer.size() >= SoapRelay::kFrameHeaderBytes + length) {
          std::string body = m_buffer.substr(SoapRelay::kFrameHeaderBytes, length);
          // Removing the consumed frame leaves any following reply at the front of the buffer.
          m_buffer.erase(0, SoapRelay::kFrameHeaderBytes + length);
          return std::make_pair(status, body);
        }
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      pollfd fd{m_process.standardOutputFd(), POLLIN, 0};
      // Polls in 100 ms steps, so the 10 s deadline is checked between reads.
      if (fd.fd < 0 || poll(&fd, 1, 100) < 0) return std::nullopt;  // fd < 0: end of output was read
      // The helper closing its output before a full frame means there is no reply.
      if (m_process.readAvailable(&m_buffer) == Process::ReadStatus::EndOfFile) return std::nullopt;
    }
  }
  // The exit status after end of input (-1 when it did not exit by itself).
  int finish() {
    // Closing standard input is the signal for a serving helper to end. -1 covers both a timeout
    // and death by signal.
    m_process.closeStandardInput();
    if (!m_process.waitUntilExit(10s)) return -1;
    return m_process.terminationReason() == Process::TerminationReason::Exit ? m_process.terminationStatus() : -1;
  }
  const std::string& unreadOutput() const { return m_buffer; }

 private:
  Process m_process;
  std::string m_buffer;
};

TEST_F(SoapRelayTest, ServingHelperAnswersCallAfterCallOnOneConnection) {
  std::optional<PlistValue> methodInfo = WebServicesSettings::webMethodInfo("Echo");
  ASSERT_TRUE(methodInfo);
  // Builds an Echo request as a binary property list for the given user name.
  auto request = [&](const std::string& user) {
    PlistValue::Dictionary r{
        {"url", PlistValue("http://127.0.0.1:" + std::to_string(m_port) + "/soap")},
        {"methodInfo", *methodInfo},
        {"methodName", PlistValue("Echo")},
        {"soapParamSubstitutions", PlistValue(PlistValue::Dictionary{{"<<USERNAME>>", PlistValue(user)}})}};
    return PlistValue(r).toBinary();
  };
  auto userOf = [](const std::string& reply) {
    auto value = PlistValue::fromBytes(reply);
    return value && value->get("user") ? value->get("user")->stringValue() : std::string("(none)");
  };
  ServingHelperDriver helper;
  struct Step {
    const char* name;
    PlistValue::Data request;
    uint32_t status;
    std::string user;  // empty: no reply body
  };
  // Malformed requests get kStatusNotADictionary with no body, yet the helper keeps serving the
  // valid calls between them.
  const Step steps[] = {
      {"a call", request("dave"), SoapRelay::kStatusOK, "dave"},
      {"no property list", PlistValue::Data{'n', 'o', 'p', 'e'}, SoapRelay::kStatusNotADictionary, ""},
      {"not a dictionary", PlistValue(PlistValue::Array{PlistValue("x")}).toBinary(), SoapRelay::kStatusNotADictionary,
       ""},
      {"the helper goes on", request("erin"), SoapRelay::kStatusOK, "erin"},
      {"an empty request", PlistValue::Data{}, SoapRelay::kStatusNotADictionary, ""},
      {"and again", request("frank"), SoapRelay::kStatusOK, "frank"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(helper.send(step.request));
    auto reply = helper.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, step.status);
    if (step.user.empty())
      EXPECT_TRUE(reply->second.empty());
    else
      EXPECT_EQ(userOf(reply->second), step.user);
  }
  // The frame's time limit bounds the call.
  m_delay = 2000ms;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper.send(request("slow"), 300));
  auto slow = helper.receive();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->first, static_cast<uint32_t>(SoapRelay::kStatusNoResult));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // After a clean end of input the helper exits with kStatusOK and has written nothing beyond the
  // replies read.
  EXPECT_EQ(helper.finish(), SoapRelay::kStatusOK);
  EXPECT_TRUE(helper.unreadOutput().empty());
  auto received = requests();
  ASSERT_GE(received.size(), 3u);
  // The first three answered calls share the client port, so one HTTP connection served them all.
  EXPECT_EQ(received[0].remotePort, received[1].remotePort) << "the connection is kept";
  EXPECT_EQ(received[1].remotePort, received[2].remotePort) << "the connection is kept";
}

TEST_F(SoapRelayTest, ServingHelperEndsOnABrokenRequestFrame) {
  struct Case {
    const char* name;
    PlistValue::Data bytes;
  };
  // The header promises 100 bytes, but only 10 follow before input ends.
  PlistValue::Data inBody = frameHeader(100, 0);
  inBody.insert(inBody.end(), 10, 'x');
  const Case cases[] = {
      {"end of input inside the header", PlistValue::Data{5, 0, 0}},
      {"end of input inside the request", inBody},
      {"length above the limit", frameHeader(SoapRelay::kMaxFrameBytes + 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingHelperDriver helper;
    ASSERT_TRUE(helper.sendRaw(c.bytes));
    // A broken frame ends the serving helper with kStatusUndecodableArgument and no reply.
    EXPECT_EQ(helper.finish(), SoapRelay::kStatusUndecodableArgument);
    EXPECT_TRUE(helper.unreadOutput().empty());
  }
}

TEST_F(SoapRelayTest, ServingHelperIsKeptBetweenCallsAndEndedWhenIdle) {
  SoapRelayClient::TEST_setMode(Mode::Serve);
  // Calls are 200 ms apart with an idle limit of 600 ms, so the helper must survive between them.
  SoapRelayClient::TEST_setIdleLimit(600ms);
  std::set<pid_t> helpers;
  for (int i = 0; i < 4; ++i) {
    PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("user" + std::to_string(i))}};
    auto result = WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, &params, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get("user")->stringValue(), "user" + std::to_string(i));
    auto pid = SoapRelayClient::TEST_servingHelperPid();
    ASSERT_TRUE(pid);
    helpers.insert(*pid);
    std::this_thread::sleep_for(200ms);  // shorter than the idle limit
  }
  EXPECT_EQ(helpers.size(), 1u) << "one helper served every call";
  auto received = requests();
  ASSERT_EQ(received.size(), 4u);
  // One client port for all four requests means the helper also kept its HTTP connection.
  for (const auto& r : received) EXPECT_EQ(r.remotePort, received[0].remotePort) << "the connection is kept";

  // Idle: ended and reaped without any call.
  pid_t helper = *helpers.begin();
  // After the last call, the helper must end and be reaped within 5 s without any further call.
  EXPECT_TRUE(waitUntil([&] { return processIsGone(helper); }, 5s));
  EXPECT_EQ(SoapRelayClient::servingHelperCount(), 0u);
  // The next call starts another.
  EXPECT_TRUE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, nullptr));
  auto next = SoapRelayClient::TEST_servingHelperPid();
  ASSERT_TRUE(next);
  // A new pid shows a fresh helper was started rather than a dead one reused.
  EXPECT_NE(*next, helper);
}

TEST_F(SoapRelayTest, HelperKilledInACallFailsThatCallOnlyAndIsReplaced) {
  SoapRelayClient::TEST_setMode(Mode::Serve);
  ASSERT_TRUE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, nullptr));
  std::optional<pid_t> first = SoapRelayClient::TEST_servingHelperPid();
  ASSERT_TRUE(first);
  // Kills the helper while it is blocked waiting for this server's answer.
  setOnRequest([pid = *first] { kill(pid, SIGKILL); });  // while the helper waits for the answer
  Error error;
  EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 0) << "a failed helper reports no error object";
  EXPECT_TRUE(processIsGone(*first)) << "reaped";
  // The dead helper was reaped and dropped from the client's list.
  EXPECT_EQ(SoapRelayClient::servingHelperCount(), 0u);

  // Clears the hook so the next call runs normally.
  setOnRequest(nullptr);
  PlistValue::Dictionary params{{"<<USERNAME>>", PlistValue("after")}};
  auto result = WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, &params, &error);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get("user")->stringValue(), "after");
  std::optional<pid_t> second = SoapRelayClient::TEST_servingHelperPid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(SoapRelayTest, BrokenServingHelperRepliesGiveNilAndTheHelperIsReplaced) {
  SoapRelayClient::TEST_setMode(Mode::Serve);
  PlistValue::Data dict = PlistValue(PlistValue::Dictionary{{"a", PlistValue("b")}}).toBinary();
  PlistValue::Data array = PlistValue(PlistValue::Array{PlistValue("x")}).toBinary();
  // Reply frames carry (status, length) in their header, the reverse of request frames.
  auto frame = [](uint32_t status, const PlistValue::Data& body) {
    PlistValue::Data bytes = frameHeader(status, static_cast<uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  // Cutting three bytes off the body leaves a frame whose header promises more than arrives.
  PlistValue::Data truncated = frame(0, dict);
  truncated.resize(truncated.size() - 3);
  struct Case {
    const char* name;
    std::string script;  // after reading the request's header
    bool keepsHelper;    // a well-framed reply with status 0
  };
  // Only a well-framed reply with status 0 leaves the helper kept, even when its body is not a
  // dictionary. The "sleep 5" cases stay alive, so the client itself must end them within the 4 s
  // bound.
  const Case cases[] = {
      {"garbage then end of output", "printf 'garbage'", false},
      {"reply cut short", printfBytes(truncated), false},
      {"status 252 (no result)", printfBytes(frame(SoapRelay::kStatusNoResult, {})), false},
      {"failing status with a dictionary", printfBytes(frame(3, dict)), false},
      {"length beyond the limit", printfBytes(frameHeader(0, SoapRelay::kMaxFrameBytes + 1)), false},
      {"status 0 without a body", printfBytes(frame(0, {})) + "; sleep 5", false},
      {"not a dictionary", printfBytes(frame(0, array)) + "; sleep 5", true},
      {"killed", "kill -9 $$", false},
      {"silent exit", "exit 0", false},
  };
  test::TempDir dir;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path per case: a helper for another path is never reused.
    std::filesystem::path script = dir / ("fake-relay-" + std::to_string(index++));
    // Each fake first reads and discards the first 8 bytes of the request before its scripted
    // reply.
    test::writeFile(script, "#!/bin/sh\nhead -c 8 >/dev/null\n" + c.script + "\n");
    chmod(script.c_str(), 0755);
    WebServiceBroker::TEST_setSoapRelayPath(script);
    Error error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // Whether a helper is still recorded after the call must match the case's keepsHelper.
    EXPECT_EQ(SoapRelayClient::TEST_servingHelperPid().has_value(), c.keepsHelper);
    if (!c.keepsHelper) {
      EXPECT_TRUE(childArgumentLists().empty()) << "ended and reaped";
    }
  }
  // The real helper serves again.
  WebServiceBroker::TEST_setSoapRelayPath({});
  EXPECT_TRUE(WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, nullptr));
  // The count of one shows the kept "not a dictionary" fake was ended once the real helper took
  // over.
  EXPECT_EQ(SoapRelayClient::servingHelperCount(), 1u) << "the fake helpers were all ended";
}

// Written by the death-test child's calling thread. -1 means no helper was recorded.
pid_t g_helperAtExit = -1;

// Runs after the client's own exit handler (registered later): the helper
// must be gone by then, reaped and not a zombie.
void checkHelperEndedAtExit() { _exit(g_helperAtExit > 0 && processIsGone(g_helperAtExit) ? 0 : 3); }

TEST_F(SoapRelayTest, ServingHelperIsEndedAndReapedWhenTheApplicationExits) {
  // In the threadsafe style the child is a fresh run of the test binary. checkHelperEndedAtExit is
  // therefore registered before the client's handler, and since atexit handlers run in reverse
  // order, it runs after that handler.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the client's handler comes later
  // Exit code 0 only if the helper was gone. 3 means it was still there, and 4 means the call
  // itself failed.
  EXPECT_EXIT(
      {
        std::atexit(checkHelperEndedAtExit);
        SoapRelayClient::TEST_setMode(Mode::Serve);
        // The helper belongs to a thread that is still alive at exit, so
        // only the exit handler can end it.
        std::atomic<bool> called{false};
        std::thread([&called] {
          if (!WebServiceBroker::invokeSOAPMethodWithName("Echo", nullptr, nullptr, nullptr)) _exit(4);
          g_helperAtExit = SoapRelayClient::TEST_servingHelperPid().value_or(-1);
          called = true;
          // Parks the thread forever, so it is still alive when std::exit runs the handlers.
          for (;;) pause();
        }).detach();
        while (!called) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SoapRelayClientModeTest, TheInformationDictionarySelectsTheTransport) {
  struct Case {
    const char* name;
    std::optional<PlistValue> value;
    SoapRelayClient::Mode mode;
  };
  // Only the exact word "per-call" selects PerCall. A missing key, an unknown word or a value that
  // is not text all fall back to Serve.
  const Case cases[] = {
      {"missing", std::nullopt, Mode::Serve},
      {"serve", PlistValue("serve"), Mode::Serve},
      {"per-call", PlistValue("per-call"), Mode::PerCall},
      {"unknown word", PlistValue("in-process"), Mode::Serve},
      {"not text", PlistValue(int64_t{1}), Mode::Serve},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A minimal information dictionary with an identifier, plus the mode key when the case has
    // one.
    PlistValue::Dictionary info{{"CFBundleIdentifier", PlistValue("org.quayside.test")}};
    if (c.value) info[ConfigKeys::SK_ADM_SoapRelayMode] = *c.value;
    ASSERT_TRUE(PlistValue(info).writeFile(dir / "Info.plist", PlistValue::Format::Xml, nullptr));
    Bundle bundle(dir.path());
    EXPECT_EQ(SoapRelayClient::modeFromConfiguration(Configuration(bundle)), c.mode);
  }
  // The shipped bundle serves.
  Bundle shipped(QS_SOURCE_DIR "/bundle");
  // The shipped bundle sets the key to "serve" explicitly rather than relying on the fallback.
  EXPECT_EQ(SoapRelayClient::modeFromConfiguration(Configuration(shipped)), Mode::Serve);
  EXPECT_EQ(Configuration(shipped).stringForKey(ConfigKeys::SK_ADM_SoapRelayMode), "serve");
}

}  // namespace
}  // namespace qs
