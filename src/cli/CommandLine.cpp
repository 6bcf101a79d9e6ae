/*
 * Routes each `quayside` command to its CommandLine function and implements the two that need no
 * account: the usage text and `about`. `run` matches the first argument exactly and passes the
 * whole argument vector on, so handlers see the command name at index 0 and their own arguments
 * from index 1. Terminal detection is computed here, only for backup, delete and restore.
 * Backup-type runs get a bounded wait for monitoring events before their status is returned.
 * `about` prints factory values from one MyDefaults instance, and `run` follows it with `brand`
 * when it succeeds.
 */
#include "cli/CommandLine.h"

#include <unistd.h>

#include <chrono>

#include "config/Configuration.h"
#include "config/MyDefaults.h"
#include "logging/QSLogFileManagerDefault.h"
#include "platform/XdgPaths.h"
#include "reporting/CentralMonitoring.h"
#include "util/General.h"

namespace qs {

namespace {

// How long `backup` waits for the run's last monitoring events to go out.
constexpr std::chrono::seconds kMonitoringGrace{10};

// Prints a titled list of configured entries; when both lists have the same length, an entry whose
// resolved form differs is shown as `configured -> resolved`. With 3 configured entries and 2
// resolved ones, no arrows appear at all, because index i would no longer name the same entry in
// both lists.
void printList(std::ostream& out, const char* title, const std::vector<std::string>& configured,
               const std::vector<std::string>& resolved) {
  out << "  " << title << ":\n";
  // An empty list gets a placeholder line; the loop then prints nothing.
  if (configured.empty()) out << "    (none)\n";
  // Blank entries are dropped when resolving, so pair by position only when
  // the lists line up.
  const bool paired = configured.size() == resolved.size();
  for (size_t i = 0; i < configured.size(); ++i) {
    out << "    " << configured[i];
    if (paired && resolved[i] != configured[i]) out << " -> " << resolved[i];
    out << "\n";
  }
}

// A negative count is shown as a notice instead of a size, because casting it to uint64_t would
// turn -1 into 2^64-1 bytes.
std::string sizeLimit(int64_t bytes) {
  if (bytes < 0) return "not a number in the configuration";
  return General::sizeString(static_cast<uint64_t>(bytes));
}

}  // namespace

// `run` writes this to `err` for a missing or unknown command and to `out` for `help`.
void CommandLine::usage(std::ostream& out) {
  out << "usage: quayside <command>\n"
         "\n"
         "commands:\n"
         "  signin USER   sign in (the password is read from the terminal or standard input)\n"
         "  signout       sign out; the account's records stay on this machine\n"
         "  status        the signed-in account, its last backup and what awaits upload\n"
         "  backup        back up now, with progress (Ctrl-C stops the scan or pauses the upload)\n"
         "  settings      show the backup set and schedule; `quayside settings help` for edits\n"
         "  log [N]       the last N lines of the newest log file\n"
         "  report [--send | --history]\n"
         "                the last backup's report (--send: e-mail it now to the report address;\n"
         "                --history: every backup summary kept)\n"
         "  restore ls [PATH]       what the service holds: systems, then SYSTEM/DRIVE/folders\n"
         "  restore search TEXT     files and folders whose names hold TEXT\n"
         "  restore versions FILE   the stored versions of a file, newest (1) first\n"
         "  restore get ITEM... --to DIR [--version N]\n"
         "                get files or folders back into DIR (never replacing a file there)\n"
         "  delete ITEM... [--yes]  delete files or folders from the service for good (asks first);\n"
         "                the next backup sends again what still exists here\n"
         "  about         what the client knows about this machine and its configuration\n"
         "  help          this text\n"
         "\n"
         "Items are SYSTEM/DRIVE/folder/.../name (\"laptop/Root/home/alice/notes.txt\"), or an absolute\n"
         "path on this computer for what it backed up from there.\n"
         "\n"
         "exit status: 0 done; 1 failed (backup: nothing was backed up); 2 usage error;\n"
         "3 partly done (backup: some selected files were left behind; restore/delete: some items\n"
         "failed; the summary says why); 130 interrupted\n";
}

// All backup-set and schedule values here are the factory ones from the MyDefaults getFactory
// accessors, not settings of a signed-in account; only the upload part size comes from the
// Configuration. Always returns kExitSuccess.
int CommandLine::about(std::ostream& out) {
  const MyDefaults defaults;
  const Configuration& config = defaults.configuration();

  out << General::productName() << " " << General::productVersion() << " (user agent " << General::userAgent() << ")\n";
  out << "System name:   " << General::localHostName() << "\n";
  // Optional lookups print placeholder text instead of an empty field; the volume name and mount
  // point fall back to "?".
  out << "Hardware id:   " << General::hardwareId().value_or("(none: /etc/machine-id missing)") << "\n";
  const std::string home = XdgPaths::homeDirectory().string();
  out << "Home folder:   " << home << " on volume \"" << General::volumeNameFromPath(home).value_or("?")
      << "\" mounted at " << General::volumePathFromItemPath(home).value_or("?") << "\n";

  out << "Backup set as configured:\n";
  printList(out, "folders included", defaults.getFactoryFilterDirInclusions(),
            defaults.getFactoryFilterDirInclusionPaths());
  printList(out, "folders excluded", defaults.getFactoryFilterDirExclusions(),
            defaults.getFactoryFilterDirExclusionPaths());
  out << "  content types:\n";
  for (const auto& [type, extensions] : defaults.getFactoryFilterFileExtInclusions()) {
    out << "    " << type << ": " << extensions.stringValue() << "\n";
  }
  out << "  file size from " << sizeLimit(defaults.getFactoryFilterFileSizBytesMin()) << " to "
      << sizeLimit(defaults.getFactoryFilterFileSizBytesMax()) << "\n";
  // The hourly, daily and weekly values are all printed whatever frequency is set.
  out << "Schedule:      " << defaults.getFactoryScheduleFrequency() << ", every "
      << defaults.getFactoryScheduleNumberOfHours() << " h when hourly, daily at "
      << defaults.getFactoryScheduleDailyTimeOfDay() << ", weekly on " << defaults.getFactoryScheduleDayOfWeek()
      << " at " << defaults.getFactoryScheduleWeeklyTimeOfDay() << "\n";
  out << "Upload parts:  " << General::sizeString(config.resTransferPartSizeBytes()) << "\n";
  out << "Logs folder:   " << QSLogFileManagerDefault::defaultLogsDirectory().string() << "\n";
  return kExitSuccess;
}

// An empty argument vector counts as a usage error, written to `err`.
int CommandLine::run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in) {
  if (args.empty()) {
    usage(err);
    return kExitUsage;
  }
  const std::string& command = args.front();
  if (command == "about") {
    const int status = about(out);
    // `brand` runs only after `about` succeeded, and its status becomes the command's status.
    return status == kExitSuccess ? brand(out, err) : status;
  }
  if (command == "signin") return signin(args, in, out, err);
  if (command == "signout") return signout(out, err);
  if (command == "status") return status(out, err);
  // `scheduled_launch` is not in the usage text but shares the monitoring wait with `backup`.
  if (command == "backup" || command == "scheduled_launch") {
    // Terminal progress is used only when `out` is the process's std::cout and standard output is
    // a tty, so a test passing a string stream always gets plain lines; the same test is repeated
    // for `delete` and `restore`.
    const int status =
        command == "backup" ? backup(out, err, &out == &std::cout && isatty(STDOUT_FILENO)) : scheduledLaunch(out, err);
    // The run's last monitoring events are on their way; they get a short
    // while to arrive, and a service that does not answer in it does not
    // hold the command up longer.
    CentralMonitoring::sharedInstance().waitUntilIdle(kMonitoringGrace);
    return status;
  }
  if (command == "settings") return settings(args, out, err);
  if (command == "log") return log(args, out, err);
  if (command == "report") return report(args, out, err);
  if (command == "delete") return deleteItems(args, in, out, err, &out == &std::cout && isatty(STDOUT_FILENO));
  if (command == "restore") return restore(args, out, err, &out == &std::cout && isatty(STDOUT_FILENO));
  // `--help` and `-h` are accepted as the same command, printing to `out` with success.
  if (command == "help" || command == "--help" || command == "-h") {
    usage(out);
    return kExitSuccess;
  }
  // Any other name prints an error, then the usage, both to `err`.
  err << "quayside: unknown command \"" << command << "\"\n";
  usage(err);
  return kExitUsage;
}

}  // namespace qs
