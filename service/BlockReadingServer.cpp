#include "service/BlockReadingServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logging/Log.h"

namespace qs::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferBytes = size_t{256} << 10;
// How often the event thread looks for connections past their deadlines.
constexpr std::chrono::milliseconds kSweepInterval{50};
// Set while a worker serves a request whose answer says "Connection: close".
thread_local bool t_answerClosesConnection = false;

// How long a connection that is being closed after an answer still has its
// incoming bytes read and dropped (see Connection::draining).
constexpr std::chrono::milliseconds kDrainTime{2000};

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

// Sends a short answer without waiting: the peer that gets it is being
// dropped, so whatever the socket cannot take at once is lost.
void sendRefusal(int sock, const char* statusLine) {
  std::string answer = std::string("HTTP/1.1 ") + statusLine + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)!send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One open connection. Owned by one party at a time: the accept loop, the
// event thread, the ready queue or a worker.
struct Connection {
  int fd = -1;
  std::string address;               // peer address, numeric
  std::string pending;               // received and not yet handed to the HTTP layer
  size_t scanned = 0;                // bytes of `pending` searched for the end of the head
  Clock::time_point idleSince;       // when it last had nothing pending
  Clock::time_point requestStarted;  // first byte of the request under way
  Clock::time_point headArrived;     // when that request's head was complete
  size_t served = 0;                 // requests answered
  // Closing after an answer: our side is shut, and what the peer still
  // sends (the rest of a refused body) is read and dropped until it closes
  // or the drain time is up. Closing at once, with bytes unread, would reset
  // the connection and could cost the peer the answer it has not read yet.
  bool draining = false;
  Clock::time_point drainUntil;

  ~Connection() {
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
  // Whether `pending` holds a whole request head.
  bool headComplete() {
    size_t from = scanned > 3 ? scanned - 3 : 0;
    bool found = pending.find("\r\n\r\n", from) != std::string::npos;
    scanned = pending.size();
    return found;
  }
};

// A worker's view of its connection: the socket read through the worker's
// large buffer, which starts with the bytes the event thread already
// received. A receive takes whatever the socket holds (up to the buffer), and
// a poll is made only when the socket has nothing yet. Reads fail once the
// request's deadline has passed.
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int sock, char* buffer, const std::string& preloaded, std::chrono::milliseconds readTimeout,
                       std::chrono::milliseconds writeTimeout, Clock::time_point deadline)
      : m_sock(sock),
        m_readTimeout(readTimeout),
        m_writeTimeout(writeTimeout),
        m_deadline(deadline),
        m_buffer(buffer),
        m_end(preloaded.size()) {
    std::memcpy(m_buffer, preloaded.data(), preloaded.size());
  }

  bool hasBufferedBytes() const { return m_begin < m_end; }
  bool timedOut() const { return m_timedOut; }
  // The bytes received beyond what the HTTP layer has read (a pipelined
  // next request).
  std::string leftover() const { return std::string(m_buffer + m_begin, m_end - m_begin); }

  bool is_readable() const override { return hasBufferedBytes() || waitFor(m_sock, POLLIN, readWait()); }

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
      ssize_t n = receive(m_buffer, kReadBufferBytes);
      if (n <= 0) return n;
      m_begin = 0;
      m_end = static_cast<size_t>(n);
    }
    size_t n = std::min(size, m_end - m_begin);
    std::memcpy(ptr, m_buffer + m_begin, n);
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
  // The read timeout, cut short by the request's deadline.
  std::chrono::milliseconds readWait() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), m_readTimeout);
  }

  // One receive of what the socket holds; waits (up to the read timeout or
  // the deadline) only when it holds nothing. 0 at the end of the stream,
  // -1 on an error or when the time ran out.
  ssize_t receive(char* into, size_t size) {
    for (;;) {
      ssize_t n = recv(m_sock, into, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (Clock::now() >= m_deadline) {
        m_timedOut = true;
        return -1;
      }
      if (!waitFor(m_sock, POLLIN, readWait()) && Clock::now() >= m_deadline) {
        m_timedOut = true;
        return -1;
      }
    }
  }

  int m_sock;
  std::chrono::milliseconds m_readTimeout, m_writeTimeout;
  Clock::time_point m_deadline;
  char* m_buffer;
  size_t m_begin = 0, m_end = 0;
  bool m_timedOut = false;
};

}  // namespace

int ConnectionLimits::workersPerAddress() const {
  if (maxWorkersPerAddress > 0) return std::min(maxWorkersPerAddress, std::max(workers, 1));
  return std::max(1, std::max(workers, 1) * 3 / 4);
}

// The event thread and the workers of one listening run.
class BlockReadingServer::Hub {
 public:
  Hub(BlockReadingServer& server, const ConnectionLimits& limits) : m_server(server), m_limits(limits) {
    m_limits.maxHeadBytes = std::clamp<size_t>(m_limits.maxHeadBytes, 1024, kReadBufferBytes);
    m_limits.maxConnections = std::max<size_t>(m_limits.maxConnections, 1);
    m_perAddress = static_cast<size_t>(m_limits.workersPerAddress());
    allowDescriptors(m_limits.maxConnections + 256);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
    m_events = std::thread([this] { eventLoop(); });
    for (int i = 0; i < std::max(m_limits.workers, 1); ++i) m_workers.emplace_back([this] { workLoop(); });
  }

  ~Hub() { stop(); }

  // Takes a newly accepted socket (accept loop).
  void add(int sock) {
    // Answers go out as soon as they are written: with Nagle's algorithm a
    // response written in two sends (headers, then body) waits for the
    // client's delayed acknowledgement, about 40 ms per call on a kept
    // connection.
    const int noDelay = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    auto c = std::make_unique<Connection>();
    c->fd = sock;
    int port = 0;
    addressOf(sock, true, c->address, port);
    c->idleSince = Clock::now();
    m_open.fetch_add(1);
    handToEventThread(std::move(c));
  }

  // Stops taking requests: the event thread closes the connections that
  // wait for bytes, workers finish the requests they serve, and requests not
  // yet begun are dropped with their connections.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping && !m_events.joinable()) return;
      m_stopping = true;
    }
    m_workAvailable.notify_all();
    wake();
    if (m_events.joinable()) m_events.join();
    for (std::thread& t : m_workers)
      if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready.clear();
    m_incoming.clear();
    if (m_epoll >= 0) close(m_epoll);
    if (m_wake >= 0) close(m_wake);
    m_epoll = m_wake = -1;
  }

 private:
  // Raises the process's limit of open descriptors (up to its hard limit)
  // so that the connections allowed can be held.
  static void allowDescriptors(size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  void wake() {
    uint64_t one = 1;
    if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof one);
  }

  void handToEventThread(std::unique_ptr<Connection> c) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) {
        m_open.fetch_sub(1);
        return;  // closes it
      }
      m_incoming.push_back(std::move(c));
    }
    wake();
  }

  void makeReady(std::unique_ptr<Connection> c) {
    c->headArrived = Clock::now();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) {
        m_open.fetch_sub(1);
        return;  // closes it
      }
      m_ready.push_back(std::move(c));
    }
    m_workAvailable.notify_all();
  }

  void closeConnection(std::unique_ptr<Connection>& c) {
    c.reset();
    m_open.fetch_sub(1);
  }

  static void startDraining(Connection& c) {
    shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.pending.clear();
    c.idleSince = Clock::now();
    c.drainUntil = c.idleSince + kDrainTime;
  }

  // ------------------------------------------------------------ event thread

  void eventLoop() {
    std::vector<epoll_event> events(256);
    Clock::time_point nextSweep = Clock::now() + kSweepInterval;
    for (;;) {
      int n =
          epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), static_cast<int>(kSweepInterval.count()));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) break;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == m_wake) {
          uint64_t count;
          (void)!::read(m_wake, &count, sizeof count);
          continue;
        }
        auto it = m_waiting.find(fd);
        if (it != m_waiting.end()) receive(it);
      }
      takeIncoming();
      if (Clock::now() >= nextSweep) {
        sweep();
        nextSweep = Clock::now() + kSweepInterval;
      }
    }
    for (auto& [fd, c] : m_waiting) closeConnection(c);
    m_waiting.clear();
  }

  // New connections and those whose request was answered: each waits for
  // its next request here unless that request is already complete.
  void takeIncoming() {
    std::vector<std::unique_ptr<Connection>> incoming;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      incoming.swap(m_incoming);
    }
    for (auto& c : incoming) {
      if (!c->draining && c->headComplete()) {
        makeReady(std::move(c));
      } else {
        if (!c->draining && c->pending.size() >= m_limits.maxHeadBytes) {
          sendRefusal(c->fd, "431 Request Header Fields Too Large");
          startDraining(*c);
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = c->fd;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->fd, &event) != 0) {
          closeConnection(c);
          continue;
        }
        int fd = c->fd;
        m_waiting.emplace(fd, std::move(c));
      }
    }
    while (static_cast<size_t>(m_open.load()) > m_limits.maxConnections && dropLongestWaiting()) {
    }
  }

  // Closes the connection that has waited longest without being served.
  bool dropLongestWaiting() {
    auto oldest = m_waiting.end();
    Clock::time_point oldestSince = Clock::time_point::max();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
      Clock::time_point since = it->second->pending.empty() ? it->second->idleSince : it->second->requestStarted;
      if (since < oldestSince) {
        oldestSince = since;
        oldest = it;
      }
    }
    if (oldest == m_waiting.end()) return false;
    forget(oldest);
    return true;
  }

  void forget(std::unordered_map<int, std::unique_ptr<Connection>>::iterator it) {
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->first, nullptr);
    closeConnection(it->second);
    m_waiting.erase(it);
  }

  // Reads what a waiting connection has received, up to the head limit;
  // a complete head sends it to the workers.
  void receive(std::unordered_map<int, std::unique_ptr<Connection>>::iterator it) {
    Connection& c = *it->second;
    char buffer[16384];
    if (c.draining) {
      for (;;) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return forget(it);
      }
    }
    for (;;) {
      size_t room = m_limits.maxHeadBytes - std::min(c.pending.size(), m_limits.maxHeadBytes);
      if (room == 0) {
        sendRefusal(c.fd, "431 Request Header Fields Too Large");
        startDraining(c);
        return;
      }
      ssize_t n = recv(c.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return forget(it);  // closed by the peer, or failed
      if (c.pending.empty()) c.requestStarted = Clock::now();
      c.pending.append(buffer, static_cast<size_t>(n));
      if (c.headComplete()) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->first, nullptr);
        std::unique_ptr<Connection> ready = std::move(it->second);
        m_waiting.erase(it);
        return makeReady(std::move(ready));
      }
    }
  }

  // Closes connections idle past the idle timeout and those whose request
  // head has not arrived within the header timeout.
  void sweep() {
    const Clock::time_point now = Clock::now();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
      auto next = std::next(it);
      Connection& c = *it->second;
      if (c.draining) {
        if (now >= c.drainUntil) forget(it);
      } else if (c.pending.empty()) {
        if (now - c.idleSince >= m_limits.idleTimeout) forget(it);
      } else if (now - c.requestStarted >= m_limits.headerTimeout) {
        QSLogInfo("\nBlockReadingServer. Request head from %s incomplete after %lld ms: connection closed",
                  c.address.c_str(), static_cast<long long>(m_limits.headerTimeout.count()));
        sendRefusal(c.fd, "408 Request Timeout");
        startDraining(c);
      }
      it = next;
    }
  }

  // ----------------------------------------------------------------- workers

  // The oldest ready connection whose address has a worker to spare.
  std::unique_ptr<Connection> takeReady() {
    for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
      if (m_busy[(*it)->address] < m_perAddress) {
        std::unique_ptr<Connection> c = std::move(*it);
        m_ready.erase(it);
        return c;
      }
    }
    return nullptr;
  }

  void workLoop() {
    std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_workAvailable.wait(lock, [&] { return m_stopping || (c = takeReady()) != nullptr; });
        if (!c) return;
        ++m_busy[c->address];
      }
      const std::string address = c->address;
      serve(c, buffer.get());
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_busy.find(address);
        if (it != m_busy.end() && --it->second == 0) m_busy.erase(it);
      }
      m_workAvailable.notify_all();
    }
  }

  void serve(std::unique_ptr<Connection>& c, char* buffer) {
    const bool stopping = [&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_stopping;
    }();
    // The request's time runs while its bytes can arrive: from its first
    // byte to its complete head, then from now on (the time it waited for a
    // worker, reading nothing, does not count).
    const Clock::time_point deadline = Clock::now() + m_limits.requestTimeout - (c->headArrived - c->requestStarted);
    BufferedSocketStream stream(c->fd, buffer, c->pending,
                                timeoutOf(m_server.read_timeout_sec_, m_server.read_timeout_usec_),
                                timeoutOf(m_server.write_timeout_sec_, m_server.write_timeout_usec_), deadline);
    c->pending.clear();
    c->scanned = 0;
    const bool lastRequest = ++c->served >= m_server.keep_alive_max_count_ || stopping;
    bool connectionClosed = false;
    bool ok = m_server.serveRequest(stream, lastRequest, connectionClosed);
    if (stream.timedOut())
      QSLogInfo("\nBlockReadingServer. Request from %s incomplete after %lld ms: connection closed", c->address.c_str(),
                static_cast<long long>(m_limits.requestTimeout.count()));
    if (!ok || stream.timedOut()) return closeConnection(c);
    if (connectionClosed || lastRequest) {
      startDraining(*c);
      return handToEventThread(std::move(c));
    }
    c->pending = stream.leftover();
    c->idleSince = c->requestStarted = Clock::now();
    handToEventThread(std::move(c));
  }

  BlockReadingServer& m_server;
  ConnectionLimits m_limits;
  size_t m_perAddress = 1;
  int m_epoll = -1, m_wake = -1;
  std::atomic<int64_t> m_open{0};

  // Event thread only: connections waiting for (the rest of) a request head.
  std::unordered_map<int, std::unique_ptr<Connection>> m_waiting;

  std::mutex m_mutex;
  bool m_stopping = false;
  std::condition_variable m_workAvailable;
  std::vector<std::unique_ptr<Connection>> m_incoming;  // to the event thread
  std::deque<std::unique_ptr<Connection>> m_ready;      // heads complete, oldest first
  std::unordered_map<std::string, size_t> m_busy;       // workers held per address

  std::thread m_events;
  std::vector<std::thread> m_workers;
};

// The task queue the library's accept loop hands each accepted socket to:
// it passes the socket straight to the hub, on the accept thread, and its
// shutdown (when the server stops) stops the hub.
class BlockReadingServer::HubQueue final : public httplib::TaskQueue {
 public:
  explicit HubQueue(BlockReadingServer& server) : m_server(server), m_hub(server, server.m_limits) {
    m_server.m_hub = &m_hub;
  }
  ~HubQueue() override { shutdown(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {
    m_hub.stop();
    m_server.m_hub = nullptr;
  }

 private:
  BlockReadingServer& m_server;
  Hub m_hub;
};

BlockReadingServer::BlockReadingServer(ConnectionLimits limits) : m_limits(limits) {
  new_task_queue = [this] { return new HubQueue(*this); };
  // An answer that says "Connection: close" ends the connection (the HTTP
  // layer only heeds the request's header): a handler that refuses a
  // request without reading its body says so, and the unread body must not
  // be taken for the next request.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (strcasecmp(res.get_header_value("Connection").c_str(), "close") == 0) t_answerClosesConnection = true;
  });
}

BlockReadingServer::~BlockReadingServer() = default;

void BlockReadingServer::widenBacklog(int backlog) {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

bool BlockReadingServer::process_and_close_socket(socket_t sock) {
  if (!m_hub) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return false;
  }
  m_hub->add(sock);
  return true;
}

bool BlockReadingServer::serveRequest(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
  t_answerClosesConnection = false;
  bool ok = process_request(stream, closeConnection, connectionClosed, nullptr);
  if (t_answerClosesConnection) connectionClosed = true;
  return ok;
}

}  // namespace qs::service
