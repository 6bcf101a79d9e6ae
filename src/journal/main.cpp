// quayside-journal: records which folders change below the included folders
// (watch.conf of the journal folder) so that update runs scan only those.
//
//   quayside-journal [--journal-dir DIR] [--max-watches N]
//
// Runs until SIGTERM or SIGINT; SIGHUP starts every journal again (after the
// kernel's watch limit was raised, say). Started by the systemd user unit
// that is installed next to the schedule's timer, or directly.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/ChangeJournal.h"
#include "engine/JournalRecorder.h"
#include "logging/LoggingSetup.h"
#include "logging/QSLog.h"
#include "util/General.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quayside-journal [--journal-dir DIR] [--max-watches N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qs::General::setArguments(argc, argv);
  qs::JournalRecorder::Options options;
  options.directory = qs::ChangeJournal::directory();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--journal-dir" && i + 1 < argc) {
      options.directory = argv[++i];
    } else if (arg == "--max-watches" && i + 1 < argc) {
      char* end = nullptr;
      options.maxWatches = std::strtoull(argv[++i], &end, 10);
      if (!end || *end) return usage();
    } else {
      return usage();
    }
  }
  qs::LoggingSetupOptions logging;
  logging.systemLog = false;
  qs::LoggingSetup::setUpLogging(logging);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("quayside-journal: signalfd");
    return 1;
  }

  qs::JournalRecorder recorder(options);
  std::string error;
  if (!recorder.start(&error)) {
    std::fprintf(stderr, "quayside-journal: %s\n", error.c_str());
    return 1;
  }
  std::printf("quayside-journal: recording in %s (%zu folders watched)\n", options.directory.c_str(),
              recorder.watchCount());
  std::fflush(stdout);
  int status = 0;
  while (true) {
    status = recorder.run(signalFd);
    if (status != 0) break;
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo != SIGHUP) break;
    recorder.restart("restart requested");
  }
  qs::QSLog::flushLog();
  return status;
}
