#pragma once

// The command line as a user runs it: the real Quayside executable with a
// home folder of its own and a copy of the shipped bundle whose settings
// point at a service address the test chooses (its "ReachabilityHost" too,
// so the client judges the service by its port).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppTestSupport.h"
#include "common/TempDir.h"
#include "platform/PlistValue.h"
#include "platform/Process.h"

namespace qs::test {

struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

class ClientHome {
 public:
  explicit ClientHome(const std::string& serviceAddress) : m_bundle(serviceAddress) {
    for (const char* sub : {"home", "home/.config", "home/.local/share", "home/.local/state"})
      std::filesystem::create_directories(m_dir.path() / sub);
    const std::filesystem::path settingsFile = m_bundle.path() / "Resources" / "WebServicesSettings.plist";
    Error error;
    std::optional<PlistValue> settings = PlistValue::readFile(settingsFile, &error);
    if (!settings || !settings->isDictionary()) throw std::runtime_error("settings file unreadable");
    (*settings)["URLS"]["ReachabilityHost"] = PlistValue(serviceAddress);
    if (!settings->writeFile(settingsFile, PlistValue::Format::Xml, &error))
      throw std::runtime_error("settings file not written: " + error.description);
  }

  std::map<std::string, std::string> environment() const {
    const std::filesystem::path home = m_dir.path() / "home";
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"QS_BUNDLE_DIR", m_bundle.path().string()},
            {"QS_KEYCHAIN_BACKEND", "file"},
            {"QS_SYSTEMCTL", "true"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Runs `Quayside args...` to its end with `input` on its standard input.
  CommandRun run(const std::vector<std::string>& args, const std::string& input = "") const {
    using namespace std::chrono_literals;
    Process process;
    prepare(process, args);
    process.setStandardInput(Process::Stdio::Pipe);
    process.setStandardOutput(Process::Stdio::Pipe);
    process.setStandardError(Process::Stdio::Pipe);
    CommandRun result;
    Error error;
    if (!process.launch(&error)) {
      ADD_FAILURE() << error.description;
      return result;
    }
    EXPECT_TRUE(process.readToEnd(&result.out, &result.err, 180000ms, &error, &input)) << error.description;
    process.waitUntilExit();
    result.code = process.terminationStatus();
    return result;
  }

  // A command left running in the background; its output goes to files
  // that may be read while it runs.
  class Background {
   public:
    Background(const ClientHome& home, const std::vector<std::string>& args, const std::filesystem::path& outFile,
               const std::filesystem::path& errFile)
        : m_outFile(outFile), m_errFile(errFile) {
      m_out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      m_err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      home.prepare(m_process, args);
      m_process.setStandardInput(Process::Stdio::Null);
      m_process.setStandardOutput(Process::Stdio::Fd, m_out);
      m_process.setStandardError(Process::Stdio::Fd, m_err);
      Error error;
      m_launched = m_process.launch(&error);
      EXPECT_TRUE(m_launched) << error.description;
    }
    ~Background() {
      if (m_launched && m_process.isRunning()) {
        m_process.terminate();
        m_process.waitUntilExit();
      }
      close(m_out);
      close(m_err);
    }
    std::string out() const { return readFile(m_outFile); }
    std::string err() const { return readFile(m_errFile); }
    // Waits until the standard error holds `text`; false after `timeout`.
    bool waitForError(const std::string& text, std::chrono::milliseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (std::chrono::steady_clock::now() < deadline) {
        if (err().find(text) != std::string::npos) return true;
        if (!m_process.isRunning()) return err().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }
    // Ctrl-C: SIGINT to the command.
    bool interrupt() { return m_process.interrupt(); }
    // The exit status, or -1 when it has not ended within `timeout`.
    int wait(std::chrono::milliseconds timeout) {
      if (!m_launched || !m_process.waitUntilExit(timeout)) return -1;
      return m_process.terminationStatus();
    }

   private:
    Process m_process;
    std::filesystem::path m_outFile, m_errFile;
    int m_out = -1, m_err = -1;
    bool m_launched = false;
  };

  // The child's files as this process sees them.
  std::filesystem::path path(const std::string& relative) const { return m_dir.path() / "home" / relative; }
  std::filesystem::path defaultsFile() const { return path(".config/Quayside/defaults.plist"); }
  std::filesystem::path storeFolder() const { return path(".local/share/Quayside"); }
  const std::filesystem::path& folder() const { return m_dir.path(); }
  // The client's bundle (Info.plist, Resources/).
  const std::filesystem::path& bundlePath() const { return m_bundle.path(); }
  // Sets an entry of the client's information dictionary (its Info.plist).
  void setInfoValue(const std::string& key, PlistValue value) {
    const std::filesystem::path info = m_bundle.path() / "Info.plist";
    Error error;
    std::optional<PlistValue> plist = PlistValue::readFile(info, &error);
    if (!plist || !plist->isDictionary()) throw std::runtime_error("Info.plist unreadable");
    (*plist)[key] = std::move(value);
    if (!plist->writeFile(info, PlistValue::Format::Xml, &error))
      throw std::runtime_error("Info.plist not written: " + error.description);
  }

 private:
  void prepare(Process& process, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{QS_BINARY_DIR "/bin/Quayside"};
    argv.insert(argv.end(), args.begin(), args.end());
    process.setArguments(argv);
    process.setEnvironment(environment());
  }

  AppBundleCopy m_bundle;
  TempDir m_dir;
};

}  // namespace qs::test
