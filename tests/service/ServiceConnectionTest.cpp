// Slow, idle and greedy clients against the plain-HTTP server: connections
// that dribble their request heads or bodies, or sit idle, must not keep the
// service from answering everyone else, and are closed at their deadlines.
// Everything runs on loopback with a handful of workers and short limits.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::RunningService;

// A TCP connection to the service from the loopback address `source`
// (127.0.0.1, 127.0.0.2, ...), non-blocking off; -1 when it cannot connect.
int connectFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What arrives on `fd` until the peer closes or `timeout` passes; `closed`
// tells which of the two ended it.
std::string receiveFor(int fd, milliseconds timeout, bool* closed = nullptr) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string got;
  char buf[4096];
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) return got;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// A whole request from `source` on a connection of its own: the status line
// of its answer, or "" when none came within `timeout`.
std::string statusOfRequest(int port, const char* source, milliseconds timeout) {
  int fd = connectFrom(source, port);
  if (fd < 0) return "(no connection)";
  sendAll(fd, "GET /no/such/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = receiveFor(fd, timeout);
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Sends `piece` on every connection every `interval` until stopped (or a
// connection is closed by the service, which then stops being fed).
class Dribbler {
 public:
  Dribbler(std::vector<int> fds, std::string piece, milliseconds interval)
      : m_fds(std::move(fds)), m_thread([this, piece, interval] {
          for (int round = 0; round < 200 && !m_stop; ++round) {
            for (int fd : m_fds) send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~Dribbler() {
    m_stop = true;
    m_thread.join();
    for (int fd : m_fds) close(fd);
  }

 private:
  std::vector<int> m_fds;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

ServiceOptions limits(int threads) {
  ServiceOptions o;
  o.threads = threads;
  return o;
}

TEST(ServiceConnectionTest, SlowRequestHeadsHoldNoWorkerAndAreCutAtTheirDeadline) {
  ServiceOptions o = limits(2);
  o.headerTimeout = milliseconds(2500);
  RunningService service(o);

  // Eight connections (four times the workers) that send one header line
  // every 200 ms and never end their heads.
  std::vector<int> slow;
  const Clock::time_point started = Clock::now();
  for (int i = 0; i < 8; ++i) {
    int fd = connectFrom("127.0.0.1", service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /soap/account HTTP/1.1\r\nHost: x\r\n"));
    slow.push_back(fd);
  }
  Dribbler dribbler(slow, "X-Slow: still coming\r\n", milliseconds(200));
  std::this_thread::sleep_for(milliseconds(300));

  // Everyone else, from the same address too, is answered at once.
  EXPECT_EQ(statusOfRequest(service.port(), "127.0.0.1", milliseconds(1500)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusOfRequest(service.port(), "127.0.0.2", milliseconds(1500)), "HTTP/1.1 404 Not Found");

  // Each slow connection gets 408 and is closed once its head is overdue,
  // although a line keeps arriving well within any single read's timeout.
  for (int fd : slow) {
    bool closed = false;
    std::string answer = receiveFor(fd, milliseconds(6000), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  }
  EXPECT_GE(Clock::now() - started, milliseconds(2500));
  EXPECT_LT(Clock::now() - started, milliseconds(7000));
}

TEST(ServiceConnectionTest, IdleConnectionsHoldNoWorkerAndAreClosedInTurn) {
  ServiceOptions o = limits(2);
  o.idleTimeout = milliseconds(4000);
  o.maxConnections = 1000;
  RunningService service(o);

  // 1,500 connections that never send anything: more than the service keeps
  // open, so the first ones are closed to make room for the later ones.
  std::vector<int> idle;
  for (int i = 0; i < 1500; ++i) {
    int fd = connectFrom("127.0.0.1", service.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const Clock::time_point opened = Clock::now();
  EXPECT_EQ(statusOfRequest(service.port(), "127.0.0.1", milliseconds(1500)), "HTTP/1.1 404 Not Found");

  bool closed = false;
  receiveFor(idle.front(), milliseconds(1000), &closed);
  EXPECT_TRUE(closed) << "the longest idle connection is closed for the newer ones";
  // A recent one stays open until its idle time is up, then is closed.
  receiveFor(idle.back(), milliseconds(500), &closed);
  EXPECT_FALSE(closed);
  receiveFor(idle.back(), milliseconds(8000), &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - opened, milliseconds(3900));
  for (int fd : idle) close(fd);
}

TEST(ServiceConnectionTest, SlowBodiesHoldABoundedShareOfWorkersUntilTheirDeadline) {
  ServiceOptions o = limits(4);
  o.maxWorkersPerAddress = 2;
  o.requestTimeout = milliseconds(1500);
  RunningService service(o);

  // Six requests from one address whose bodies arrive a byte per 100 ms.
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    int fd = connectFrom("127.0.0.1", service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /soap/account HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n<"));
    slow.push_back(fd);
  }
  const Clock::time_point started = Clock::now();
  Dribbler dribbler(slow, "x", milliseconds(100));
  std::this_thread::sleep_for(milliseconds(300));

  // Another address still finds workers.
  EXPECT_EQ(statusOfRequest(service.port(), "127.0.0.2", milliseconds(1000)), "HTTP/1.1 404 Not Found");

  // Every slow request is cut off once its time is up (those that waited
  // for one of their address's workers get their full time once served).
  for (int fd : slow) {
    bool closed = false;
    receiveFor(fd, milliseconds(8000), &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(Clock::now() - started, milliseconds(1400));
  EXPECT_LT(Clock::now() - started, milliseconds(9000));
  EXPECT_EQ(statusOfRequest(service.port(), "127.0.0.1", milliseconds(1000)), "HTTP/1.1 404 Not Found");
}

TEST(ServiceConnectionTest, OversizedHeadsAreRefused) {
  RunningService service(limits(2));
  int fd = connectFrom("127.0.0.1", service.port());
  ASSERT_GE(fd, 0);
  // 64 KiB of header lines, the largest head taken, with no end in sight
  // (exactly that much, so that nothing is left unread when it is refused).
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < (64u << 10)) head += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  head.resize(64u << 10);
  ASSERT_TRUE(sendAll(fd, head));
  bool closed = false;
  std::string answer = receiveFor(fd, milliseconds(3000), &closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer;
}

}  // namespace
}  // namespace qs::service
