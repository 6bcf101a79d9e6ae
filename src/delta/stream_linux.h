// File streams: one open file with its size, page-aligned memory mappings,
// positioning, single read and write calls, and anonymous temporary files.
//
// Ownership: a stream is owned by whoever opened it and released with
// stream_close. Not thread-safe; one thread at a time per stream.
// Failures set the library's error text (delta_if.h) except stream_write,
// whose callers report their own message.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef struct stream_s stream_t;

// Opens `path` read-only (writable 0), or for reading and writing (writable 1),
// creating it if missing and truncating it (mode 0666 before the umask).
// @return the stream, or null with "Could not open '%s' (error: %s)\n",
//         "Could not determine the size of '%s' (error: %s)\n" or an out-of-memory text.
stream_t* stream_open(const char* path, int writable);

// Creates an anonymous writable temporary file of size 0 that disappears when
// the stream is closed. @return the stream or null.
stream_t* stream_tmpfile(void);

// Closes the descriptor and frees the stream (null is accepted and gives 0).
// @return the result of close(2).
int stream_close(stream_t* s);

// @return the size field: the length at open for a read-only stream; for a
// writable one the logical end (length at open plus everything grown since).
int64_t stream_size(const stream_t* s);

// Reserves n more bytes at the logical end of a stream. Bookkeeping only.
// @return 0.
int stream_grow(stream_t* s, int64_t n);

// @return the system page size recorded at open.
int stream_page_size(const stream_t* s);

// @return the operating-system descriptor (for callers that need positioned I/O).
int stream_fd(const stream_t* s);

// Maps `length` bytes from `offset` (a multiple of the page size) shared and
// readable, and writable when the stream is. @return the address or null with
// "Error: offset %lld is not a multiple of page size %d\n" or "mmap() failed (error: %s)\n".
void* stream_map(stream_t* s, int64_t offset, size_t length);

// Removes a mapping made by stream_map. @return 0, or -1 with "munmap() failed (error: %s)\n".
int stream_unmap(stream_t* s, void* addr, size_t length);

// Positions the stream; whence 0 start, 1 current, 2 end (anything else asserts).
// @return the new position, or -1 with "lseek() failed (error: %s)\n".
int64_t stream_lseek(stream_t* s, int64_t offset, int whence);

// One read(2) call. @return bytes read, 0 at end of file, or -1 with "read() failed (error: %s)\n".
ssize_t stream_read(stream_t* s, void* buf, size_t len);

// One write(2) call at the current position. @return bytes written or -1
// (errno kept; no error text is set: the caller reports).
ssize_t stream_write(stream_t* s, const void* buf, size_t len);
