/*
 * Performs one SOAP call over HTTP with libcurl. invoke reads url, methodName and methodInfo from
 * the request dictionary, expands the header and parameter templates, and has SoapEnvelope write
 * the envelope. It then assembles the HTTP header list and posts the envelope on the calling
 * thread's reused curl handle, whose onHeader and onBody callbacks fill a Transfer on the stack.
 * After the transfer the handle's options are reset. The outcome is then checked in a fixed order
 * and becomes nullopt on timeout, a client fault, or SoapEnvelope's parsed result with the raw
 * response added.
 */
#include "webservice/SoapInvocation.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "util/General.h"
#include "webservice/SoapEnvelope.h"
#include "webservice/TrustedCertificates.h"
#include "webservice/WebServiceBroker.h"

namespace qs {

namespace {

void initializeCurl() {
  static std::once_flag once;
  // curl_global_init must run before any other libcurl call and is not thread-safe, so call_once
  // guards it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The calling thread's transfer handle. It is reset after every call
// (options only: its connection cache, TLS sessions and resolved names stay),
// so a serving helper's later calls to the same server reuse the connection.
class ThreadTransferHandle {
 public:
  ~ThreadTransferHandle() {
    if (m_curl) curl_easy_cleanup(m_curl);
  }
  CURL* get() {
    if (!m_curl) {
      initializeCurl();
      m_curl = curl_easy_init();
    }
    return m_curl;
  }

 private:
  CURL* m_curl = nullptr;
};

// One instance per thread, so concurrent calls never share a handle; when its thread exits, the
// instance is destroyed and the handle cleaned up.
thread_local ThreadTransferHandle t_transferHandle;

struct Transfer {
  std::string headerBlock;  // header lines of the last response (after redirects)
  std::string body;
  // Set only by onBody, so an oversize answer can be told apart from other write errors after the
  // transfer.
  bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // libcurl calls this once per header line, status line included. For a 302 followed by a 200,
  // the block is cleared at "HTTP/1.1 200 OK" and holds only the final headers. Returning anything
  // but length would abort the transfer.
  size_t length = size * count;
  // A new status line starts the block of the next response (redirect,
  // "100 Continue"); only the final response is kept.
  if (length >= 5 && std::string_view(data, 5) == "HTTP/") transfer->headerBlock.clear();
  transfer->headerBlock.append(data, length);
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer->body.size() + length > SoapEnvelope::kMaxResponseBytes) {
    transfer->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->body.append(data, length);
  return length;
}

// A CR or LF would end the header line early and start another, so headers containing one are
// skipped.
bool isSafeHeaderText(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

const PlistValue::Dictionary& emptyDictionary() {
  static const PlistValue::Dictionary empty;
  return empty;
}

// The dictionary under key, or a shared static empty one when the key is missing or its value is
// not a dictionary; the returned reference lives as long as d does.
const PlistValue::Dictionary& dictionaryAt(const PlistValue::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.isDictionary()) return emptyDictionary();
  return *it->second.asDictionary();
}

std::string stringAt(const PlistValue& d, const char* key) {
  const PlistValue* v = d.get(key);
  return v && v->isString() ? *v->asString() : std::string();
}

}  // namespace

std::optional<PlistValue::Dictionary> SoapInvocation::invoke(const PlistValue::Dictionary& request,
                                                             std::chrono::milliseconds timeLimit) {
  PlistValue requestValue(request);
  std::string url = stringAt(requestValue, "url");
  std::string methodName = stringAt(requestValue, "methodName");
  const PlistValue* methodInfo = requestValue.get("methodInfo");
  // These three are required; without them no request is sent.
  if (url.empty() || methodName.empty() || !methodInfo || !methodInfo->isDictionary())
    return SoapEnvelope::clientFault("Client.Request", "request without url, methodName or methodInfo");
  const PlistValue::Dictionary& paramSubstitutions = dictionaryAt(request, "soapParamSubstitutions");
  const PlistValue::Dictionary& headerSubstitutions = dictionaryAt(request, "soapHeaderSubstitutions");
  std::string methodNamespace = stringAt(*methodInfo, "namespace");

  std::vector<std::string> headerElements;
  if (const PlistValue* soapHeaders = methodInfo->get("soapHeaders"); soapHeaders && soapHeaders->isArray()) {
    for (const PlistValue& entry : *soapHeaders->asArray()) {
      // Header entries without a string template are skipped.
      const PlistValue* t = entry.get("template");
      if (t && t->isString())
        headerElements.push_back(WebServiceBroker::expandTemplate(*t->asString(), headerSubstitutions, true));
    }
  }
  std::vector<SoapEnvelope::Parameter> parameters;
  if (const PlistValue* soapParams = methodInfo->get("soapParams"); soapParams && soapParams->isArray()) {
    for (const PlistValue& entry : *soapParams->asArray()) {
      const PlistValue* name = entry.get("name");
      const PlistValue* t = entry.get("template");
      // Parameters without a non-empty string name are skipped; one without a string template gets
      // an empty template.
      if (name && name->isString() && !name->asString()->empty())
        parameters.push_back({*name->asString(), t && t->isString() ? *t->asString() : std::string()});
    }
  }
  std::string envelope =
      SoapEnvelope::requestEnvelope(methodName, methodNamespace, headerElements, parameters, paramSubstitutions);

  // Extra HTTP headers: the configured ones with our User-Agent; none at all
  // for a method without "httpHeaders".
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  if (const PlistValue* httpHeaders = methodInfo->get("httpHeaders"); httpHeaders && httpHeaders->isDictionary()) {
    for (const auto& [name, value] : *httpHeaders->asDictionary()) {
      // A configured User-Agent is dropped and replaced by General::userAgent(), which is added
      // only inside this branch.
      if (strcasecmp(name.c_str(), "User-Agent") == 0) continue;
      extraHeaders.emplace_back(name, value.stringValue());
    }
    extraHeaders.emplace_back("User-Agent", General::userAgent());
  }
  // Headers of this one call (the account's credential) come on top of the
  // method's, whether or not it configures any.
  for (const auto& [name, value] : dictionaryAt(request, "httpHeaders")) {
    if (!value.isString()) continue;
    const std::string& headerName = name;  // clang 14 lambdas cannot capture a structured binding
    // Same-named headers are replaced case-insensitively, so a method's "authorization" is dropped
    // in favour of the request's "Authorization"; non-string values are ignored.
    std::erase_if(extraHeaders,
                  [&](const auto& header) { return strcasecmp(header.first.c_str(), headerName.c_str()) == 0; });
    extraHeaders.emplace_back(name, *value.asString());
  }
  bool hasSoapAction = false;
  for (const auto& header : extraHeaders) hasSoapAction |= strcasecmp(header.first.c_str(), "SOAPAction") == 0;

  CURL* curl = t_transferHandle.get();
  if (!curl) return SoapEnvelope::clientFault("Client.Network", "unable to create a transfer");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, "Expect:");  // no "100-continue" round trip
  if (!hasSoapAction) {
    std::string action = methodNamespace;
    // Default SOAPAction: namespace "urn:svc" with method "getX" gives "urn:svc/getX"; a namespace
    // ending in '/' or '#' gets no extra slash, and an empty namespace gives just "getX", always
    // in quotes.
    if (!action.empty() && action.back() != '/' && action.back() != '#') action += '/';
    headers = curl_slist_append(headers,
                                stringWithFormat("SOAPAction: \"%s%s\"", action.c_str(), methodName.c_str()).c_str());
  }
  for (const auto& [name, value] : extraHeaders) {
    if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) continue;
    // "Name;" sends a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }

  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, on the first request and on every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is required when several threads use
  // libcurl.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS; envelope outlives curl_easy_perform, and the reset below
  // drops the pointer before envelope goes out of scope.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps the POST, and sends the envelope again, after 301, 302 and 303 redirects instead of
  // switching to GET.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const std::string caFile = stringAt(requestValue, TrustedCertificates::kRequestKey);
  TrustedCertificates::apply(curl, caFile);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Drops this call's options (and the pointers to its buffers); the
  // connection stays for the next call.
  curl_easy_reset(curl);
  // Freed only after the reset, because until then the handle still pointed at this list.
  curl_slist_free_all(headers);

  // Checks run in order: timeout, oversize body, certificate failure, then other curl errors. The
  // oversize check must come before the generic one because an oversize body also ends as a write
  // error.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    QSLogError("\nSoapInvocation.invoke. %s: no answer from %s within %lld ms", methodName.c_str(), url.c_str(),
               static_cast<long long>(timeLimit.count()));
    // nullopt rather than a fault, so callers can tell "no answer in time" from an answer or a
    // failure.
    return std::nullopt;
  }
  if (transfer.tooLarge) return SoapEnvelope::clientFault("Client.Parse", "answer larger than the accepted maximum");
  if (TrustedCertificates::isCertificateFailure(rc)) {
    std::string why = TrustedCertificates::refusalDescription(rc, errorText, caFile);
    QSLogError("\nSoapInvocation.invoke. %s at %s: %s", methodName.c_str(), url.c_str(), why.c_str());
    return SoapEnvelope::clientFault(TrustedCertificates::kFaultCode, why);
  }
  if (rc != CURLE_OK) {
    std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
    QSLogError("\nSoapInvocation.invoke. %s at %s failed: %s", methodName.c_str(), url.c_str(), why.c_str());
    return SoapEnvelope::clientFault("Client.Network", why);
  }
  // The HTTP status goes along so that a non-2xx answer without a Fault becomes a "Client.HTTP"
  // fault.
  PlistValue::Dictionary result = SoapEnvelope::resultDictionaryFromResponse(static_cast<int>(status), transfer.body);
  // The raw response, final headers then body, is added as binary data to every parsed result,
  // faults from the answer included.
  std::string message = transfer.headerBlock;
  message += transfer.body;
  result[SoapEnvelope::kHTTPResponseMessageKey] = PlistValue(PlistValue::Data(message.begin(), message.end()));
  return result;
}

}  // namespace qs
