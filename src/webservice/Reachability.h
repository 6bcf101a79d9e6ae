#pragma once

// Reachability: whether the service host can be reached over the network,
// asked before every SOAP call and template request so that an offline
// machine fails at once instead of waiting for time limits.
//
// A host counts as reachable when its name resolves (a "host:port" form is
// accepted; the port is ignored) and the routing table has a route to one of
// its addresses. No packet is sent: the route check connects a UDP socket,
// which only selects a route.
//
// Not built yet: observation of hosts with change notifications.
//
// Thread-safety: isHostReachable may be called from any thread.

#include <optional>
#include <string>

namespace qs {

class Reachability {
 public:
  // false for nullopt or an empty name (without a log line), for a name that
  // does not resolve, or when no address has a route.
  static bool isHostReachable(const std::optional<std::string>& host);
};

}  // namespace qs
