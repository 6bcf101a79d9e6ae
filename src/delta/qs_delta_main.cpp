// qs-delta: command-line front end of the delta library.
//
//   qs-delta delta <orig> <updated> <delta>   create a delta
//   qs-delta patch <delta> <orig> <updated>   apply a delta (ZELD or xdelta 1.1)
//   qs-delta help                             usage
//
// Exit status: 0 on success and for help, 1 on any failure or usage error.

#include <stdio.h>
#include <string.h>

#include "delta/delta_if.h"

static void print_usage(const char* program) {
  fprintf(stderr, "Usage: %s <command> [command options]\n", program);
  fprintf(stderr, "Valid commands are:\n");
  fprintf(stderr, "delta <orig> <updated> <delta>     - Create a delta\n");
  fprintf(stderr, "patch <delta> <orig> <updated>     - Apply a delta\n");
  fprintf(stderr, "help                               - Display this screen\n");
}

static int report_failure(void) {
  char message[1024];
  qs_delta_get_error(message, sizeof(message));
  fputs(message, stderr);
  qs_delta_cleanup();
  return 1;
}

// Runs work calls of total/100 + 1 units until done, printing progress.
// `work` and `end` are the apply or make operations for the context type.
template <typename Ctx>
static int run_with_progress(Ctx* ctx, int (*work)(Ctx*, int), int (*end)(Ctx*, int)) {
  int total = work(ctx, 0);
  if (total < 0) {
    int rc = report_failure();
    end(ctx, 1);
    return rc;
  }
  int units = total / 100 + 1;
  for (;;) {
    int outstanding = work(ctx, units);
    if (outstanding < 0) {
      // Keep the reason before ending the context, which may replace it.
      char message[1024];
      qs_delta_get_error(message, sizeof(message));
      end(ctx, 1);
      fputs(message, stderr);
      qs_delta_cleanup();
      return 1;
    }
    if (outstanding == 0) break;
    printf("Progress: %.1f%%\r", (1.0 - (double)outstanding / total) * 100.0);
    fflush(stdout);
  }
  printf("Done.                              \n");
  fflush(stdout);
  if (end(ctx, 0) != 0) return report_failure();
  qs_delta_cleanup();
  return 0;
}

static int command_delta(const char* orig, const char* updated, const char* delta) {
  if (qs_delta_init(QS_DELTA_VERSION) != 0) return report_failure();
  qs_delta_make_ctx* ctx = qs_delta_makedelta_begin(orig, updated, delta, 6, -1);
  if (!ctx) return report_failure();
  return run_with_progress(ctx, qs_delta_makedelta_work, qs_delta_makedelta_end);
}

static int command_patch(const char* delta, const char* orig, const char* updated) {
  if (qs_delta_init(QS_DELTA_VERSION) != 0) return report_failure();
  qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(orig, delta, updated);
  if (!ctx) return report_failure();
  return run_with_progress(ctx, qs_delta_applydelta_work, qs_delta_applydelta_end);
}

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "qs-delta";
  if (argc >= 2) {
    const char* command = argv[1];
    if (strcmp(command, "delta") == 0 && argc >= 5) return command_delta(argv[2], argv[3], argv[4]);
    if (strcmp(command, "patch") == 0 && argc >= 5) return command_patch(argv[2], argv[3], argv[4]);
    print_usage(program);
    return strcmp(command, "help") == 0 ? 0 : 1;
  }
  print_usage(program);
  return 1;
}
