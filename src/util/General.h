#pragma once

// General: the stateless helpers every other subsystem calls — the machine's
// name and hardware identity, the product's name, version and HTTP user
// agent, sizes as text, the progress step of long file operations, symbolic
// folder names, sub-path and volume tests, item tests (hidden, package, plain
// file), a chunked file copy with progress and cancellation, the launch facts
// and the e-mailed report's subject and date format.
//
// No operation throws; failures show in the result (nullopt, 0, false), except
// localHostName(), which falls back to "Untitled System".
//
// Thread-safety: every operation may be called from any thread. The only
// state is the launch time (fixed when the program starts) and the process
// arguments handed over by setArguments() (set once from main()).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/DateFormatter.h"
#include "util/ProgressHandler.h"

namespace qs {

class General {
 public:
  General() = delete;

  // The name under which the service files this machine's backups: the short
  // host name; "Untitled System" when the system gives none.
  static std::string localHostName();
  // The hardware UUID (from /etc/machine-id, upper case, 8-4-4-4-12);
  // nullopt when unavailable.
  static std::optional<std::string> hardwareId();
  // "CFBundleName" and "CFBundleShortVersionString" of the main bundle; empty
  // when absent.
  static std::string productName();
  static std::string productVersion();
  // "Mac/<version>": the service identifies clients by this exact form.
  static std::string userAgent();

  // "0 Bytes", "1 KB", "1.50 KB", ... up to "TB" (two truncated decimals,
  // none when they are zero).
  static std::string sizeString(uint64_t bytes);
  // Bytes between two progress reports for a file of `size` bytes: a multiple
  // of 32768, never below it (about 1% of small files, 0.1% of large ones).
  static uint64_t progressSizeForSize(uint64_t size);
  // The UTF-8 bytes of `text` in Base64 on one line.
  static std::string base64EncodeString(const std::string& text);

  // Resolves a folder token ("home directory", "trash", "documents",
  // "library", "desktop", "downloads", "movies", "music", "pictures",
  // "sharedpublic"; case-insensitive) to its folder; any other input comes
  // back standardised (tilde expanded, "." and ".." resolved, duplicate and
  // trailing separators removed).
  static std::string pathRepresentedByDirectoryString(const std::string& directoryString);

  // True when `path` lies at or under `parent`: both on the same existing
  // volume, both absolute, and the parent's components a prefix of the path's
  // (compared component by component, case-sensitively).
  static bool path(const std::string& path, const std::string& isSubPathOfPath);

  // A small non-zero id of the volume (mount) that holds the item; 0 when the
  // path cannot be resolved.
  static int16_t volumeRefNumFromPath(const std::string& path);
  // The volume's display name ("Root" for "/", else its label or the last
  // component of its mount point); nullopt when the volume is 0.
  static std::optional<std::string> volumeNameFromPath(const std::string& path);
  // The mount point of the volume that holds the item; nullopt when 0.
  static std::optional<std::string> volumePathFromItemPath(const std::string& path);

  // Hidden: the last component begins with ".". Package: a folder with a
  // bundle extension (".app", ".bundle", ".framework", ...). Plain file: a
  // regular file (not a link, not a folder). All false for an empty path.
  static bool isItemHidden(const std::string& path);
  static bool isPathPackage(const std::string& path);
  static bool isItemPlainFile(const std::string& path);
  // True when the item or any folder above it is a package.
  static bool isItemInPackage(const std::string& path);

  // Copies `source` to `destination` in 64 KiB chunks, reporting progress
  // (see ProgressHandler). Refuses (false, nothing touched) when the source
  // is missing or a folder or when anything exists at the destination. A
  // stopped, failed or short copy returns false and removes the destination.
  [[nodiscard]] static bool copyFileAt(const std::string& source, const std::string& to,
                                       const ProgressHandler& progressHandler = nullptr);

  // Hands the process arguments over; call once from main() before threads
  // start. Without it the arguments are read from /proc/self/cmdline.
  static void setArguments(int argc, const char* const* argv);
  // True exactly when "scheduled_launch" is among the process arguments.
  static bool isScheduledLaunch();
  // The moment the program started; never changes.
  static std::chrono::system_clock::time_point launchTime();

  // en_US, short date and short time ("12/12/26, 3:24 PM"), local time.
  static DateFormatter emailReportDateFormatter();
  // "<appName> - Backup Report for <date>".
  static std::string createEmailReportSubjectWithAppName(const std::string& appName,
                                                         std::chrono::system_clock::time_point reportDate);

  // A handler that does nothing, for operations called without one.
  static const ProgressHandler& noProgressHandler();

  // The process arguments: those handed to setArguments(), else the ones of
  // /proc/self/cmdline.
  static std::vector<std::string> arguments();
};

}  // namespace qs
