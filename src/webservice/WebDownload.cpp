// Downloads of stored files for restore: a plain GET streamed into a file
// over libcurl, on the calling thread. The transfer is driven through a multi
// handle polled every 1/32 second, so a stop asked for by the progress
// callback (from a cancel on another thread) ends it within that time even
// while no byte moves.
//
// Each thread keeps its handles from one download to the next: the multi
// handle holds the connection cache, so a restore of many files asks the
// same server over one kept connection instead of a new one per file.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "util/General.h"
#include "webservice/BackupService.h"
#include "webservice/TrustedCertificates.h"
#include "webservice/WebServiceBroker.h"

namespace qs {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{31};
constexpr std::chrono::milliseconds kIdleLimit{60000};

struct DownloadState {
  int fd = -1;
  int64_t written = 0;
  bool writeFailed = false;
  int writeErrno = 0;
  bool activity = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<DownloadState*>(user);
  const size_t length = size * count;
  state->activity = true;
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(state->fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      state->writeFailed = true;
      state->writeErrno = n < 0 ? errno : ENOSPC;
      return 0;  // ends the transfer with a write error
    }
    done += static_cast<size_t>(n);
  }
  state->written += static_cast<int64_t>(length);
  return length;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
  static_cast<DownloadState*>(user)->activity = true;
  return size * count;
}

// The calling thread's handles, made on its first download and cleaned up
// when it ends.
struct ThreadHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ThreadHandles() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~ThreadHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
};

Error downloadError(const std::string& description, bool transient = false) {
  Error e = Error::make(Error::kApplicationDomain, Error::kServiceFailure, description);
  e.transient = transient;
  return e;
}

}  // namespace

bool WebServiceBroker::downloadURLToFile(const std::string& url, const std::string& toPath,
                                         const std::function<bool(int64_t, int64_t)>& progress, Error* error) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  DownloadState state;
  state.fd = ::open(toPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state.fd < 0) {
    setError(error, Error::fromErrno(errno, toPath));
    return false;
  }
  static thread_local ThreadHandles handles;
  CURL* curl = handles.easy;
  CURLM* multi = handles.multi;
  if (!curl || !multi) {
    ::close(state.fd);
    ::unlink(toPath.c_str());
    setError(error, downloadError("Unable to create network stream"));
    return false;
  }
  // Every option of the previous download is forgotten; its connection stays
  // in the multi handle's cache.
  curl_easy_reset(curl);

  char errorText[CURL_ERROR_SIZE] = {0};
  const std::string userAgent = General::userAgent();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kIdleLimit.count()));
  // A status of 400 or above ends the transfer before its body is written.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const std::string caFile = TrustedCertificates::caFile();
  TrustedCertificates::apply(curl, caFile);

  bool stopped = false, timedOut = false, streamFailed = false;
  CURLcode result = CURLE_OK;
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
      if (state.activity) {
        state.activity = false;
        lastActivity = Clock::now();
      }
      if (progress) {
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (!progress(state.written, announced)) {
          stopped = true;
          break;
        }
      }
      if (running == 0) break;
      if (Clock::now() - lastActivity > kIdleLimit) {
        timedOut = true;
        break;
      }
      int ready = 0;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), &ready);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
    curl_multi_remove_handle(multi, curl);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // The handle outlives this call: nothing of it may point at this frame.
  curl_easy_reset(curl);

  Error failure;
  bool ok = false;
  if (stopped) {
    failure = Error::make(Error::kApplicationDomain, BackupService::kDownloadCancelled, "The download was cancelled");
  } else if (timedOut || result == CURLE_OPERATION_TIMEDOUT) {
    failure = downloadError("Request timeout", true);
  } else if (streamFailed) {
    failure = downloadError("Unexpected stream status", true);
  } else if (state.writeFailed) {
    failure = Error::fromErrno(state.writeErrno, toPath);
  } else if (result == CURLE_HTTP_RETURNED_ERROR || (result == CURLE_OK && status != 200)) {
    failure = downloadError(stringWithFormat("The download answered with status %ld", status));
  } else if (TrustedCertificates::isCertificateFailure(result)) {
    failure = Error::make(kTransferErrorDomain, static_cast<int>(result),
                          TrustedCertificates::refusalDescription(result, errorText, caFile));
  } else if (result != CURLE_OK) {
    // A body cut short of its announced length ends here too
    // (CURLE_PARTIAL_FILE).
    failure = Error::make(kTransferErrorDomain, static_cast<int>(result),
                          errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
    failure.transient = result == CURLE_PARTIAL_FILE || result == CURLE_COULDNT_CONNECT || result == CURLE_RECV_ERROR ||
                        result == CURLE_GOT_NOTHING;
  } else if (announced >= 0 && announced != state.written) {
    failure = downloadError(stringWithFormat("The download ended after %lld of %lld announced bytes",
                                             static_cast<long long>(state.written), static_cast<long long>(announced)),
                            true);
  } else {
    // No fsync: what is downloaded is a scratch file, read back at once
    // (decrypted and unpacked) and then removed; a crash loses nothing the
    // next restore would not fetch again.
    ok = true;
  }
  if (::close(state.fd) != 0 && ok) {
    failure = Error::fromErrno(errno, toPath);
    ok = false;
  }
  if (!ok) {
    ::unlink(toPath.c_str());
    if (failure.code != BackupService::kDownloadCancelled)
      // The address itself is left out: its ticket is a credential.
      QSLogError("A download failed: %s", failure.description.c_str());
    setError(error, failure);
  }
  return ok;
}

}  // namespace qs
