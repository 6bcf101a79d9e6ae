#pragma once

// Helpers for the application's own folders: standard folders of the user
// (XDG stand-ins for the platform's search paths) and the application-support
// folder with its sub-folders, created on demand.
//
// Errors: a standard folder that cannot be found gives code 150 in the branded
// domain (ErrorDomains::brandedErrorDomain()); a folder that cannot be created
// gives the operating system's error (Error::fromErrno).
//
// Thread-safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace qs::FileMethods {

// Standard folders, numbered as the platform's search-path constants (the
// numbers appear in error texts).
enum class SearchPathDirectory : unsigned {
  Library = 5,
  Document = 9,
  Desktop = 12,
  Caches = 13,
  ApplicationSupport = 14,
  Downloads = 15,
  Movies = 17,
  Music = 18,
  Pictures = 19,
  SharedPublic = 21,
};

// Search-path domains. Only the user's domain has folders here.
enum class SearchPathDomain : unsigned { User = 1, Local = 2, Network = 4, System = 8 };

// Where a standard folder lives (it need not exist):
//   Library -> $XDG_DATA_HOME, ApplicationSupport -> $XDG_STATE_HOME,
//   Caches -> $XDG_CACHE_HOME, the user folders -> user-dirs.dirs.
// nullopt outside the user's domain.
std::optional<std::filesystem::path> searchPathForDirectory(SearchPathDirectory directory, SearchPathDomain domain);

// The standard folder with `appendPathComponent` (when not empty) appended,
// created with any missing parents. nullopt with `error` set on failure:
// code 150 "Path %@ not found for domain %@. Cannot proceed to create
// specified directory." (folder and domain as numbers) when there is no such
// folder, else the creation error.
std::optional<std::string> SK_findOrCreateDirectory(SearchPathDirectory directory, SearchPathDomain inDomain,
                                                    const std::string& appendPathComponent, Error* error);

// The application-support folder: Application Support followed by the
// executable's name ("CFBundleExecutable" of the main bundle, else the
// running executable's file name), created when missing. Logs its path at
// information level, or the failure at error level.
std::optional<std::string> SK_appSupportDirectory(Error* error);

// The single-instance lock file's name inside the application-support
// folder. Clean-ups of that folder spare it: deleting it while the running
// instance holds its lock would let a second instance lock a new file.
inline constexpr const char* kSingleInstanceLockFileName = ".single_instance";

// A sub-folder of the application-support folder, created with any missing
// parents. A name that is absolute or has a ".." component is refused: the
// folder must stay inside the application-support folder.
std::optional<std::string> SK_appSupportDirectoryWithSubDirectory(const std::string& subDirectory, Error* error);

}  // namespace qs::FileMethods
