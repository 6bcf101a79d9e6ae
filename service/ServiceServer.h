#pragma once

// ServiceServer: the HTTP side of quayside-service (service/PROTOCOL.md).
//
//   POST /soap/...         SOAP methods, dispatched by the Body's method element
//   GET  /upload/partinfo  GetServerPartInfo: size and CRC-32 held for a file
//   POST /upload/part      UploadFilePart: append one part to a file
//
// Requests run on worker threads: BlockReadingServer's for plain HTTP (a
// connection holds one only while a request of it is served), cpp-httplib's
// pool for TLS. Every request
// that acts for an account is authenticated before it does anything: a SOAP
// method that carries a password parameter by that password, every other
// one (and the upload requests) by the request's "Authorization: Basic"
// credentials. Basic credentials that name another account than the one
// the request acts for refuse it (one account never acts for another). The
// monitoring methods check the account's token instead; downloads need
// their ticket. Upload requests also name a server folder that GetPhyPath
// handed out to that user.
//
// An upload part streams straight into its blob file (CRC-32 taken on the
// way) while the file's upload lock is held; it is recorded only once all of
// it is on disk. With a certificate and key the server speaks TLS only.
//
// Limits: SOAP bodies above `maxSoapBodyBytes` and upload parts above
// `maxPartBytes` are refused with 413 before they are read (by their
// Content-Length; a chunked SOAP body once it grows past the limit), and so
// is a body above `maxSoapBodyBytes` sent to any other route; malformed HTTP,
// and a request that gives both a Content-Length and a Transfer-Encoding, is
// answered 400; a body that is not a SOAP envelope, or an unknown method, is
// answered with a soap:Client fault (HTTP 500). Slow and idle connections
// are bounded as BlockReadingServer.h describes (plain HTTP).
//
// Thread-safety: start()/stop() from one controlling thread; handlers run on
// the pool and share the store (which serialises itself) and the per-upload
// locks below.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"
#include "service/FaultInjection.h"
#include "service/RequestValues.h"
#include "service/ServiceStore.h"
#include "service/SignInGuard.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qs::service {

struct SoapRequest;
class DeletionJobs;
class VersionStore;

struct ServiceOptions {
  // Address to listen on; loopback by default. Port 0 picks a free port.
  std::string host = "127.0.0.1";
  int port = 8470;
  // Worker threads serving requests. Default 8.
  int threads = 8;
  // Workers that the connections of one peer address may hold at a time.
  // 0 (the default): three quarters of `threads`, at least one.
  int maxWorkersPerAddress = 0;
  // A request's head must arrive within `headerTimeout` of its first byte,
  // and head and body within `requestTimeout`; a connection that waits
  // `idleTimeout` for its next request is closed. Defaults 10 s, 300 s, 30 s.
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds requestTimeout{300'000};
  std::chrono::milliseconds idleTimeout{30'000};
  // Connections kept open at once; beyond it the one that has waited
  // longest without being served is closed. Default 4096.
  size_t maxConnections = 4096;
  // Largest upload part accepted, in bytes. Default 64 MiB.
  size_t maxPartBytes = size_t{64} << 20;
  // Largest SOAP request body accepted, in bytes. Default 4 MiB.
  size_t maxSoapBodyBytes = size_t{4} << 20;
  // host:port handed out as the backup server to accounts without a server
  // of their own. Empty (the default): the listening address, or the
  // request's Host header when listening on every interface.
  std::string publicAddress;
  // TLS: PEM files of the certificate (chain) and its private key. Both
  // empty (the default): plain HTTP.
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
  // Keep a changed version of a file as a ZELD delta against the file's
  // previous whole version (VersionStore.h). Default off.
  bool deltaVersions = false;
  // Shell patterns (fnmatch) of client file names whose versions are kept
  // in the AES-128 cipher mode under a name ending in ".aec"
  // (VersionStore.h). Default none.
  std::vector<std::string> aes128Patterns;
  // Most bytes one uploaded package of an account may unpack to; the
  // account's own size (AccountSizeInMB) lowers it further. Default 1 GiB.
  uint64_t maxUnpackBytes = uint64_t{1} << 30;
  // Faults injected on purpose for tests (FaultInjection.h). Default none.
  FaultOptions faults;
  // Time a folder deletion takes between two files. Default 0; tests slow
  // deletions down to watch and cancel them.
  std::chrono::milliseconds deletionPause{0};
  // Limits of password guessing (SignInGuard.h).
  SignInLimits signIn;
  // Uploads in progress whose bytes have not changed for this long are
  // dropped (a client that was killed never comes back for them), and
  // leftovers in <data>/tmp that old are removed. Default 7 days.
  std::chrono::seconds idleUploadAge{7 * 24 * 3600};
  // How often idle uploads are looked for after the look at start. Zero
  // (the default): a tenth of idleUploadAge, at least a second and at most
  // an hour.
  std::chrono::milliseconds idleUploadCheckInterval{0};
  // SMTP relay ("HOST:PORT") that sendEmail hands messages to. Empty (the
  // default): messages are written into <data>/outbox as .eml files.
  std::string smtpRelay;
  // Seconds between progress events that GetSettings asks clients for.
  // Default 90.
  int monitoringPingInterval = 90;
};

class ServiceServer {
 public:
  ServiceServer(ServiceStore& store, ServiceOptions options);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds the listening socket. False with `error` set when it cannot.
  [[nodiscard]] bool bind(Error* error);
  // Serves until stop() (blocks). REQUIRES: bind() succeeded.
  void run();
  // bind() then run() on a thread of its own; returns once it accepts.
  [[nodiscard]] bool start(Error* error);
  // Stops accepting, finishes the requests under way and joins the thread
  // of start(). Safe to call more than once and from a signal-waiting thread.
  void stop();

  int port() const { return m_port; }
  // "host:port" of the listening socket.
  std::string address() const;

 private:
  void installRoutes();
  void handleSoap(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void handlePartInfo(const httplib::Request& req, httplib::Response& res);
  void handleUploadPart(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  struct UploadTarget;
  // The account, folder and file an upload request names, once its
  // credentials and names pass; nullopt with the refusal in `res`.
  std::optional<UploadTarget> uploadTarget(const httplib::Request& req, httplib::Response& res);

  // Whether `password` is the account's. A password verified once is
  // recognised afterwards by a keyed digest (m_verified) instead of PBKDF2.
  bool passwordMatches(const AccountRecord& account, const std::string& password);
  // The account `userName` when a request `what` may act for it. A request
  // with a `passwordParameter` (nullopt for a method that carries none) is
  // authenticated by it; one without, by its Basic credentials. Credentials
  // that name another account refuse the request either way, and so does a
  // back-off of m_signIns. An unknown user name costs a password check as a
  // known one does. Requests that store files (storesFiles) also need an
  // account whose status is "Active". Refusals are logged with the user name
  // and the caller's address, never the password.
  std::optional<AccountRecord> authorizedAccount(const std::string& what, const BasicCredentials& credentials,
                                                 const std::string& userName,
                                                 const std::optional<std::string>& passwordParameter);
  // The same for a SOAP method that carries "userName" and "password".
  std::optional<AccountRecord> authorizedAccount(const SoapRequest& r);
  // The account that a request naming no account comes from, by its Basic
  // credentials alone.
  std::optional<AccountRecord> callerAccount(const SoapRequest& r);
  std::string backupServerNameFor(const AccountRecord& account, const httplib::Request& req) const;
  // "https" when the service serves TLS, else "http": the scheme of the
  // addresses it hands out (downloads, the rebranding site).
  std::string urlScheme() const { return m_options.tlsCertificateFile.empty() ? "http" : "https"; }
  std::mutex& uploadLock(int64_t folderId, const std::string& fileName);
  // Drops the uploads in progress (and the leftovers in <data>/tmp) that
  // have not changed for options.idleUploadAge.
  void dropIdleUploads();
  // Runs dropIdleUploads at start and then every check interval until stop().
  void idleUploadLoop();

  std::string soapAuthenticate(const SoapRequest& r, const httplib::Request& req);
  std::string soapGetAccountInfo(const SoapRequest& r);
  std::string soapGetEncKey(const SoapRequest& r);
  std::string soapGetPhyPath(const SoapRequest& r);
  std::string soapProtect2(const SoapRequest& r);
  std::string soapGetSettings(const SoapRequest& r, int* httpStatus);
  std::string soapLogEvent(const SoapRequest& r);
  std::string soapEncryptString(const SoapRequest& r, int* httpStatus);
  std::string soapSendEmail(const SoapRequest& r);
  std::string soapGetAccountSystems(const SoapRequest& r);

  // Restore, deletion, packages and rebranding (ServiceRestore.cpp).
  std::string soapGetAccountFilesAndFolders(const SoapRequest& r);
  std::string soapSearchFilesEx(const SoapRequest& r);
  std::string soapGetFileVersions(const SoapRequest& r);
  std::string soapGetMetaDataAboutFilesToRecover(const SoapRequest& r, const httplib::Request& req);
  std::string soapDeleteFilesInBulk(const SoapRequest& r);
  std::string soapPreparePackagedFilesForProtection(const SoapRequest& r);
  std::string soapBeginDeleteFolders(const SoapRequest& r);
  std::string soapCheckDeleteFolders(const SoapRequest& r);
  std::string soapBeginCancelDeleteFolders(const SoapRequest& r);
  void handleDownload(const httplib::Request& req, httplib::Response& res);
  void handleRebranding(const httplib::Request& req, httplib::Response& res);

  ServiceStore& m_store;
  ServiceOptions m_options;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;

  // Passwords checked recently: user name -> (stored hash, digest of the
  // password with a per-process key), so that repeated calls skip PBKDF2.
  // An entry counts only while the stored hash is unchanged.
  std::mutex m_authMutex;
  std::unordered_map<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> m_verified;
  std::vector<uint8_t> m_authKey;
  // Failed password checks and their back-offs.
  SignInGuard m_signIns;
  // The hash an unknown user name's password is checked against, so that
  // it takes as long as a known one's.
  PasswordHash m_unknownUserPassword;

  // Held while a part streams in, so a slow part only holds up the files
  // that share its slot.
  std::array<std::mutex, 1024> m_uploadLocks;
  // Each upload's file as its last part (or a check of its bytes) left it,
  // with the guid of the client's upload that did it: a part info request
  // of that same upload, finding the file unchanged, is the client's check
  // after its last part and is answered without reading the bytes again;
  // any other one (a resume, or a file changed since) reads them.
  struct HeldStamp {
    std::string guid;
    int64_t size = 0;
    int64_t fileSize = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
  };
  std::mutex m_heldStampMutex;
  std::unordered_map<int64_t, HeldStamp> m_heldStamps;
  // Records the upload's file as it is now, for the client upload `guid`.
  void noteHeldBytes(int64_t uploadId, const std::filesystem::path& blob, const std::string& guid, int64_t size);
  // Whether the upload's file is as noteHeldBytes left it for `guid`.
  bool heldBytesUnchanged(int64_t uploadId, const std::filesystem::path& blob, const std::string& guid, int64_t size);

  std::unique_ptr<FaultInjection> m_faults;
  std::unique_ptr<VersionStore> m_versions;

  std::unique_ptr<DeletionJobs> m_deletions;

  std::thread m_idleUploadThread;
  std::mutex m_idleUploadMutex;
  std::condition_variable m_idleUploadWake;
  bool m_stopping = false;
};

}  // namespace qs::service
