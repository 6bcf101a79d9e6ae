// File streams over POSIX descriptors (see stream_linux.h).

#include "delta/stream_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "delta/delta_internal.h"

// size starts as the file length found by seeking to the end at open, and afterwards changes only
// through stream_grow; reads and writes do not touch it.
struct stream_s {
  int fd;
  int64_t size;
  int writable;
  int page_size;
};

static stream_t* stream_new(int fd, int writable) {
  stream_t* s = (stream_t*)calloc(1, sizeof(stream_t));
  if (!s) {
    delta_set_error("Out of memory (malloc() failed in %s:%d)\n", __FILE_NAME__, __LINE__);
    return NULL;
  }
  s->fd = fd;
  s->writable = writable;
  // Recorded once, so that stream_map can reject an offset that is not page-aligned before calling
  // mmap.
  s->page_size = (int)sysconf(_SC_PAGESIZE);
  return s;
}

stream_t* stream_open(const char* path, int writable) {
  // A writable open truncates, so the seek below yields 0 and the size grows only through
  // stream_grow.
  int flags = writable ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDONLY;
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    delta_set_error("Could not open '%s' (error: %s)\n", path, strerror(errno));
    return NULL;
  }
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    delta_set_error("Could not determine the size of '%s' (error: %s)\n", path, strerror(errno));
    close(fd);
    return NULL;
  }
  stream_t* s = stream_new(fd, writable);
  if (!s) {
    close(fd);
    return NULL;
  }
  s->size = (int64_t)end;
  return s;
}

stream_t* stream_tmpfile(void) {
  FILE* f = tmpfile();
  if (!f) {
    delta_set_error("Could not create temporary file.\n");
    return NULL;
  }
  // The descriptor is duplicated so the FILE can be closed while the file stays open. errno is
  // saved first because fclose may change it before the message is built.
  int fd = dup(fileno(f));
  int saved = errno;
  fclose(f);
  if (fd < 0) {
    delta_set_error("Could not open temporary file (error: %s)\n", strerror(saved));
    return NULL;
  }
  stream_t* s = stream_new(fd, 1);
  if (!s) close(fd);
  return s;
}

int stream_close(stream_t* s) {
  if (!s) return 0;
  int rc = close(s->fd);
  free(s);
  return rc;
}

int64_t stream_size(const stream_t* s) { return s->size; }

// Nothing is written or truncated, so the file's real length can lag behind what stream_size
// returns.
int stream_grow(stream_t* s, int64_t n) {
  s->size += n;
  return 0;
}

int stream_page_size(const stream_t* s) { return s->page_size; }

int stream_fd(const stream_t* s) { return s->fd; }

void* stream_map(stream_t* s, int64_t offset, size_t length) {
  // A negative or unaligned offset gets its own message here instead of a generic mmap failure.
  if (offset < 0 || offset % s->page_size != 0) {
    delta_set_error("Error: offset %lld is not a multiple of page size %d\n", (long long)offset, s->page_size);
    return NULL;
  }
  int prot = PROT_READ | (s->writable ? PROT_WRITE : 0);
  // MAP_SHARED makes stores through a writable mapping reach the file itself.
  void* p = mmap(NULL, length, prot, MAP_SHARED, s->fd, (off_t)offset);
  if (p == MAP_FAILED) {
    delta_set_error("mmap() failed (error: %s)\n", strerror(errno));
    return NULL;
  }
  return p;
}

int stream_unmap(stream_t* s, void* addr, size_t length) {
  (void)s;
  if (munmap(addr, length) != 0) {
    delta_set_error("munmap() failed (error: %s)\n", strerror(errno));
    return -1;
  }
  return 0;
}

int64_t stream_lseek(stream_t* s, int64_t offset, int whence) {
  DELTA_ASSERT(whence == 0 || whence == 1 || whence == 2);
  // Maps the library's 0, 1 and 2 onto the system constants, so callers need not rely on their
  // values.
  static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t r = lseek(s->fd, (off_t)offset, kWhence[whence]);
  if (r < 0) {
    delta_set_error("lseek() failed (error: %s)\n", strerror(errno));
    return -1;
  }
  return (int64_t)r;
}

ssize_t stream_read(stream_t* s, void* buf, size_t len) {
  ssize_t n;
  do {
    n = read(s->fd, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) delta_set_error("read() failed (error: %s)\n", strerror(errno));
  return n;
}

ssize_t stream_write(stream_t* s, const void* buf, size_t len) {
  ssize_t n;
  do {
    n = write(s->fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}
