#pragma once

// FaultInjection: faults quayside-service causes on purpose, so that tests
// can watch a client cope with a slow, failing or flaky service. Nothing is
// injected unless a fault is asked for (command-line flags "--fault-...",
// or FaultOptions in ServiceOptions for a service inside a test process).
//
//   delay        every answer waits this long before the request is handled
//   status500    the next N requests of any kind are answered with a bare
//                HTTP 500 and a text body (no SOAP fault)
//   failMethods  the next N calls of a method are answered with HTTP 500: a
//                soap:Server fault "InjectedFault" for a SOAP method,
//                "Status: False" for GetServerPartInfo and UploadFilePart
//   dropPart     the next N upload parts: the connection is cut (no answer)
//                after that many bytes of the part's body were read;
//                nothing of the part is stored
//   shortPart    the next N upload parts: only the first that many bytes of
//                the part are stored, and the answer reports the size that
//                results, as a service that lost the rest would
//
// A fault with a count fires that many times and is then spent, so that a
// client that retries gets through.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qs::service {

struct FaultOptions {
  // Wait before every request is handled. Default 0 (none).
  std::chrono::milliseconds delay{0};
  // Bare HTTP 500 answers to the next this many requests. Default 0.
  int status500Count = 0;
  // Method name ("protect2", "GetServerPartInfo", ...) -> number of calls
  // answered with a failure. Default none.
  std::map<std::string, int> failMethods;
  // Cut the connection after this many bytes of an upload part's body, for
  // the next dropPartCount parts. Default -1 (never).
  int64_t dropPartAfterBytes = -1;
  int dropPartCount = 0;
  // Store only this many bytes of an upload part, for the next
  // shortPartCount parts. Default -1 (never).
  int64_t shortPartBytes = -1;
  int shortPartCount = 0;

  bool any() const;
};

class FaultInjection {
 public:
  explicit FaultInjection(FaultOptions options);

  bool enabled() const { return m_enabled; }
  // Sleeps for the configured delay.
  void delay() const;
  // Whether this request gets a bare 500 (uses up one of the count).
  bool takeStatus500();
  // Whether this call of `method` fails (uses up one of its count).
  bool takeMethodFailure(const std::string& method);
  // Bytes of this upload part after which the connection is cut; -1: not cut.
  int64_t takeDropPart();
  // Bytes of this upload part to store at most; -1: all of them.
  int64_t takeShortPart();

  // Reads one "--fault-..." flag with its value into `options`:
  //   --fault-delay MS
  //   --fault-500 N
  //   --fault-fail METHOD[:N]          (N defaults to 1)
  //   --fault-drop-part BYTES[:N]
  //   --fault-short-part BYTES[:N]
  // Returns false with `problem` set for an unknown flag or a bad value.
  static bool parseFlag(const std::string& flag, const std::string& value, FaultOptions& options, std::string* problem);
  // Whether `flag` is one of the flags above.
  static bool isFaultFlag(const std::string& flag);

 private:
  static bool take(int& count);

  const bool m_enabled;
  const std::chrono::milliseconds m_delay;
  const int64_t m_dropPartAfterBytes;
  const int64_t m_shortPartBytes;
  std::mutex m_mutex;
  int m_status500Count;
  std::map<std::string, int> m_failMethods;
  int m_dropPartCount;
  int m_shortPartCount;
};

}  // namespace qs::service
