#pragma once

// SoapRelayClient: the application's side of the SoapRelay helper (the
// helper's side and the framing are described in SoapRelay.h).
//
// Two transports, chosen by the information-dictionary key
// SK_ADM_SoapRelayMode ("serve", the default, or "per-call"):
//
// - serve: every calling thread keeps one `SoapRelay --serve` helper and
//   sends its calls to it one after another over the pipes, so a call costs
//   no process start and reuses the helper's HTTP connection. Calls of
//   different threads still run in different processes. A thread's helper is
//   started on its first call; it is replaced after any failure (a crash, a
//   short or malformed reply, a non-zero status) and killed and replaced when
//   a call outlasts applicationTimeLimit(); it is ended after kIdleLimit
//   without a call (by a janitor thread), when its thread ends, and when the
//   process exits. Every helper that is ended is also reaped.
// - per-call: one `SoapRelay <base64>` process per call, the request's
//   secrets (SoapRelay::takeSecrets) handed over in its environment instead
//   of its argument. It too is killed after applicationTimeLimit().
//
// Either way a helper that fails gives an outcome with a status other than
// 0 (-1 when it crashed, could not be started or was killed), and the caller
// returns nil without an error, as for any failed helper. No secret is ever
// in a helper's argument list.
//
// Thread-safety: any thread; calls of different threads run in parallel.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace qs {

class Configuration;

class SoapRelayClient {
 public:
  enum class Mode {
    Serve,
    PerCall,
    // The call performed on the calling thread without a helper (no
    // protection from a crashing SOAP stack): only for tests and benchmarks,
    // through TEST_setMode; no setting selects it.
    InProcess,
  };
  static constexpr const char* kServeModeName = "serve";
  static constexpr const char* kPerCallModeName = "per-call";
  static constexpr std::chrono::seconds kIdleLimit{60};

  struct Outcome {
    int status = -1;     // the helper's status (exit status or reply status); -1: no helper status
    std::string output;  // the result dictionary's archive
  };

  // The mode SK_ADM_SoapRelayMode selects: PerCall for "per-call", Serve for
  // "serve" or a missing key; any other value is logged and serves.
  static Mode modeFromConfiguration(const Configuration& configuration);
  // The mode of the next call: the test override, else the main bundle's.
  static Mode mode();
  static void TEST_setMode(std::optional<Mode> mode);

  // Performs the call `request` (the request dictionary, secrets included)
  // through `helper` in the current mode.
  static Outcome call(const std::filesystem::path& helper, PlistValue::Dictionary request);
  static Outcome callServing(const std::filesystem::path& helper, const PlistValue::Dictionary& request);
  static Outcome callPerCall(const std::filesystem::path& helper, PlistValue::Dictionary request);
  static Outcome callInProcess(const PlistValue::Dictionary& request);

  // One one-call helper process: started with `arguments` and the variables
  // of `extraEnvironment` added to this process's environment; its output
  // read to end of file, acknowledged with the byte count, and the process
  // reaped. Killed (status -1) when it has not finished within `timeLimit`.
  static Outcome runOneCall(const std::filesystem::path& helper, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& extraEnvironment,
                            std::chrono::milliseconds timeLimit);

  // How long the application waits for a helper whose own limit is
  // `helperLimit`: a little longer, so a helper that gives up in time is
  // heard, and one that does not is killed.
  static std::chrono::milliseconds applicationTimeLimit(std::chrono::milliseconds helperLimit);

  // Ends (and reaps) every serving helper that is not in a call; those in a
  // call are ended when their call returns. For shutdown and tests.
  static void endServingHelpers();
  // The number of serving helpers alive (started and not yet ended).
  static size_t servingHelperCount();
  // The process id of the calling thread's serving helper, if it has one.
  static std::optional<pid_t> TEST_servingHelperPid();
  // Replaces kIdleLimit (nullopt restores it).
  static void TEST_setIdleLimit(std::optional<std::chrono::milliseconds> limit);
};

}  // namespace qs
