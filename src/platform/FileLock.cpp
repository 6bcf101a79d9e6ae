/*
 * Takes and releases an exclusive flock(2) lock on a file this object keeps open. tryLock and lock
 * share acquire and differ only in whether flock waits; unlock, also run by the destructor, drops
 * the lock and closes the descriptor.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qs {

FileLock::FileLock(std::filesystem::path path) : m_path(std::move(path)) {}

FileLock::~FileLock() { unlock(); }

bool FileLock::tryLock(Error* error) { return acquire(false, error); }

bool FileLock::lock(Error* error) { return acquire(true, error); }

bool FileLock::acquire(bool wait, Error* error) {
  // Returning early matters: a second descriptor from this same object would conflict with the
  // lock it already holds.
  if (m_fd >= 0) return true;
  int fd;
  do {
    // O_NOFOLLOW makes open fail on a symbolic link rather than lock the file it points to.
    fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setError(error, Error::fromErrno(errno, m_path.string()));
    return false;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close(), which may overwrite errno.
    const int failure = errno;
    ::close(fd);
    setError(error, Error::fromErrno(failure, m_path.string()));
    return false;
  }
  m_fd = fd;
  return true;
}

void FileLock::unlock() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

// EWOULDBLOCK is what a non-blocking flock reports when another open file holds the lock.
bool FileLock::isHeldElsewhere(const Error& error) { return error.isPosix() && error.code == EWOULDBLOCK; }

}  // namespace qs
