/*
 * Installs the per-user systemd units that stand in for a launch agent. These are a timer that
 * starts a "scheduled_launch" run at activation and then every kStartIntervalSeconds, its service,
 * and a journal service for the executable beside this one. install compares each generated file
 * with what is on disk and writes only those that differ, each through a temporary file and a
 * rename. Only when something was written and nothing failed does it stop the timer, reload the
 * manager and re-enable it. The journal service is restarted only when its own file changed.
 */
#include "app/LaunchAgent.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logging/Log.h"
#include "platform/Process.h"
#include "platform/XdgPaths.h"

namespace qs {

namespace {

// A word of an ExecStart= line: systemd reads C-style quoted words, and
// expands "%" specifiers and "$" variables even inside quotes.
std::string quoteForUnitFile(const std::string& word) {
  // For example, the word a%b$c becomes "a%%b$$c", so systemd hands the program the original
  // characters.
  std::string quoted = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      case '\n':
        quoted += "\\n";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool writeAtomically(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temporary = path;
  // The temporary file sits beside the target so the rename stays within one directory and
  // replaces the old file in one step.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    out.flush();
    // The stream is checked after the flush, so a failed write is reported before the rename
    // rather than leaving a truncated unit.
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // A failed rename removes the temporary file, leaving the old unit as it was.
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

void ensureMode0644(const std::filesystem::path& path) {
  struct stat st {};
  // A file that does not exist is skipped without a warning.
  if (::stat(path.c_str(), &st) != 0) return;
  // Only the permission bits are compared, so chmod runs only when they are not exactly 0644.
  if ((st.st_mode & 07777) != 0644 && ::chmod(path.c_str(), 0644) != 0)
    QSLogWarn("\nLaunchAgent. Could not set the permissions of %s", path.c_str());
}

}  // namespace

LaunchAgent::LaunchAgent(std::string label, std::filesystem::path executable)
    : m_label(std::move(label)), m_executable(std::move(executable)) {}

std::filesystem::path LaunchAgent::agentsDirectory() { return XdgPaths::configHome() / "systemd" / "user"; }

std::filesystem::path LaunchAgent::serviceFilePath() const { return agentsDirectory() / (m_label + ".service"); }

std::filesystem::path LaunchAgent::timerFilePath() const { return agentsDirectory() / (m_label + ".timer"); }

std::string LaunchAgent::journalLabel() const {
  const std::string suffix = ".LaunchAgent";
  std::string base = m_label;
  // For example, "com.Quayside.Quayside.LaunchAgent" gives "com.Quayside.Quayside.Journal". A
  // label that is only ".LaunchAgent" or lacks the suffix keeps its whole text.
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  return base + ".Journal";
}

std::filesystem::path LaunchAgent::journalServiceFilePath() const {
  return agentsDirectory() / (journalLabel() + ".service");
}

std::string LaunchAgent::journalServiceFileContent() const {
  return "[Unit]\n"
         "Description=" +
         journalLabel() +
         ": record which folders change, so that update runs scan only those\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         quoteForUnitFile((m_executable.parent_path() / "quayside-journal").string()) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string LaunchAgent::serviceFileContent() const {
  return "[Unit]\n"
         "Description=" +
         m_label +
         ": scheduled backup check\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         quoteForUnitFile(m_executable.string()) + " scheduled_launch\n";
}

std::string LaunchAgent::timerFileContent() const {
  return "[Unit]\n"
         "Description=" +
         m_label + ": start the backup check every " + std::to_string(kStartIntervalSeconds) +
         " seconds and at login\n"
         "\n"
         "[Timer]\n"
         "OnActiveSec=0\n"
         "OnUnitActiveSec=" +
         std::to_string(kStartIntervalSeconds) +
         "\n"
         "Unit=" +
         m_label +
         ".service\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::vector<std::string> LaunchAgent::serviceManagerCommand() {
  // QS_SYSTEMCTL is split on whitespace only, with no quoting. An unset, empty or blank value
  // falls back to "systemctl --user".
  const char* configured = std::getenv("QS_SYSTEMCTL");
  std::vector<std::string> words;
  if (configured) {
    std::istringstream in(configured);
    for (std::string word; in >> word;) words.push_back(word);
  }
  if (words.empty()) words = {"systemctl", "--user"};
  return words;
}

bool LaunchAgent::runServiceManager(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = serviceManagerCommand();
  command.insert(command.end(), arguments.begin(), arguments.end());
  Process process;
  process.setArguments(command);
  // All three streams are null, so the manager can neither wait on input nor write into this
  // process's output.
  process.setStandardInput(Process::Stdio::Null);
  process.setStandardOutput(Process::Stdio::Null);
  process.setStandardError(Process::Stdio::Null);
  Error error;
  if (!process.launch(&error)) {
    QSLogWarn("\nLaunchAgent. Could not run %s: %s", command.front().c_str(), error.description.c_str());
    return false;
  }
  process.waitUntilExit();
  // Success needs a normal exit with status 0; being killed by a signal counts as failure.
  return process.terminationReason() == Process::TerminationReason::Exit && process.terminationStatus() == 0;
}

bool LaunchAgent::install() {
  std::error_code ec;
  // The error is ignored here; a directory that could not be made shows up as a failed write
  // below.
  std::filesystem::create_directories(agentsDirectory(), ec);
  const std::pair<std::filesystem::path, std::string> files[] = {
      {serviceFilePath(), serviceFileContent()},
      {timerFilePath(), timerFileContent()},
      {journalServiceFilePath(), journalServiceFileContent()}};
  bool written = false;
  bool journalWritten = false;
  bool failed = false;
  for (const auto& [path, content] : files) {
    // An unreadable or missing file compares as nullopt, which never equals the content, so it is
    // written.
    if (readWholeFile(path) == content) continue;
    if (writeAtomically(path, content)) {
      written = true;
      journalWritten = journalWritten || path == journalServiceFilePath();
    } else {
      failed = true;
      QSLogWarn("\nLaunchAgent. Could not write %s", path.c_str());
    }
  }
  // A single failed write skips all manager calls, even for files that were written. The manager
  // calls' own results are ignored.
  if (written && !failed) {
    // The equivalent of unloading and loading the agent: stop the timer,
    // let the manager read the new files, then enable (for logins) and start it.
    const std::string timer = m_label + ".timer";
    runServiceManager({"stop", timer});
    runServiceManager({"daemon-reload"});
    runServiceManager({"enable", "--now", timer});
    // The journal service is enabled and restarted only when its own file changed; timer or
    // service changes alone leave it running.
    if (journalWritten) {
      const std::string journal = journalLabel() + ".service";
      runServiceManager({"enable", journal});
      runServiceManager({"restart", journal});
    }
  }
  // Permissions are set on all three files every time, including unchanged ones.
  for (const auto& [path, content] : files) ensureMode0644(path);
  // True whenever any file was written, even if another write failed.
  return written;
}

}  // namespace qs
