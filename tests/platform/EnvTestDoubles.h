#pragma once

// Test doubles of the file-system seam (platform/Env.h), for any test suite:
// #include "platform/EnvTestDoubles.h".
//
// FaultInjectionEnv wraps a real Env and, on demand, fails the Nth write,
// runs out of space after a number of bytes (ENOSPC), simulates a crash that
// loses every byte not yet synced to disk, or makes a file vanish or turn
// into a folder just before it is opened for reading (as if it changed
// between a scan and the read). Thread-safe.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Env.h"

namespace qs::test {

class FaultInjectionEnv : public EnvWrapper {
 public:
  explicit FaultInjectionEnv(Env* target = Env::Default()) : EnvWrapper(target) {}

  // The `n`th write from now (1 = the next one) fails with `errnum` and
  // writes nothing; later writes succeed again.
  void failNthWrite(int n, int errnum = EIO) {
    std::lock_guard lock(m_mutex);
    m_failAt = m_writes + n;
    m_failErrno = errnum;
  }
  // Only `bytes` more bytes fit: the write that crosses the limit stores what
  // fits and fails with ENOSPC, as does every write after it.
  void setSpaceLeft(uint64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_spaceLeft = bytes;
  }
  int writeCount() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }
  // Every file written through this Env loses what was not synced: it is cut
  // back to its size at its last sync (its size when opened for appending,
  // nothing when created and never synced).
  [[nodiscard]] bool simulateCrash(Error* error) {
    std::lock_guard lock(m_mutex);
    for (const auto& [path, synced] : m_syncedSize) {
      if (::truncate(path.c_str(), static_cast<off_t>(synced)) != 0 && errno != ENOENT) {
        setError(error, Error::fromErrno(errno, path.string()));
        return false;
      }
    }
    return true;
  }

  enum class Change { Vanish, BecomeFolder };
  // The next time `path` is opened for reading it is first removed, or
  // replaced by an empty folder.
  void changeBeforeNextRead(const std::filesystem::path& path, Change change) {
    std::lock_guard lock(m_mutex);
    m_pendingChanges[path] = change;
  }

  bool newSequentialFile(const std::filesystem::path& path, std::unique_ptr<SequentialFile>* file,
                         Error* error) override {
    applyPendingChange(path);
    return target()->newSequentialFile(path, file, error);
  }
  bool newRandomAccessFile(const std::filesystem::path& path, std::unique_ptr<RandomAccessFile>* file,
                           Error* error) override {
    applyPendingChange(path);
    return target()->newRandomAccessFile(path, file, error);
  }

  bool newWritableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file, Error* error) override {
    return wrap(path, target()->newWritableFile(path, file, error), 0, file);
  }
  bool newAppendableFile(const std::filesystem::path& path, std::unique_ptr<WritableFile>* file,
                         Error* error) override {
    FileInfo info;
    Error ignored;
    const uint64_t existing = target()->stat(path, &info, &ignored) ? info.size : 0;
    return wrap(path, target()->newAppendableFile(path, file, error), existing, file);
  }

 private:
  class File final : public WritableFile {
   public:
    File(FaultInjectionEnv* env, std::filesystem::path path, std::unique_ptr<WritableFile> base, uint64_t size)
        : m_env(env), m_path(std::move(path)), m_base(std::move(base)), m_size(size) {}
    bool append(const void* data, size_t length, Error* error) override {
      size_t allowed = length;
      if (const int failure = m_env->admitWrite(&allowed)) {
        if (allowed > 0 && m_base->append(data, allowed, nullptr)) m_size += allowed;
        setError(error, Error::fromErrno(failure, m_path.string()));
        return false;
      }
      if (!m_base->append(data, length, error)) return false;
      m_size += length;
      return true;
    }
    bool flush(Error* error) override { return m_base->flush(error); }
    bool sync(Error* error) override {
      if (!m_base->sync(error)) return false;
      m_env->recordSync(m_path, m_size);
      return true;
    }
    bool close(Error* error) override { return m_base->close(error); }

   private:
    FaultInjectionEnv* m_env;
    std::filesystem::path m_path;
    std::unique_ptr<WritableFile> m_base;
    uint64_t m_size;
  };

  bool wrap(const std::filesystem::path& path, bool opened, uint64_t existing, std::unique_ptr<WritableFile>* file) {
    if (!opened) return false;
    {
      std::lock_guard lock(m_mutex);
      m_syncedSize[path] = existing;
    }
    *file = std::make_unique<File>(this, path, std::move(*file), existing);
    return true;
  }
  // 0 when the write may go ahead; else the errno it fails with, and in
  // `*allowed` how many of its bytes are still stored.
  int admitWrite(size_t* allowed) {
    std::lock_guard lock(m_mutex);
    ++m_writes;
    if (m_failAt && m_writes == *m_failAt) {
      m_failAt.reset();
      *allowed = 0;
      return m_failErrno;
    }
    if (m_spaceLeft) {
      if (*allowed > *m_spaceLeft) {
        *allowed = static_cast<size_t>(*m_spaceLeft);
        m_spaceLeft = 0;
        return ENOSPC;
      }
      *m_spaceLeft -= *allowed;
    }
    return 0;
  }
  void applyPendingChange(const std::filesystem::path& path) {
    std::optional<Change> change;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_pendingChanges.find(path);
      if (it == m_pendingChanges.end()) return;
      change = it->second;
      m_pendingChanges.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (*change == Change::BecomeFolder) std::filesystem::create_directory(path, ec);
  }
  void recordSync(const std::filesystem::path& path, uint64_t size) {
    std::lock_guard lock(m_mutex);
    m_syncedSize[path] = size;
  }

  mutable std::mutex m_mutex;
  int m_writes = 0;
  std::optional<int> m_failAt;
  int m_failErrno = EIO;
  std::optional<uint64_t> m_spaceLeft;
  std::map<std::filesystem::path, uint64_t> m_syncedSize;
  std::map<std::filesystem::path, Change> m_pendingChanges;
};

}  // namespace qs::test
