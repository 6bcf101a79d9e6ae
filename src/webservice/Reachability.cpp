#include "webservice/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// "host", "host:port", "[v6]" or "[v6]:port" -> host.
std::string hostWithoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) return host.substr(0, colon);
  return host;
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

// Checks every observed host and posts, on the main thread, a notification
// for each whose answer changed.
void reevaluateObservedHosts() {
  Observation& o = observation();
  std::vector<const std::string*> hosts;
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    for (const auto& entry : o.hosts) hosts.push_back(&entry.first);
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
// for a moment and then answered with one round of checks.
void monitorRoutes(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || !drain(fd)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!drain(fd)) break;
    reevaluateObservedHosts();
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

void Reachability::TEST_networkDidChange() { reevaluateObservedHosts(); }

bool Reachability::isHostReachable(const std::optional<std::string>& host) {
  if (!host || host->empty()) return false;
  std::string name = hostWithoutPort(*host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* addresses = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &addresses);
  if (rc != 0) {
    QSLogInfo("\nReachability.isHostReachable. Host %s does not resolve: %s", name.c_str(), gai_strerror(rc));
    return false;
  }
  bool reachable = false;
  for (const addrinfo* address = addresses; address && !reachable; address = address->ai_next) {
    reachable = hasRoute(address);
  }
  freeaddrinfo(addresses);
  return reachable;
}

}  // namespace qs
