/*
 * Process-wide helpers behind General: host and bundle information, size and progress arithmetic,
 * path interpretation, package and volume tests, an exclusive file copy with progress callbacks,
 * command-line arguments and the e-mail report subject. The path tests share pathComponents,
 * lastPathComponent and the Volumes lookups. copyFileAt spaces its callbacks with
 * progressSizeForSize. The arguments live in one mutex-guarded slot that setArguments fills; if it
 * was never set, arguments() fills it once from /proc/self/cmdline.
 */
#include "util/General.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/Bundle.h"
#include "platform/HostInfo.h"
#include "platform/StringFormat.h"
#include "platform/Volumes.h"
#include "platform/XdgPaths.h"
#include "util/Base64.h"
#include "util/FileMethods.h"

namespace qs {

namespace {

// Taken when the program starts (static initialisation of this unit).
const std::chrono::system_clock::time_point kLaunchTime = std::chrono::system_clock::now();

// Being a function-local static, the mutex is built on first call, so it exists even when called
// during other units' static initialisation.
std::mutex& argumentsMutex() {
  static std::mutex m;
  return m;
}

// nullopt means "not yet set", which is different from an empty list passed to setArguments.
std::optional<std::vector<std::string>>& argumentsSlot() {
  static std::optional<std::vector<std::string>> arguments;
  return arguments;
}

// The file separates arguments with NUL bytes. The final NUL ends the loop without adding an empty
// entry, while two adjacent NULs give an empty argument.
std::vector<std::string> readCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t end = raw.find('\0', pos);
    const size_t stop = end == std::string::npos ? raw.size() : end;
    args.emplace_back(raw.substr(pos, stop - pos));
    pos = stop + 1;
  }
  return args;
}

std::string infoString(const char* key) {
  const PlistValue* value = Bundle::mainBundle().objectForInfoDictionaryKey(key);
  return value ? value->stringValue() : std::string();
}

// A lone root is kept: "/a//" becomes "/a" and "///" becomes "/".
std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view lastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  // The root stays "/". Otherwise the result is the text after the last slash, so "/a/b/" gives
  // "b" and "name" gives itself.
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Components as the sub-path test counts them: "/" for an absolute path, then
// every non-empty name (a trailing separator adds nothing).
std::vector<std::string_view> pathComponents(std::string_view path) {
  // The views point into path, so the caller's string must outlive them. "/a//b/" gives {"/", "a",
  // "b"} and "a/b" gives {"a", "b"}.
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  if (path[0] == '/') parts.emplace_back("/");
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) break;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

std::string lowercaseAscii(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
  // it does not accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "~" and "~/..." become the home folder, "~name/..." that user's home.
std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  // The user name runs from after "~" to the first slash, so "~bob/x" looks up "bob" and keeps
  // "/x".
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = XdgPaths::homeDirectory().string();
  } else {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // An unknown user or a failed lookup returns the path unchanged.
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return path;
    home = found->pw_dir;
  }
  return slash == std::string::npos ? home : home + path.substr(slash);
}

std::string standardizePath(const std::string& input) {
  const std::string expanded = expandTilde(input);
  if (expanded.empty()) return expanded;
  // Lexical only: "." and ".." are folded without touching the disk or resolving links.
  // "/a/./b/../c/" becomes "/a/c/", and the loop below then drops the trailing slash to give
  // "/a/c".
  std::string normal = std::filesystem::path(expanded).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Folder extensions of bundles shown as one item.
bool hasPackageExtension(std::string_view name) {
  static const std::unordered_set<std::string> kExtensions = {
      "app",          "appex",       "bundle",     "component",     "framework",     "kext",      "mdimporter",
      "mpkg",         "pkg",         "plugin",     "prefpane",      "qlgenerator",   "saver",     "xpc",
      "xcodeproj",    "xcworkspace", "playground", "photoslibrary", "photolibrary",  "aplibrary", "rtfd",
      "sparsebundle", "wdgt",        "dsym",       "fcpbundle",     "imovielibrary", "theater",   "musiclibrary",
      "logicx",       "band",        "download",   "scptd",         "xcarchive",     "docset",    "lpdf",
  };
  const size_t dot = name.rfind('.');
  // A name with no dot, whose last dot is its first character (".app"), or that ends in a dot has
  // no extension. Matching ignores case, so "Foo.APP" counts.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  return kExtensions.count(lowercaseAscii(name.substr(dot + 1))) != 0;
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // Retries after signal interruptions and carries on after partial writes until every byte is
    // written.
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string General::localHostName() {
  std::string name = HostInfo::shortHostName();
  // An empty host name falls back to a fixed placeholder.
  return name.empty() ? std::string("Untitled System") : name;
}

std::optional<std::string> General::hardwareId() { return HostInfo::hardwareUUID(); }

std::string General::productName() { return infoString("CFBundleName"); }

std::string General::productVersion() { return infoString("CFBundleShortVersionString"); }

// Puts a fixed platform tag before the product version; the version part is empty when the bundle
// has no version entry.
std::string General::userAgent() { return stringWithFormat("Mac/%s", productVersion().c_str()); }

std::string General::sizeString(uint64_t bytes) {
  static const char* const kUnits[] = {"Bytes", "KB", "MB", "GB", "TB"};
  constexpr int kLastUnit = 4;
  int unit = 0;
  while (unit < kLastUnit && (bytes >> (10 * unit)) >= 1024) ++unit;
  const unsigned shift = 10u * static_cast<unsigned>(unit);
  const unsigned long long whole = bytes >> shift;
  const uint64_t divisor = uint64_t(1) << shift;
  // (n mod divisor) * 100 fits in 64 bits: the remainder is below 2^40.
  const unsigned long long fraction = ((bytes & (divisor - 1)) * 100) / divisor;
  // The fraction is truncated to hundredths and dropped when it is zero: 1536 gives "1.50 KB",
  // 1025 gives "1 KB" and 1023 gives "1023 Bytes".
  if (fraction == 0) return stringWithFormat("%llu %s", whole, kUnits[unit]);
  return stringWithFormat("%llu.%02llu %s", whole, fraction, kUnits[unit]);
}

uint64_t General::progressSizeForSize(uint64_t size) {
  // One hundredth of the size below 65,536,000 bytes, one thousandth above, then rounded down to a
  // multiple of 32768 and never below 32768. 10,000,000 gives 100,000 and then 98,304; 1,000,000
  // gives 32768.
  const uint64_t step = size < 65536000 ? size / 100 : size / 1000;
  if (step > 32767) return step & ~uint64_t(32767);
  return 32768;
}

std::string General::base64EncodeString(const std::string& text) {
  return Base64::base64EncodingWithLineLength(text, Base64::kNoLineBreaks);
}

std::string General::pathRepresentedByDirectoryString(const std::string& directoryString) {
  using FileMethods::SearchPathDirectory;
  const std::string token = lowercaseAscii(directoryString);
  std::optional<std::filesystem::path> folder;
  bool isToken = true;
  // Tokens match case-insensitively, so "Home Directory" works too.
  if (token == "home directory") {
    folder = XdgPaths::homeDirectory();
  } else if (token == "trash") {
    // The trash is the home folder plus "/.Trash", and nothing checks that it exists.
    folder = XdgPaths::homeDirectory().string() + "/.Trash";
  } else {
    static const std::pair<const char*, SearchPathDirectory> kTokens[] = {
        {"documents", SearchPathDirectory::Document}, {"library", SearchPathDirectory::Library},
        {"desktop", SearchPathDirectory::Desktop},    {"downloads", SearchPathDirectory::Downloads},
        {"movies", SearchPathDirectory::Movies},      {"music", SearchPathDirectory::Music},
        {"pictures", SearchPathDirectory::Pictures},  {"sharedpublic", SearchPathDirectory::SharedPublic},
    };
    const auto it =
        std::find_if(std::begin(kTokens), std::end(kTokens), [&](const auto& entry) { return token == entry.first; });
    if (it == std::end(kTokens)) {
      isToken = false;
    } else {
      folder = FileMethods::searchPathForDirectory(it->second, FileMethods::SearchPathDomain::User);
    }
  }
  // Any text that is not a token is treated as a path, with tilde expansion and lexical
  // normalisation.
  if (!isToken) return standardizePath(directoryString);
  // A token whose folder cannot be found returns the input text unchanged, not a path.
  if (!folder || folder->empty()) return directoryString;
  return expandTilde(folder->string());
}

bool General::path(const std::string& path, const std::string& isSubPathOfPath) {
  const std::string& parent = isSubPathOfPath;
  const int16_t volume = volumeRefNumFromPath(path);
  // Both paths must lie on the same volume. 0, which volumeRefNumFromPath returns when no mount is
  // found, always fails.
  if (volume == 0 || volume != volumeRefNumFromPath(parent)) return false;
  const auto mine = pathComponents(path);
  const auto theirs = pathComponents(parent);
  // Only absolute paths are compared; relative ones give false.
  if (mine.empty() || theirs.empty() || mine[0] != "/" || theirs[0] != "/") return false;
  if (theirs.size() > mine.size()) return false;
  // The comparison is by component after the root, so "/a/b/c" is under "/a/b" but "/a/bc" is not,
  // and a path equal to the parent also counts. Components are compared as plain text, so "." and
  // ".." are not resolved.
  return std::equal(theirs.begin() + 1, theirs.end(), mine.begin() + 1);
}

int16_t General::volumeRefNumFromPath(const std::string& path) {
  const auto mount = Volumes::mountForPath(path);
  return mount ? Volumes::referenceNumber(*mount) : 0;
}

std::optional<std::string> General::volumeNameFromPath(const std::string& path) {
  const auto mount = Volumes::mountForPath(path);
  if (!mount) return std::nullopt;
  return Volumes::displayName(*mount);
}

std::optional<std::string> General::volumePathFromItemPath(const std::string& path) {
  const auto mount = Volumes::mountForPath(path);
  if (!mount) return std::nullopt;
  return mount->mountPoint;
}

bool General::isItemHidden(const std::string& path) {
  if (path.empty()) return false;
  // Nothing else marks an item invisible here.
  const std::string_view name = lastPathComponent(path);
  // "/" itself is never hidden, and a dotted parent folder does not make "/a/.b/c" hidden.
  return !name.empty() && name[0] == '.';
}

bool General::isPathPackage(const std::string& path) {
  if (path.empty()) return false;
  // The extension test runs first so that only candidate names cost a stat. stat follows links, so
  // a link to a package folder counts.
  if (!hasPackageExtension(lastPathComponent(path))) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool General::isItemPlainFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  // lstat does not follow links, so a link to a regular file gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool General::isItemInPackage(const std::string& path) {
  // Tests every prefix from the first component down to the path itself, so a package folder
  // counts as being in a package. "/x/A.app/c" checks "/x", then "/x/A.app", and returns there.
  std::string prefix = !path.empty() && path[0] == '/' ? "/" : "";
  for (const std::string_view part : pathComponents(path)) {
    if (part == "/") continue;
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix.append(part);
    if (isPathPackage(prefix)) return true;
  }
  return false;
}

bool General::copyFileAt(const std::string& source, const std::string& to, const ProgressHandler& progressHandler) {
  // A null handler is replaced by the shared no-op, so the calls below need no checks.
  const ProgressHandler& handler = progressHandler ? progressHandler : noProgressHandler();
  struct stat sourceInfo {};
  struct stat destinationInfo {};
  // Directories are refused. stat follows links, so a link to a file copies that file's contents.
  if (source.empty() || to.empty() || ::stat(source.c_str(), &sourceInfo) != 0 || S_ISDIR(sourceInfo.st_mode))
    return false;
  // Anything at the destination, even a dangling link, is left alone.
  if (::lstat(to.c_str(), &destinationInfo) == 0 || errno != ENOENT) return false;

  // O_EXCL: the empty destination appears atomically and never replaces a
  // file that showed up meanwhile. It is no more readable than the source.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, sourceInfo.st_mode & 0777);
  if (out < 0) return false;
  const uint64_t size = static_cast<uint64_t>(sourceInfo.st_size);
  const uint64_t step = progressSizeForSize(size);

  bool ok = false;
  bool stop = false;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    // The handler first sees 0.0, then a fraction each time at least step bytes have passed since
    // the last report, and 1.0 at the end. Setting *stop at any call abandons the copy and removes
    // the destination.
    handler(0.0, size, &stop);
    constexpr size_t kChunk = 65536;
    const auto buffer = std::make_unique<uint8_t[]>(kChunk);
    uint64_t running = 0;
    uint64_t total = 0;
    bool failed = false;
    for (;;) {
      if (stop) break;
      const ssize_t got = ::read(in, buffer.get(), kChunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        failed = true;  // a read error must not pass for the end of the file
        break;
      }
      if (got == 0) break;
      if (!writeAll(out, buffer.get(), static_cast<size_t>(got))) {
        failed = true;
        break;
      }
      // An empty source gets only the first and last calls.
      if (size != 0) {
        running += static_cast<uint64_t>(got);
        if (running >= step) {
          total += running;
          running = 0;
          handler(std::min(1.0, static_cast<double>(total) / static_cast<double>(size)), size, &stop);
        }
      }
    }
    ::close(in);
    if (!failed && !stop) {
      handler(1.0, size, &stop);
      // Stopping at the final call still counts as failure.
      ok = !stop;
    }
  }
  // close() can report a delayed write error (e.g. on network file systems).
  if (::close(out) != 0) ok = false;
  // Any failure after the destination was created removes it, including when the source cannot be
  // opened.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

void General::setArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Stops at argc or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  std::lock_guard lock(argumentsMutex());
  argumentsSlot() = std::move(args);
}

std::vector<std::string> General::arguments() {
  std::lock_guard lock(argumentsMutex());
  auto& slot = argumentsSlot();
  // Without setArguments, the list is read once from /proc/self/cmdline and kept. A copy is
  // returned, so callers never hold the lock.
  if (!slot) slot = readCommandLine();
  return *slot;
}

bool General::isScheduledLaunch() {
  const auto args = arguments();
  // Looks for an argument exactly equal to the marker word anywhere in the list, the program name
  // included.
  return std::find(args.begin(), args.end(), "scheduled_launch") != args.end();
}

std::chrono::system_clock::time_point General::launchTime() { return kLaunchTime; }

DateFormatter General::emailReportDateFormatter() {
  // Short date and short time, shown in the local zone because no offset is set.
  return DateFormatter("en_US", DateFormatter::Style::Short, DateFormatter::Style::Short);
}

std::string General::createEmailReportSubjectWithAppName(const std::string& appName,
                                                         std::chrono::system_clock::time_point reportDate) {
  return stringWithFormat("%s - Backup Report for %s", appName.c_str(),
                          emailReportDateFormatter().stringFromDate(reportDate).c_str());
}

const ProgressHandler& General::noProgressHandler() {
  // A no-op that ignores every call. As a function-local static, the returned reference stays
  // valid for the rest of the program.
  static const ProgressHandler handler = [](double, uint64_t, bool*) {};
  return handler;
}

}  // namespace qs
