/*
 * Adds files to zip archives, lists an archive's entries and unpacks archives by running the zip
 * and unzip tools as child processes. The streaming zipFile makes a named pipe called after the
 * entry, starts zip reading that pipe with its archive on a given descriptor, and writes the
 * source into the pipe under SigpipeBlock, reporting progress by bytes written. The path-based
 * zipFile counts the dots zip prints and turns them into a fraction; zipFiles combines those
 * fractions into one overall fraction. unzipFile checks every listed name, unpacks into a fresh
 * folder beside the archive, refuses links and special files, then merges the result into place
 * with moveContents. Every wait goes through waitOneInterval, which keeps the main run loop
 * turning on the main thread.
 */
#include "engine/ZipUtilities.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "logging/Log.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/StringFormat.h"
#include "util/General.h"

namespace qs {

namespace {

namespace fs = std::filesystem;

// How long the calls wait between looks at the tool (1/16 s).
constexpr std::chrono::microseconds kPollInterval(62500);
// Bytes read from the source and written into the named pipe per round in the streaming zipFile.
constexpr size_t kStreamChunk = 65536;

// Strips trailing slashes, then keeps what follows the last slash: "dir/file.txt/" gives
// "file.txt", "name" gives itself, and "/" or "///" give "".
std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Resolved against the current working directory, so a relative path gets a real folder; an empty
// parent becomes "/".
std::string parentFolder(const std::string& path) {
  const fs::path parent = fs::absolute(fs::path(path)).parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

// A path zip cannot mistake for an option.
std::string argumentPath(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

// Waits one poll interval: on the main thread the main run loop runs
// meanwhile; elsewhere the thread waits for `fd` (when given) to turn
// readable, so output is taken as soon as it comes.
void waitOneInterval(int fd = -1) {
  // The main thread must keep serving its run loop, so it runs that loop for the interval instead
  // of sleeping.
  if (RunLoop::isMainThread()) {
    RunLoop::main().runOnce(kPollInterval);
    return;
  }
  // The poll timeout is in milliseconds: 62500 µs / 1000 gives 62 ms.
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kPollInterval.count() / 1000));
  } else {
    // Without a descriptor to watch, a plain sleep of the interval.
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Only a normal exit with status 0 counts; ending by a signal is a failure whatever the status
// reads.
bool endedCleanly(const Process& process) {
  return process.terminationReason() == Process::TerminationReason::Exit && process.terminationStatus() == 0;
}

// Blocks SIGPIPE on this thread while data goes into the named pipe, so a
// zip that dies early makes the write fail with EPIPE instead of ending the
// application; a SIGPIPE raised meanwhile is taken off the thread again.
class SigpipeBlock {
 public:
  // Notes whether a SIGPIPE was already pending before blocking, so the destructor consumes only
  // one raised while the block held.
  SigpipeBlock() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    // The previous mask is saved in m_old so the destructor can restore it exactly.
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
  }
  // A SIGPIPE left pending would be delivered the moment the old mask returns, so it is taken
  // first with a zero-timeout sigtimedwait, which never waits.
  ~SigpipeBlock() {
    if (!m_wasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&m_set, nullptr, &zero);
      }
    }
    // Restored last, after any pending SIGPIPE is gone.
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  // The set holding only SIGPIPE, used both to block and to consume it.
  sigset_t m_set;
  sigset_t m_old;
  // True when a SIGPIPE was pending before construction; that one is left alone.
  bool m_wasPending = false;
};

// Loops over partial writes and retries on EINTR; any other error, such as EPIPE once zip has
// gone, gives false. A zero length returns true at once.
bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// Ends the tool: asks it with SIGTERM every poll interval until it is gone.
void terminateUntilEnded(Process& process) {
  // waitUntilExit returns true once zip has exited within the interval; otherwise SIGTERM is sent
  // again.
  while (process.isRunning()) {
    process.terminate();
    if (process.waitUntilExit(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval))) break;
  }
}

// Opens the named pipe for writing once zip has opened it for reading.
// Without a reader a plain open would block for ever, so it is tried
// without blocking while zip still runs.
int openPipeForWriting(const std::string& pipePath, Process& zip) {
  // The wait between attempts doubles from 1 ms up to a 50 ms cap: 1, 2, 4, 8, 16, 32, 50, 50 ms
  // and so on.
  auto wait = std::chrono::milliseconds(1);
  for (;;) {
    // With O_NONBLOCK, opening a pipe for writing fails with ENXIO instead of blocking while no
    // reader has it open.
    const int fd = ::open(pipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      // Blocking is switched back on so writes wait for zip; writeAll would otherwise treat EAGAIN
      // as a failure.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    // Any error other than "no reader yet" or an interruption ends the attempt.
    if (errno != ENXIO && errno != EINTR) return -1;
    // A zip that exited without opening the pipe will never read it, so waiting further would
    // never end.
    if (!zip.isRunning()) return -1;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(50));
  }
}

// Moves everything in `from` into `to`, merging folders and replacing files
// or links of the same names; a link already in `to` is replaced, never
// followed. False when something could not be moved.
bool moveContents(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  bool ok = true;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    // symlink_status describes a link at the target itself, so a link to a folder is not taken for
    // a folder and merged into.
    const fs::file_status existing = fs::symlink_status(target, ec);
    // A link to a folder counts as a file here and is moved as a link.
    const bool sourceIsFolder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (sourceIsFolder && fs::is_directory(existing)) {
      // The recursion runs first so a folder is still merged after an earlier failure; ok only
      // collects the result.
      ok = moveContents(entry.path(), target) && ok;
      continue;
    }
    if (fs::exists(existing)) {
      // A real folder at the target is never deleted to make room for a file or link.
      if (fs::is_directory(existing)) {
        QSLogError("\nZipUtilities.unzipFile. Cannot replace the folder '%s' with a file", target.c_str());
        ok = false;
        continue;
      }
      // Files and links of the same name are removed so the rename below can put the new entry in
      // their place.
      fs::remove(target, ec);
    }
    fs::rename(entry.path(), target, ec);
    if (ec) {
      QSLogError("\nZipUtilities.unzipFile. Cannot move '%s' into place: %s", target.c_str(), ec.message().c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// Fails before starting zip when the temp folder is missing or the entry name cannot be a file
// name.
bool ZipUtilities::zipFile(const std::string& filePath, const std::string& renamingTo, const std::string& useTempDir,
                           int archiveFileHandle, const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  std::error_code ec;
  if (!fs::is_directory(useTempDir, ec)) {
    QSLogError("Cannot use '%s' as temp directory", useTempDir.c_str());
    return false;
  }
  const std::string entryName = lastPathComponent(renamingTo);
  // "/", "." and ".." cannot be a pipe's file name; renamingTo values like "/" reduce to ""
  // through lastPathComponent.
  if (entryName.empty() || entryName == "." || entryName == ".." || entryName == "/") {
    QSLogError("Unable to create FIFO at '%s'", (fs::path(useTempDir) / entryName).c_str());
    return false;
  }
  // With -j zip stores only the last path component, so naming the pipe after the entry gives the
  // entry that name.
  const std::string pipePath = (fs::path(useTempDir) / entryName).string();
  // A leftover of the same name would make mkfifo fail.
  fs::remove(pipePath, ec);
  if (::mkfifo(pipePath.c_str(), S_IRUSR | S_IWUSR) != 0) {
    QSLogError("Unable to create FIFO at '%s'", pipePath.c_str());
    return false;
  }

  struct stat sourceInfo {};
  // An unreadable size gives 0, and the loop then reports only the start and the end.
  const uint64_t size = ::stat(filePath.c_str(), &sourceInfo) == 0 ? static_cast<uint64_t>(sourceInfo.st_size) : 0;
  const uint64_t step = General::progressSizeForSize(size);

  Process zip;
  // -r recurse, -j drop folders, -D no folder entries, --fifo read the pipe's data instead of
  // storing the pipe, and "-" writes the archive to standard output.
  zip.setArguments({kZipToolPath, "-rjD", "--fifo", "-", pipePath});
  zip.setWorkingDirectory(useTempDir);
  zip.setStandardInput(Process::Stdio::Null);
  // Standard output is the caller's descriptor, so the archive bytes land there.
  zip.setStandardOutput(Process::Stdio::Fd, archiveFileHandle);
  zip.setStandardError(Process::Stdio::Null);
  Error error;
  if (!zip.launch(&error)) {
    QSLogError("\nZipUtilities.zipFile. Cannot start zip: %s", error.description.c_str());
    ::unlink(pipePath.c_str());
    return false;
  }

  bool stop = false;
  bool failed = false;
  {
    // The block covers opening, writing and closing the pipe, and ends before the wait for zip.
    SigpipeBlock sigpipe;
    const int pipeFd = openPipeForWriting(pipePath, zip);
    if (pipeFd < 0) {
      QSLogError("Failed to open FIFO '%s' for writing", pipePath.c_str());
      stop = true;
      // zip may sit waiting for a writer on the pipe, so it is ended rather than waited for.
      terminateUntilEnded(zip);
    } else {
      // The start is reported before the source is opened, so a stop at 0 opens nothing.
      handler(0.0, size, &stop);
      const int in = stop ? -1 : ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (!stop && in < 0) {
        QSLogError("\nZipUtilities.zipFile. Cannot read '%s': %s", filePath.c_str(), std::strerror(errno));
        failed = true;
      }
      if (in >= 0) {
        const auto buffer = std::make_unique<char[]>(kStreamChunk);
        uint64_t done = 0;
        uint64_t pending = 0;
        // Ends early when zip exits by itself; the writes would then fail anyway.
        while (!stop && zip.isRunning()) {
          const ssize_t got = ::read(in, buffer.get(), kStreamChunk);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            failed = true;  // a read error must not pass for the end of the file
            break;
          }
          // End of file: closing the pipe below tells zip the entry is complete.
          if (got == 0) break;
          if (!writeAll(pipeFd, buffer.get(), static_cast<size_t>(got))) {
            failed = true;  // zip went away
            break;
          }
          pending += static_cast<uint64_t>(got);
          // The handler is asked once per step of bytes: with a 1 MiB step and 64 KiB reads it
          // runs every 16 reads, at 0.1, 0.2 and so on for a 10 MiB file. A leftover below one
          // step is only covered by the final 1.0.
          if (pending >= step) {
            done += pending;
            pending = 0;
            // A size of 0 would divide by zero, so no intermediate report is made then.
            if (size != 0) handler(std::min(1.0, static_cast<double>(done) / static_cast<double>(size)), size, &stop);
          }
        }
        ::close(in);
      }
      // A stopped or failed stream must not reach the archive as a whole
      // entry: end zip before it sees the end of its input.
      if (stop || failed) terminateUntilEnded(zip);
      ::close(pipeFd);
    }
  }
  // Reached after either branch; zip sees the end of the pipe once the descriptor is closed,
  // finishes, and exits.
  zip.waitUntilExit();
  ::unlink(pipePath.c_str());
  // The final 1.0 is reported only after a clean exit.
  if (stop || failed || !endedCleanly(zip)) return false;
  // The handler can still stop here, which turns the result false.
  handler(1.0, size, &stop);
  return !stop;
}

// "-ds" makes zip print one dot for each dot-size bytes it processes; argumentPath prefixes "./"
// to names starting with "-" so zip cannot take them for options.
std::vector<std::string> ZipUtilities::argsForFileAtPath(const std::string& path, const std::string& archivePath,
                                                         uint64_t* dotSize, uint64_t* totalSize) {
  struct stat info {};
  const uint64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  const uint64_t dots = General::progressSizeForSize(size);
  if (dotSize) *dotSize = dots;
  if (totalSize) *totalSize = size;
  return {"-rjD", "-ds", stringWithFormat("%llu", static_cast<unsigned long long>(dots)), argumentPath(archivePath),
          argumentPath(path)};
}

// Counting starts after the file name, because the name itself may hold dots: in "adding:
// a.txt...." only the four after "a.txt" count.
uint64_t ZipUtilities::countDotsInData(const std::string& data, const std::string& filename) {
  if (filename.empty()) return 0;
  const size_t at = data.find(filename);
  if (at == std::string::npos) return 0;
  return static_cast<uint64_t>(
      std::count(data.begin() + static_cast<std::ptrdiff_t>(at + filename.size()), data.end(), '.'));
}

bool ZipUtilities::zipFile(const std::string& filePath, const std::string& archivePath,
                           const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  std::error_code ec;
  // Also false when existence cannot be checked.
  if (!fs::exists(filePath, ec)) return false;

  uint64_t dotSize = 0;
  uint64_t size = 0;
  std::vector<std::string> args = argsForFileAtPath(filePath, archivePath, &dotSize, &size);
  // argsForFileAtPath leaves the program out, so it goes in front here.
  args.insert(args.begin(), kZipToolPath);
  // The name is where countDotsInData starts counting in zip's output.
  const std::string name = lastPathComponent(filePath);

  Process zip;
  zip.setArguments(std::move(args));
  // Relative paths in the arguments resolve against the archive's folder.
  zip.setWorkingDirectory(parentFolder(archivePath));
  zip.setStandardInput(Process::Stdio::Null);
  // Standard output is a pipe so the progress dots can be read.
  zip.setStandardOutput(Process::Stdio::Pipe);
  zip.setStandardError(Process::Stdio::Null);
  Error error;
  if (!zip.launch(&error)) {
    QSLogError("\nZipUtilities.zipFile. Cannot start zip: %s", error.description.c_str());
    return false;
  }
  const int outFd = zip.standardOutputFd();
  const int flags = ::fcntl(outFd, F_GETFL);
  // Non-blocking reads let the loop check for stops and zip's end between outputs.
  bool withProgress = flags >= 0 && ::fcntl(outFd, F_SETFL, flags | O_NONBLOCK) == 0;
  if (!withProgress) {
    QSLogError("%s: Read end of pipe cannot be set to non-bloking, will close pipe", std::strerror(errno));
    // Without progress the output is only drained, so zip never blocks on it.
    if (!zip.readToEnd(nullptr, nullptr)) zip.waitUntilExit();
  }

  bool stop = false;
  std::string output;
  while (withProgress && !stop) {
    if (!zip.isRunning()) break;
    const size_t before = output.size();
    // At end of output the loop makes one last pass with a plain sleep and then stops.
    if (zip.readAvailable(&output) == Process::ReadStatus::EndOfFile) withProgress = false;
    if (output.size() > before && size != 0) {
      const double dots = static_cast<double>(countDotsInData(output, name));
      // The whole output is recounted each time; fraction = dotSize × dots / size, e.g. 1 MiB × 3
      // / 10 MiB = 0.3, capped at 1.
      handler(std::min(1.0, static_cast<double>(dotSize) * dots / static_cast<double>(size)), size, &stop);
    }
    if (stop) {
      // zip is interrupted rather than waited for, so it leaves the archive as it was.
      zip.interrupt();
      break;
    }
    waitOneInterval(withProgress ? outFd : -1);
  }
  zip.waitUntilExit();
  // A stop or an unclean exit never reports 1.0.
  if (stop || !endedCleanly(zip)) return false;
  handler(1.0, size, &stop);
  return !stop;
}

bool ZipUtilities::zipFiles(const std::vector<std::string>& files, const std::string& archivePath,
                            const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  // An empty archive path fails before any file is stat'ed.
  if (archivePath.empty()) return false;
  uint64_t total = 0;
  // Unreadable files add 0 to the total.
  for (const std::string& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
  }

  bool stop = false;
  bool lastOK = false;
  uint64_t bytesAdded = 0;
  double lastReported = 0.0;
  for (const std::string& file : files) {
    struct stat info {};
    const uint64_t fileSize = ::stat(file.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // Maps one file's fraction onto the whole run: with 100 MB total, 40 MB already added and a 20
    // MB file at 0.5, overall is (40 + 10) / 100 = 0.5.
    lastOK = zipFile(file, archivePath, [&](double fraction, uint64_t, bool* fileStop) {
      if (total != 0) {
        const double overall =
            (static_cast<double>(bytesAdded) + static_cast<double>(fileSize) * fraction) / static_cast<double>(total);
        // Reports only after a rise of at least 0.01, so the outer handler runs about a hundred
        // times at most.
        if (overall - lastReported >= 0.01) {
          lastReported = overall;
          handler(std::min(1.0, overall), total, &stop);
        }
      }
      // Passes a stop from the outer handler to the running zipFile, which then interrupts zip.
      if (stop) *fileStop = true;
    });
    if (stop) return false;
    // Only files added successfully count toward bytesAdded.
    if (lastOK) bytesAdded += fileSize;
  }
  // Only the last file decides; an empty list leaves lastOK false and fails.
  if (!lastOK) return false;
  handler(1.0, total, &stop);
  return !stop;
}

bool ZipUtilities::isSafeEntryName(const std::string& name) {
  // Empty names and absolute names, with either separator, are refused.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only a component that is exactly ".." is refused: "a/../b" fails, while "a/..b" and "a//b"
    // pass.
    if (component == "..") return false;
    // The last component was checked, including an empty one after a trailing separator as in
    // "dir/".
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::vector<std::string> ZipUtilities::getPaths(const std::string& archivePath) {
  Process unzip;
  // "-Z1" prints only entry names, one per line.
  unzip.setArguments({kUnzipToolPath, "-Z1", argumentPath(archivePath)});
  unzip.setWorkingDirectory(parentFolder(archivePath));
  unzip.setStandardInput(Process::Stdio::Null);
  unzip.setStandardOutput(Process::Stdio::Pipe);
  unzip.setStandardError(Process::Stdio::Null);
  std::string output;
  Error error;
  if (!unzip.launch(&error)) {
    QSLogError("\nZipUtilities.getPaths. Cannot start unzip: %s", error.description.c_str());
    return {};
  }
  for (;;) {
    const Process::ReadStatus status = unzip.readAvailable(&output);
    // A read failure ends the listing like end of output; the exit status below then decides.
    if (status == Process::ReadStatus::EndOfFile || status == Process::ReadStatus::Failed) break;
    // Waits for more output only when none was ready.
    if (status == Process::ReadStatus::NoData) waitOneInterval(unzip.standardOutputFd());
  }
  unzip.waitUntilExit();
  // A failed listing prints its complaint, which must not pass for names.
  if (!endedCleanly(unzip)) return {};

  std::vector<std::string> paths;
  size_t start = 0;
  // Splits on "\r" or "\n" and drops empty pieces, so "a\r\nb\n" gives "a" and "b".
  while (start <= output.size()) {
    const size_t end = output.find_first_of("\r\n", start);
    const size_t stop = end == std::string::npos ? output.size() : end;
    if (stop > start) paths.push_back(output.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return paths;
}

// Every entry name is checked before unzip runs, and the unpacked tree is checked again before
// anything is moved into place.
bool ZipUtilities::unzipFile(const std::string& archivePath) {
  const std::string folder = parentFolder(archivePath);
  // Checked before anything is written: a line break inside a name only
  // splits it into pieces that are checked as well.
  const std::vector<std::string> names = getPaths(archivePath);
  // An archive without entries is refused like one that cannot be listed.
  if (names.empty()) {
    QSLogError("\nZipUtilities.unzipFile. Cannot list the archive '%s'", archivePath.c_str());
    return false;
  }
  for (const std::string& name : names) {
    if (!isSafeEntryName(name)) {
      QSLogError("\nZipUtilities.unzipFile. Refusing the archive '%s': the entry '%s' would unpack outside its folder",
                 archivePath.c_str(), name.c_str());
      return false;
    }
  }

  // The scratch folder sits in the target folder so the final moves are renames on one file
  // system.
  std::string scratch = (fs::path(folder) / ".unzip-XXXXXX").string();
  // mkdtemp replaces the X characters in the string's own buffer, so scratch then holds the real
  // folder name.
  if (!::mkdtemp(scratch.data())) {
    QSLogError("\nZipUtilities.unzipFile. Cannot make a folder in '%s': %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  std::error_code ec;
  // Every exit after this point removes the scratch folder, whatever it holds.
  auto removeScratch = [&] { fs::remove_all(scratch, ec); };

  Process unzip;
  // -qq silences output, -o overwrites without asking, -d unpacks into the scratch folder.
  unzip.setArguments({kUnzipToolPath, "-qq", "-o", argumentPath(archivePath), "-d", scratch});
  unzip.setWorkingDirectory(folder);
  unzip.setStandardInput(Process::Stdio::Null);
  unzip.setStandardOutput(Process::Stdio::Null);
  unzip.setStandardError(Process::Stdio::Null);
  Error error;
  if (!unzip.launch(&error)) {
    QSLogError("\nZipUtilities.unzipFile. Cannot start unzip: %s", error.description.c_str());
    removeScratch();
    return false;
  }
  while (!unzip.waitUntilExit(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval))) waitOneInterval();
  if (!endedCleanly(unzip)) {
    QSLogError("\nZipUtilities.unzipFile. unzip failed on '%s' (status %d)", archivePath.c_str(),
               unzip.terminationStatus());
    removeScratch();
    return false;
  }

  // Only plain files and folders may come out: a link could point anywhere.
  for (auto it = fs::recursive_directory_iterator(scratch, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status reports a link as a link, so its target is never looked at.
    const fs::file_status status = it->symlink_status(ec);
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      QSLogError("\nZipUtilities.unzipFile. Refusing the archive '%s': it holds the link or special file '%s'",
                 archivePath.c_str(), it->path().lexically_relative(scratch).c_str());
      removeScratch();
      return false;
    }
  }
  // A failed walk is refused too, since not every entry was checked.
  if (ec) {
    removeScratch();
    return false;
  }
  // Whether or not every move succeeds, the scratch folder and anything left in it are removed.
  const bool moved = moveContents(scratch, folder);
  removeScratch();
  return moved;
}

}  // namespace qs
