#pragma once

// Env: the seam between the engines and the file system. Everything the
// engine, the restore and the store do with files (open, read, write, fsync,
// rename, remove, list, stat, lock) and the clock goes through an Env, so
// tests can put a fault injector or another double in its place.
//
// Env::Default() is the POSIX implementation; EnvWrapper forwards every call
// to another Env and is the base of doubles that change a few calls. Errors
// are POSIX-domain Errors made by Error::fromErrno with the path as context.
//
// Ownership: callers own the file objects an Env hands out (unique_ptr); a
// file object must not outlive its Env. Env::Default() lives for the whole
// process.
//
// Thread-safety: an Env may be used from several threads at once. A file
// object is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FileLock.h"

namespace qs {

// A file read from start to end.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to `n` bytes into `scratch`; `*bytesRead` is 0 at end of file.
  [[nodiscard]] virtual bool read(size_t n, char* scratch, size_t* bytesRead, Error* error) = 0;
  // Skips `n` bytes (past the end is allowed and leaves the file at its end).
  [[nodiscard]] virtual bool skip(uint64_t n, Error* error) = 0;
};

// A file read at any offset.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  [[nodiscard]] virtual bool read(uint64_t offset, size_t n, char* scratch, size_t* bytesRead, Error* error) const = 0;
};

// A file written at its end. Data reaches the operating system with flush()
// and the disk with sync(); close() flushes.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  [[nodiscard]] virtual bool append(const void* data, size_t length, Error* error) = 0;
  [[nodiscard]] bool append(const std::string& data, Error* error) { return append(data.data(), data.size(), error); }
  [[nodiscard]] virtual bool flush(Error* error) = 0;
  [[nodiscard]] virtual bool sync(Error* error) = 0;
  [[nodiscard]] virtual bool close(Error* error) = 0;
};

struct FileInfo {
  enum class Type { Regular, Directory, Symlink, Other };
  Type type = Type::Other;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // Last change of the contents or the metadata (permissions, owner, name).
  std::chrono::system_clock::time_point changed;
  // Birth time, when the file system records one.
  std::optional<std::chrono::system_clock::time_point> created;
  mode_t mode = 0;  // permission bits
  dev_t device = 0;
  ino_t inode = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The POSIX implementation, shared by the whole process.
  static Env* Default();

  [[nodiscard]] virtual bool newSequentialFile(const std::filesystem::path& path, std::unique_ptr<SequentialFile>* file,
                                               Error* error) = 0;
  [[nodiscard]] virtual bool newRandomAccessFile(const std::filesystem::path& path,
                                                 std::unique_ptr<RandomAccessFile>* file, Error* error) = 0;
  // Creates the file, or empties an existing one.
  [[nodiscard]] virtual bool newWritableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file,
                                             Error* error) = 0;
  // Opens the file for writing at its end, creating it when missing.
  [[nodiscard]] virtual bool newAppendableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file,
                                               Error* error) = 0;

  virtual bool fileExists(const std::filesystem::path& path) = 0;
  // Names of the entries of a folder (without "." and ".."), in no order.
  [[nodiscard]] virtual bool getChildren(const std::filesystem::path& directory, std::vector<std::string>* names,
                                         Error* error) = 0;
  // Facts about the entry itself (a symbolic link is not followed).
  [[nodiscard]] virtual bool stat(const std::filesystem::path& path, FileInfo* info, Error* error) = 0;
  [[nodiscard]] virtual bool removeFile(const std::filesystem::path& path, Error* error) = 0;
  // Creates one folder; an existing folder is no error.
  [[nodiscard]] virtual bool createDir(const std::filesystem::path& path, Error* error) = 0;
  [[nodiscard]] virtual bool removeDir(const std::filesystem::path& path, Error* error) = 0;
  // Replaces `to` atomically when it exists.
  [[nodiscard]] virtual bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                        Error* error) = 0;
  // Makes the folder's entries (a rename, a new file) durable.
  [[nodiscard]] virtual bool syncDir(const std::filesystem::path& directory, Error* error) = 0;

  // Takes an exclusive advisory lock on `path` without waiting (see FileLock);
  // the lock lasts as long as `*lock`.
  [[nodiscard]] virtual bool lockFile(const std::filesystem::path& path, std::unique_ptr<FileLock>* lock,
                                      Error* error) = 0;

  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleepFor(std::chrono::microseconds duration) = 0;

  // Convenience over the calls above.
  [[nodiscard]] bool readFileToString(const std::filesystem::path& path, std::string* data, Error* error);
  // Writes `data` to a temporary file next to `path`, syncs it, renames it
  // over `path` and syncs the folder: readers see the old or the new content.
  [[nodiscard]] bool writeFileAtomically(const std::filesystem::path& path, const std::string& data, Error* error);
};

// Forwards every call to `target`. Doubles derive from it and override the
// calls they change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : m_target(target) {}
  Env* target() const { return m_target; }

  bool newSequentialFile(const std::filesystem::path& path, std::unique_ptr<SequentialFile>* file,
                         Error* error) override {
    return m_target->newSequentialFile(path, file, error);
  }
  bool newRandomAccessFile(const std::filesystem::path& path, std::unique_ptr<RandomAccessFile>* file,
                           Error* error) override {
    return m_target->newRandomAccessFile(path, file, error);
  }
  bool newWritableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file, Error* error) override {
    return m_target->newWritableFile(path, file, error);
  }
  bool newAppendableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file,
                         Error* error) override {
    return m_target->newAppendableFile(path, file, error);
  }
  bool fileExists(const std::filesystem::path& path) override { return m_target->fileExists(path); }
  bool getChildren(const std::filesystem::path& directory, std::vector<std::string>* names, Error* error) override {
    return m_target->getChildren(directory, names, error);
  }
  bool stat(const std::filesystem::path& path, FileInfo* info, Error* error) override {
    return m_target->stat(path, info, error);
  }
  bool removeFile(const std::filesystem::path& path, Error* error) override {
    return m_target->removeFile(path, error);
  }
  bool createDir(const std::filesystem::path& path, Error* error) override { return m_target->createDir(path, error); }
  bool removeDir(const std::filesystem::path& path, Error* error) override { return m_target->removeDir(path, error); }
  bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to, Error* error) override {
    return m_target->renameFile(from, to, error);
  }
  bool syncDir(const std::filesystem::path& directory, Error* error) override {
    return m_target->syncDir(directory, error);
  }
  bool lockFile(const std::filesystem::path& path, std::unique_ptr<FileLock>* lock, Error* error) override {
    return m_target->lockFile(path, lock, error);
  }
  std::chrono::system_clock::time_point now() override { return m_target->now(); }
  void sleepFor(std::chrono::microseconds duration) override { m_target->sleepFor(duration); }

 private:
  Env* m_target;
};

}  // namespace qs
