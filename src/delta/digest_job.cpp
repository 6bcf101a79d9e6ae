// Helper-thread file digests (see digest_job.h).

#include "delta/digest_job.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Reads exactly len bytes at offset. @return 0, or an errno value (EIO when
// the file ends early).
static int read_fully(int fd, unsigned char* buf, size_t len, int64_t offset) {
  while (len > 0) {
    const ssize_t n = pread(fd, buf, len, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    buf += n;
    len -= (size_t)n;
    offset += n;
  }
  return 0;
}

// Offset of the first page to digest: the page holding the last byte for a
// backward digest (-1 for an empty file), 0 otherwise.
static int64_t first_page(const digest_file_t* f) {
  if (!f->backward) return 0;
  return f->size > 0 ? ((f->size - 1) / DELTA_WINDOW_SIZE) * DELTA_WINDOW_SIZE : -1;
}

static void publish(digest_job_t* j, int cur, int64_t next, int err, int64_t err_offset, bool finished) {
  {
    std::lock_guard<std::mutex> lock(j->mu);
    j->cur = cur;
    j->next = next;
    j->err = err;
    j->err_offset = err_offset;
    j->finished = finished;
  }
  j->cv.notify_all();
}

// Digests one page, or ends the current file. Run by the digesting side only,
// which is the only writer of the progress fields, so it reads them unlocked.
// @return false once the job has finished.
static bool digest_step(digest_job_t* j) {
  if (j->finished) return false;
  if (j->cur >= j->count) {
    publish(j, j->cur, j->next, 0, -1, true);
    return false;
  }
  digest_file_t* f = &j->files[j->cur];
  const int64_t at = j->next;
  int64_t end;
  {
    // A growing file: wait for the writer to get past `at` or to finish it.
    std::unique_lock<std::mutex> lock(j->mu);
    j->cv.wait(lock, [&] { return !f->growing || f->limit > at || j->cancel.load(); });
    end = f->growing ? f->limit : f->size;
  }
  const bool more = f->backward ? at >= 0 : at < end;
  if (more || j->cancel.load(std::memory_order_relaxed)) {
    if (j->cancel.load(std::memory_order_relaxed)) {
      publish(j, j->cur, at, ECANCELED, at, true);
      return false;
    }
    const int64_t left = end - at;
    const size_t len = (size_t)(left < DELTA_WINDOW_SIZE ? left : DELTA_WINDOW_SIZE);
    const int err = j->buf ? read_fully(f->fd, j->buf, len, at) : ENOMEM;
    if (err != 0) {
      publish(j, j->cur, at, err, at, true);
      return false;
    }
    delta_md5_update(&j->md5, j->buf, len);
    publish(j, j->cur, f->backward ? at - DELTA_WINDOW_SIZE : at + (int64_t)len, 0, -1, false);
    return true;
  }
  delta_md5_final(&j->md5, f->md5);
  const int cur = j->cur + 1;
  if (cur < j->count) {
    delta_md5_init(&j->md5);
    publish(j, cur, first_page(&j->files[cur]), 0, -1, false);
    return true;
  }
  publish(j, cur, j->next, 0, -1, true);
  return false;
}

static void digest_run(digest_job_t* j) {
  while (digest_step(j)) {
  }
}

void digest_job_add(digest_job_t* j, int fd, int64_t size, int backward) {
  DELTA_ASSERT(j->count < DIGEST_JOB_MAX_FILES);
  digest_file_t* f = &j->files[j->count++];
  f->fd = fd;
  f->size = size;
  f->backward = backward;
}

void digest_job_add_growing(digest_job_t* j, int fd) {
  digest_job_add(j, fd, 0, 0);
  j->files[j->count - 1].growing = 1;
  j->files[j->count - 1].limit = 0;
}

void digest_job_extend(digest_job_t* j, int64_t available, bool final) {
  {
    std::lock_guard<std::mutex> lock(j->mu);
    for (int i = 0; i < j->count; i++) {
      digest_file_t* f = &j->files[i];
      if (!f->growing) continue;
      f->limit = available;
      if (final) {
        f->size = available;
        f->growing = 0;
      }
    }
  }
  j->cv.notify_all();
}

void digest_job_start(digest_job_t* j) {
  j->cancel.store(0);
  j->cur = 0;
  j->next = j->count > 0 ? first_page(&j->files[0]) : 0;
  j->err = 0;
  j->err_offset = -1;
  j->finished = false;
  delta_md5_init(&j->md5);
  if (!j->buf) j->buf = (unsigned char*)malloc(DELTA_WINDOW_SIZE);
  if (!j->buf) return;  // digest_step reports ENOMEM on the caller's thread
  try {
    j->thread = std::thread(digest_run, j);
    j->started = true;
  } catch (...) {
    j->started = false;
  }
}

// Whether the first file's pages at or above `offset` are through. REQUIRES: mu held.
static bool reached_locked(const digest_job_t* j, int64_t offset) {
  return j->finished || j->cur > 0 || j->next < offset;
}

bool digest_job_reached(digest_job_t* j, int64_t offset) {
  std::lock_guard<std::mutex> lock(j->mu);
  return reached_locked(j, offset);
}

int digest_job_wait(digest_job_t* j, int64_t offset) {
  if (j->started) {
    std::unique_lock<std::mutex> lock(j->mu);
    j->cv.wait(lock, [&] { return reached_locked(j, offset); });
  } else {
    while (!reached_locked(j, offset) && digest_step(j)) {
    }
  }
  std::lock_guard<std::mutex> lock(j->mu);
  return j->err != 0 && j->cur == 0 && j->err_offset >= offset ? -1 : 0;
}

int digest_job_finish(digest_job_t* j) {
  if (j->started) {
    j->thread.join();
    j->started = false;
  } else {
    digest_run(j);
  }
  return j->err == 0 ? 0 : -1;
}

void digest_job_stop(digest_job_t* j) {
  if (j->started) {
    {
      std::lock_guard<std::mutex> lock(j->mu);
      j->cancel.store(1);
    }
    j->cv.notify_all();
    j->thread.join();
    j->started = false;
  }
  free(j->buf);
  j->buf = nullptr;
}

int digest_job_check_output(digest_job_t* j, int follow, unsigned char digest[16], const unsigned char expected[16]) {
  if (follow) {
    if (digest_job_finish(j) != 0) {
      delta_set_error("read() failed (error: %s)\n", strerror(j->err));
      return -1;
    }
    memcpy(digest, j->files[0].md5, 16);
  }
  if (memcmp(digest, expected, 16) != 0) {
    delta_set_error("The checksum of the updated (output) file does not match.\n");
    return -1;
  }
  return 0;
}
