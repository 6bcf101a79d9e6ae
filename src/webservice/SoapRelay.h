#pragma once

// SoapRelay: the helper process that performs one SOAP call for the
// application and hands back the result.
//
// Protocol with the application (service/PROTOCOL.md, section 10): the one
// argument is Base64 (one line) of a binary property list holding the
// request dictionary; the reply on standard output is the binary property
// list of the result dictionary; then the helper closes its output, reads a
// four-byte acknowledgement from standard input (or end of file) and exits
// with one of the statuses below.
//
// Thread-safety: run() is the whole life of the helper process.

#include <chrono>

namespace qs {

class SoapRelay {
 public:
  static constexpr int kStatusOK = 0;
  static constexpr int kStatusBadArgumentCount = 255;
  static constexpr int kStatusUndecodableArgument = 254;
  static constexpr int kStatusNotADictionary = 253;
  static constexpr int kStatusNoResult = 252;
  static constexpr int kStatusEmptyArchive = 251;
  static constexpr int kStatusShortWrite = 250;

  // Environment variable that shortens the time limit of the call (seconds,
  // fractions allowed); meant for tests. Unset or invalid: 60 seconds.
  static constexpr const char* kTimeLimitVariable = "QS_SOAPRELAY_TIME_LIMIT";

  // Runs the helper with the program's arguments, writing the reply to
  // `outputFd` (closed before returning) and reading the acknowledgement
  // from `inputFd`. Returns the exit status.
  static int run(int argc, const char* const* argv, int inputFd, int outputFd);

  static std::chrono::milliseconds timeLimitFromEnvironment();
};

}  // namespace qs
