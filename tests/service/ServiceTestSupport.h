#pragma once

// A quayside-service running in this test process on a free loopback port,
// with its data folder in a temporary folder, and small HTTP helpers.
//
// addAccount() also remembers the account's password (testAccounts()), so
// that the helpers below send its Basic credentials as a client would.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "common/TempDir.h"
#include "service/ServiceServer.h"
#include "service/ServiceStore.h"
#include "service/SoapMessage.h"
#include "util/Base64.h"

namespace qs::service::test {

// The passwords of the accounts the tests added, so that requests can carry
// the named account's credentials as the client does; the last added is
// used by requests that name no account.
struct TestAccounts {
  std::map<std::string, std::string> passwords;
  std::string lastAdded;
};
inline TestAccounts& testAccounts() {
  static TestAccounts accounts;
  return accounts;
}
inline void rememberPassword(const std::string& user, const std::string& password) {
  testAccounts().passwords[user] = password;
  testAccounts().lastAdded = user;
}
inline void forgetPassword(const std::string& user) { testAccounts().passwords.erase(user); }

class RunningService {
 public:
  explicit RunningService(ServiceOptions options = {}) : m_options(std::move(options)) {
    m_options.host = "127.0.0.1";
    m_options.port = 0;
    start();
  }
  ~RunningService() { stop(); }

  void start() {
    Error error;
    m_store = ServiceStore::open(m_dir.path() / "data", &error);
    if (!m_store) throw std::runtime_error(error.description);
    m_server = std::make_unique<ServiceServer>(*m_store, m_options);
    if (!m_server->start(&error)) throw std::runtime_error(error.description);
  }
  void stop() {
    if (m_server) m_server->stop();
    m_server.reset();
    m_store.reset();
  }
  // A new server over the same data folder, as after a restart.
  void restart() {
    stop();
    start();
  }
  // The same, with other options (faults, say) on the same port, so that
  // clients pointed at the service find it again.
  void restart(ServiceOptions options) {
    const int samePort = port();
    stop();
    m_options = std::move(options);
    m_options.host = "127.0.0.1";
    m_options.port = samePort;
    start();
  }

  ServiceStore& store() { return *m_store; }
  int port() const { return m_server->port(); }
  std::string address() const { return m_server->address(); }
  std::filesystem::path dataDirectory() const { return m_dir.path() / "data"; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30, 0);
    return c;
  }

  void addAccount(const std::string& user, const std::string& password, const std::string& status = "Active") {
    AccountRecord a;
    a.userName = user;
    a.status = status;
    Error error;
    if (!m_store->addAccount(a, password, &error)) throw std::runtime_error(error.description);
    rememberPassword(user, password);
  }

 private:
  qs::test::TempDir m_dir;
  ServiceOptions m_options;
  std::unique_ptr<ServiceStore> m_store;
  std::unique_ptr<ServiceServer> m_server;
};

// A request envelope as the client writes it; values are escaped here.
inline std::string soapEnvelope(const std::string& method,
                                const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body><" +
      method + " xmlns=\"urn:quayside:service\">";
  for (const auto& [name, value] : params) body += "<" + name + ">" + SoapMessage::escape(value) + "</" + name + ">";
  return body + "</" + method + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Text of the first <name>...</name> of an answer (entities left as sent);
// "(missing)" when there is none.
inline std::string elementText(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "(missing)";
  open += name.size() + 2;
  size_t close = xml.find("</" + name + ">", open);
  if (close == std::string::npos) return "(missing)";
  return xml.substr(open, close - open);
}

struct SoapAnswer {
  int status = 0;
  std::string body;
  std::string operator[](const std::string& name) const { return elementText(body, name); }
};

inline std::string b64(const std::string& text) {
  return Base64::base64EncodingWithLineLength(text, Base64::kNoLineBreaks);
}

// The value of an "Authorization: Basic" header.
inline std::string basicAuthorization(const std::string& user, const std::string& password) {
  return "Basic " + b64(user + ":" + password);
}

// The credentials a client would send for `user`: empty when the tests know
// no password for it.
inline std::string authorizationFor(const std::string& user) {
  auto it = testAccounts().passwords.find(user);
  return it == testAccounts().passwords.end() ? std::string() : basicAuthorization(user, it->second);
}

// Posts the envelope with `authorization` as its Authorization header (none
// when empty).
inline SoapAnswer callSoapWith(const RunningService& service, const std::string& authorization,
                               const std::string& method,
                               const std::vector<std::pair<std::string, std::string>>& params,
                               const std::string& path = "/soap/account") {
  httplib::Client c = service.client();
  httplib::Headers headers;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  auto res = c.Post(path, headers, soapEnvelope(method, params), "text/xml; charset=utf-8");
  if (!res) return {};
  return {res->status, res->body};
}

// Posts the envelope as the client would: with the registered credentials
// of the user the parameters name ("userName" or "uName"), or of the
// account registered last when they name none.
inline SoapAnswer callSoap(const RunningService& service, const std::string& method,
                           const std::vector<std::pair<std::string, std::string>>& params,
                           const std::string& path = "/soap/account") {
  std::string user = testAccounts().lastAdded;
  for (const auto& [name, value] : params)
    if (name == "userName" || name == "uName") user = value;
  return callSoapWith(service, authorizationFor(user), method, params, path);
}

// The headers of an upload request for `user`, with the user's registered
// credentials when there are any.
inline httplib::Headers uploadHeaders(const std::string& user, const std::string& folder,
                                      const std::string& clientPath) {
  httplib::Headers headers = {{"X-Quayside-FileName", b64(clientPath)},
                              {"X-Quayside-Guid", "4C0A8F0E-5B1D-4E7B-9F7A-1D2E3F405162"},
                              {"X-Quayside-UserName", b64(user)},
                              {"X-Quayside-ServerDirPath", b64(folder)},
                              {"User-Agent", "Mac/0.1.0"}};
  if (std::string authorization = authorizationFor(user); !authorization.empty())
    headers.emplace("Authorization", authorization);
  return headers;
}

// A plain TCP connection to the service on loopback (for requests written
// byte by byte), with a 10 s receive limit; -1 when it cannot connect.
inline int connectToService(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

}  // namespace qs::service::test
