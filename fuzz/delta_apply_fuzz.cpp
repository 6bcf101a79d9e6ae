// libFuzzer target: applies arbitrary bytes as a delta (ZELD or xdelta 1.1) to
// a small fixed original. Any outcome but a crash, a hang or a sanitizer
// report is fine; when the application succeeds the output must exist.
//
// Seeds: the first input bytes choose the magic so that both decoders are
// reached quickly even from an empty corpus.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "delta/delta_if.h"

static char g_dir[] = "/tmp/qs-delta-fuzz-XXXXXX";
static char g_orig[256], g_delta[256], g_out[256];

static void write_all(const char* path, const uint8_t* data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) abort();
    data += n;
    size -= (size_t)n;
  }
  close(fd);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(g_dir)) abort();
  snprintf(g_orig, sizeof(g_orig), "%s/orig", g_dir);
  snprintf(g_delta, sizeof(g_delta), "%s/delta", g_dir);
  snprintf(g_out, sizeof(g_out), "%s/out", g_dir);
  // An original of two windows and a bit, with some structure.
  static uint8_t orig[2 * 1048576 + 4099];
  for (size_t i = 0; i < sizeof(orig); i++) orig[i] = (uint8_t)((i * 2654435761u) >> 13);
  write_all(g_orig, orig, sizeof(orig));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unlink(g_delta);
  unlink(g_out);
  write_all(g_delta, data, size);
  qs_delta_init(QS_DELTA_VERSION);
  qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(g_orig, g_delta, g_out);
  if (ctx) {
    int v;
    int calls = 0;
    while ((v = qs_delta_applydelta_work(ctx, 997)) > 0) {
      if (++calls > 20000) abort();  // progress must always reach the end
    }
    int rc = qs_delta_applydelta_end(ctx, 0);
    if (v == 0 && rc == 0 && access(g_out, F_OK) != 0) abort();
  }
  char err[1024];
  qs_delta_get_error(err, sizeof(err));
  qs_delta_cleanup();
  return 0;
}
