#pragma once

// The two helper transports as a test parameter: suites that run every case
// through both the serving helper and one helper process per call.

#include <gtest/gtest.h>

#include <string>

#include "webservice/SoapRelayClient.h"

namespace qs::test {

inline const auto kRelayModes = ::testing::Values(SoapRelayClient::Mode::Serve, SoapRelayClient::Mode::PerCall);

inline std::string relayModeName(const ::testing::TestParamInfo<SoapRelayClient::Mode>& info) {
  switch (info.param) {
    case SoapRelayClient::Mode::Serve:
      return "Serve";
    case SoapRelayClient::Mode::PerCall:
      return "PerCall";
    case SoapRelayClient::Mode::InProcess:
      return "InProcess";
  }
  return "Unknown";
}

// Selects a transport for its lifetime; ends the serving helpers after.
class ScopedRelayMode {
 public:
  explicit ScopedRelayMode(SoapRelayClient::Mode mode) { SoapRelayClient::TEST_setMode(mode); }
  ~ScopedRelayMode() {
    SoapRelayClient::TEST_setMode(std::nullopt);
    SoapRelayClient::endServingHelpers();
  }
  ScopedRelayMode(const ScopedRelayMode&) = delete;
  ScopedRelayMode& operator=(const ScopedRelayMode&) = delete;
};

}  // namespace qs::test
