#pragma once

// LaunchAgent: keeps the per-user agent installed that starts the
// application every 15 minutes (and at login) with the argument
// "scheduled_launch". On Linux the agent is a systemd user timer and the
// service it starts:
//
//   $XDG_CONFIG_HOME/systemd/user/<bundle id>.LaunchAgent.service
//   $XDG_CONFIG_HOME/systemd/user/<bundle id>.LaunchAgent.timer
//
// Next to them, the change recorder that lets update runs scan only the
// folders that changed (quayside-journal, next to the executable), started
// at login and kept running:
//
//   $XDG_CONFIG_HOME/systemd/user/<bundle id>.Journal.service
//
// Both files are rewritten (atomically) only when their content differs
// from what this version would write; after a rewrite the agent is
// reloaded through the configured service-manager command ("systemctl
// --user" by default, or the words of $QS_SYSTEMCTL, so that tests can
// record the calls instead of touching the machine's service manager).
// Either way the files' permissions are set to 0644 when they differ.
// Failures are logged and never stop the application.
//
// Not thread-safe; used once at start-up on the main thread.

#include <filesystem>
#include <string>
#include <vector>

namespace qs {

class LaunchAgent {
 public:
  static constexpr int kStartIntervalSeconds = 900;

  // `executable` is the program the agent starts (with "scheduled_launch");
  // `label` is "<bundle id>.LaunchAgent".
  LaunchAgent(std::string label, std::filesystem::path executable);

  // The folder of the unit files: $XDG_CONFIG_HOME/systemd/user.
  static std::filesystem::path agentsDirectory();

  std::filesystem::path serviceFilePath() const;
  std::filesystem::path timerFilePath() const;
  std::filesystem::path journalServiceFilePath() const;

  // The unit files' content for this executable.
  std::string serviceFileContent() const;
  std::string timerFileContent() const;
  std::string journalServiceFileContent() const;

  // The service-manager command: $QS_SYSTEMCTL split at white space when
  // set and non-empty, else {"systemctl", "--user"}.
  static std::vector<std::string> serviceManagerCommand();

  // Writes what differs, fixes permissions, reloads when something was
  // written (the recorder is restarted only when its own unit changed: a
  // restart makes the next run rescan in full). Returns whether the files
  // were (re)written.
  bool install();

 private:
  bool runServiceManager(const std::vector<std::string>& arguments) const;
  // "<bundle id>.Journal": the label without its ".LaunchAgent".
  std::string journalLabel() const;

  std::string m_label;
  std::filesystem::path m_executable;
};

}  // namespace qs
