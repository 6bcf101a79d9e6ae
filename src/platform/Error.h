#pragma once

// Error: the one failure value of the application code.
//
// An Error is a small value: a domain, an integer code and a localized,
// user-readable description. Functions that can fail return their result
// ([[nodiscard]] bool, std::optional or pointer) and fill an optional
// `Error* error` out-parameter (which may be null). Create errors through the
// named helpers below so every domain and code is spelled once.
//
// Thread-safety: a plain value; copy freely.

#include <cerrno>
#include <string>

namespace qs {

struct Error {
  std::string domain;
  int code = 0;
  std::string description;
  // Whether trying the same thing again later may succeed (the service was
  // unreachable, a request timed out, the connection broke, the service
  // answered with a server error), as opposed to a refusal or an answer that
  // will not change. Set by the seam that made the error.
  bool transient = false;

  // Domain of service, keychain and folder errors.
  static constexpr const char* kApplicationDomain = "com.Quayside.Application";
  // Domain of store set-up errors.
  static constexpr const char* kStoreSetupDomain = "YOUR_ERROR_DOMAIN";
  // Domain of errors from the operating system; code is the errno value.
  static constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";

  static constexpr int kFolderNotFound = 150;
  static constexpr int kSoapFault = 200;
  static constexpr int kServiceFailure = 250;
  static constexpr int kKeychainFailure = 300;

  static Error make(std::string domain, int code, std::string description) {
    return Error{std::move(domain), code, std::move(description), false};
  }
  // The same, for a failure that may go away by itself.
  static Error makeTransient(std::string domain, int code, std::string description) {
    return Error{std::move(domain), code, std::move(description), true};
  }
  // The one conversion of an errno value into an Error. `context` names what
  // failed (a path, a call); the description reads "<context>: <strerror>".
  static Error fromErrno(int errnum, const std::string& context);

  bool isPosix() const { return domain == kPosixDomain; }
  bool isNotFound() const { return isPosix() && code == ENOENT; }
  bool isTransient() const { return transient; }
};

// Stores `value` into `*out` when the caller asked for the error.
inline void setError(Error* out, Error value) {
  if (out) *out = std::move(value);
}

}  // namespace qs
