#pragma once

// Reachability: whether the service host can be reached over the network,
// asked before every SOAP call and template request so that an offline
// machine fails at once instead of waiting for time limits, and a stream of
// change notifications for the hosts the application observes.
//
// A host counts as reachable when its name resolves and the routing table
// has a route to one of its addresses. No packet is sent for that: the route
// check connects a UDP socket, which only selects a route. A host given with
// a port ("host:port", "[v6]:port") must also accept a TCP connection on that
// port within kConnectLimit: a service on this machine or network that stops
// is then noticed although no route changed. The connection is closed at
// once without sending anything.
//
// Observation: one process-wide monitor thread listens to the kernel's
// routing messages (netlink: links, addresses and routes coming and going).
// After each burst of messages every observed host is checked again, and the
// observed hosts with a port are also checked every kPortRecheckInterval.
// When a host's answer changed, kHostReachabilityDidChangeNotification is posted
// on the default notification centre, on the main thread (through
// MainQueue), with the host's object (observedHostObject) and the user
// information { "isReachable" = boolean }.
//
// Thread-safety: isHostReachable may be called from any thread; observation
// is meant for the main thread but is locked, so any thread may add hosts.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qs {

class Reachability {
 public:
  static constexpr const char* kHostReachabilityDidChangeNotification = "kHostReachabilityDidChangeNotification";
  static constexpr const char* kIsReachableKey = "isReachable";
  // How long a TCP connection to a host's port may take to open.
  static constexpr std::chrono::milliseconds kConnectLimit{2000};
  // How often observed hosts with a port are checked again.
  static constexpr std::chrono::milliseconds kPortRecheckInterval{3000};

  // false for nullopt or an empty name (without a log line), for a name that
  // does not resolve, when no address has a route, or, for a host with a
  // port, when no address accepts a connection on it in time. May block for
  // up to kConnectLimit per address of a host with a port.
  static bool isHostReachable(const std::optional<std::string>& host);

  // Starts watching `host` for the life of the process. true when the host
  // is now (or already was) observed; a host is observed once however often
  // it is added. false for nullopt or an empty name and when the route
  // monitor cannot be started (logged).
  static bool addHostForReachabilityObservation(const std::optional<std::string>& host);

  // The object of the host's notifications: a string holding the host name,
  // at the same address for the life of the process, so observers may
  // register for one host by it. Null when the host is not observed.
  static const std::string* observedHostObject(const std::string& host);

  // Tests: judge the observed hosts with `check` instead of isHostReachable
  // (null restores it), and check the observed hosts again at once on the
  // calling thread, as after a routing change.
  static void TEST_setReachabilityCheck(std::function<bool(const std::string&)> check);
  static void TEST_networkDidChange();
};

}  // namespace qs
