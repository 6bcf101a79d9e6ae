#pragma once

// ServiceCommandLine: the quayside-service command line.
//
//   quayside-service [--data DIR] [--listen HOST:PORT] [--threads N]
//                    [--max-part-bytes N] [--public-address HOST:PORT]
//                    [--tls-cert FILE --tls-key FILE] [--delta-versions]
//                    [--aes128 PATTERN]... [--fault-... VALUE]...
//       serves until SIGTERM or SIGINT. The first line of standard output is
//       the listening address "HOST:PORT" (useful with port 0, which picks a
//       free port). TLS, the storage switches and the fault flags are
//       described in ServiceServer.h, VersionStore.h and FaultInjection.h.
//   quayside-service [--data DIR] account add USER PASSWORD [--status S]
//                    [--entity NAME] [--server HOST:PORT]
//   quayside-service [--data DIR] account set USER [--password P] [--status S]
//                    [--entity NAME] [--server HOST:PORT]
//   quayside-service [--data DIR] account list
//
// The data folder defaults to $XDG_DATA_HOME/quayside-service.
// Exit status: 0 success, 1 failure, 2 usage error.
//
// Thread-safety: run() is the life of the process (it installs signal
// handling when serving); the account commands may run in-process in tests.

#include <ostream>
#include <string>
#include <vector>

namespace qs::service {

class ServiceCommandLine {
 public:
  static constexpr int kExitOK = 0;
  static constexpr int kExitFailure = 1;
  static constexpr int kExitUsage = 2;

  // Runs the command line `arguments` (without the program name).
  static int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
};

}  // namespace qs::service
