#pragma once

// FileLock: an advisory, exclusive flock(2) lock on a file, as used for the
// single-instance lock. The lock belongs to the open file description this
// object holds: two FileLock objects on the same path exclude each other even
// within one process, the lock ends with unlock() or the object, and (the
// descriptor being close-on-exec) child processes never inherit it.
//
// Thread-safety: one object is used by one thread at a time.

#include <filesystem>

#include "platform/Error.h"

namespace qs {

class FileLock {
 public:
  explicit FileLock(std::filesystem::path path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting; creates the file (mode 0644) when it is
  // missing. Returns true when held (also when this object held it already).
  // Fails with EWOULDBLOCK when another holder has it (see isHeldElsewhere),
  // or with the errno of opening the file.
  [[nodiscard]] bool tryLock(Error* error = nullptr);
  // As tryLock(), but waits for another holder to release the lock.
  [[nodiscard]] bool lock(Error* error = nullptr);
  // Releases the lock and closes the file; the file itself stays.
  void unlock();
  bool isLocked() const { return m_fd >= 0; }
  const std::filesystem::path& path() const { return m_path; }

  // Whether `error` (from tryLock) says someone else holds the lock.
  static bool isHeldElsewhere(const Error& error);

 private:
  bool acquire(bool wait, Error* error);

  std::filesystem::path m_path;
  int m_fd = -1;
};

}  // namespace qs
