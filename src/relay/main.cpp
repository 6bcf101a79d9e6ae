// SoapRelay: performs SOAP web-method calls for Quayside, one per process
// (`SoapRelay <base64>`) or one after another (`SoapRelay --serve`).

#include <signal.h>
#include <unistd.h>

#include "logging/QSLog.h"
#include "util/General.h"
#include "webservice/SoapRelay.h"

int main(int argc, char** argv) {
  // A reader that went away must show as a short write (status 250), not
  // kill the helper.
  signal(SIGPIPE, SIG_IGN);
  qs::General::setArguments(argc, argv);
  int status = qs::SoapRelay::run(argc, argv, STDIN_FILENO, STDOUT_FILENO);
  qs::QSLog::flushLog();
  return status;
}
