#pragma once

// CommandLine: the `quayside` command line. Each command is a small function
// over the core that writes to the streams it is given, so tests run commands
// in-process and read what they print.
//
// Exit codes: 0 success, 1 failure, 2 usage error; `restore get` also 3
// (some items failed, others were restored) and 130 (interrupted).

#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace qs {

class CommandLine {
 public:
  static constexpr int kExitSuccess = 0;
  static constexpr int kExitFailure = 1;
  static constexpr int kExitUsage = 2;
  // Some of the work was done, some was not (a backup that left selected
  // files behind, a restore or delete of which some items failed).
  static constexpr int kExitPartlyDone = 3;
  static constexpr int kExitInterrupted = 130;

  // `args` excludes the program name. `in` gives the password of `signin`
  // when it is no terminal.
  static int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 std::istream& in = std::cin);

  // Prints what the client knows about this machine and its configuration:
  // product, user agent, system name, hardware id, the home folder's volume,
  // the configured backup set (folders resolved, content types, size limits),
  // the schedule defaults, the upload part size and the logs folder.
  static int about(std::ostream& out);

  // The brand this build shows: company, product, web site, the account's
  // portal and support links (the signed-in account's own, its reseller's
  // when this build downloads rebranding).
  static int brand(std::ostream& out, std::ostream& err);

  // Signs USER in with the service (the password from `in`): the account
  // record is made or reused, the password kept in the keychain, the
  // account's settings filled from the factory values.
  static int signin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
  // Signs the current account out; its record and keychain item stay.
  static int signout(std::ostream& out, std::ostream& err);
  // The signed-in account, its last backup and state, what awaits upload,
  // the next scheduled run. Works while another instance runs.
  static int status(std::ostream& out, std::ostream& err);
  // Runs a backup process in the foreground with progress; Ctrl-C stops a
  // scan or pauses the protect run. `isTerminal` rewrites one progress line.
  static int backup(std::ostream& out, std::ostream& err, bool isTerminal);
  // The start by the launch agent ("scheduled_launch"): runs only when the
  // service is reachable, a user is signed in and the run is due.
  static int scheduledLaunch(std::ostream& out, std::ostream& err);
  // Shows or edits the backup set, the schedule and the report e-mail.
  static int settings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  // What the service holds for the account, and getting it back:
  // `restore ls [PATH]`, `restore search TEXT`, `restore versions FILE`,
  // `restore get ITEM... --to DIR [--version N]` (see RestoreCommands.cpp).
  static int restore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool isTerminal);
  // Deletes items from the service for good, after asking (the answer is
  // read from `in`) unless `--yes` is given.
  static int deleteItems(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                         bool isTerminal);
  // The last finished backup's report as the e-mail gives it (`--send`:
  // e-mailed to the account's report address now); `--history` lists the
  // account's backup summaries, oldest first.
  static int report(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  // The last lines of the newest log file.
  static int log(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  static void usage(std::ostream& out);
};

}  // namespace qs
