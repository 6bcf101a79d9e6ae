/*
 * Runs a helper process that performs SOAP calls for the application. run chooses between two
 * modes. In serving mode, requests and replies travel as frames: a header of two little-endian
 * 32-bit numbers followed by a binary plist. In one-call mode, argv[1] holds a base64 plist and
 * the secrets arrive in an environment variable. Both modes hand the bytes to performRequest,
 * which decodes the request, merges secrets back in with restoreSecrets, calls
 * SoapInvocation::invoke and encodes the result. takeSecrets does the reverse of restoreSecrets,
 * lifting the listed placeholders and authorization headers out of a request.
 */
#include "webservice/SoapRelay.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/Log.h"
#include "util/Base64.h"
#include "webservice/SoapInvocation.h"

namespace qs {

namespace {

constexpr const char* kSecretPlaceholders[] = {"<<PASSWORD>>", "<<AUTHTOKEN>>", "<<SOURCESTRING>>"};
constexpr const char* kSecretHeaders[] = {"Authorization", "Proxy-Authorization"};
constexpr const char* kSubstitutionKeys[] = {"soapParamSubstitutions", "soapHeaderSubstitutions"};
constexpr const char* kHeadersKey = "httpHeaders";

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress; EINTR is
    // retried.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `length` bytes; the count read (short only at end of input
// or on an error).
size_t readFully(int fd, uint8_t* bytes, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, bytes + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The secrets of a one-call helper, taken from (and removed from) its
// environment. nullopt when the variable holds something undecodable.
std::optional<PlistValue::Dictionary> secretsFromEnvironment() {
  const char* text = std::getenv(SoapRelay::kSecretsVariable);
  // No variable means no secrets, which is not an error.
  if (!text) return PlistValue::Dictionary();
  std::vector<uint8_t> bytes = Base64::dataWithBase64EncodedString(text);
  // Removed right after decoding and before the parse is checked, so even an undecodable value
  // does not stay in the environment.
  unsetenv(SoapRelay::kSecretsVariable);
  std::optional<PlistValue> secrets = PlistValue::fromBytes(bytes.data(), bytes.size());
  if (!secrets || !secrets->isDictionary()) return std::nullopt;
  return *secrets->asDictionary();
}

int performOneCall(int argc, const char* const* argv, int outputFd) {
  // Exactly one argument, the base64 request; an empty decode is rejected before the secrets are
  // read.
  if (argc != 2) return SoapRelay::kStatusBadArgumentCount;
  std::vector<uint8_t> archive = Base64::dataWithBase64EncodedString(argv[1]);
  if (archive.empty()) return SoapRelay::kStatusUndecodableArgument;
  std::optional<PlistValue::Dictionary> secrets = secretsFromEnvironment();
  if (!secrets) return SoapRelay::kStatusUndecodableArgument;
  PlistValue::Data reply;
  int status = SoapRelay::performRequest(archive.data(), archive.size(), SoapRelay::timeLimitFromEnvironment(), &reply,
                                         &*secrets);
  if (status != SoapRelay::kStatusOK) return status;
  // The reply is written only for a successful call; failures leave the output empty and are
  // reported through the exit status.
  if (!writeAll(outputFd, reply.data(), reply.size())) return SoapRelay::kStatusShortWrite;
  return SoapRelay::kStatusOK;
}

int runOneCall(int argc, const char* const* argv, int inputFd, int outputFd) {
  int status = performOneCall(argc, argv, outputFd);
  // Closing the output first lets the application read to end of file; the
  // acknowledgement then keeps us alive until it has taken the whole reply.
  close(outputFd);
  uint8_t ack[4];
  (void)readFully(inputFd, ack, sizeof ack);
  if (status != SoapRelay::kStatusOK) QSLogError("\nSoapRelay. Exiting with status %d", status);
  return status;
}

int serve(int inputFd, int outputFd) {
  std::vector<uint8_t> request;
  int exitStatus = SoapRelay::kStatusOK;
  for (;;) {
    uint8_t header[SoapRelay::kFrameHeaderBytes];
    size_t got = readFully(inputFd, header, sizeof header);
    // A partial header or an oversize length ends the loop with an error status instead of a clean
    // end.
    if (got == 0) break;  // end of input between calls: done
    uint32_t length = 0, limitMs = 0;
    if (got == sizeof header) SoapRelay::decodeFrameHeader(header, &length, &limitMs);
    if (got != sizeof header || length > SoapRelay::kMaxFrameBytes) {
      exitStatus = SoapRelay::kStatusUndecodableArgument;
      break;
    }
    request.resize(length);
    if (readFully(inputFd, request.data(), length) != length) {
      exitStatus = SoapRelay::kStatusUndecodableArgument;
      break;
    }
    // A zero limit in the frame means the environment's limit, or the default.
    std::chrono::milliseconds limit =
        limitMs > 0 ? std::chrono::milliseconds(limitMs) : SoapRelay::timeLimitFromEnvironment();
    PlistValue::Data reply;
    int status = SoapRelay::performRequest(request.data(), request.size(), limit, &reply);
    // A failed call's reply frame carries its status with length 0; a reply over kMaxFrameBytes is
    // reported as kStatusEmptyArchive with no body.
    if (status != SoapRelay::kStatusOK) reply.clear();
    if (reply.size() > SoapRelay::kMaxFrameBytes) {
      status = SoapRelay::kStatusEmptyArchive;
      reply.clear();
    }
    // Each reply frame holds the status first, then the reply length, then the reply bytes.
    SoapRelay::encodeFrameHeader(static_cast<uint32_t>(status), static_cast<uint32_t>(reply.size()), header);
    if (!writeAll(outputFd, header, sizeof header) || !writeAll(outputFd, reply.data(), reply.size())) {
      exitStatus = SoapRelay::kStatusShortWrite;
      break;
    }
    // A failed call is logged but the loop goes on; only framing and write errors end it.
    if (status != SoapRelay::kStatusOK) QSLogError("\nSoapRelay. Call ended with status %d", status);
  }
  close(outputFd);
  if (exitStatus != SoapRelay::kStatusOK) QSLogError("\nSoapRelay. Exiting with status %d", exitStatus);
  return exitStatus;
}

}  // namespace

std::chrono::milliseconds SoapRelay::timeLimitFromEnvironment() {
  const char* text = std::getenv(kTimeLimitVariable);
  if (text && *text) {
    char* end = nullptr;
    // Seconds as a decimal, the whole text parsed, within (0, 3600]: "2.5" gives 2500 ms, while
    // "abc", "0", "7200" or "1s" fall back to SoapInvocation::kDefaultTimeLimit. Fractions of a
    // millisecond are dropped.
    double seconds = std::strtod(text, &end);
    if (end && *end == '\0' && seconds > 0 && seconds <= 3600)
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  return SoapInvocation::kDefaultTimeLimit;
}

int SoapRelay::performRequest(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeLimit,
                              PlistValue::Data* reply, const PlistValue::Dictionary* secrets) {
  std::optional<PlistValue> request = PlistValue::fromBytes(bytes, length);
  if (!request || !request->isDictionary()) return kStatusNotADictionary;
  PlistValue::Dictionary dictionary = std::move(*request->asDictionary());
  // Secrets are merged before invoke, so the request again carries what takeSecrets lifted out of
  // it.
  if (secrets) restoreSecrets(dictionary, *secrets);
  std::optional<PlistValue::Dictionary> result = SoapInvocation::invoke(dictionary, timeLimit);
  if (!result) return kStatusNoResult;
  *reply = PlistValue(std::move(*result)).toBinary();
  if (reply->empty()) return kStatusEmptyArchive;
  return kStatusOK;
}

int SoapRelay::run(int argc, const char* const* argv, int inputFd, int outputFd) {
  if (argc == 2 && std::strcmp(argv[1], kServeArgument) == 0) return serve(inputFd, outputFd);
  return runOneCall(argc, argv, inputFd, outputFd);
}

bool SoapRelay::isSecretPlaceholder(const std::string& placeholder) {
  for (const char* secret : kSecretPlaceholders)
    if (placeholder == secret) return true;
  return false;
}

bool SoapRelay::isSecretHeader(const std::string& name) {
  for (const char* secret : kSecretHeaders)
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  return false;
}

PlistValue::Dictionary SoapRelay::takeSecrets(PlistValue::Dictionary& request) {
  PlistValue::Dictionary secrets;
  // For one key of the request, moves the entries whose names pass isSecret into a dictionary
  // under the same key in secrets. For example, httpHeaders {"Authorization": a, "X": b} leaves
  // {"X": b} in the request and gives {"httpHeaders": {"Authorization": a}}. A key with no secret
  // entries adds nothing.
  auto move = [&](const char* key, bool (*isSecret)(const std::string&)) {
    auto entry = request.find(key);
    if (entry == request.end() || !entry->second.isDictionary()) return;
    PlistValue::Dictionary& values = *entry->second.asDictionary();
    PlistValue::Dictionary taken;
    for (auto it = values.begin(); it != values.end();) {
      if (isSecret(it->first)) {
        taken.emplace(it->first, std::move(it->second));
        // erase returns the next iterator, which keeps the loop valid while entries are removed.
        it = values.erase(it);
      } else {
        ++it;
      }
    }
    if (!taken.empty()) secrets.emplace(key, PlistValue(std::move(taken)));
  };
  for (const char* key : kSubstitutionKeys) move(key, &SoapRelay::isSecretPlaceholder);
  move(kHeadersKey, &SoapRelay::isSecretHeader);
  return secrets;
}

void SoapRelay::restoreSecrets(PlistValue::Dictionary& request, const PlistValue::Dictionary& secrets) {
  for (const auto& [key, values] : secrets) {
    if (!values.isDictionary()) continue;
    PlistValue& target = request[key];
    // A missing or non-dictionary entry is replaced by an empty dictionary, and secret values
    // overwrite same-named entries.
    if (!target.isDictionary()) target = PlistValue(PlistValue::Dictionary());
    for (const auto& [name, value] : *values.asDictionary()) (*target.asDictionary())[name] = value;
  }
}

// Little-endian: first = 0x01020304 gives bytes 04 03 02 01 in out[0..3], and second goes to
// out[4..7] the same way; decodeFrameHeader is the exact inverse.
void SoapRelay::encodeFrameHeader(uint32_t first, uint32_t second, uint8_t out[kFrameHeaderBytes]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(first >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(second >> (8 * i));
  }
}

void SoapRelay::decodeFrameHeader(const uint8_t in[kFrameHeaderBytes], uint32_t* first, uint32_t* second) {
  *first = 0;
  *second = 0;
  for (int i = 0; i < 4; ++i) {
    *first |= static_cast<uint32_t>(in[i]) << (8 * i);
    *second |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
  }
}

}  // namespace qs
