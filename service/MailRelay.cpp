/*
 * Hands a message to an SMTP relay through a fresh libcurl easy handle on each call. The envelope
 * sender and recipient are wrapped in angle brackets, the message is streamed from memory by
 * readMessage, and the handle and recipient list are freed whether or not the transfer succeeded.
 */
#include "service/MailRelay.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace qs::service {

namespace {

struct Reader {
  const std::string* data;
  size_t offset = 0;
};

// libcurl calls this repeatedly; each call copies what fits of the rest. For a 100-byte message
// and a 64-byte buffer the calls return 64, 36 and then 0, which ends the upload.
size_t readMessage(char* buffer, size_t size, size_t count, void* userdata) {
  auto* reader = static_cast<Reader*>(userdata);
  const size_t n = std::min(size * count, reader->data->size() - reader->offset);
  memcpy(buffer, reader->data->data() + reader->offset, n);
  reader->offset += n;
  return n;
}

}  // namespace

bool MailRelay::send(const std::string& hostPort, const std::string& from, const std::string& to,
                     const std::string& message, std::string* problem) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (problem) *problem = "cannot start libcurl";
    return false;
  }
  Reader reader{&message};
  const std::string url = "smtp://" + hostPort;
  const std::string mailFrom = "<" + from + ">";
  const std::string rcpt = "<" + to + ">";
  curl_slist* recipients = curl_slist_append(nullptr, rcpt.c_str());
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only the smtp scheme is allowed for this transfer, whatever `hostPort` holds.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which it needs when called from several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(curl);
  // Freed only after the transfer, because the handle reads the list while sending.
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // libcurl's detailed text when it wrote one, else the generic text for the code.
    if (problem) *problem = errorText[0] ? errorText : curl_easy_strerror(rc);
    return false;
  }
  return true;
}

}  // namespace qs::service
