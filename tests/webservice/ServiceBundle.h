#pragma once

// A real quayside-service in the test process on a free loopback port, and a
// throw-away application bundle holding the shipped settings file with its
// service address moved to that port. Client code then talks to the service
// through the real SoapRelay helper and libcurl, exactly as it would to a
// deployed one.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/ServiceTestSupport.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs::test {

class ServiceBundle {
 public:
  // `reachabilityHost` replaces the settings' "ReachabilityHost" when given
  // (a name that does not resolve makes the service unreachable).
  explicit ServiceBundle(const std::optional<std::string>& reachabilityHost = std::nullopt) {
    std::string text = readFile(QS_SOURCE_DIR "/bundle/Resources/WebServicesSettings.plist");
    if (text.empty()) throw std::runtime_error("shipped settings file missing");
    const std::string shipped = "127.0.0.1:8470";
    for (size_t at; (at = text.find(shipped)) != std::string::npos;) text.replace(at, shipped.size(), address());
    Error error;
    std::optional<PlistValue> settings = PlistValue::fromBytes(text, &error);
    if (!settings || !settings->isDictionary()) throw std::runtime_error("settings file unreadable");
    if (reachabilityHost) (*settings)["URLS"]["ReachabilityHost"] = PlistValue(*reachabilityHost);
    m_bundle = std::make_unique<TestBundle>(&*settings);
  }
  ~ServiceBundle() { WebServiceBroker::closeCachedConnections(); }

  service::test::RunningService& service() { return m_service; }
  service::ServiceStore& store() { return m_service.store(); }
  // "host:port" of the service: the backup-server name Authenticate hands out.
  std::string address() const { return m_service.address(); }

 private:
  // The tests here send wrong passwords on purpose, several requests in a
  // row with one, and then the right one at once: the service's sign-in
  // back-off (tested with the service) is set out of their way.
  static service::ServiceOptions options() {
    service::ServiceOptions o;
    o.signIn.accountFailures = 1000;
    o.signIn.addressFailures = 1000;
    return o;
  }

  service::test::RunningService m_service{options()};
  std::unique_ptr<TestBundle> m_bundle;
};

}  // namespace qs::test
