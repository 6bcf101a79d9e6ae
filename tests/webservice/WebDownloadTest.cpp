// Downloads over libcurl against a loopback server that answers exactly the
// bytes a test gives it: whole bodies, bodies cut short of their announced
// length, error statuses, a stalled body that a stop must end at once, and a
// target that already exists.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/TempDir.h"
#include "webservice/BackupService.h"
#include "webservice/WebServiceBroker.h"

namespace qs {
namespace {

// Accepts one connection, reads the request head, writes `head` and `body`
// (the body in two halves with `pause` between), then holds the connection
// for `hold` before closing it.
class OneShotServer {
 public:
  // addr is zeroed, so sin_port is 0 and the kernel picks a free loopback port; getsockname then
  // reads that port back into m_port. A backlog of 1 suits the single connection.
  OneShotServer(std::string head, std::string body, std::chrono::milliseconds pause = {},
                std::chrono::milliseconds hold = {}) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 1);
    socklen_t len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // [=, this] copies head, body, pause and hold into the thread, so they outlive the
    // constructor's parameters. this gives access to m_listen.
    m_thread = std::thread([=, this] {
      const int c = accept(m_listen, nullptr, nullptr);
      // accept fails once the destructor shuts the listening socket down before any client
      // connected; the thread then ends without writing anything.
      if (c < 0) return;
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the request head. A closed or failed read ends the
      // loop early, and the reply is still sent.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
      (void)!send(c, body.data(), body.size() / 2, MSG_NOSIGNAL);
      std::this_thread::sleep_for(pause);
      (void)!send(c, body.data() + body.size() / 2, body.size() - body.size() / 2, MSG_NOSIGNAL);
      std::this_thread::sleep_for(hold);
      close(c);
    });
  }
  // shutdown wakes a thread still blocked in accept, so join cannot hang when no client came. The
  // socket is closed only after the thread is done with it.
  ~OneShotServer() {
    shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    close(m_listen);
  }
  // The server never reads the request line, so the path and query only have to look like a
  // download URL.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/download/t?rand2=1&rand3=0"; }

 private:
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
};

// With an empty contentLength the header is left out, and the end of the body is known only from
// the close that "Connection: close" announces.
std::string head(int status, const std::string& contentLength) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/octet-stream\r\n";
  if (!contentLength.empty()) h += "Content-Length: " + contentLength + "\r\n";
  return h + "Connection: close\r\n\r\n";
}

// Success and a file at the target require a 2xx status and the whole body. A short body or an
// error status must fail with a message and leave no file.
TEST(WebDownloadTest, OnlyAWholeAnsweredBodyCounts) {
  const std::string body = test::randomBytes(100000, 3);
  struct Case {
    const char* what;
    std::string head, body;
    bool ok;
  };
  // The short case announces 100000 bytes, sends 60000, then closes.
  const std::vector<Case> cases{
      {"whole, announced", head(200, "100000"), body, true},
      {"whole, length unannounced", head(200, ""), body, true},
      {"cut short of the announced length", head(200, "100000"), body.substr(0, 60000), false},
      {"not found", head(404, "9"), "not found", false},
      {"server error", head(500, "5"), "error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    OneShotServer server(c.head, c.body);
    const std::string to = (dir / "piece").string();
    // These start values differ from anything the callback can report, so a mismatch also shows
    // when the callback never ran.
    int64_t lastReceived = -1, lastAnnounced = -2;
    Error error;
    const bool ok = WebServiceBroker::downloadURLToFile(
        server.url(), to,
        [&](int64_t received, int64_t announced) {
          lastReceived = received;
          lastAnnounced = announced;
          // Returning true lets the transfer go on; the next test returns false to ask for a stop.
          return true;
        },
        &error);
    EXPECT_EQ(ok, c.ok) << error.description;
    if (c.ok) {
      EXPECT_TRUE(test::readFile(to) == c.body);
      EXPECT_EQ(lastReceived, 100000);
      // The announced size is the Content-Length of 100000 when it was sent, and -1 otherwise.
      EXPECT_EQ(lastAnnounced, c.head.find("Content-Length") != std::string::npos ? 100000 : -1);
    } else {
      EXPECT_FALSE(std::filesystem::exists(to));  // no partial file
      EXPECT_FALSE(error.description.empty());
    }
  }
}

// The flag flips after 300 ms while the server is paused for 3000 ms mid-body. The call must
// return within 1500 ms, long before the pause ends, with kDownloadCancelled and no file.
TEST(WebDownloadTest, AStopEndsAStalledDownloadAtOnceAndAnExistingFileIsKept) {
  test::TempDir dir;
  // Half the body, then nothing for 3 s.
  OneShotServer server(head(200, "200000"), test::randomBytes(200000, 4), std::chrono::milliseconds(3000));
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Error error;
  const std::string to = (dir / "piece").string();
  EXPECT_FALSE(WebServiceBroker::downloadURLToFile(
      server.url(), to, [&](int64_t, int64_t) { return !stop.load(); }, &error));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(error.code, BackupService::kDownloadCancelled);
  EXPECT_FALSE(std::filesystem::exists(to));

  // The target already exists and holds "mine"; the failing download to port 1 must leave that
  // content in place.
  test::writeFile(dir / "taken", "mine");
  EXPECT_FALSE(WebServiceBroker::downloadURLToFile("http://127.0.0.1:1/x", (dir / "taken").string(), {}, &error));
  EXPECT_EQ(test::readFile(dir / "taken"), "mine");
}

}  // namespace
}  // namespace qs
