// MD5 digests of whole files computed on a helper thread, shared by the
// encoder (the original and the updated file) and the ZELD decoder (the
// original). MD5 is the slowest step per byte of both; running it on a second
// core beside the caller's own work takes it off the critical path.
//
// A job digests up to two files one after the other, each either front to back
// or by 1 MiB pages from the last page to the first (the ZELD original digest).
// A file may also be digested while it is being written, following behind the
// writer. The helper reads the files by descriptor with pread(2), into its own buffer,
// and touches no other library state: no error text, no page cache. The
// caller may watch how far the first file has got (digest_job_reached,
// digest_job_wait) and collects the digests with digest_job_finish. When no
// thread can be started, the same work runs on the caller's thread inside
// those calls instead, so the results never depend on the thread.
//
// A job is used by one caller thread; the helper is joined by
// digest_job_finish or digest_job_stop before the digests are read or the job
// is destroyed.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "delta/delta_internal.h"

#define DIGEST_JOB_MAX_FILES 2

struct digest_file_t {
  int fd;
  int64_t size;
  int backward;  // 1: pages from the last to the first; 0: front to back
  int growing;   // a file still being written: only its first `limit` bytes may be read
  int64_t limit;
  unsigned char md5[16];
};

struct digest_job_t {
  digest_file_t files[DIGEST_JOB_MAX_FILES] = {};
  int count = 0;

  // Digesting side only (the helper, or the caller when there is none).
  unsigned char* buf = nullptr;
  delta_md5_t md5 = {};

  // Progress, written by the digesting side under `mu`.
  int cur = 0;       // the file being digested; `count` when all are done
  int64_t next = 0;  // offset of its next page (-1 when a backward digest is through)
  int err = 0;       // errno of a failed read (EIO for a file that ended early)
  int64_t err_offset = -1;
  bool finished = false;  // every file digested, a read failed, or cancelled

  std::atomic<int> cancel{0};
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool started = false;  // a helper thread runs, not yet joined
};

// Adds a file to digest (before digest_job_start). REQUIRES: fewer than
// DIGEST_JOB_MAX_FILES added so far.
void digest_job_add(digest_job_t* j, int fd, int64_t size, int backward);

// Adds a file that is still being written, digested front to back as it
// grows (digest_job_extend tells how far).
void digest_job_add_growing(digest_job_t* j, int fd);

// Tells the helper that the first `available` bytes of the growing file are
// written; `final` when that is all of it.
void digest_job_extend(digest_job_t* j, int64_t available, bool final);

// Starts the helper; when none can be started (thread or buffer), the work is
// done by the calls below on the caller's thread.
void digest_job_start(digest_job_t* j);

// @return true once every page of the first file at or above `offset` has
// been digested (or the job has stopped). Never blocks.
bool digest_job_reached(digest_job_t* j, int64_t offset);

// Waits until digest_job_reached(j, offset). @return 0, or -1 when reading a
// page of the first file at or above `offset` failed (errno in j->err, the
// page in j->err_offset).
int digest_job_wait(digest_job_t* j, int64_t offset);

// Waits for every digest (files[i].md5). @return 0, or -1 with j->err set.
int digest_job_finish(digest_job_t* j);

// Ends a decoder's output check. When `follow` is set the output's digest
// comes from the read-back job `j` (whose first file is the output) and
// replaces `digest`; otherwise `digest` already holds it. @return 0 when the
// digest equals `expected`, else -1 with the error text set ("read() failed"
// or "The checksum of the updated (output) file does not match.").
int digest_job_check_output(digest_job_t* j, int follow, unsigned char digest[16], const unsigned char expected[16]);

// Abandons whatever is left, joins the helper and frees the buffer. Safe to
// call more than once and on a job never started.
void digest_job_stop(digest_job_t* j);
