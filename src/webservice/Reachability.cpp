#include "webservice/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace qs {

namespace {

// A reachability host split into its name and its port: "host",
// "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address (several colons)
// has no port. A port that is not a number from 1 to 65535 counts as none.
struct HostAndPort {
  std::string name;
  std::optional<uint16_t> port;
};

std::optional<uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

HostAndPort splitHost(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return {host, std::nullopt};
    std::optional<uint16_t> port;
    if (close + 1 < host.size() && host[close + 1] == ':') port = parsePort(host.substr(close + 2));
    return {host.substr(1, close - 1), port};
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
    return {host.substr(0, colon), parsePort(host.substr(colon + 1))};
  return {host, std::nullopt};
}

bool hasPort(const std::string& host) { return splitHost(host).port.has_value(); }

// Whether a TCP connection to `address` (its port already set) opens within
// kConnectLimit. The connection is closed at once; nothing is sent.
bool connectionOpens(const addrinfo* address) {
  int fd = socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool open = connect(fd, address->ai_addr, address->ai_addrlen) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + Reachability::kConnectLimit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0) {
        int failure = 0;
        socklen_t length = sizeof failure;
        open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
      }
      break;
    }
  }
  close(fd);
  return open;
}

bool hasRoute(const addrinfo* address) {
  int fd = socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage target{};
  std::memcpy(&target, address->ai_addr, address->ai_addrlen);
  // Any port will do for choosing a route; 9 (discard) is never contacted.
  if (target.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(9);
  else if (target.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(9);
  bool routed = connect(fd, reinterpret_cast<sockaddr*>(&target), address->ai_addrlen) == 0;
  close(fd);
  return routed;
}

// The observed hosts and their last answers. Created on first use and never
// destroyed: the monitor thread may still run while the process exits.
struct Observation {
  std::mutex mutex;
  std::map<std::string, bool> hosts;  // nodes never move: their keys are the notification objects
  std::function<bool(const std::string&)> check;
  bool monitorStarted = false;
};

Observation& observation() {
  static Observation* shared = new Observation;
  return *shared;
}

// Checks every observed host (only those with a port when `portsOnly`) and
// posts, on the main thread, a notification for each whose answer changed.
void reevaluateObservedHosts(bool portsOnly) {
  Observation& o = observation();
  std::vector<const std::string*> hosts;
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    for (const auto& entry : o.hosts)
      if (!portsOnly || hasPort(entry.first)) hosts.push_back(&entry.first);
    check = o.check;
  }
  for (const std::string* host : hosts) {
    bool reachable = check ? check(*host) : Reachability::isHostReachable(*host);
    {
      std::lock_guard<std::mutex> lock(o.mutex);
      bool& last = o.hosts[*host];
      if (last == reachable) continue;
      last = reachable;
    }
    QSLogInfo("\nReachability. Host %s is now %s", host->c_str(), reachable ? "reachable" : "unreachable");
    MainQueue::async([host, reachable] {
      NotificationCenter::defaultCenter().post(Reachability::kHostReachabilityDidChangeNotification, host,
                                               {{Reachability::kIsReachableKey, PlistValue(reachable)}});
    });
  }
}

// Reads whatever the socket holds without waiting; false when it failed.
bool drain(int fd) {
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: messages were lost, which only means "something changed".
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS);
  }
}

// Listens to routing messages for the life of the process. A burst of them
// (an interface coming up brings links, addresses and routes) is waited out
// for a moment and then answered with one round of checks. Between messages,
// every kPortRecheckInterval, the hosts with a port are checked again: a
// service that stops or starts changes no route.
void monitorRoutes(int fd) {
  auto nextRecheck = std::chrono::steady_clock::now() + Reachability::kPortRecheckInterval;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextRecheck - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) {
      reevaluateObservedHosts(true);
      nextRecheck = std::chrono::steady_clock::now() + Reachability::kPortRecheckInterval;
      continue;
    }
    if (!drain(fd)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!drain(fd)) break;
    reevaluateObservedHosts(false);
  }
  QSLogError("\nReachability. The route monitor stopped: %s", strerror(errno));
  close(fd);
}

int openRouteSocket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool Reachability::addHostForReachabilityObservation(const std::optional<std::string>& host) {
  if (!host || host->empty()) return false;
  Observation& o = observation();
  std::unique_lock<std::mutex> lock(o.mutex);
  if (o.hosts.count(*host)) return true;
  if (!o.monitorStarted) {
    int fd = openRouteSocket();
    if (fd < 0) {
      QSLogError("Unable to set reachability callback for host %s", host->c_str());
      return false;
    }
    try {
      std::thread(monitorRoutes, fd).detach();
    } catch (const std::system_error&) {
      close(fd);
      QSLogError("Unable to schedule reachability with main run loop for host %s", host->c_str());
      return false;
    }
    o.monitorStarted = true;
  }
  std::function<bool(const std::string&)> check = o.check;
  lock.unlock();
  // The first answer is the baseline; only later changes are posted.
  bool reachable = check ? check(*host) : isHostReachable(*host);
  lock.lock();
  o.hosts.emplace(*host, reachable);
  return true;
}

const std::string* Reachability::observedHostObject(const std::string& host) {
  Observation& o = observation();
  std::lock_guard<std::mutex> lock(o.mutex);
  auto it = o.hosts.find(host);
  return it == o.hosts.end() ? nullptr : &it->first;
}

void Reachability::TEST_setReachabilityCheck(std::function<bool(const std::string&)> check) {
  Observation& o = observation();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.check = std::move(check);
}

void Reachability::TEST_networkDidChange() { reevaluateObservedHosts(false); }

bool Reachability::isHostReachable(const std::optional<std::string>& host) {
  if (!host || host->empty()) return false;
  const HostAndPort target = splitHost(*host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = target.port ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* addresses = nullptr;
  const std::string service = target.port ? std::to_string(*target.port) : std::string();
  int rc = getaddrinfo(target.name.c_str(), target.port ? service.c_str() : nullptr, &hints, &addresses);
  if (rc != 0) {
    QSLogInfo("\nReachability.isHostReachable. Host %s does not resolve: %s", target.name.c_str(), gai_strerror(rc));
    return false;
  }
  bool reachable = false;
  for (const addrinfo* address = addresses; address && !reachable; address = address->ai_next) {
    reachable = hasRoute(address) && (!target.port || connectionOpens(address));
  }
  freeaddrinfo(addresses);
  return reachable;
}

}  // namespace qs
