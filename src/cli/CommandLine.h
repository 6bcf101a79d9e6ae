#pragma once

// CommandLine: the `quayside` command line. Each command is a small function
// over the core that writes to the streams it is given, so tests run commands
// in-process and read what they print.
//
// Exit codes: 0 success, 1 failure, 2 usage error.

#include <ostream>
#include <string>
#include <vector>

namespace qs {

class CommandLine {
 public:
  static constexpr int kExitSuccess = 0;
  static constexpr int kExitFailure = 1;
  static constexpr int kExitUsage = 2;

  // `args` excludes the program name.
  static int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  // Prints what the client knows about this machine and its configuration:
  // product, user agent, system name, hardware id, the home folder's volume,
  // the configured backup set (folders resolved, content types, size limits),
  // the schedule defaults, the upload part size and the logs folder.
  static int about(std::ostream& out);
  static void usage(std::ostream& out);
};

}  // namespace qs
