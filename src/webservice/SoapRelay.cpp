#include "webservice/SoapRelay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "logging/Log.h"
#include "platform/PlistValue.h"
#include "util/Base64.h"
#include "webservice/SoapInvocation.h"

namespace qs {

namespace {

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int performCall(int argc, const char* const* argv, int outputFd) {
  if (argc != 2) return SoapRelay::kStatusBadArgumentCount;
  std::vector<uint8_t> archive = Base64::dataWithBase64EncodedString(argv[1]);
  if (archive.empty()) return SoapRelay::kStatusUndecodableArgument;
  std::optional<PlistValue> request = PlistValue::fromBytes(archive.data(), archive.size());
  if (!request || !request->isDictionary()) return SoapRelay::kStatusNotADictionary;

  std::optional<PlistValue::Dictionary> result =
      SoapInvocation::invoke(*request->asDictionary(), SoapRelay::timeLimitFromEnvironment());
  if (!result) return SoapRelay::kStatusNoResult;
  PlistValue::Data reply = PlistValue(std::move(*result)).toBinary();
  if (reply.empty()) return SoapRelay::kStatusEmptyArchive;
  if (!writeAll(outputFd, reply.data(), reply.size())) return SoapRelay::kStatusShortWrite;
  return SoapRelay::kStatusOK;
}

}  // namespace

std::chrono::milliseconds SoapRelay::timeLimitFromEnvironment() {
  const char* text = std::getenv(kTimeLimitVariable);
  if (text && *text) {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end && *end == '\0' && seconds > 0 && seconds <= 3600)
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  return SoapInvocation::kDefaultTimeLimit;
}

int SoapRelay::run(int argc, const char* const* argv, int inputFd, int outputFd) {
  int status = performCall(argc, argv, outputFd);
  // Closing the output first lets the application read to end of file; the
  // acknowledgement then keeps us alive until it has taken the whole reply.
  close(outputFd);
  uint8_t ack[4];
  size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = read(inputFd, ack + got, sizeof ack - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (status != kStatusOK) QSLogError("\nSoapRelay. Exiting with status %d", status);
  return status;
}

}  // namespace qs
