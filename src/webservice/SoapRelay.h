#pragma once

// SoapRelay: the helper process that performs SOAP calls for the
// application and hands back the results, so that a stuck or crashing SOAP
// stack never takes the application down.
//
// Two ways to run it (service/PROTOCOL.md, section 10):
//
// One call: `SoapRelay <base64>`. The one argument is Base64 (one line) of a
// binary property list holding the request dictionary; the reply on
// standard output is the binary property list of the result dictionary;
// then the helper closes its output, reads a four-byte acknowledgement from
// standard input (or end of file) and exits with one of the statuses below.
// The request's secrets (see takeSecrets) are not in the argument, which
// every local user can read; they come in the environment variable
// kSecretsVariable (readable only by the same user) and are put back into
// the request before the call.
//
// Serving: `SoapRelay --serve`. Calls one after another over the pipes until
// end of input (then exit 0). Each call is a request frame on standard
// input: a 32-bit little-endian length, a 32-bit little-endian time limit in
// milliseconds (0: the helper's own limit) and that many bytes of the
// request dictionary (binary property list, secrets included). Each reply
// frame on standard output: a 32-bit little-endian status (what the one-call
// helper would have exited with: 0, 253, 252, 251), a 32-bit little-endian
// length and that many bytes of the result dictionary (nothing unless the
// status is 0). The helper keeps its HTTP connections between calls. A
// broken request frame (end of input inside it, a length above
// kMaxFrameBytes) ends the helper with status 254; a reply it cannot write
// completely, with 250.
//
// Thread-safety: run() is the whole life of the helper process; the secret
// helpers are pure functions.

#include <chrono>
#include <cstdint>

#include "platform/PlistValue.h"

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

  // The argument that selects serving.
  static constexpr const char* kServeArgument = "--serve";
  // Largest request or reply frame either side accepts.
  static constexpr uint32_t kMaxFrameBytes = 512u << 20;
  // Bytes of a frame header (both directions).
  static constexpr size_t kFrameHeaderBytes = 8;

  // Environment variable that shortens the time limit of the call (seconds,
  // fractions allowed); meant for tests. Unset or invalid: 60 seconds.
  static constexpr const char* kTimeLimitVariable = "QS_SOAPRELAY_TIME_LIMIT";
  // Environment variable of a one-call helper holding the request's secrets:
  // Base64 of a binary property list shaped like the request (see
  // takeSecrets). The helper removes it from its environment once read.
  static constexpr const char* kSecretsVariable = "QS_SOAPRELAY_SECRETS";

  // Runs the helper with the program's arguments, reading from `inputFd` and
  // writing to `outputFd` (closed before returning). Returns the exit status.
  static int run(int argc, const char* const* argv, int inputFd, int outputFd);

  static std::chrono::milliseconds timeLimitFromEnvironment();

  // Decodes one request (binary property list), performs it within
  // `timeLimit` and archives the result into `reply`. Returns the status the
  // one-call helper exits with for it (never kStatusShortWrite). `secrets`,
  // when given, is put back into the request first.
  static int performRequest(const uint8_t* bytes, size_t length, std::chrono::milliseconds timeLimit,
                            PlistValue::Data* reply, const PlistValue::Dictionary* secrets = nullptr);

  // The values of a request that must not travel where other users can read
  // them: in "soapParamSubstitutions" and "soapHeaderSubstitutions" the
  // placeholders that name a password or a token ("<<PASSWORD>>",
  // "<<AUTHTOKEN>>", and "<<SOURCESTRING>>", the text EncryptString is asked
  // to encrypt, which is a password); in "httpHeaders" the "Authorization"
  // and "Proxy-Authorization" entries (any case). Moves them out of
  // `request` into a dictionary of the same shape, which is returned (empty
  // when there were none).
  static PlistValue::Dictionary takeSecrets(PlistValue::Dictionary& request);
  // Puts values taken by takeSecrets back into `request`.
  static void restoreSecrets(PlistValue::Dictionary& request, const PlistValue::Dictionary& secrets);
  static bool isSecretPlaceholder(const std::string& placeholder);
  static bool isSecretHeader(const std::string& name);

  // Frame headers: two 32-bit little-endian numbers.
  static void encodeFrameHeader(uint32_t first, uint32_t second, uint8_t out[kFrameHeaderBytes]);
  static void decodeFrameHeader(const uint8_t in[kFrameHeaderBytes], uint32_t* first, uint32_t* second);
};

}  // namespace qs
