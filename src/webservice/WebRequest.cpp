// Plain HTTP web requests and posted template requests, sent in-process over
// libcurl. Both block the calling thread; the transfer is driven through a
// multi handle polled every 1/32 second so that the idle limit is checked
// with that resolution on any thread (no run loop needed).

#include <curl/curl.h>
#include <strings.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "util/General.h"
#include "util/StringMethods.h"
#include "webservice/Reachability.h"
#include "webservice/TrustedCertificates.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServicesSettings.h"

namespace qs {

namespace {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Also the longest one curl_multi_poll call blocks, so a finished transfer or a passed idle limit
// is noticed about this long after it happens, plus the time of one curl_multi_perform.
constexpr std::chrono::milliseconds kPollInterval{31};  // 1/32 s, rounded down
// 1 MiB (1,048,576 bytes) for the header lines of one response; the count starts over at each
// status line, so the headers of responses before the final one do not add up.
constexpr size_t kMaxHeaderBytes = 1u << 20;
// 60 s, used when the settings give no usable timeout and for every template request; it bounds
// both connecting and each stretch without transfer activity.
constexpr std::chrono::milliseconds kDefaultTimeout{60000};

// libcurl wants curl_global_init once per process before its other calls; call_once runs it for
// the first thread that prepares a transfer and makes any thread arriving meanwhile wait until it
// is done.
void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transfer state of this thread: the multi handle owns the connection
// cache, so requests of one thread to the same server reuse the connection.
// Each thread has its own, so nothing is shared between threads.
class ThreadTransfer {
 public:
  // Runs at thread exit for the thread_local instance, so a thread's handles and its cached
  // connections go away with the thread.
  ~ThreadTransfer() { close(); }
  // Nulling both makes the next prepare create fresh handles, so after closeCachedConnections the
  // thread's next request opens a new connection.
  void close() {
    if (m_easy) curl_easy_cleanup(m_easy);
    if (m_multi) curl_multi_cleanup(m_multi);
    m_easy = nullptr;
    m_multi = nullptr;
  }
  // Creates the handles on first use and keeps them afterwards: curl_easy_reset drops every option
  // of the last request, including the callback data pointers into a TransferState that no longer
  // exists, while the multi handle keeps its connections.
  bool prepare() {
    initializeCurl();
    if (!m_multi) m_multi = curl_multi_init();
    if (!m_easy)
      m_easy = curl_easy_init();
    else
      curl_easy_reset(m_easy);
    // False when either handle could not be made; one that was made stays for the next call.
    return m_multi && m_easy;
  }
  CURLM* multi() const { return m_multi; }
  CURL* easy() const { return m_easy; }

 private:
  CURLM* m_multi = nullptr;
  CURL* m_easy = nullptr;
};

// One ThreadTransfer per thread, built on the first request there; every later request of that
// thread reuses it.
ThreadTransfer& threadTransfer() {
  thread_local ThreadTransfer transfer;
  return transfer;
}

// What perform sends: filled by sendWebRequestWithURL from a settings entry, and by
// sendTemplateRequestWithName from a template.
struct TransferSpec {
  std::string url;
  std::string method = "GET";
  bool http10 = false;
  HeaderList headers;  // in sending order; User-Agent is set separately
  // Not owned: the bytes must stay alive until perform returns, since libcurl reads them in place
  // during the transfer.
  std::string_view body;
  // When true, an empty body still goes out with libcurl's "Content-Length: 0"; when false and no
  // Content-Length header is given, that header is suppressed.
  bool contentLengthForEmptyBody = false;
  // Serves as the connect timeout and as the longest time the poll loop lets pass without any byte
  // moving.
  std::chrono::milliseconds idleLimit = kDefaultTimeout;
};

// Written by the three callbacks through the pointer given as their user data; it lives on
// perform's stack for one transfer.
struct TransferState {
  std::string headerBlock;  // header lines of the last response (after redirects)
  std::string body;
  bool tooLarge = false;         // body beyond kMaxWebResponseBytes
  bool headersTooLarge = false;  // header block beyond kMaxHeaderBytes
  // Set by any callback that sees progress, and cleared by the poll loop, which then restarts the
  // idle clock.
  bool activity = false;
  // Download and upload totals of the last progress report, so that repeated reports with the same
  // totals do not count as activity.
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
};

// ok means libcurl finished without error and no size cap was hit; an HTTP error status such as
// 404 or 503 still gives ok, with that status.
struct TransferOutcome {
  bool ok = false;
  long status = 0;
  HeaderList headers;
  std::string body;
  Error error;
};

// libcurl hands over one header line at a time, with its line ending; returning anything but the
// line's length makes libcurl stop the transfer with a write error, which perform reports as the
// header cap.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t length = size * count;
  state->activity = true;
  // A new status line starts the block of the next response (redirect,
  // "100 Continue"); only the final response is kept.
  if (length >= 5 && std::string_view(data, 5) == "HTTP/") state->headerBlock.clear();
  // Example: with 1,048,500 bytes held, a 100-byte line would reach 1,048,600, above 1,048,576, so
  // it is refused and the transfer ends.
  if (state->headerBlock.size() + length > kMaxHeaderBytes) {
    state->headersTooLarge = true;
    return 0;
  }
  state->headerBlock.append(data, length);
  return length;
}

// A chunk that would push the body past kMaxWebResponseBytes is refused whole, so the body held
// stops short of that chunk.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t length = size * count;
  state->activity = true;
  if (state->body.size() + length > WebServiceBroker::kMaxWebResponseBytes) {
    state->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  state->body.append(data, length);
  return length;
}

// Bytes moving in either direction count as activity: a large body being
// sent keeps the request alive as much as an answer being received.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  // libcurl calls this regularly even while nothing moves, so only a change in either total marks
  // activity; returning 0 lets the transfer go on.
  auto* state = static_cast<TransferState*>(user);
  if (dlnow != state->lastDown || ulnow != state->lastUp) {
    state->lastDown = dlnow;
    state->lastUp = ulnow;
    state->activity = true;
  }
  return 0;
}

// A CR or LF inside a name or value would end the header line there and let the rest go out as a
// header of its own.
bool isSafeHeaderText(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// Strips spaces, tabs, CR and LF from both ends, so the CR that ends each header line goes too: "
// text/html\r" becomes "text/html". An all-blank string gives an empty one.
std::string trimmed(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

// Splits the raw block at LF into (name, value) pairs in arriving order, keeping repeats; status
// lines, the blank line that ends the block and lines with no name before a colon are skipped.
// Example: "Content-Type: text/plain\r" gives ("Content-Type", "text/plain").
HeaderList parseHeaderBlock(const std::string& block) {
  HeaderList headers;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("HTTP/", 0) == 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return headers;
}

// A permanent service failure: the same request would fail the same way again.
Error applicationError(const char* description) {
  return Error::make(Error::kApplicationDomain, Error::kServiceFailure, description);
}

// Failures of the connection itself: a later attempt may get through.
Error transientApplicationError(const char* description) {
  return Error::makeTransient(Error::kApplicationDomain, Error::kServiceFailure, description);
}

// A transport failure that may go away by itself (no connection, a broken
// or silent one), as opposed to one that will fail the same way again (a
// refused certificate, a URL or option that cannot be used).
bool isTransientTransferFailure(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_AGAIN:
      return true;
    default:
      return false;
  }
}

// Sends one request on this thread's reused handles and blocks until libcurl finishes, the idle
// limit passes or the multi handle fails. The header list is built first, then the options are
// set, then the poll loop drives the transfer, and last one error is chosen from what happened.
TransferOutcome perform(const TransferSpec& spec) {
  TransferOutcome outcome;
  ThreadTransfer& transfer = threadTransfer();
  // Without handles nothing can be sent; the failure is reported as permanent.
  if (!transfer.prepare()) {
    outcome.error = applicationError("Unable to create network stream");
    return outcome;
  }
  CURL* curl = transfer.easy();
  CURLM* multi = transfer.multi();

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");  // no "100-continue" round trip
  bool hasContentLength = false;
  bool hasContentType = false;
  for (const auto& [name, value] : spec.headers) {
    // A colon in a name would make the receiver read a shorter name and take the rest as value.
    // Such headers, and those with an empty name or a line break, are dropped with a warning while
    // the rest are still sent.
    if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value) || name.find(':') != std::string::npos) {
      QSLogWarn("\nWebServiceBroker. Header %s left out: its name or value spans lines", name.c_str());
      continue;
    }
    if (strcasecmp(name.c_str(), "User-Agent") == 0) continue;  // ours overrides a configured one
    // Compared without case, so a configured "content-length" also stops the removal of libcurl's
    // own header below.
    hasContentLength |= strcasecmp(name.c_str(), "Content-Length") == 0;
    hasContentType |= strcasecmp(name.c_str(), "Content-Type") == 0;
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl would label a body as a submitted form; the body goes out
  // unlabelled unless the settings name a type.
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  // libcurl would announce "Content-Length: 0" for a body-less POST.
  if (spec.body.empty() && !hasContentLength && !spec.contentLengthForEmptyBody)
    headers = curl_slist_append(headers, "Content-Length:");

  // Its address goes to the callbacks, so it has to outlive the poll loop; it does, living on this
  // stack until return.
  TransferState state;
  // libcurl writes a readable message here when a transfer fails; the option is cleared below
  // before the buffer goes out of scope.
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, spec.url.c_str());
  // Only http and https, for the first URL and for any redirect; another scheme fails as
  // CURLE_UNSUPPORTED_PROTOCOL and is reported as "Unable to create network stream".
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from installing signal handlers or raising signals, as libcurl requires when it
  // is used from several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   spec.http10 ? static_cast<long>(CURL_HTTP_VERSION_1_0) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // GET and HEAD are sent as such only without a body. Any other method, or GET or HEAD with a
  // body, sends the body as POST data and, unless the method is POST, puts the method's name on
  // the request line: "PUT" with a body goes out as PUT with that body.
  if (spec.method == "GET" && spec.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (spec.method == "HEAD" && spec.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl reads these bytes in place without copying, so spec.body must stay valid until the
    // transfer ends; the pointer is cleared afterwards.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, spec.body.data());
    // The size is given outright, so the body needs no terminating NUL and may contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
    if (spec.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  // The list is used during the whole transfer and is freed only after the handle has left the
  // multi handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string userAgent = General::userAgent();
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  // Redirects are followed, at most 10 of them; with CURL_REDIR_POST_ALL a POST stays a POST with
  // its body after a 301, 302 or 303 instead of turning into a GET.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // Bounds only the connect phase; the poll loop applies the same limit to silence after
  // connecting.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.idleLimit.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  // Progress reports are off by default; without this onProgress would never run, and an upload
  // that is still sending would count as idle.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const std::string caFile = TrustedCertificates::caFile();
  // caFile is kept so that a certificate refusal can name the file that was used.
  TrustedCertificates::apply(curl, caFile);

  bool timedOut = false;
  bool streamFailed = false;
  CURLcode result = CURLE_OK;
  // If the easy handle cannot join the multi handle, no transfer takes place and the failure
  // counts as transient.
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    streamFailed = true;
  } else {
    Clock::time_point lastActivity = Clock::now();
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        streamFailed = true;
        break;
      }
      // Any callback activity since the last round restarts the idle clock.
      if (state.activity) {
        state.activity = false;
        lastActivity = Clock::now();
      }
      // Completion is checked before the idle limit, so a transfer that ends in the same round is
      // not cut off by the idle check.
      if (running == 0) break;
      // Example: with a limit of 60000 ms and the last byte seen at time t, the loop stops with
      // timedOut in the first round after t + 60000 ms, even if the connection is still open.
      if (Clock::now() - lastActivity > spec.idleLimit) {
        timedOut = true;
        break;
      }
      int ready = 0;
      // Waits for socket events for at most kPollInterval; whether any came does not matter, since
      // the next round checks again.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), &ready);
    }
    int queued = 0;
    // Drains every queued message; only the completion of this easy handle sets result. After a
    // timeout or a multi failure no completion arrives and result stays CURLE_OK, so the flags
    // decide the error.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
    }
    // Stays 0 when no response status arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
    // Removing the handle leaves a finished connection in the thread's cache;
    // one abandoned mid-transfer is closed.
    curl_multi_remove_handle(multi, curl);
  }
  // The header list is freed, and the pointers to this frame's buffers and to spec's body are
  // taken off the reused handle, so nothing refers to them once this function returns.
  curl_slist_free_all(headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

  // One error is chosen in a fixed order: timeouts first (the loop's or libcurl's), then a multi
  // failure, then the size caps, then an unusable URL, a refused certificate and any other libcurl
  // result.
  if (timedOut || result == CURLE_OPERATION_TIMEDOUT) {
    outcome.error = transientApplicationError("Request timeout");
  } else if (streamFailed) {
    outcome.error = transientApplicationError("Unexpected stream status");
  } else if (state.tooLarge || state.headersTooLarge) {
    outcome.error =
        Error::make(WebServiceBroker::kTransferErrorDomain, CURLE_WRITE_ERROR,
                    stringWithFormat(state.tooLarge ? "The answer's body is larger than %zu bytes"
                                                    : "The answer's headers are larger than %zu bytes",
                                     state.tooLarge ? WebServiceBroker::kMaxWebResponseBytes : kMaxHeaderBytes));
  } else if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_FAILED_INIT) {
    outcome.error = applicationError("Unable to create network stream");
  } else if (TrustedCertificates::isCertificateFailure(result)) {
    // A refused certificate is permanent, with a description built from libcurl's message and the
    // CA file in use.
    outcome.error = Error::make(WebServiceBroker::kTransferErrorDomain, static_cast<int>(result),
                                TrustedCertificates::refusalDescription(result, errorText, caFile));
  } else if (result != CURLE_OK) {
    outcome.error = Error::make(WebServiceBroker::kTransferErrorDomain, static_cast<int>(result),
                                errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
    outcome.error.transient = isTransientTransferFailure(result);
  } else {
    // Headers and body are handed over only on success; a failure leaves them empty.
    outcome.ok = true;
    outcome.headers = parseHeaderBlock(state.headerBlock);
    outcome.body = std::move(state.body);
  }
  return outcome;
}

// Empty when the key is missing or its value is not a string.
std::string stringAt(const PlistValue& d, const char* key) {
  const PlistValue* v = d.get(key);
  return v && v->isString() ? *v->asString() : std::string();
}

std::chrono::milliseconds requestTimeout(const PlistValue& info) {
  const PlistValue* value = info.get("requestTimeout");
  if (!value) return kDefaultTimeout;
  double seconds = value->realValue(0.0);
  if (!(seconds > 0.0)) return kDefaultTimeout;
  if (seconds > 86400.0) seconds = 86400.0;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

// A URL libcurl accepts as it stands.
bool isValidURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool valid = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(handle);
  return valid;
}

// The account's credential as "Authorization", unless the settings already
// give that header.
void addAuthorization(HeaderList& headers, const ServiceCredential* credential) {
  if (!credential) return;
  for (const auto& header : headers)
    if (strcasecmp(header.first.c_str(), "Authorization") == 0) return;
  if (std::optional<std::string> authorization = WebServiceBroker::authorizationHeader(*credential))
    headers.emplace_back("Authorization", std::move(*authorization));
}

}  // namespace

// Looks up the request named in the settings, builds a TransferSpec from it and the arguments, and
// returns the response body, or nothing with error set. The output parameters are cleared first,
// so a failure leaves no stale values.
std::optional<std::string> WebServiceBroker::sendWebRequestWithURL(
    const std::string& url, const std::string& requestName, const PlistValue::Dictionary& httpHeaderSubstitutions,
    std::string_view requestBody, PlistValue::Dictionary* responseHeaders, Error* error,
    const ServiceCredential* credential, long* httpStatus) {
  if (responseHeaders) responseHeaders->clear();
  if (httpStatus) *httpStatus = 0;
  std::optional<PlistValue> info = WebServicesSettings::webRequestInfo(requestName);
  // An unknown request name gets the same error text as a handle that could not be made.
  if (!info) {
    Error missing = applicationError("Unable to create network stream");
    QSLogError("Web request named %s returned error: %s", requestName.c_str(), "no such request in the settings");
    setError(error, std::move(missing));
    return std::nullopt;
  }

  TransferSpec spec;
  spec.url = url;
  std::string method = stringAt(*info, "httpMethod");
  spec.method = method.empty() ? "GET" : method;
  // Only the exact text "1.0" selects HTTP/1.0; anything else means 1.1.
  spec.http10 = stringAt(*info, "httpVersion") == "1.0";
  if (const PlistValue* templates = info->get("requestHeaders"); templates && templates->isArray()) {
    for (const PlistValue& entry : *templates->asArray()) {
      std::string name = stringAt(entry, "name");
      if (name.empty()) continue;
      // Each configured header's template is filled from the substitutions without XML escaping;
      // entries without a name are skipped.
      spec.headers.emplace_back(name, expandTemplate(stringAt(entry, "template"), httpHeaderSubstitutions, false));
    }
  }
  // Added after the configured headers; when the settings already give an Authorization header, no
  // credential header is added.
  addAuthorization(spec.headers, credential);
  // Content-Length is set only for a non-empty body; without it, perform suppresses libcurl's
  // "Content-Length: 0".
  if (!requestBody.empty()) {
    spec.headers.emplace_back("Content-Length", stringWithFormat("%zu", requestBody.size()));
    spec.body = requestBody;
  }
  spec.idleLimit = requestTimeout(*info);

  TransferOutcome outcome = perform(spec);
  if (!outcome.ok) {
    QSLogError("%s", outcome.error.description.c_str());
    QSLogError("Web request named %s returned error: %s", requestName.c_str(), outcome.error.description.c_str());
    setError(error, std::move(outcome.error));
    return std::nullopt;
  }
  // The status is handed out only on success, even when it is an HTTP error status.
  if (httpStatus) *httpStatus = outcome.status;
  // Only headers named in "responseHeaderNames" are returned, matched without case and stored
  // under the configured spelling; a repeated header keeps its last value. Example: configured
  // "Status" and received "status: true" give Status = "true".
  if (responseHeaders) {
    const PlistValue* wanted = info->get("responseHeaderNames");
    if (wanted && wanted->isArray()) {
      for (const auto& [name, value] : outcome.headers) {
        for (const PlistValue& configured : *wanted->asArray()) {
          if (configured.isString() && strcasecmp(configured.asString()->c_str(), name.c_str()) == 0) {
            (*responseHeaders)[*configured.asString()] = PlistValue(value);
            break;
          }
        }
      }
    }
  }
  return std::move(outcome.body);
}

namespace {

// The answer of an upload request: its headers when "Status" is true. A
// refusal answered with a server error (HTTP 5xx) hands back a transient
// error, so that the caller may try again; other refusals hand back none.
std::optional<PlistValue::Dictionary> uploadResult(const char* statusLogFormat, const std::optional<std::string>& body,
                                                   PlistValue::Dictionary& headers, const Error* error, long httpStatus,
                                                   Error* out) {
  // No body means the request failed, and the caller has already passed its error on.
  if (!body) {
    QSLogError("Web request error: %s", error ? error->description.c_str() : "(unknown)");
    return std::nullopt;
  }
  auto status = headers.find("Status");
  std::string statusText = status != headers.end() ? status->second.stringValue() : std::string("(null)");
  QSLogInfo(statusLogFormat, statusText.c_str());
  QSLogInfo("\nresultDictionary = %s", PlistValue(headers).description().c_str());
  // A missing Status, or one that SK_parseBool does not read as true, is a refusal.
  if (status == headers.end() || !StringMethods::SK_parseBool(status->second.stringValue())) {
    // Only server errors (5xx) become a transient error; for other refusals, out is left as the
    // caller set it.
    if (httpStatus >= 500)
      setError(out, Error::makeTransient(Error::kApplicationDomain, Error::kServiceFailure,
                                         stringWithFormat("The service answered with HTTP status %ld", httpStatus)));
    return std::nullopt;
  }
  return std::move(headers);
}

}  // namespace

// Asks the backup server what it knows of a client file. Any missing argument gives no result
// without sending. Filename, username and server directory go in as Base64 markers, the GUID as it
// is, and the server name fills the URL format's %@.
std::optional<PlistValue::Dictionary> WebServiceBroker::getServerFileInfoForClientFilename(
    const std::optional<std::string>& clientFilename, const std::optional<std::string>& knownByGuid,
    const std::optional<std::string>& forUsername, const std::optional<std::string>& withServerUploadPath,
    const std::optional<std::string>& onBackupServer, Error* error, const ServiceCredential* credential) {
  if (!clientFilename || !knownByGuid || !forUsername || !withServerUploadPath || !onBackupServer) return std::nullopt;
  const char* const kName = "GetServerPartInfo";
  std::optional<PlistValue> info = WebServicesSettings::webRequestInfo(kName);
  // Without a settings entry the URL is empty, and sendWebRequestWithURL then fails on the same
  // missing name.
  std::string url = urlFromFormat(info ? stringAt(*info, "URL") : std::string(), {*onBackupServer});
  PlistValue::Dictionary substitutions;
  substitutions["<<BASE64FILENAME>>"] = PlistValue(General::base64EncodeString(*clientFilename));
  substitutions["<<GUID>>"] = PlistValue(*knownByGuid);
  substitutions["<<BASE64USERNAME>>"] = PlistValue(General::base64EncodeString(*forUsername));
  substitutions["<<BASE64SERVERDIRPATH>>"] = PlistValue(General::base64EncodeString(*withServerUploadPath));
  PlistValue::Dictionary headers;
  Error localError;
  long httpStatus = 0;
  std::optional<std::string> body =
      sendWebRequestWithURL(url, kName, substitutions, {}, &headers, &localError, credential, &httpStatus);
  // The request's error goes to the caller; uploadResult can set another only when a body came
  // back.
  if (!body) setError(error, localError);
  return uploadResult("\nWebServiceBroker.getServerFileInfoForclientFilemane. Status = %s", body, headers, &localError,
                      httpStatus, error);
}

// Sends one part of a file as the request body, with the same markers as the file-info request
// plus the part size in decimal.
std::optional<PlistValue::Dictionary> WebServiceBroker::uploadForUser(
    const std::string& user, std::string_view data, const std::string& filePathname, uint64_t partSizeBytes,
    const std::string& toBackupServer, const std::string& serverUploadPath, const std::string& idForServerLogs,
    Error* error, const ServiceCredential* credential) {
  const char* const kName = "UploadFilePart";
  std::optional<PlistValue> info = WebServicesSettings::webRequestInfo(kName);
  std::string url = urlFromFormat(info ? stringAt(*info, "URL") : std::string(), {toBackupServer});
  PlistValue::Dictionary substitutions;
  substitutions["<<BASE64FILENAME>>"] = PlistValue(General::base64EncodeString(filePathname));
  substitutions["<<GUID>>"] = PlistValue(idForServerLogs);
  substitutions["<<BASE64USERNAME>>"] = PlistValue(General::base64EncodeString(user));
  substitutions["<<BASE64SERVERDIRPATH>>"] = PlistValue(General::base64EncodeString(serverUploadPath));
  substitutions["<<PORTIONSIZE>>"] =
      PlistValue(stringWithFormat("%llu", static_cast<unsigned long long>(partSizeBytes)));
  PlistValue::Dictionary headers;
  Error localError;
  long httpStatus = 0;
  std::optional<std::string> body =
      sendWebRequestWithURL(url, kName, substitutions, data, &headers, &localError, credential, &httpStatus);
  if (!body) setError(error, localError);
  return uploadResult("\nWebServiceBroker.uploadDataForUser. Status = %s", body, headers, &localError, httpStatus,
                      error);
}

// additionalInfo is a printf-style format for the variadic arguments; a null format and a null
// dictionary each appear as "(null)". The error is permanent.
Error WebServiceBroker::formatUploadErrorFromResponseDictionary(const PlistValue::Dictionary* responseDictionary,
                                                                const std::string& uploadFileInfo,
                                                                const char* additionalInfo, ...) {
  std::string additional;
  if (additionalInfo) {
    va_list args;
    va_start(args, additionalInfo);
    additional = stringWithFormatV(additionalInfo, args);
    va_end(args);
  } else {
    additional = "(null)";
  }
  std::string response = responseDictionary ? PlistValue(*responseDictionary).description() : std::string("(null)");
  return Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                     stringWithFormat("Upload error. Client file part: %s. Server response dictionary: %s. "
                                      "Additional info: %s",
                                      uploadFileInfo.c_str(), response.c_str(), additional.c_str()));
}

// Posts a template's body and returns the answer body; every failure returns nothing and is only
// logged. The reachability host is checked first, so no request goes out while it is unreachable.
std::optional<std::string> WebServiceBroker::sendTemplateRequestWithName(
    const std::string& name, const PlistValue::Dictionary& params, const std::string& /*anyString*/,
    const std::vector<std::string>& urlSubstitutions, const ServiceCredential* credential) {
  if (!Reachability::isHostReachable(WebServicesSettings::reachabilityHost())) return std::nullopt;
  std::optional<PlistValue> info = WebServicesSettings::templateInfo(name);
  if (!info) {
    QSLogError("Attemting to send request %s, but no template found", name.c_str());
    return std::nullopt;
  }
  TransferSpec spec;
  spec.url = urlFromFormat(stringAt(*info, "URL"), urlSubstitutions);
  // A URL that libcurl rejects is percent-escaped once more before use.
  if (!isValidURL(spec.url)) spec.url = percentEscapedString(spec.url);
  // Values are XML-escaped since they are placed into the body text.
  std::string body = expandTemplate(stringAt(*info, "body"), params, true);
  spec.method = "POST";
  spec.body = body;
  spec.contentLengthForEmptyBody = true;
  spec.idleLimit = kDefaultTimeout;
  spec.headers.emplace_back("Content-Length", stringWithFormat("%llu", static_cast<unsigned long long>(body.size())));
  if (const PlistValue* httpHeaders = info->get("httpHeaders"); httpHeaders && httpHeaders->isDictionary()) {
    // Template headers follow Content-Length; perform still drops a User-Agent among them and any
    // that span lines.
    for (const auto& [header, value] : *httpHeaders->asDictionary())
      spec.headers.emplace_back(header, value.stringValue());
  }
  addAuthorization(spec.headers, credential);
  TransferOutcome outcome = perform(spec);
  if (!outcome.ok) {
    QSLogError("Method %s, URL connection error: %s", name.c_str(), outcome.error.description.c_str());
    return std::nullopt;
  }
  return std::move(outcome.body);
}

// Only the calling thread's handles and connections are closed; other threads keep theirs, and the
// next request here makes new handles.
void WebServiceBroker::closeCachedConnections() { threadTransfer().close(); }

}  // namespace qs
