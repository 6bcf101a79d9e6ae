/*
 * Finds the user's home folder, the XDG base folders, the user folders named in user-dirs.dirs,
 * and the running executable. Each call reads HOME, the XDG variables and the files anew, and
 * nothing is cached. homeDirectory is the fallback base for every other folder. readUserDirsEntry
 * looks for the user-dirs file under configHome.
 */
#include "platform/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace qs::XdgPaths {

namespace {

std::filesystem::path fromEnvOr(const char* var, const std::filesystem::path& fallback) {
  const char* value = std::getenv(var);
  // Relative values are invalid for XDG variables and are ignored.
  if (value && value[0] == '/') return value;
  return fallback;
}

// Value of `XDG_<NAME>_DIR="..."` in user-dirs.dirs, with $HOME expanded.
std::optional<std::filesystem::path> readUserDirsEntry(const std::string& name) {
  std::ifstream in(configHome() / "user-dirs.dirs");
  const std::string key = "XDG_" + name + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    // Only the first line starting with the key counts. If its value is neither $HOME-based nor
    // absolute, the nullopt makes userDirectory use the default.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Example: "$HOME/Documents" skips six characters and gives home/Documents. A bare "$HOME"
    // skips five and gives the home folder.
    if (value.rfind("$HOME", 0) == 0) return homeDirectory() / value.substr(value.size() > 5 ? 6 : 5);
    if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  // Used when HOME is unset or relative. "/" is the last resort when the password entry is missing
  // too.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path configHome() { return fromEnvOr("XDG_CONFIG_HOME", homeDirectory() / ".config"); }
std::filesystem::path dataHome() { return fromEnvOr("XDG_DATA_HOME", homeDirectory() / ".local/share"); }
std::filesystem::path stateHome() { return fromEnvOr("XDG_STATE_HOME", homeDirectory() / ".local/state"); }
std::filesystem::path cacheHome() { return fromEnvOr("XDG_CACHE_HOME", homeDirectory() / ".cache"); }

std::optional<std::filesystem::path> userDirectory(const std::string& name) {
  static const std::map<std::string, std::string> defaults = {
      {"DOCUMENTS", "Documents"}, {"DESKTOP", "Desktop"}, {"DOWNLOAD", "Downloads"}, {"MUSIC", "Music"},
      {"PICTURES", "Pictures"},   {"VIDEOS", "Videos"},   {"PUBLICSHARE", "Public"}, {"TEMPLATES", "Templates"}};
  const auto it = defaults.find(name);
  // Unknown names are rejected before user-dirs.dirs is read.
  if (it == defaults.end()) return std::nullopt;
  if (auto entry = readUserDirsEntry(name)) return entry;
  return homeDirectory() / it->second;
}

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Empty when /proc/self/exe cannot be read, so executableName is empty too.
  return ec ? std::filesystem::path() : path;
}

std::string executableName() { return executablePath().filename().string(); }

}  // namespace qs::XdgPaths
