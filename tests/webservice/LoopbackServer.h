#pragma once

// An HTTP server on a loopback port for the length of one test, recording
// every request it has answered. Handlers are registered on server() before
// start().

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webservice/SoapRelayClient.h"

namespace qs::test {

struct ReceivedHttpRequest {
  std::string method;
  std::string path;
  std::string version;
  std::string body;
  httplib::Headers headers;
  int remotePort = -1;

  // The value of a header (names compared ignoring case), "<none>" when absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    m_server.set_payload_max_length(64u << 20);
    // Recorded once the handler has read the body and answered.
    m_server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back({req.method, req.path, req.version, req.body, req.headers, req.remote_port});
    });
  }
  ~LoopbackServer() { stop(); }

  httplib::Server& server() { return m_server; }

  // Binds to a free port and serves on a thread of its own.
  int start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) return m_port;
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_port;
  }
  void stop() {
    m_stopping = true;
    // Serving SoapRelay helpers keep a connection open, which the server
    // would wait for (its keep-alive time) before it stops.
    SoapRelayClient::endServingHelpers();
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  // True once stop() began: handlers that wait in a loop end early.
  bool stopping() const { return m_stopping; }
  // Sleeps up to `duration`, ending early when the server is stopping.
  void pause(std::chrono::milliseconds duration) const {
    auto end = std::chrono::steady_clock::now() + duration;
    while (!m_stopping && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  int port() const { return m_port; }
  std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string base() const { return "http://" + hostAndPort(); }

  std::vector<ReceivedHttpRequest> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::vector<ReceivedHttpRequest> m_requests;
};

}  // namespace qs::test
