/*
 * Implements Env on POSIX system calls. openRetrying opens every descriptor, and each of the three
 * file classes owns its descriptor and closes it on destruction. PosixWritableFile gathers small
 * appends in a 64 KiB buffer before writing. PosixEnv maps each Env call to one or two system
 * calls and turns errno into an Error naming the path. readFileToString and writeFileAtomically go
 * through the virtual calls, so an EnvWrapper double intercepts their file work as well.
 */
#include "platform/Env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qs {

namespace {

// Serves both as the write buffer capacity and as the read chunk size in readFileToString.
constexpr size_t kWriteBufferSize = 64 * 1024;

// Adds O_CLOEXEC so descriptors do not pass to programs started by exec, and retries when a signal
// interrupts open.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Sums seconds and nanoseconds before converting. For example, (5, 250000000) gives 5.25 s after
// the epoch, cut to the system clock's tick.
std::chrono::system_clock::time_point toTimePoint(int64_t seconds, int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

// Shared by the statx and lstat paths. It leaves `created` alone, so each caller sets it.
void fillInfo(FileInfo* info, mode_t mode, uint64_t size, std::chrono::system_clock::time_point modified,
              std::chrono::system_clock::time_point changed, dev_t device, ino_t inode) {
  if (S_ISREG(mode))
    info->type = FileInfo::Type::Regular;
  else if (S_ISDIR(mode))
    info->type = FileInfo::Type::Directory;
  else if (S_ISLNK(mode))
    info->type = FileInfo::Type::Symlink;
  else
    info->type = FileInfo::Type::Other;
  info->size = size;
  info->modified = modified;
  info->changed = changed;
  // Keeps permission, setuid, setgid and sticky bits; the file type is already held in `type`.
  info->mode = mode & 07777;
  info->device = device;
  info->inode = inode;
}

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  ~PosixSequentialFile() override { ::close(m_fd); }

  // Makes one read call and returns a short count as it is, so callers loop; only EINTR is
  // retried.
  bool read(size_t n, char* scratch, size_t* bytesRead, Error* error) override {
    *bytesRead = 0;
    for (;;) {
      const ssize_t got = ::read(m_fd, scratch, n);
      if (got >= 0) {
        *bytesRead = static_cast<size_t>(got);
        return true;
      }
      if (errno == EINTR) continue;
      setError(error, Error::fromErrno(errno, m_path.string()));
      return false;
    }
  }

  bool skip(uint64_t n, Error* error) override {
    // Seeking past the end succeeds, and later reads then return zero bytes.
    if (::lseek(m_fd, static_cast<off_t>(n), SEEK_CUR) < 0) {
      setError(error, Error::fromErrno(errno, m_path.string()));
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path m_path;
  int m_fd;
};

class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  ~PosixRandomAccessFile() override { ::close(m_fd); }

  // Loops pread until `n` bytes arrive or the file ends, so fewer than `n` means end of file.
  // pread leaves the descriptor offset alone, so const reads do not disturb each other.
  bool read(uint64_t offset, size_t n, char* scratch, size_t* bytesRead, Error* error) const override {
    size_t total = 0;
    while (total < n) {
      const ssize_t got = ::pread(m_fd, scratch + total, n - total, static_cast<off_t>(offset + total));
      // Zero means end of file; the bytes gathered so far count as success.
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        *bytesRead = total;
        setError(error, Error::fromErrno(errno, m_path.string()));
        return false;
      }
      total += static_cast<size_t>(got);
    }
    *bytesRead = total;
    return true;
  }

 private:
  std::filesystem::path m_path;
  int m_fd;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {
    m_buffer.reserve(kWriteBufferSize);
  }
  // Errors from this close are dropped; callers who need them call close() first.
  ~PosixWritableFile() override {
    Error ignored;
    if (m_fd >= 0) (void)close(&ignored);
  }

  bool append(const void* data, size_t length, Error* error) override {
    if (!checkOpen(error)) return false;
    const char* bytes = static_cast<const char*>(data);
    // With the 64 KiB buffer holding 60 KiB, an 8 KiB append flushes the 60 KiB and buffers the 8
    // KiB. A 100 KiB append flushes and then writes directly.
    if (m_buffer.size() + length <= kWriteBufferSize) {
      m_buffer.append(bytes, length);
      return true;
    }
    if (!flush(error)) return false;
    if (length <= kWriteBufferSize) {
      m_buffer.append(bytes, length);
      return true;
    }
    return writeAll(bytes, length, error);  // large writes bypass the buffer
  }

  bool flush(Error* error) override {
    if (!checkOpen(error)) return false;
    const bool ok = writeAll(m_buffer.data(), m_buffer.size(), error);
    // Cleared even when the write failed, so the next flush does not resend those bytes.
    m_buffer.clear();
    return ok;
  }

  bool sync(Error* error) override {
    if (!flush(error)) return false;
    if (::fsync(m_fd) != 0) {
      setError(error, Error::fromErrno(errno, m_path.string()));
      return false;
    }
    return true;
  }

  bool close(Error* error) override {
    // A second close returns true at once. m_fd of -1 marks the file closed, and append, flush and
    // sync then report EBADF through checkOpen.
    if (m_fd < 0) return true;
    bool ok = flush(error);
    // A flush error comes first; close's errno is reported only when the flush succeeded.
    if (::close(m_fd) != 0 && ok) {
      setError(error, Error::fromErrno(errno, m_path.string()));
      ok = false;
    }
    m_fd = -1;
    return ok;
  }

 private:
  bool checkOpen(Error* error) {
    if (m_fd >= 0) return true;
    setError(error, Error::fromErrno(EBADF, m_path.string()));
    return false;
  }

  // Loops because write may accept fewer bytes than asked.
  bool writeAll(const char* data, size_t length, Error* error) {
    while (length > 0) {
      const ssize_t written = ::write(m_fd, data, length);
      if (written < 0) {
        if (errno == EINTR) continue;
        setError(error, Error::fromErrno(errno, m_path.string()));
        return false;
      }
      data += written;
      length -= static_cast<size_t>(written);
    }
    return true;
  }

  std::filesystem::path m_path;
  int m_fd;
  std::string m_buffer;
};

class PosixEnv final : public Env {
 public:
  bool newSequentialFile(const std::filesystem::path& path, std::unique_ptr<SequentialFile>* file,
                         Error* error) override {
    const int fd = openRetrying(path.c_str(), O_RDONLY);
    if (fd < 0) return fail(path, error);
    *file = std::make_unique<PosixSequentialFile>(path, fd);
    return true;
  }

  bool newRandomAccessFile(const std::filesystem::path& path, std::unique_ptr<RandomAccessFile>* file,
                           Error* error) override {
    const int fd = openRetrying(path.c_str(), O_RDONLY);
    if (fd < 0) return fail(path, error);
    *file = std::make_unique<PosixRandomAccessFile>(path, fd);
    return true;
  }

  bool newWritableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file, Error* error) override {
    // O_TRUNC empties an existing file; the process umask further narrows 0644.
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fail(path, error);
    *file = std::make_unique<PosixWritableFile>(path, fd);
    return true;
  }

  bool newAppendableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file,
                         Error* error) override {
    // O_APPEND puts each write at the current end, even when another writer has grown the file.
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return fail(path, error);
    *file = std::make_unique<PosixWritableFile>(path, fd);
    return true;
  }

  bool fileExists(const std::filesystem::path& path) override { return ::access(path.c_str(), F_OK) == 0; }

  bool getChildren(const std::filesystem::path& directory, std::vector<std::string>* names, Error* error) override {
    names->clear();
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return fail(directory, error);
    // readdir returns null both at the end and on error; resetting errno before each call tells
    // the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names->emplace_back(entry->d_name);
      errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0) {
      setError(error, Error::fromErrno(failure, directory.string()));
      return false;
    }
    return true;
  }

  bool stat(const std::filesystem::path& path, FileInfo* info, Error* error) override {
    // statx gives the birth time as well; lstat stands in where the kernel lacks it.
    struct statx sx;
    // AT_SYMLINK_NOFOLLOW describes a link itself, and AT_NO_AUTOMOUNT keeps the call from
    // mounting anything.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
                &sx) == 0) {
      fillInfo(info, sx.stx_mode, sx.stx_size, toTimePoint(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec),
               toTimePoint(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec), makedev(sx.stx_dev_major, sx.stx_dev_minor),
               sx.stx_ino);
      info->created.reset();
      // The kernel leaves STATX_BTIME out of stx_mask when the file system records no birth time.
      if (sx.stx_mask & STATX_BTIME) info->created = toTimePoint(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
      return true;
    }
    // Only ENOSYS, meaning no statx, falls back; any other error, such as ENOENT, is reported.
    if (errno != ENOSYS) return fail(path, error);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(path, error);
    fillInfo(info, st.st_mode, static_cast<uint64_t>(st.st_size), toTimePoint(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
             toTimePoint(st.st_ctim.tv_sec, st.st_ctim.tv_nsec), st.st_dev, st.st_ino);
    info->created.reset();
    return true;
  }

  bool removeFile(const std::filesystem::path& path, Error* error) override {
    // fail always returns false, so this is true only when unlink succeeded.
    return ::unlink(path.c_str()) == 0 || fail(path, error);
  }

  bool createDir(const std::filesystem::path& path, Error* error) override {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // EEXIST also comes up for a non-folder of that name. stat tells a folder, which counts as
    // success, from anything else, and errno is restored because stat may overwrite it.
    if (errno == EEXIST) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
      errno = EEXIST;
    }
    return fail(path, error);
  }

  bool removeDir(const std::filesystem::path& path, Error* error) override {
    return ::rmdir(path.c_str()) == 0 || fail(path, error);
  }

  bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to, Error* error) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    // The context names both paths, since either may cause the failure.
    setError(error, Error::fromErrno(errno, from.string() + " -> " + to.string()));
    return false;
  }

  bool syncDir(const std::filesystem::path& directory, Error* error) override {
    // A read-only descriptor on the folder is what fsync is given here.
    const int fd = openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(directory, error);
    const bool ok = ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int failure = errno;
    ::close(fd);
    if (!ok) setError(error, Error::fromErrno(failure, directory.string()));
    return ok;
  }

  bool lockFile(const std::filesystem::path& path, std::unique_ptr<FileLock>* lock, Error* error) override {
    // *lock is set only on success, so a failed attempt leaves it as it was.
    auto candidate = std::make_unique<FileLock>(path);
    if (!candidate->tryLock(error)) return false;
    *lock = std::move(candidate);
    return true;
  }

  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  void sleepFor(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // Reports the current errno for `path`; always false.
  static bool fail(const std::filesystem::path& path, Error* error) {
    setError(error, Error::fromErrno(errno, path.string()));
    return false;
  }
};

}  // namespace

Env* Env::Default() {
  // Never deleted, so file objects and callers running during exit still find it.
  static PosixEnv* env = new PosixEnv();  // never destroyed: used until exit
  return env;
}

bool Env::readFileToString(const std::filesystem::path& path, std::string* data, Error* error) {
  data->clear();
  std::unique_ptr<SequentialFile> file;
  if (!newSequentialFile(path, &file, error)) return false;
  // Reads 64 KiB chunks until a read returns zero bytes. On error `data` keeps what was read so
  // far.
  std::string scratch(kWriteBufferSize, '\0');
  for (;;) {
    size_t got = 0;
    if (!file->read(scratch.size(), scratch.data(), &got, error)) return false;
    if (got == 0) return true;
    data->append(scratch.data(), got);
  }
}

bool Env::writeFileAtomically(const std::filesystem::path& path, const std::string& data, Error* error) {
  // The pid plus a process-wide counter gives each temporary name a distinct suffix, for example
  // "data.json.tmp.4211.3".
  static std::atomic<uint64_t> counter{0};
  const std::filesystem::path temporary =
      path.parent_path() /
      (path.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter));
  std::unique_ptr<WritableFile> file;
  if (!newWritableFile(temporary, &file, error)) return false;
  // Short-circuits: a failed append skips sync and close, and the reset then closes the file
  // through the destructor.
  bool ok = file->append(data, error) && file->sync(error) && file->close(error);
  file.reset();
  // Runs only after close, so the renamed file holds every byte.
  ok = ok && renameFile(temporary, path, error);
  if (!ok) {
    Error ignored;
    (void)removeFile(temporary, &ignored);
    return false;
  }
  // A bare file name has an empty parent, so "." is synced. Syncing the folder makes the rename
  // itself durable.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  return syncDir(folder, error);
}

}  // namespace qs
