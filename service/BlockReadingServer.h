#pragma once

// BlockReadingServer: the plain-HTTP server of quayside-service. Parsing and
// routing are cpp-httplib's; connections are this server's own:
//
// - A connection holds a worker only while one of its requests is served.
//   Until a request's head (request line and headers) has arrived in full,
//   and between requests, the connection waits in one event thread (epoll)
//   that reads what arrives and holds no worker. So slow or idle clients,
//   however many, cost a socket each, not a thread.
// - A request's head must arrive within `headerTimeout` of its first byte
//   (408 and the connection is closed), be no larger than `maxHeadBytes`
//   (431), and the whole request, head and body, must arrive within
//   `requestTimeout` (the body's reads fail after that and the connection is
//   closed). A connection idle for `idleTimeout` is closed.
// - Workers serve the requests whose heads are complete, oldest first, but
//   the connections of one peer address hold at most `maxWorkersPerAddress`
//   workers at a time; further requests from that address wait for one of
//   its own workers, so a single address cannot take every worker.
// - At most `maxConnections` connections are kept: beyond that the one that
//   has waited longest without being served is closed.
// - Each worker reads its connection's socket through a 256 KiB buffer, so a
//   4 MiB upload part arrives in a handful of receives instead of one poll and
//   one 4 KiB receive per 4 KiB (the HTTP layer's own reads are small).
//
// The library's read and write timeouts bound each single wait of a worker;
// its keep-alive count bounds the requests of one connection. An answer
// with "Connection: close" closes the connection after it is sent; the
// server's post-routing handler is taken for noting that (do not replace it).
//
// Thread-safety: as httplib::Server. The accept loop (the thread calling
// listen) hands sockets to the event thread; the event thread and the
// workers pass each connection between them, so it has one owner at a time.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace qs::service {

struct ConnectionLimits {
  // Worker threads serving requests.
  int workers = 8;
  // Workers the connections of one peer address may hold at a time; 0:
  // three quarters of the workers (at least one).
  int maxWorkersPerAddress = 0;
  // From a request's first byte to the end of its head.
  std::chrono::milliseconds headerTimeout{10'000};
  // From a request's first byte to the end of its body.
  std::chrono::milliseconds requestTimeout{300'000};
  // Time a connection may wait for its next request (or its first).
  std::chrono::milliseconds idleTimeout{30'000};
  // Connections kept open at once.
  size_t maxConnections = 4096;
  // Largest request head (request line and headers), in bytes; at most 256 KiB.
  size_t maxHeadBytes = size_t{64} << 10;

  // maxWorkersPerAddress with its default applied.
  int workersPerAddress() const;
};

class BlockReadingServer : public httplib::Server {
 public:
  explicit BlockReadingServer(ConnectionLimits limits);
  ~BlockReadingServer() override;

  // Lets up to `backlog` connections wait to be accepted (the library
  // listens with a backlog of 5). Call after binding.
  void widenBacklog(int backlog);

 private:
  class Hub;
  class HubQueue;

  bool process_and_close_socket(socket_t sock) override;
  // One request of a connection, parsed, routed and answered by the library.
  bool serveRequest(httplib::Stream& stream, bool closeConnection, bool& connectionClosed);

  ConnectionLimits m_limits;
  Hub* m_hub = nullptr;  // while listening: owned by the accept loop's task queue
};

}  // namespace qs::service
