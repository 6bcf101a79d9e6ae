#pragma once

// Where things live on disk: the user's home and XDG base folders, the user
// folders of user-dirs.dirs, and the running executable. Every lookup reads
// the environment at call time (tests point HOME and XDG_* at temporary
// folders). Thread-safe.
//
//   Library             = $XDG_DATA_HOME   (~/.local/share)
//   Application Support = $XDG_STATE_HOME  (~/.local/state)
//   Logs                = $XDG_STATE_HOME/logs
//   Preferences         = $XDG_CONFIG_HOME (~/.config)

#include <filesystem>
#include <optional>
#include <string>

namespace qs::XdgPaths {

std::filesystem::path homeDirectory();
std::filesystem::path configHome();
std::filesystem::path dataHome();
std::filesystem::path stateHome();
std::filesystem::path cacheHome();

// A user folder of ~/.config/user-dirs.dirs ("DOCUMENTS", "DESKTOP",
// "DOWNLOAD", "MUSIC", "PICTURES", "VIDEOS", "PUBLICSHARE", "TEMPLATES").
// Without an entry the usual default under the home folder is used
// ("Documents", "Desktop", "Downloads", "Music", "Pictures", "Videos",
// "Public", "Templates"); nullopt for an unknown name.
std::optional<std::filesystem::path> userDirectory(const std::string& name);

// The running executable's path and file name (from /proc/self/exe).
std::filesystem::path executablePath();
std::string executableName();

}  // namespace qs::XdgPaths
