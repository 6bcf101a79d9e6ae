#include "service/BlockReadingServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace qs::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferBytes = size_t{256} << 10;

std::chrono::milliseconds timeoutOf(time_t sec, time_t usec) {
  return std::chrono::milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

// Waits until the socket is ready for `events` (or has an error or hang-up
// to report), for at most `timeout`. False when the time ran out.
bool waitFor(int sock, short events, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  pollfd entry{sock, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int n = poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// One connection's socket, read through a large buffer: a receive takes
// whatever the socket holds (up to the buffer), and a poll is made only when
// the socket has nothing yet. The HTTP layer's small reads, down to single
// bytes for the request line and headers, are then copies out of the buffer.
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int sock, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : m_sock(sock), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout), m_buffer(new char[kReadBufferBytes]) {}

  bool hasBufferedBytes() const { return m_begin < m_end; }

  bool is_readable() const override { return hasBufferedBytes() || waitFor(m_sock, POLLIN, m_readTimeout); }

  // Writable, and the peer has not closed its side (a peer that is gone
  // shows as a readable socket whose peek finds the end).
  bool is_writable() const override {
    if (!waitFor(m_sock, POLLOUT, m_writeTimeout)) return false;
    pollfd entry{m_sock, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0) return true;
    char byte;
    return recv(m_sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!hasBufferedBytes()) {
      ssize_t n = receive(m_buffer.get(), kReadBufferBytes);
      if (n <= 0) return n;
      m_begin = 0;
      m_end = static_cast<size_t>(n);
    }
    size_t n = std::min(size, m_end - m_begin);
    std::memcpy(ptr, m_buffer.get() + m_begin, n);
    m_begin += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = send(m_sock, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(m_sock, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(m_sock, false, ip, port); }
  socket_t socket() const override { return m_sock; }

 private:
  // One receive of what the socket holds; waits (up to the read timeout)
  // only when it holds nothing. 0 at the end of the stream, -1 on an error
  // or when the time ran out.
  ssize_t receive(char* into, size_t size) {
    for (;;) {
      ssize_t n = recv(m_sock, into, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(m_sock, POLLIN, m_readTimeout)) return -1;
    }
  }

  int m_sock;
  std::chrono::milliseconds m_readTimeout, m_writeTimeout;
  std::unique_ptr<char[]> m_buffer;
  size_t m_begin = 0, m_end = 0;
};

}  // namespace

// The connection loop: serve requests while the server runs, the
// connection's request count lasts and the next request starts within the
// keep-alive time. The wait is made in short slices so that a stopping
// server lets go of its idle connections at once.
bool BlockReadingServer::process_and_close_socket(socket_t sock) {
  BufferedSocketStream stream(sock, timeoutOf(read_timeout_sec_, read_timeout_usec_),
                              timeoutOf(write_timeout_sec_, write_timeout_usec_));
  bool served = false;
  for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
    const Clock::time_point idleUntil = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    bool requestWaiting = stream.hasBufferedBytes();
    while (!requestWaiting && svr_sock_ != INVALID_SOCKET && Clock::now() < idleUntil)
      requestWaiting = waitFor(sock, POLLIN, std::chrono::milliseconds(50));
    if (!requestWaiting || svr_sock_ == INVALID_SOCKET) break;
    bool connectionClosed = false;
    served = process_request(stream, count == 1, connectionClosed, nullptr);
    if (!served || connectionClosed) break;
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return served;
}

}  // namespace qs::service
