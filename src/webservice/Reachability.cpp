#include "webservice/Reachability.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "logging/Log.h"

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

}  // namespace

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
