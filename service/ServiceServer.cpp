/*
 * Runs the service's HTTP or HTTPS endpoint and answers the backup client's SOAP calls, upload
 * parts and upload checks. A pre-routing handler checks each request's framing and size before any
 * route reads a body. SOAP bodies are parsed, then dispatched by method name to handlers that
 * authenticate through authorizedAccount and read or write the ServiceStore. Upload routes append
 * parts to an upload's blob file with a running CRC-32, which protect2 later turns into a stored
 * version. Part info, upload part, protect2 and the idle sweep all take the same striped mutex for
 * a (folder, file name) pair, so they never interleave on one upload. The constructor already
 * starts the deletion jobs and the idle sweep thread; start() binds and begins serving, and
 * stop(), also called by the destructor, shuts down the server, the deletion jobs and the sweep
 * thread in that order.
 */
#include "service/ServiceServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>

#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "service/BlockReadingServer.h"
#include "service/DeletionJobs.h"
#include "service/MailRelay.h"
#include "service/RequestValues.h"
#include "service/ServiceRestore.h"
#include "service/SoapMessage.h"
#include "service/VersionStore.h"
#include "util/Base64.h"

namespace qs::service {

namespace {

using Element = SoapMessage::Element;

// Content type of every SOAP answer and fault this file sends.
constexpr const char* kXml = "text/xml; charset=utf-8";

// The header value is Base64 text; its decoded bytes are returned byte for byte as a std::string,
// so any byte the client encoded, NUL included, reaches the caller unchanged.
std::string decodedHeader(const httplib::Request& req, const char* name) {
  std::vector<uint8_t> bytes = Base64::dataWithBase64EncodedString(req.get_header_value(name));
  return std::string(bytes.begin(), bytes.end());
}

// Formats in the server's local time zone, unlike gmtDate; the result is bounded by the 64-byte
// buffer. Used for the SignupDate and PlanStartDate of GetAccountInfo.
std::string localDate(int64_t unixSeconds, const char* format) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, format, &tm);
  return text;
}

// Wraps a result code the way several SOAP answers expect it: code("LogEvent", "Success") gives a
// LogEventResult element holding Code = Success.
Element code(const std::string& method, const std::string& value) {
  return Element::parent(method + "Result", {Element::value("Code", value)});
}

// Requests that add to an account's stored files: only an account whose
// status is "Active" may make them. Sign-in (Authenticate, GetAccountInfo)
// still answers for any status, so that the client learns it.
bool storesFiles(const std::string& what) {
  // `what` is either a SOAP method name or the label uploadTarget gives an upload route, so the
  // two upload routes are listed by those labels.
  return what == "GetPhyPath" || what == "GetServerPartInfo" || what == "UploadFilePart" || what == "protect2" ||
         what == "PreparePackagedFilesForProtection";
}

// The upload routes answer in headers, not in a body. CheckSum is lowercase hex with no leading
// zeros: a CRC of 0x0000abcd is sent as "abcd".
void setUploadReply(httplib::Response& res, bool exists, int64_t size, uint32_t crc) {
  res.set_header("Status", "True");
  res.set_header("Exists", exists ? "True" : "False");
  res.set_header("Size", std::to_string(size));
  res.set_header("CheckSum", stringWithFormat("%x", crc));
}

// Refusals carry the reason three times: Status False, the reason header, and a one-line
// plain-text body. Callers that leave the body unread add Connection: close themselves.
void refuseUpload(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_header("Status", "False");
  res.set_header("X-Quayside-Error", reason);
  res.set_content(reason + "\n", "text/plain");
}

// The HTTP server: with TLS when a certificate or key is given (a TLS server
// whose files cannot be used reports itself invalid, and bind() refuses it).
// Plain HTTP connections are the BlockReadingServer's (slow and idle clients
// hold no worker); TLS connections are the library's, on a pool of workers.
std::unique_ptr<httplib::Server> makeHttpServer(const ServiceOptions& options) {
  // Plain HTTP only when both the certificate and the key are empty; giving just one of them still
  // builds a TLS server, which then fails its validity check in bind().
  if (options.tlsCertificateFile.empty() && options.tlsKeyFile.empty()) {
    ConnectionLimits limits;
    // A thread count of zero or less still yields one worker.
    limits.workers = options.threads > 0 ? options.threads : 1;
    limits.maxWorkersPerAddress = options.maxWorkersPerAddress;
    limits.headerTimeout = options.headerTimeout;
    limits.requestTimeout = options.requestTimeout;
    limits.idleTimeout = options.idleTimeout;
    limits.maxConnections = options.maxConnections;
    return std::make_unique<BlockReadingServer>(limits);
  }
  auto server = std::make_unique<httplib::SSLServer>(options.tlsCertificateFile.c_str(), options.tlsKeyFile.c_str());
  size_t threads = static_cast<size_t>(options.threads > 0 ? options.threads : 1);
  // The library calls this factory for its task queue; each queue it makes has `threads` workers.
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // An idle TLS connection holds its worker: it is kept at most 5 s.
  auto idleSeconds = std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout).count();
  // Worked through: an idle timeout of 30 s gives 5 s, one of 2 s stays 2 s, and zero gives 1 s,
  // so the keep-alive timeout is never zero.
  server->set_keep_alive_timeout(static_cast<time_t>(std::clamp<int64_t>(idleSeconds, 1, 5)));
  return server;
}

// Whether the request is a POST to the SOAP route ("/soap" or "/soap/<word>").
bool isSoapPost(const httplib::Request& req) {
  // rfind with position 0 is a prefix test. "/soapx" fails on the next check because its sixth
  // character is not '/'.
  if (req.method != "POST" || req.path.rfind("/soap", 0) != 0) return false;
  if (req.path.size() == 5) return true;
  // The checked range is empty for "/soap/", so that path passes too, as it does the route's regex
  // with its `*`. "/soap/a.b" is refused because of the dot.
  return req.path[5] == '/' && std::all_of(req.path.begin() + 6, req.path.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// Ports come in network byte order and are converted here. Families other than IPv4 and IPv6, such
// as Unix sockets, give 0.
uint16_t socketPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Cuts the connection a request came in on, without an answer. The HTTP
// layer does not hand out its sockets, so the socket is found among the
// process's descriptors by its two ports. Only fault injection does this.
void cutConnection(const httplib::Request& req) {
  // Depends on Linux's /proc listing of the process's open descriptors.
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (dirent* entry = readdir(fds)) {
    // The "." and ".." entries parse as 0 and are skipped along with the standard streams; the
    // listing's own descriptor is skipped too.
    int fd = atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      continue;
    // The local port is the listening port, the same for every accepted connection, so the peer
    // port picks out the request's connection. Only the first match is shut down.
    if (socketPort(local) == req.local_port && socketPort(peer) == req.remote_port) {
      // shutdown ends the connection in both directions but leaves the descriptor open, so the
      // HTTP layer that owns it can still close it itself.
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(fds);
}

// Writes at an explicit offset with pwrite, so the file position is untouched. It loops over short
// writes and EINTR. On failure errno is left as the failing pwrite set it, and callers read it
// from there.
bool writeAll(int fd, const char* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// A hash no password matches, with the cost of an account's: random salt
// and digest, the default iteration count.
PasswordHash unknownUserPassword() {
  // Both salt and digest are random, so no password's derived hash can equal this one.
  PasswordHash h;
  h.salt = randomBytes(PasswordHash::kSaltBytes);
  h.hash = randomBytes(PasswordHash::kHashBytes);
  return h;
}

// Outcome of checking a held upload copy: its bytes were read in full, it is shorter than recorded
// or absent, or reading failed.
enum class HeldBytes { Read, Missing, Unreadable };

// The CRC-32 of the first `size` bytes of `path`. Missing when the file is
// not there or holds fewer bytes; Unreadable (errno in `readErrno`) when it
// cannot be read.
HeldBytes checksumOfHeldBytes(const std::filesystem::path& path, int64_t size, uint32_t* crc, int* readErrno) {
  // ENOENT alone counts as Missing; any other open failure, such as EACCES, is Unreadable.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *readErrno = errno;
    return errno == ENOENT ? HeldBytes::Missing : HeldBytes::Unreadable;
  }
  // The file is read in 1 MiB chunks from offset `done`. For a recorded size of 2.5 MiB that means
  // reads of 1 MiB, 1 MiB and 0.5 MiB, and any bytes past the recorded size are never read.
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  uint32_t sum = 0;
  int64_t done = 0;
  HeldBytes result = HeldBytes::Read;
  while (done < size) {
    ssize_t n = pread(fd, buffer.get(), static_cast<size_t>(std::min<int64_t>(size - done, kChunk)), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *readErrno = errno;
      result = HeldBytes::Unreadable;
      break;
    }
    // End of file before `size` bytes means the file holds fewer bytes than were recorded, and
    // that counts as Missing.
    if (n == 0) {
      result = HeldBytes::Missing;
      break;
    }
    sum = Base64::updateCRC32(sum, buffer.get(), static_cast<size_t>(n));
    done += n;
  }
  ::close(fd);
  *crc = sum;
  // *crc is set on every path after open, but it is the full checksum only when the result is
  // Read.
  return result;
}

}  // namespace

// m_authKey is 32 random bytes made afresh in each process; it keys the password digests cached in
// m_verified, so a cache entry from one run cannot match in another. The deletion jobs and the
// idle sweep thread start here, before start() is ever called.
ServiceServer::ServiceServer(ServiceStore& store, ServiceOptions options)
    : m_store(store),
      m_options(std::move(options)),
      m_server(makeHttpServer(m_options)),
      m_authKey(randomBytes(32)),
      m_signIns(m_options.signIn),
      m_unknownUserPassword(unknownUserPassword()),
      m_deletions(std::make_unique<DeletionJobs>(store, m_options.deletionPause)) {
  // Made before installRoutes because the pre-routing handler and the SOAP handler reach m_faults
  // through `this`.
  m_faults = std::make_unique<FaultInjection>(m_options.faults);
  m_versions = std::make_unique<VersionStore>(m_store, m_options.deltaVersions, m_options.aes128Patterns);
  installRoutes();
  m_deletions->start();
  // The sweep thread runs from construction until stop(); its first pass runs straight away.
  m_idleUploadThread = std::thread([this] { idleUploadLoop(); });
}

ServiceServer::~ServiceServer() { stop(); }

void ServiceServer::installRoutes() {
  // No Nagle delay on answers (TLS connections; plain ones are set up by
  // BlockReadingServer).
  m_server->set_tcp_nodelay(true);
  // Upload parts and SOAP bodies share this server, so the library limit is the larger of the two.
  // The pre-routing handler and the route handlers then enforce each route's own limit.
  m_server->set_payload_max_length(std::max(m_options.maxPartBytes, m_options.maxSoapBodyBytes));
  // Each blocking read gives up after 60 s; a connection serves at most 1000 requests before it is
  // closed.
  m_server->set_read_timeout(60, 0);
  m_server->set_keep_alive_max_count(1000);
  // Any exception that escapes a handler, even on an upload route, becomes a 500 with a SOAP fault
  // body. Only the method and path are logged, not the exception.
  m_server->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    QSLogError("\nServiceServer. Internal failure serving %s %s", req.method.c_str(), req.path.c_str());
    res.status = 500;
    res.set_content(SoapMessage::fault("Server", "InternalError", "InternalError"), kXml);
  });
  // Requests whose framing cannot be trusted are refused before any body is
  // read: a Content-Length that is not a plain decimal number, one given
  // together with a Transfer-Encoding (the two could be read differently), a
  // Transfer-Encoding other than plain "chunked", or a POST that gives no
  // length at all. Bodies that no route could take are refused by their
  // announced length (413): only upload parts may exceed the SOAP limit, and
  // only SOAP requests and upload parts may come chunked (the SOAP handler
  // stops reading a chunked body at its limit).
  m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A refusal here leaves the body unread, so the connection is closed after the answer;
    // otherwise the unread body bytes would be read as the next request.
    auto refuse = [&](int status) {
      res.status = status;
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    };
    // Fault injection comes before the framing checks, so an injected delay or 500 hits every
    // route.
    if (m_faults->enabled()) {
      m_faults->delay();
      if (m_faults->takeStatus500()) {
        res.set_content("Injected fault\n", "text/plain");
        return refuse(500);
      }
      // The two upload paths are mapped to method names so that a method failure can be injected
      // into them just as into a SOAP method.
      const char* upload = req.path == "/upload/partinfo" ? "GetServerPartInfo"
                           : req.path == "/upload/part"   ? "UploadFilePart"
                                                          : nullptr;
      if (upload && m_faults->takeMethodFailure(upload)) {
        refuseUpload(res, 500, "Injected fault");
        return refuse(500);
      }
    }
    const bool isUpload = req.method == "POST" && req.path == "/upload/part";
    const size_t lengths = req.get_header_value_count("Content-Length");
    const size_t encodings = req.get_header_value_count("Transfer-Encoding");
    // A repeated Content-Length or Transfer-Encoding header is refused, and so is one of each
    // given together.
    if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1)) return refuse(400);
    if (encodings == 1) {
      // strcasecmp accepts "Chunked", but a list such as "gzip, chunked" is refused.
      if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0) return refuse(400);
      // Chunked bodies on any other route are refused with 411, which asks the client for a
      // length.
      if (!isUpload && !isSoapPost(req)) return refuse(411);
    } else if (lengths == 1) {
      const std::string length = req.get_header_value("Content-Length");
      // At most 19 digits, so the largest value allowed, 9999999999999999999, is below 2^64 and
      // std::stoull cannot throw. An empty value is refused before stoull ever sees it.
      if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
        return refuse(400);
      // Upload parts are not checked here; handleUploadPart weighs them against maxPartBytes. A
      // SOAP post gets a SOAP fault body with its 413, while other routes get the bare status.
      if (!isUpload && std::stoull(length) > m_options.maxSoapBodyBytes) {
        if (isSoapPost(req)) res.set_content(SoapMessage::fault("Client", "RequestTooLarge", "RequestTooLarge"), kXml);
        return refuse(413);
      }
    } else if (req.method == "POST") {
      // A POST with neither header is refused. A GET without them goes on, since it has no body.
      return refuse(411);
    }
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Matches the same paths isSoapPost accepts: "/soap" and "/soap/" followed by letters, digits or
  // underscores.
  m_server->Post(R"(/soap(/[A-Za-z0-9_]*)?)",
                 [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
                   handleSoap(req, res, body);
                 });
  m_server->Get("/upload/partinfo",
                [this](const httplib::Request& req, httplib::Response& res) { handlePartInfo(req, res); });
  m_server->Post("/upload/part", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& body) { handleUploadPart(req, res, body); });
  // Each capture takes one path segment, which may be empty.
  m_server->Get(R"(/download/([^/]*))",
                [this](const httplib::Request& req, httplib::Response& res) { handleDownload(req, res); });
  m_server->Get(R"(/rebranding/([^/]*)/([^/]*))",
                [this](const httplib::Request& req, httplib::Response& res) { handleRebranding(req, res); });
}

bool ServiceServer::bind(Error* error) {
  // is_valid() is false for a TLS server that could not use its certificate or key.
  if (!m_server->is_valid()) {
    setError(error, Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                                stringWithFormat("Cannot use the TLS certificate %s with the key %s",
                                                 m_options.tlsCertificateFile.c_str(), m_options.tlsKeyFile.c_str())));
    return false;
  }
  bool bound;
  // With port 0 the operating system picks a free port. It is kept in m_port so that address()
  // reports the port actually bound.
  if (m_options.port == 0) {
    m_port = m_server->bind_to_any_port(m_options.host);
    bound = m_port > 0;
  } else {
    bound = m_server->bind_to_port(m_options.host, m_options.port);
    m_port = bound ? m_options.port : 0;
  }
  if (!bound) {
    setError(error, Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                                stringWithFormat("Cannot listen on %s:%d", m_options.host.c_str(), m_options.port)));
    return false;
  }
  // Bursts of new connections wait to be accepted instead of being turned
  // away (the library's backlog is 5).
  if (auto* plain = dynamic_cast<BlockReadingServer*>(m_server.get())) plain->widenBacklog(1024);
  return true;
}

// Blocks in the accept loop until m_server->stop().
void ServiceServer::run() { m_server->listen_after_bind(); }

bool ServiceServer::start(Error* error) {
  if (!bind(error)) return false;
  // The wait below returns once the server reports itself running, so a client may connect as soon
  // as start() returns.
  m_thread = std::thread([this] { run(); });
  while (!m_server->is_running() && m_thread.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ServiceServer::stop() {
  // The HTTP server stops and its thread is joined first, so no handler is still running when the
  // background work stops. m_stopping is set under the mutex so that the sweep's wait predicate
  // cannot miss the change between its check and its sleep.
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
  m_deletions->stop();
  {
    std::lock_guard<std::mutex> lock(m_idleUploadMutex);
    m_stopping = true;
  }
  m_idleUploadWake.notify_all();
  if (m_idleUploadThread.joinable()) m_idleUploadThread.join();
}

void ServiceServer::idleUploadLoop() {
  // An interval of zero or less is derived from the idle age as a tenth of it, kept between 1 s
  // and 1 h. An age of 24 h gives 2.4 h, cut to 1 h; 1 h gives 6 min; 5 s gives 0.5 s, raised to 1
  // s.
  std::chrono::milliseconds interval = m_options.idleUploadCheckInterval;
  if (interval <= std::chrono::milliseconds::zero())
    interval = std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(m_options.idleUploadAge) / 10, std::chrono::seconds(1),
        std::chrono::hours(1));
  std::unique_lock<std::mutex> lock(m_idleUploadMutex);
  while (!m_stopping) {
    // The mutex is released during a sweep, so stop() can set m_stopping without waiting for the
    // sweep to end.
    lock.unlock();
    dropIdleUploads();
    lock.lock();
    // The predicate makes the wait end at once on stop and skips spurious wakeups.
    m_idleUploadWake.wait_for(lock, interval, [this] { return m_stopping; });
  }
}

void ServiceServer::dropIdleUploads() {
  namespace fs = std::filesystem;
  // An upload's file changes with every part it takes; one that has not
  // changed for the set time belongs to a client that is not coming back.
  auto idle = [&](const fs::path& path) {
    // A failed last_write_time, such as for a missing file, counts as not idle. With an age of 24
    // h, a file last written 25 h ago is idle and one written 23 h ago is not.
    std::error_code ec;
    const fs::file_time_type changed = fs::last_write_time(path, ec);
    return !ec && fs::file_time_type::clock::now() - changed >= m_options.idleUploadAge;
  };
  for (const UploadState& upload : m_store.uploads()) {
    // An upload that never took a byte has no file and holds no space.
    if (!idle(upload.blobPath)) continue;
    // The listing was read without locks, so each candidate is checked again under the same lock
    // the upload routes take. It is skipped if the upload is gone, has been replaced by one with
    // another id, or took a part in the meantime.
    std::lock_guard<std::mutex> lock(uploadLock(upload.folderId, upload.fileName));
    std::optional<UploadState> now = m_store.upload(upload.folderId, upload.fileName);
    if (!now || now->id != upload.id || !idle(upload.blobPath)) continue;
    if (m_store.dropUpload(upload.id))
      QSLogInfo(
          "\nServiceServer.dropIdleUploads. Dropped the upload of \"%s\" (%lld bytes in %s): unchanged for %lld "
          "seconds",
          upload.fileName.c_str(), static_cast<long long>(upload.size), upload.blobPath.c_str(),
          static_cast<long long>(m_options.idleUploadAge.count()));
    else
      QSLogWarn("\nServiceServer.dropIdleUploads. Cannot drop the idle upload %s", upload.blobPath.c_str());
  }
  // Work folders of packages and versions left by a service that was killed.
  std::error_code ec;
  // The loop ends at the first directory error; a missing tmp directory yields nothing. A
  // directory's modification time changes when entries are added or removed, not when the files
  // inside it are written to.
  for (fs::directory_iterator it(m_store.dataDirectory() / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    if (!idle(it->path())) continue;
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    if (removeError)
      QSLogWarn("\nServiceServer.dropIdleUploads. Cannot remove %s: %s", it->path().c_str(),
                removeError.message().c_str());
    else
      QSLogInfo("\nServiceServer.dropIdleUploads. Removed the leftover %s", it->path().c_str());
  }
}

std::string ServiceServer::address() const {
  std::string host = m_options.host;
  // An IPv6 literal is bracketed before the port: host "::1" on port 8443 gives "[::1]:8443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(m_port);
}

// Chooses the first of four names: the account's own server name, the configured public address,
// the request's Host header when listening on a wildcard address (which names no reachable host),
// and finally this server's own address.
std::string ServiceServer::backupServerNameFor(const AccountRecord& account, const httplib::Request& req) const {
  if (!account.serverName.empty()) return account.serverName;
  if (!m_options.publicAddress.empty()) return m_options.publicAddress;
  if ((m_options.host == "0.0.0.0" || m_options.host == "::") && req.has_header("Host"))
    return req.get_header_value("Host");
  return address();
}

// Striped locks: each (folder id, file name) pair always maps to the same mutex of the fixed
// array, so requests on one upload run one at a time. Unrelated files may share a mutex, which
// only makes them wait for each other.
std::mutex& ServiceServer::uploadLock(int64_t folderId, const std::string& fileName) {
  size_t h = std::hash<std::string>()(fileName) ^ (std::hash<int64_t>()(folderId) * 0x9E3779B97F4A7C15ull);
  return m_uploadLocks[h % m_uploadLocks.size()];
}

// A cache in front of the slow PasswordHash check. The digest is SHA-256 over the process's random
// key followed by the password. m_verified keeps, per user name, the stored hash and the digest
// from the last successful check, so a repeat sign-in with the same password skips the slow check.
// A changed stored hash no longer matches the entry.
bool ServiceServer::passwordMatches(const AccountRecord& account, const std::string& password) {
  if (password.empty()) return false;
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int digestLength = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool digested = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, m_authKey.data(), m_authKey.size()) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &digestLength) == 1;
  EVP_MD_CTX_free(ctx);
  // Trims the digest to its real length, 32 bytes for SHA-256, so the size comparison below is
  // meaningful.
  digest.resize(digestLength);
  if (digested) {
    std::lock_guard<std::mutex> lock(m_authMutex);
    auto it = m_verified.find(account.userName);
    if (it != m_verified.end() && it->second.first == account.password.hash &&
        it->second.second.size() == digest.size() &&
        CRYPTO_memcmp(it->second.second.data(), digest.data(), digest.size()) == 0)
      return true;
  }
  // Reached on a cache miss, and also when digesting failed; in that case nothing is cached and
  // every sign-in pays the full check.
  if (!account.password.matches(password)) return false;
  if (digested) {
    std::lock_guard<std::mutex> lock(m_authMutex);
    m_verified[account.userName] = {account.password.hash, digest};
  }
  return true;
}

// The checks run in a fixed order: the credentials' user name, where the password comes from, an
// empty password, the sign-in backoff, the account lookup and password check, the failure or
// success count, and the status gate for requests that store files. Every refusal is logged with
// the caller's address and returns nullopt.
std::optional<AccountRecord> ServiceServer::authorizedAccount(const std::string& what,
                                                              const BasicCredentials& credentials,
                                                              const std::string& userName,
                                                              const std::optional<std::string>& passwordParameter) {
  const std::string from = credentials.caller.empty() ? std::string("an unknown address") : credentials.caller;
  auto refuse = [&](const std::string& why) -> std::optional<AccountRecord> {
    QSLogWarn("\nServiceServer.%s. Refused for \"%s\" from %s: %s", what.c_str(), userName.c_str(), from.c_str(),
              why.c_str());
    return std::nullopt;
  };
  // Readable Basic credentials must name the same user as the request, so one account's
  // credentials cannot act for another name.
  if (credentials.readable && credentials.userName != userName)
    return refuse("the credentials are those of \"" + credentials.userName + "\"");
  // A password parameter in the request takes precedence over the Basic password; the Basic user
  // name is still checked against the request's name above.
  const std::string* password = passwordParameter      ? &*passwordParameter
                                : credentials.readable ? &credentials.password
                                                       : nullptr;
  if (!password) return refuse(credentials.present ? "unreadable credentials" : "no credentials");
  // An empty password is no guess: refused without a check, for every name
  // alike.
  if (password->empty()) return refuse("no password");
  std::string backoff;
  // The backoff check comes before the lookup, so refused attempts cost no password hashing.
  if (!m_signIns.allows(userName, credentials.caller, &backoff)) return refuse(backoff);
  std::optional<AccountRecord> account = m_store.accountNamed(userName);
  // An unknown name is checked against a hash of no account's, so that its
  // refusal takes as long as a known name's.
  bool verified = false;
  if (account)
    verified = passwordMatches(*account, *password);
  else
    (void)m_unknownUserPassword.matches(*password);
  if (!verified) {
    // failed() returns true when it has just set a backoff, and that backoff is logged. The
    // refusal reasons differ only in the log; every caller answers a refusal the same way.
    if (m_signIns.failed(userName, credentials.caller, &backoff))
      QSLogWarn("\nServiceServer.%s. Sign-ins for \"%s\" from %s: %s", what.c_str(), userName.c_str(), from.c_str(),
                backoff.c_str());
    return refuse(account ? "wrong credentials" : "no such account");
  }
  m_signIns.succeeded(userName);
  // The status gate comes after succeeded(), so a correct password still clears the failure count
  // of an account that is not Active; only requests that store files are refused.
  if (storesFiles(what) && account->status != "Active")
    return refuse("the account is " + (account->status.empty() ? std::string("not active") : account->status));
  // A sign-in is noted only when the request is allowed to go ahead.
  m_store.noteSignIn(account->id);
  return account;
}

std::optional<AccountRecord> ServiceServer::authorizedAccount(const SoapRequest& r) {
  // SOAP form: the user name and password come from the request's own parameters.
  return authorizedAccount(r.method, r.credentials, r["userName"], r["password"]);
}

std::optional<AccountRecord> ServiceServer::callerAccount(const SoapRequest& r) {
  // Only the Basic credentials identify the caller here. Credentials that are missing or
  // unreadable are refused before authorizedAccount, so they never count as a failed sign-in.
  if (!r.credentials.readable) {
    QSLogWarn("\nServiceServer.%s. Refused from %s: %s", r.method.c_str(),
              r.credentials.caller.empty() ? "an unknown address" : r.credentials.caller.c_str(),
              r.credentials.present ? "unreadable credentials" : "no credentials");
    return std::nullopt;
  }
  return authorizedAccount(r.method, r.credentials, r.credentials.userName, std::nullopt);
}

// ---------------------------------------------------------------- SOAP

void ServiceServer::handleSoap(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& body) {
  // The body is read up to the limit and no further (a Content-Length above
  // it was refused before routing; a chunked body may still grow past it).
  // A refused body is left unread, so the connection ends with the answer.
  std::string envelope;
  bool tooLarge = false;
  bool complete = body([&](const char* data, size_t length) {
    // Written as a subtraction so the sum cannot overflow. envelope.size() never exceeds the
    // limit, so the subtraction never wraps. With a 1 MiB limit and 900 KiB already held, a 200
    // KiB chunk is refused.
    if (length > m_options.maxSoapBodyBytes - envelope.size()) {
      tooLarge = true;
      return false;
    }
    // The SOAP limit bounds this buffer, since the whole body is held in memory for parsing.
    envelope.append(data, length);
    return true;
  });
  if (tooLarge) {
    res.status = 413;
    res.set_header("Connection", "close");
    res.set_content(SoapMessage::fault("Client", "RequestTooLarge", "RequestTooLarge"), kXml);
    return;
  }
  // An incomplete read that was not stopped for size means the body ended early or the connection
  // failed, which gives a bare 400.
  if (!complete) {
    res.status = 400;
    res.set_header("Connection", "close");
    return;
  }
  std::string reason;
  // A body that does not parse is answered with a Client fault carrying the parser's reason, at
  // status 500 as SOAP faults are.
  std::optional<SoapRequest> request = SoapMessage::parseRequest(envelope, &reason);
  if (!request) {
    res.status = 500;
    res.set_content(SoapMessage::fault("Client", reason, "InvalidRequest"), kXml);
    return;
  }
  // The credentials are attached only after parsing, from the Authorization header and the peer
  // address; the handlers read them from the request.
  request->credentials = BasicCredentials::fromHeader(req.get_header_value("Authorization"));
  request->credentials.caller = req.remote_addr;
  const std::string& m = request->method;
  if (m_faults->takeMethodFailure(m)) {
    res.status = 500;
    res.set_content(SoapMessage::fault("Server", "InjectedFault", "InjectedFault"), kXml);
    return;
  }
  // 200 unless a handler that answers with a fault sets another status through the pointer, as
  // GetSettings and EncryptString do.
  int status = 200;
  std::string answer;
  // Method names must match exactly, case included; a name that matches none gets the
  // UnknownMethod fault at 500.
  if (m == "Authenticate")
    answer = soapAuthenticate(*request, req);
  else if (m == "GetAccountInfo")
    answer = soapGetAccountInfo(*request);
  else if (m == "getenckey")
    answer = soapGetEncKey(*request);
  else if (m == "GetPhyPath")
    answer = soapGetPhyPath(*request);
  else if (m == "protect2")
    answer = soapProtect2(*request);
  else if (m == "GetSettings")
    answer = soapGetSettings(*request, &status);
  else if (m == "LogEvent")
    answer = soapLogEvent(*request);
  else if (m == "EncryptString")
    answer = soapEncryptString(*request, &status);
  else if (m == "sendEmail")
    answer = soapSendEmail(*request);
  else if (m == "GetAccountSystems")
    answer = soapGetAccountSystems(*request);
  else if (m == "GetAccountFilesAndFolders")
    answer = soapGetAccountFilesAndFolders(*request);
  else if (m == "SearchFilesEx")
    answer = soapSearchFilesEx(*request);
  else if (m == "GetFileVersions")
    answer = soapGetFileVersions(*request);
  else if (m == "getMetaDataAboutFilesToRecover")
    answer = soapGetMetaDataAboutFilesToRecover(*request, req);
  else if (m == "DeleteFilesInBulk")
    answer = soapDeleteFilesInBulk(*request);
  else if (m == "PreparePackagedFilesForProtection")
    answer = soapPreparePackagedFilesForProtection(*request);
  else if (m == "BeginDeleteFolders")
    answer = soapBeginDeleteFolders(*request);
  else if (m == "CheckDeleteFolders")
    answer = soapCheckDeleteFolders(*request);
  else if (m == "BeginCancelDeleteFolders")
    answer = soapBeginCancelDeleteFolders(*request);
  else {
    QSLogWarn("\nServiceServer.handleSoap. Unknown method \"%s\"", m.c_str());
    status = 500;
    answer = SoapMessage::fault("Client", "UnknownMethod", "UnknownMethod");
  }
  res.status = status;
  res.set_content(answer, kXml);
}

std::string ServiceServer::soapAuthenticate(const SoapRequest& r, const httplib::Request& req) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  // A refusal is an ordinary 200 answer with InvalidCredentials, not a fault.
  if (!account) return SoapMessage::response(r.method, {Element::value("AuthenticateResult", "InvalidCredentials")});
  return SoapMessage::response(
      r.method, {Element::value("AuthenticateResult", "Success"), Element::value("accountStatus", account->status),
                 Element::value("backupServerName", backupServerNameFor(*account, req))});
}

std::string ServiceServer::soapGetAccountInfo(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return SoapMessage::response(r.method, {Element::value("Result", "InvalidCredentials")});
  // The client's system details are recorded on every successful call, before a token is issued.
  m_store.recordSystem(account->id, r["systemName"], r["installationId"], r["osVersion"], r["productName"],
                       r["productVersion"]);
  std::string token = m_store.issueToken(account->id);
  // An empty token means issuing one failed.
  if (token.empty()) return SoapMessage::response(r.method, {Element::value("Result", "InternalError")});
  int64_t created = account->createdUnixSeconds;
  std::string planStart = localDate(created, "%Y-%m-%dT00:00:00.00");
  struct tm tm {};
  time_t t = static_cast<time_t>(created);
  localtime_r(&t, &tm);
  // Adds one to the signup year and keeps the month and day as they are, with no calendar
  // adjustment.
  std::string planEnd =
      stringWithFormat("%04d-%02d-%02dT00:00:00.00", tm.tm_year + 1900 + 1, tm.tm_mon + 1, tm.tm_mday);
  // Whole thousands of MB are shown in decimal GB: 2000 gives "2 GB", 1500 gives "1500 MB", and
  // 500 gives "500 MB".
  std::string sizeText = account->sizeInMB >= 1000 && account->sizeInMB % 1000 == 0
                             ? stringWithFormat("%lld GB", static_cast<long long>(account->sizeInMB / 1000))
                             : stringWithFormat("%lld MB", static_cast<long long>(account->sizeInMB));
  return SoapMessage::response(
      r.method,
      {Element::value("Result", "Success"),
       Element::parent(
           "AccountInfo",
           {Element::value("IsUltraSafe", "False"), Element::value("IsProfileAvailable", "True"),
            Element::value("AccountType", "Personal"), Element::value("AccountStatus", account->status),
            Element::value("SignupDate", localDate(created, "%Y-%m-%dT%H:%M:%S.00")),
            Element::value("AccountSizeText", sizeText),
            Element::value("AccountSizeInMB", std::to_string(account->sizeInMB)),
            Element::value("PlanStartDate", planStart), Element::value("PlanEndDate", planEnd),
            Element::value("EntityName", account->entityName), Element::value("AuthenticationToken", token)})});
}

std::string ServiceServer::soapGetEncKey(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  // A failed sign-in answers with an empty key, not with a fault.
  return SoapMessage::response(r.method, {Element::value("getenckeyResult", account ? account->encryptionKey : "")});
}

std::string ServiceServer::soapGetPhyPath(const SoapRequest& r) {
  // No password parameter here: the Basic credentials authenticate.
  std::optional<AccountRecord> account = authorizedAccount(r.method, r.credentials, r["userName"], std::nullopt);
  std::string registryId = r["strRegistryId"];
  std::string path;
  if (account && isSafeComponent(registryId)) {
    std::string candidate = "uploads\\" + account->userName + "\\" + registryId;
    if (m_store.makeUploadFolder(account->id, candidate)) path = candidate;
  }
  return SoapMessage::response(r.method, {Element::value("GetPhyPathResult", path)});
}

std::string ServiceServer::soapProtect2(const SoapRequest& r) {
  auto answer = [&](const std::string& result) {
    return SoapMessage::response(r.method, {Element::value("protect2Result", result)});
  };
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return answer("InvalidCredentials");

  ProtectRequest p;
  p.accountId = account->id;
  p.systemName = r["systemName"];
  // Turns the client's folder and name into the tree path the file is filed under, as described in
  // ServiceRestore.h.
  p.actualFilePath = filedFilePath(r["actualFilePath"], r["actualFileName"]);
  p.actualFileName = r["actualFileName"].empty() ? lastComponent(p.actualFilePath) : r["actualFileName"];
  p.uniqueKey = r["uniqueKey"];
  // Only the last component of the encrypted name is kept, and it must be a safe component.
  p.encryptedFileName = lastComponent(r["encryptedFileName"]);
  p.clientDate = r["clientDate"];
  // The byte count is required and must not be negative, and a baseline that is given must parse.
  // actualFileSize defaults to 0, and the KiB size defaults to the byte count divided by 1024, so
  // 5000 bytes give 4.
  std::optional<int64_t> byteCount = parseInteger(r["lngFileSizeInBytesFromClient"]);
  std::optional<int64_t> actualSize = parseInteger(r["actualFileSize"]);
  std::optional<int64_t> sizeKiB = parseInteger(r["encryptedFileSize"]);
  std::optional<int64_t> baseline =
      r["lngBaselinePkForThisDelta"].empty() ? std::optional<int64_t>(0) : parseInteger(r["lngBaselinePkForThisDelta"]);
  if (p.systemName.empty() || p.actualFilePath.empty() || !isSafeComponent(p.encryptedFileName) || !byteCount ||
      *byteCount < 0 || !baseline)
    return answer("InvalidRequest");
  p.byteCount = *byteCount;
  p.actualSize = actualSize.value_or(0);
  p.sizeKiB = sizeKiB.value_or(*byteCount / 1024);
  // Only the exact text "1" sets either flag.
  p.isDelta = r["isDelta"] == "1";
  p.isCompressed = r["iIsCompressed"] == "1";
  p.baselineId = *baseline;

  // The encrypted path must name a folder that GetPhyPath recorded for this account.
  std::optional<int64_t> folder = m_store.uploadFolder(account->id, r["encryptedFilePath"]);
  if (!folder) return answer("PathNotFound");
  p.folderId = *folder;

  // The same lock as part info and upload part, so the upload cannot take a part while it is being
  // recorded as a version.
  std::lock_guard<std::mutex> lock(uploadLock(p.folderId, p.encryptedFileName));
  int64_t versionId = 0;
  switch (m_store.protectUpload(p, &versionId)) {
    case ProtectOutcome::Recorded:
      // Only a newly recorded whole version is refiled; a repeated protect2 that finds its version
      // already recorded succeeds without refiling.
      if (m_versions->enabled() && !p.isDelta) m_versions->refile(*account, p.folderId, versionId);
      return answer("Success");
    case ProtectOutcome::AlreadyRecorded:
      return answer("Success");
    case ProtectOutcome::FileNotFound:
      return answer("FileNotFound");
    case ProtectOutcome::SizeMismatch:
      return answer("SizeMismatch");
    case ProtectOutcome::BaselineNotFound:
      QSLogWarn("\nServiceServer.protect2. Refused a delta of \"%s\" for \"%s\": no whole version %lld of the account",
                p.actualFilePath.c_str(), account->userName.c_str(), static_cast<long long>(p.baselineId));
      return answer("BaselineNotFound");
    case ProtectOutcome::Failed:
      break;
  }
  return answer("InternalError");
}

std::string ServiceServer::soapGetSettings(const SoapRequest& r, int* httpStatus) {
  // GetSettings and LogEvent check an authentication token from GetAccountInfo, not a password,
  // and never touch the sign-in counts.
  std::optional<AccountRecord> account = m_store.accountNamed(r["userName"]);
  if (!account || !m_store.isValidToken(account->id, r["authToken"])) {
    *httpStatus = 500;
    return SoapMessage::fault("Client", "InvalidAuthenticationTokenFault", "InvalidAuthenticationTokenFault");
  }
  return SoapMessage::response(
      r.method, {Element::parent("GetSettingsResult",
                                 {Element::value("DoSendEvents", "true"),
                                  Element::value("PingInterval", std::to_string(m_options.monitoringPingInterval))})});
}

namespace {

// A count as the client sent it: decimal digits only; anything else is 0.
uint64_t eventCount(const std::string& text) {
  // Only plain decimal digits that fill the whole text count. "12a", "", "-3", and values above
  // 2^64 − 1 all give 0, since from_chars reports a partial parse or overflow.
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : 0;
}

}  // namespace

std::string ServiceServer::soapLogEvent(const SoapRequest& r) {
  std::optional<AccountRecord> account = m_store.accountNamed(r["userName"]);
  if (!account || !m_store.isValidToken(account->id, r["authToken"]))
    return SoapMessage::response(r.method, {code(r.method, "InvalidAuthenticationTokenFault")});
  MonitoringEventRecord event;
  event.eventType = r["eventType"];
  event.systemName = r["systemName"];
  // Capped at INT64_MAX because the duration is stored signed.
  event.duration = static_cast<int64_t>(std::min<uint64_t>(eventCount(r["backupDuration"]), INT64_MAX));
  event.clientVersion = r["clientVersion"];
  event.clientDate = r["clientDate"];
  // Accepts "1" or "true"; anything else means not scheduled.
  event.isScheduled = r["isScheduled"] == "1" || r["isScheduled"] == "true";
  event.errFilesCount = eventCount(r["errorFilesCount"]);
  event.errFilesSize = eventCount(r["errorFilesSize"]);
  event.totalFilesCount = eventCount(r["totalFilesCount"]);
  event.totalFilesSize = eventCount(r["totalFilesSize"]);
  event.unchangedFilesCount = eventCount(r["unchangedFilesCount"]);
  event.unchangedFilesSize = eventCount(r["unchangedFilesSize"]);
  event.uploadedFilesCount = eventCount(r["uploadedFilesCount"]);
  event.uploadedFilesSize = eventCount(r["uploadedFilesSize"]);
  if (!m_store.recordEvent(account->id, event)) {
    QSLogError("\nServiceServer.LogEvent. Cannot store the %s event of %s", event.eventType.c_str(),
               account->userName.c_str());
    return SoapMessage::response(r.method, {code(r.method, "InternalError")});
  }
  // Logs the count as the client sent it, before any parsing.
  QSLogInfo("\nServiceServer.LogEvent. %s %s on %s: uploaded %s files", event.eventType.c_str(),
            account->userName.c_str(), event.systemName.c_str(), r["uploadedFilesCount"].c_str());
  return SoapMessage::response(r.method, {code(r.method, "Success")});
}

std::string ServiceServer::soapEncryptString(const SoapRequest& r, int* httpStatus) {
  // Only the Basic credentials identify the caller. The text is encrypted with the service's own
  // secret, not the account's key.
  if (!callerAccount(r)) {
    *httpStatus = 500;
    return SoapMessage::fault("Client", "InvalidCredentials", "InvalidCredentials");
  }
  return SoapMessage::response(
      r.method, {Element::value("EncryptStringResult", encryptText(m_store.serviceSecret(), r["sourceString"]))});
}

std::string ServiceServer::soapSendEmail(const SoapRequest& r) {
  // The message goes into <data>/outbox as an .eml file for whatever delivers
  // mail on this host. Addresses become header lines, so line breaks in them
  // are refused (they would let a caller add headers or recipients).
  auto answer = [&](bool accepted) {
    // The answer is the text "true" or "false".
    return SoapMessage::response(r.method, {Element::value("sendEmailResult", accepted ? "true" : "false")});
  };
  if (!callerAccount(r)) return answer(false);
  const std::string to = r["strToAddress"], from = r["strFromAddress"], subject = r["strSubject"];
  auto headerSafe = [](const std::string& v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  };
  // Both addresses are required. The subject needs no such check, since it is sent Base64-encoded
  // as a MIME encoded-word and cannot break a header line; the body is Base64 in 76-character
  // lines.
  if (to.empty() || from.empty() || !headerSafe(to) || !headerSafe(from)) return answer(false);
  bool isHtml = r["blnIsHtmlFormat"] == "1";
  std::string encodedSubject =
      "=?utf-8?B?" + Base64::base64EncodingWithLineLength(subject, Base64::kNoLineBreaks) + "?=";
  char date[64];
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  // The Date header is in UTC, hence the fixed +0000.
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string message = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + encodedSubject + "\r\nDate: " + date +
                        "\r\nMIME-Version: 1.0\r\nContent-Type: " + (isHtml ? "text/html" : "text/plain") +
                        "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                        Base64::base64EncodingWithLineLength(r["strBody"], 76);
  // With a relay the message goes out at once; when the relay refuses it
  // or cannot be reached, the caller is told it was not sent and the
  // message is still kept in the outbox, so it is not lost.
  if (!m_options.smtpRelay.empty()) {
    std::string problem;
    // A message the relay accepts is not written to the outbox.
    if (MailRelay::send(m_options.smtpRelay, from, to, message, &problem)) return answer(true);
    QSLogError("\nServiceServer.sendEmail. The relay %s did not take the message to %s: %s",
               m_options.smtpRelay.c_str(), to.c_str(), problem.c_str());
  }
  std::filesystem::path outbox = m_store.dataDirectory() / "outbox";
  std::error_code ec;
  std::filesystem::create_directories(outbox, ec);
  // Named by the seconds and a random UUID. The message is written to a dot-prefixed .tmp file,
  // created exclusively with mode 0600, flushed with fsync and only then renamed to .eml, so a
  // finished .eml name never shows a partly written message.
  std::string name = stringWithFormat("%lld-%s", static_cast<long long>(now), randomUUID().c_str());
  std::filesystem::path temporary = outbox / ("." + name + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0 && writeAll(fd, message.data(), message.size(), 0) && fsync(fd) == 0;
  // errno is saved before close, which may change it.
  int savedErrno = errno;
  if (fd >= 0) ::close(fd);
  if (written && rename(temporary.c_str(), (outbox / (name + ".eml")).c_str()) != 0) {
    written = false;
    savedErrno = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    QSLogError("\nServiceServer.sendEmail. Cannot write %s: %s", temporary.c_str(), strerror(savedErrno));
    return answer(false);
  }
  // With a relay configured, reaching here means the relay refused; the message is kept but the
  // caller is told false. Without a relay, the outbox copy counts as sent.
  return answer(m_options.smtpRelay.empty());
}

std::string ServiceServer::soapGetAccountSystems(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return SoapMessage::response(r.method, {code(r.method, "InvalidCredentials")});
  std::vector<Element> systems;
  // One SystemInfo element per system name the store reports for the account.
  for (const std::string& name : m_store.backedUpSystemNames(account->id))
    systems.push_back(Element::parent("SystemInfo", {Element::value("SystemName", name)}));
  return SoapMessage::response(r.method, {code(r.method, "Success"), Element::parent("systems", std::move(systems))});
}

// ---------------------------------------------------------------- uploads

struct ServiceServer::UploadTarget {
  // The account, recorded upload folder and bare file name that an upload request acts on.
  AccountRecord account;
  int64_t folderId = 0;
  std::string fileName;
};

std::optional<ServiceServer::UploadTarget> ServiceServer::uploadTarget(const httplib::Request& req,
                                                                       httplib::Response& res) {
  std::string userName = decodedHeader(req, "X-Quayside-UserName");
  std::string folderPath = decodedHeader(req, "X-Quayside-ServerDirPath");
  std::string clientPath = decodedHeader(req, "X-Quayside-FileName");
  // The stored name is the last component of the decoded client path.
  std::string fileName = lastComponent(clientPath);
  // A NUL or control character anywhere in the client path makes it
  // something other than a path; it is refused, not cut short.
  bool plainPath = std::none_of(clientPath.begin(), clientPath.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (!plainPath || !isSafeComponent(fileName)) {
    refuseUpload(res, 400, "Invalid file name");
    return std::nullopt;
  }
  // The route's label is the one storesFiles and the sign-in logs use. Only Basic credentials are
  // accepted, since there is no password parameter.
  const char* what = req.path == "/upload/part" ? "UploadFilePart" : "GetServerPartInfo";
  BasicCredentials credentials = BasicCredentials::fromHeader(req.get_header_value("Authorization"));
  credentials.caller = req.remote_addr;
  std::optional<AccountRecord> account = authorizedAccount(what, credentials, userName, std::nullopt);
  if (!account) {
    refuseUpload(res, 401, "Invalid credentials");
    // A 401 carries a Basic challenge with a UTF-8 charset.
    res.set_header("WWW-Authenticate", "Basic realm=\"quayside-service\", charset=\"UTF-8\"");
    return std::nullopt;
  }
  // The folder path must be one GetPhyPath recorded for this account; any other is refused with
  // 403.
  std::optional<int64_t> folder = m_store.uploadFolder(account->id, folderPath);
  if (!folder) {
    refuseUpload(res, 403, "Unknown server folder");
    return std::nullopt;
  }
  return UploadTarget{*account, *folder, fileName};
}

namespace {

// 2 s and 5 ns give 2000000005.
int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

// Stamps a held copy after it has been written or checked: the client upload's guid, the recorded
// size, and the file's size, inode, modification and change times. An empty guid or a failed stat
// removes the stamp instead, so the next check reads the bytes.
void ServiceServer::noteHeldBytes(int64_t uploadId, const std::filesystem::path& blob, const std::string& guid,
                                  int64_t size) {
  struct stat st {};
  std::lock_guard<std::mutex> lock(m_heldStampMutex);
  if (guid.empty() || ::stat(blob.c_str(), &st) != 0) {
    m_heldStamps.erase(uploadId);
    return;
  }
  // Stamps of uploads that were confirmed or dropped are never asked for
  // again; forgetting them all now and then only costs a read.
  if (m_heldStamps.size() >= 100000) m_heldStamps.clear();
  m_heldStamps[uploadId] = HeldStamp{guid,
                                     size,
                                     static_cast<int64_t>(st.st_size),
                                     static_cast<uint64_t>(st.st_ino),
                                     nanoseconds(st.st_mtim),
                                     nanoseconds(st.st_ctim)};
}

// Every field must match. The inode changes when the file is replaced, and the change time moves
// on any write or metadata change, so any touch to the file forces a full read. A different guid,
// meaning another client upload, forces one too.
bool ServiceServer::heldBytesUnchanged(int64_t uploadId, const std::filesystem::path& blob, const std::string& guid,
                                       int64_t size) {
  struct stat st {};
  std::lock_guard<std::mutex> lock(m_heldStampMutex);
  auto it = m_heldStamps.find(uploadId);
  if (it == m_heldStamps.end() || guid.empty() || ::stat(blob.c_str(), &st) != 0) return false;
  const HeldStamp& s = it->second;
  return s.guid == guid && s.size == size && s.fileSize == st.st_size && s.inode == st.st_ino &&
         s.modifiedNs == nanoseconds(st.st_mtim) && s.changedNs == nanoseconds(st.st_ctim);
}

void ServiceServer::handlePartInfo(const httplib::Request& req, httplib::Response& res) {
  std::optional<UploadTarget> target = uploadTarget(req, res);
  if (!target) return;
  // The CRC-32 recorded with the upload was taken while its bytes arrived.
  // A part info request that starts an upload (another client upload than
  // the one that sent the last part, or after a restart) or that finds the
  // file changed since gets the CRC-32 of the bytes the file holds now, so
  // that a copy damaged in between is not taken for a good one; a damaged
  // copy is dropped and the client sends the whole file again. The client's
  // check right after its own last part, on an unchanged file, costs no
  // read.
  const std::string guid = req.get_header_value("X-Quayside-Guid");
  std::lock_guard<std::mutex> lock(uploadLock(target->folderId, target->fileName));
  std::optional<UploadState> state = m_store.upload(target->folderId, target->fileName);
  // No upload on record gives Exists False with size and checksum 0, and the client starts from
  // the first byte.
  if (!state) {
    setUploadReply(res, false, 0, 0);
    return;
  }
  // An empty upload has nothing to check and is answered from its record.
  if (state->size > 0 && !heldBytesUnchanged(state->id, state->blobPath, guid, state->size)) {
    uint32_t held = 0;
    int readErrno = 0;
    const HeldBytes found = checksumOfHeldBytes(state->blobPath, state->size, &held, &readErrno);
    if (found == HeldBytes::Unreadable) {
      QSLogError("\nServiceServer.GetServerPartInfo. Cannot read %s: %s", state->blobPath.c_str(), strerror(readErrno));
      return refuseUpload(res, 500, "Cannot read the held copy");
    }
    if (found == HeldBytes::Missing || held != state->crc) {
      QSLogWarn(
          "\nServiceServer.GetServerPartInfo. The copy of \"%s\" held for \"%s\" in %s is damaged (%s); dropped so "
          "that it is sent again",
          target->fileName.c_str(), target->account.userName.c_str(), state->blobPath.c_str(),
          found == HeldBytes::Missing ? "bytes missing" : "CRC-32 differs from the bytes received");
      // If dropping the damaged copy fails, the answer is 500, not Exists True.
      if (!m_store.dropUpload(state->id)) return refuseUpload(res, 500, "Cannot drop the damaged copy");
      setUploadReply(res, false, 0, 0);
      return;
    }
    // Once verified, the copy is stamped with this request's guid, so the same client upload
    // asking again skips the read.
    noteHeldBytes(state->id, state->blobPath, guid, state->size);
  }
  setUploadReply(res, true, state->size, state->crc);
}

void ServiceServer::handleUploadPart(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& body) {
  // The body streams straight into the upload's blob file, with the CRC-32
  // taken on the way; nothing is recorded until the whole part is on disk.
  // A refusal before the body is read ends the connection, so the unread
  // body is not taken for the next request.
  auto refuseUnread = [&](int status, const std::string& reason) {
    refuseUpload(res, status, reason);
    res.set_header("Connection", "close");
  };
  std::optional<UploadTarget> target = uploadTarget(req, res);
  // uploadTarget has already set the refusal; the connection closes because the body was not read.
  if (!target) {
    res.set_header("Connection", "close");
    return;
  }
  std::optional<int64_t> announced;
  // Chunked bodies have no Content-Length. When both values are present they must agree: PartSize
  // 1000 with Content-Length 999 is refused.
  if (req.has_header("Content-Length")) announced = parseInteger(req.get_header_value("Content-Length"));
  std::optional<int64_t> partSize;
  if (req.has_header("X-Quayside-PartSize")) {
    partSize = parseInteger(req.get_header_value("X-Quayside-PartSize"));
    if (!partSize || *partSize < 0 || (announced && *partSize != *announced))
      return refuseUnread(400, "Part size does not match the body");
  }
  // maxPartBytes is capped at INT64_MAX so it compares as a signed byte count.
  const int64_t maxPart = static_cast<int64_t>(std::min<size_t>(m_options.maxPartBytes, INT64_MAX));
  if ((announced && *announced > maxPart) || (partSize && *partSize > maxPart))
    return refuseUnread(413, "Part too large");
  // Fault injection: a cut point of 0 or more takes precedence, and a short part is asked for only
  // when there is no cut; −1 means off for both.
  const int64_t cutAfter = m_faults->takeDropPart();
  const int64_t keepAtMost = cutAfter >= 0 ? -1 : m_faults->takeShortPart();

  std::lock_guard<std::mutex> lock(uploadLock(target->folderId, target->fileName));
  // The upload state's size and CRC are where this part continues.
  std::optional<UploadState> state = m_store.makeUpload(target->account.id, target->folderId, target->fileName);
  if (!state) return refuseUnread(500, "Cannot record the upload");
  std::error_code ec;
  std::filesystem::create_directories(state->blobPath.parent_path(), ec);
  // Opened without O_TRUNC so the held bytes stay. A file holding 1.5 MiB whose record says 1 MiB
  // is cut back to 1 MiB, and the part is written from that offset.
  int fd = ::open(state->blobPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Bytes beyond the recorded size are the remains of an append that never
  // got recorded; they are dropped before this part is written after them.
  if (fd < 0 || ftruncate(fd, state->size) != 0) {
    QSLogError("\nServiceServer.UploadFilePart. Cannot open %s: %s", state->blobPath.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
    return refuseUnread(500, "Cannot store the part");
  }

  // Bytes are gathered in a 1 MiB buffer and written with one pwrite per full buffer.
  constexpr size_t kBufferBytes = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  size_t buffered = 0;
  off_t offset = static_cast<off_t>(state->size);
  int64_t received = 0, kept = 0;
  uint32_t crc = state->crc;
  bool writeFailed = false, tooLarge = false, cut = false;
  int writeErrno = 0;
  // The CRC is advanced only after a buffer is written, so it always covers exactly the bytes on
  // disk, in order.
  auto flush = [&] {
    if (buffered == 0 || writeFailed) return;
    if (!writeAll(fd, buffer.get(), buffered, offset)) {
      writeFailed = true;
      writeErrno = errno;
      return;
    }
    // Start writing back now, while the rest of the part arrives, so that
    // the flush at the end of the part finds little left to do.
    sync_file_range(fd, offset, static_cast<off_t>(buffered), SYNC_FILE_RANGE_WRITE);
    crc = Base64::updateCRC32(crc, buffer.get(), buffered);
    offset += static_cast<off_t>(buffered);
    buffered = 0;
  };
  bool complete = body([&](const char* data, size_t length) {
    // The cut comes before the chunk that would reach the cut point; that chunk is neither counted
    // nor written.
    if (cutAfter >= 0 && received + static_cast<int64_t>(length) >= cutAfter) {
      cut = true;
      return false;
    }
    received += static_cast<int64_t>(length);
    // Every byte received counts, even one not kept. This is the only size check a chunked body
    // gets.
    if (received > maxPart) {
      tooLarge = true;
      return false;
    }
    size_t keep = length;
    // A short part keeps at most keepAtMost bytes and reads the rest without writing it. With
    // keepAtMost 100 and chunks of 80, 80 and 80, it keeps 80, then 20, then 0.
    if (keepAtMost >= 0) keep = static_cast<size_t>(std::clamp<int64_t>(keepAtMost - kept, 0, length));
    kept += static_cast<int64_t>(keep);
    while (keep > 0 && !writeFailed) {
      size_t n = std::min(keep, kBufferBytes - buffered);
      memcpy(buffer.get() + buffered, data, n);
      buffered += n;
      data += n;
      keep -= n;
      if (buffered == kBufferBytes) flush();
    }
    // Returning false stops the read once a write has failed.
    return !writeFailed;
  });
  // Writes whatever remains in the buffer after the last chunk.
  flush();
  // A body that arrived in full still fails when it differs from the announced PartSize: a chunked
  // body announced at 1000 bytes that delivers 900 is not whole.
  const bool whole = complete && (!partSize || *partSize == received);
  bool synced = whole && !writeFailed;
  // fdatasync comes before the size is recorded, so the recorded size never runs ahead of bytes
  // that reached the disk.
  if (synced && fdatasync(fd) != 0) {
    synced = false;
    writeFailed = true;
    writeErrno = errno;
  }
  // Nothing of a part that is not kept whole is recorded; its bytes go too.
  if (!synced && ftruncate(fd, state->size) != 0)
    QSLogError("\nServiceServer.UploadFilePart. Cannot cut %s back to %lld bytes: %s", state->blobPath.c_str(),
               static_cast<long long>(state->size), strerror(errno));
  ::close(fd);
  // The refusals below are checked in order: write failure, injected cut, too large, incomplete,
  // then size mismatch.
  if (writeFailed) {
    // A full disk (or any other failed write) ends the part here; the unread
    // rest of the body goes with the connection.
    QSLogError("\nServiceServer.UploadFilePart. Cannot write %s: %s", state->blobPath.c_str(), strerror(writeErrno));
    return refuseUnread(500, "Cannot store the part");
  }
  if (cut) {
    QSLogWarn("\nServiceServer.UploadFilePart. Injected fault: connection cut after %lld bytes of a part",
              static_cast<long long>(cutAfter));
    // The connection is shut down first, so the refusal set next is never delivered.
    cutConnection(req);
    return refuseUnread(500, "Injected fault");
  }
  if (tooLarge) return refuseUnread(413, "Part too large");
  if (!complete) return refuseUnread(400, "Incomplete part");
  // This body was read in full, so the connection may stay open and no Connection: close is
  // needed.
  if (!whole) return refuseUpload(res, 400, "Part size does not match the body");
  // The new size is the recorded size plus the bytes kept: 2 MiB recorded and a 512 KiB part give
  // 2.5 MiB.
  int64_t size = state->size + kept;
  // The CRC continued from the recorded one, so it covers the file from its first byte to the new
  // size.
  if (!m_store.setUploadState(state->id, size, crc)) {
    QSLogError("\nServiceServer.UploadFilePart. Cannot record %lld bytes of %s", static_cast<long long>(size),
               state->blobPath.c_str());
    return refuseUpload(res, 500, "Cannot record the part");
  }
  // Stamped with this request's guid, so the client's part info check right after its last part
  // skips the read.
  noteHeldBytes(state->id, state->blobPath, req.get_header_value("X-Quayside-Guid"), size);
  setUploadReply(res, true, size, crc);
}

}  // namespace qs::service
