#pragma once

// WebServiceBroker: the application's side of every exchange with the
// backup service. Holds no state; every operation is a class operation that
// blocks its calling thread for the whole exchange.
//
// It offers:
//   - template expansion (plain text replacement of <<PLACEHOLDERS>>);
//   - SOAP method calls through the SoapRelay helper process (one process
//     per call) and the normalisation of their results;
//   - the sentence made from a service result code;
//   - plain HTTP web requests and posted template requests, sent in-process
//     over libcurl (WebRequest.cpp);
//   - one wrapper per web method of the service (WebMethods.cpp).
//
// Errors are in the domain "com.Quayside.Application": 200 for a SOAP fault,
// 250 for an unreachable service host, a failed web request or a result
// code other than success. Transport failures of web requests are in
// kTransferErrorDomain with the libcurl code.
//
// Thread-safety: every operation may run on any thread, several at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/PlistValue.h"
#include "webservice/ServiceCredential.h"

namespace qs {

class WebServiceBroker {
 public:
  // Domain of transport failures of web requests (code: the CURLcode).
  static constexpr const char* kTransferErrorDomain = "com.Quayside.Transfer";
  // Longest response body a web or template request accepts.
  static constexpr size_t kMaxWebResponseBytes = 64u << 20;

  // Replaces every occurrence of each substitution key (the whole
  // placeholder, brackets included) with its value, key by key in the
  // dictionary's order. Non-string values are written as their text
  // (numbers in decimal). With `escapeXmlEntities` values pass through
  // SK_escapeXMLEntities first. Placeholders without a value stay as they
  // are.
  static std::string expandTemplate(const std::string& templateText, const PlistValue::Dictionary& substitutions,
                                    bool escapeXmlEntities);
  // The same for each template of the array, in order; nullopt for nullopt.
  static std::optional<std::vector<std::string>> expandTemplates(
      const std::optional<std::vector<std::string>>& templates, const PlistValue::Dictionary& substitutions,
      bool escapeXmlEntities);

  // Calls the SOAP method `name` through SoapRelay. `urlSubstitutions` fill
  // the "%@" of the method's "URL" in order (`anyString` is not used).
  // Returns the value at the method's "resultKeyPath" inside the result, or
  // without one the whole result dictionary; nullopt on failure:
  //   - service host unreachable: error 250, no process started;
  //   - SOAP fault: error 200;
  //   - no such method, helper failure, empty or malformed reply: no error.
  // With `credential`, the call carries it as "Authorization: Basic".
  static std::optional<PlistValue> invokeSOAPMethodWithName(const std::string& name,
                                                            const PlistValue::Dictionary* headerSubstitutions,
                                                            const PlistValue::Dictionary* paramSubstitutions,
                                                            Error* error, const std::string& anyString,
                                                            const std::vector<std::string>& urlSubstitutions,
                                                            const ServiceCredential* credential = nullptr);
  // The same for methods whose URL takes no argument; logs whether the
  // result is a dictionary and its count.
  static std::optional<PlistValue> invokeSOAPMethodWithName(const std::string& name,
                                                            const PlistValue::Dictionary* soapHeaderSubstitutions,
                                                            const PlistValue::Dictionary* soapParamSubstitutions,
                                                            Error* error,
                                                            const ServiceCredential* credential = nullptr);

  // The dictionary from SoapRelay with its HTTP response message checked:
  // bytes that do not read as an HTTP response are dropped, so that callers
  // of responseMessage() never see a half message.
  static PlistValue::Dictionary prepareIncomingResultDictionary(const PlistValue::Dictionary& fromRelay);
  // Error 200 "Web Service call returned fault"; for a refused certificate
  // (TrustedCertificates::kFaultCode) the fault's own text, which says so
  // and why.
  static Error errorFromFaultDictionary(const PlistValue::Dictionary& fault);
  // "InvalidAuthenticationTokenFault" -> "Invalid authentication token fault":
  // cut before every upper-case letter, first piece capitalised, the others
  // lower case after a space.
  static std::string messageFromCode(const std::string& code);

  // The "URL" format filled with `arguments` in order ("%@" placeholders;
  // missing arguments leave the empty text), then percent-escaped as UTF-8.
  static std::string urlFromFormat(const std::string& format, const std::vector<std::string>& arguments);
  // Escapes every byte outside the characters a URL may hold as they stand
  // (letters, digits and -._~:/?#[]@!$&'()*+,;=), "%" included.
  static std::string percentEscapedString(const std::string& text);

  // Path of the helper: "SoapRelay" in the folder of the running executable.
  static std::filesystem::path soapRelayPath();
  // Tests: run another helper executable (empty path restores the default).
  static void TEST_setSoapRelayPath(const std::filesystem::path& path);

  // Raw exchange with one helper process: start `helper` with `arguments`,
  // read its standard output to end of file, acknowledge with the byte count
  // and wait for it. Returns the exit status (-1 when it could not be
  // started or did not exit normally) and the bytes read.
  struct RelayOutcome {
    int status = -1;
    std::string output;
  };
  static RelayOutcome runRelayProcess(const std::filesystem::path& helper, const std::vector<std::string>& arguments);

  // ---- Credentials ----
  //
  // Every request of an account carries that account's credential, handed
  // in explicitly by the caller (one BackupService per signed-in account
  // holds it), as an "Authorization: Basic" header (RFC 7617: Base64 of
  // "user:password"). Wrappers that take a user name and a password make the
  // credential from them; the others take it as their last argument. A
  // request without one goes without the header. Neither the header nor the
  // password is ever logged.

  // "Basic <Base64 of user:password>", or nullopt when the password is empty
  // or the user name holds ":" (which Basic credentials cannot carry).
  static std::optional<std::string> authorizationHeader(const ServiceCredential& credential);

  // ---- Plain HTTP web requests ("WebRequests" of the settings) ----

  // Sends the request `requestName` to `url` (already filled and escaped):
  // method "httpMethod" (default GET), HTTP 1.0 when "httpVersion" is "1.0"
  // (else 1.1), the "requestHeaders" templates expanded with
  // `httpHeaderSubstitutions` (no XML escaping) in array order, our
  // User-Agent, and `requestBody` with its Content-Length when it is not
  // empty. Redirects are followed; the environment's proxy is used.
  //
  // "requestTimeout" (seconds, default 60) bounds the wait for the
  // connection and then every silence of the server, not the whole
  // transfer: a slow server that keeps sending is not cut off.
  //
  // Returns the response body (whatever the HTTP status), nullopt on
  // failure with `error`: 250 "Request timeout", 250 "Unable to create
  // network stream" (no transfer or a URL that cannot be used), 250
  // "Unexpected stream status", or the transport's own error in
  // kTransferErrorDomain. With `responseHeaders`, the response headers named
  // in "responseHeaderNames" (compared ignoring case) are handed back under
  // the configured spelling; it is cleared first in any case.
  //
  // Connections are kept per thread and reused by later requests of the same
  // thread to the same server.
  // With `httpStatus`, the answer's HTTP status is stored there (0 when no
  // answer came).
  static std::optional<std::string> sendWebRequestWithURL(const std::string& url, const std::string& requestName,
                                                          const PlistValue::Dictionary& httpHeaderSubstitutions,
                                                          std::string_view requestBody,
                                                          PlistValue::Dictionary* responseHeaders, Error* error,
                                                          const ServiceCredential* credential = nullptr,
                                                          long* httpStatus = nullptr);

  // "GetServerPartInfo" at the backup server: what the server holds of the
  // client file (response headers "Status", "Exists", "Size", "CheckSum").
  // Sends nothing and returns nullopt unless all five texts are given.
  // Returns the headers when "Status" is present and true, else nullopt;
  // `error` for a failed exchange, and a transient error when the service
  // refused with a server error (HTTP 5xx).
  static std::optional<PlistValue::Dictionary> getServerFileInfoForClientFilename(
      const std::optional<std::string>& clientFilename, const std::optional<std::string>& knownByGuid,
      const std::optional<std::string>& forUsername, const std::optional<std::string>& withServerUploadPath,
      const std::optional<std::string>& onBackupServer, Error* error, const ServiceCredential* credential = nullptr);
  // "UploadFilePart": appends `data` (one part of the file) to the server's
  // copy. Success and return as getServerFileInfoForClientFilename.
  static std::optional<PlistValue::Dictionary> uploadForUser(const std::string& user, std::string_view data,
                                                             const std::string& filePathname, uint64_t partSizeBytes,
                                                             const std::string& toBackupServer,
                                                             const std::string& serverUploadPath,
                                                             const std::string& idForServerLogs, Error* error,
                                                             const ServiceCredential* credential = nullptr);
  // Error 250 "Upload error. Client file part: %@. Server response
  // dictionary: %@. Additional info: %@" with the additional text formatted
  // from `additionalInfo` and the arguments.
  static Error formatUploadErrorFromResponseDictionary(const PlistValue::Dictionary* responseDictionary,
                                                       const std::string& uploadFileInfo, const char* additionalInfo,
                                                       ...) __attribute__((format(printf, 3, 4)));

  // ---- Template requests ("Templates" of the settings) ----

  // Posts the template `name`: its "body" with every placeholder of `params`
  // replaced (XML-escaped), Content-Length, then its "httpHeaders" as they
  // stand, to its "URL" filled with `urlSubstitutions`. Returns the
  // response body as text whatever the HTTP status; nullopt when the
  // service host is unreachable (nothing sent), the template is missing or
  // no answer came. `anyString` is not used.
  static std::optional<std::string> sendTemplateRequestWithName(const std::string& name,
                                                                const PlistValue::Dictionary& params,
                                                                const std::string& anyString,
                                                                const std::vector<std::string>& urlSubstitutions,
                                                                const ServiceCredential* credential = nullptr);

  // ---- The web methods of the service ----
  //
  // One wrapper per method: fills the method's placeholders, invokes it and
  // tests the answer. Wrappers never throw; nil, NO or an empty value means
  // the exchange failed. Where a wrapper takes `error`, it receives the
  // invocation's own error (200 fault, 250 unreachable) or, where noted, an
  // error 250 made from the service's answer. Texts marked optional are
  // "not given" when nullopt. Methods that take a `backupServer` call the
  // account's backup server (the URL argument of their settings entry).

  // "Authenticate": the whole result dictionary plus "resStatusCode", the
  // HTTP status of the response as text ("-1" without a response message).
  static std::optional<PlistValue::Dictionary> authenticateForUsername(const std::string& username,
                                                                       const std::string& withPassword, Error* error);
  // "GetAccountInfo" with this machine's facts; the result as it comes.
  static std::optional<PlistValue::Dictionary> getAccountInfoForUsername2(const std::string& username,
                                                                          const std::string& withPassword);
  // "EncryptString": the service-side encrypted text (nullopt unless text).
  static std::optional<std::string> encryptString(const std::string& text,
                                                  const ServiceCredential* credential = nullptr);
  // "GetPhyPath": the server upload folder; nothing is sent unless all three
  // are given; nullopt unless the answer is a non-empty text.
  static std::optional<std::string> getUploadServerPathForUsername(
      const std::optional<std::string>& username, const std::optional<std::string>& onBackupServer,
      const std::optional<std::string>& usingGuidUploadPath, const ServiceCredential* credential = nullptr);
  // "getenckey": the account's file-encryption key; nullopt unless the
  // answer is a non-empty text.
  static std::optional<std::string> getEncKeyForUserName(const std::string& userName, const std::string& password,
                                                         const std::string& backupServer);
  // "PreparePackagedFilesForProtection": true when the result is "success"
  // (any case); otherwise false with the invocation's error or error 250
  // "WebMethod <name> returned <result> result".
  static bool preparePackagedFilesForProtectionForUserName(const std::string& userName, const std::string& password,
                                                           const std::string& backupServer,
                                                           const std::string& packagePath, uint64_t packageSize,
                                                           Error* error);
  // "protect2": true when the result is "success" (any case); `error` only
  // for a failed invocation. `clientDate` goes out as GMT.
  static bool protect2UploadedFileForUser(
      const std::string& user, const std::string& password, const std::string& backupServer,
      const std::string& actualName, const std::string& actualPath, uint64_t actualSize,
      const std::string& encryptedName, uint64_t encryptedSize, const std::string& encryptedPath,
      std::chrono::system_clock::time_point clientDate, bool isDelta, const std::string& systemName,
      uint64_t cacheFileSize, const std::string& uniqueKey, bool iIsCompressed, uint64_t lngFileSizeInBytesFromClient,
      int64_t lngBaselinePkForThisDelta, Error* error);
  // "sendEmail": false without both addresses (nothing sent); true when the
  // answer is a text beginning with "1", "t" or "y" (any case).
  static bool sendEmailTo(const std::optional<std::string>& to, const std::optional<std::string>& from,
                          const std::optional<std::string>& subject, const std::optional<std::string>& body,
                          bool isHTML, const ServiceCredential* credential = nullptr);

  // The "Code" methods: on success the list at the method's path (a single
  // element becomes a list of one, anything else an empty list); nullopt on
  // failure, with error 250 and the code as a sentence when the service
  // answered with another code.
  static std::optional<PlistValue::Array> getAccountSystemsForUsername(const std::string& username,
                                                                       const std::string& password,
                                                                       const std::string& backupServer, Error* error);
  // With `totalCountRes`, "totalCount" is stored there (left as it is when
  // the answer holds no number).
  static std::optional<PlistValue::Array> getAccountFilesAndFoldersForUserName(
      const std::string& userName, const std::string& password, const std::string& backupServer,
      const std::string& systemName, const std::string& path, const std::string& sortField, bool ascending,
      int64_t startIndex, int64_t pageSize, int64_t* totalCountRes, Error* error);
  static std::optional<PlistValue::Array> getFileVersionsForUsername(const std::string& username,
                                                                     const std::string& password,
                                                                     const std::string& backupServer, int64_t fileID,
                                                                     Error* error);
  static std::optional<PlistValue::Array> searchFilesForUsername(
      const std::string& username, const std::string& password, const std::string& backupServer,
      const std::optional<std::string>& systemName, const std::optional<std::string>& rootPath,
      const std::string& searchString, int64_t startIndex, int64_t count, int64_t* totalCountRes, Error* error);

  // "getMetaDataAboutFilesToRecover": the result as it comes; `error` gets
  // the invocation's error.
  static std::optional<PlistValue::Dictionary> getMetaDataAboutFilesToRecoverForFileVersion(
      const std::string& fileVersion, const std::string& userName, const std::string& backupServer,
      const std::string& errorMessage, Error* error, const ServiceCredential* credential = nullptr);
  // A plain GET of `url` streamed into a new file at `toPath` (created with
  // mode 0600; an existing file is refused): see BackupService::download.
  // Fails on a status other than 200, on a body shorter or longer than the
  // announced Content-Length, on a failed write, after 60 s without a byte,
  // or when `progress` returns false; the partial file is then removed.
  static bool downloadURLToFile(const std::string& url, const std::string& toPath,
                                const std::function<bool(int64_t received, int64_t announcedLength)>& progress,
                                Error* error);
  // "DeleteFilesInBulk": true when the answer is a text that reads as true.
  static bool deleteFileVersionWithFileListID(const std::string& fileListID, const std::string& userName,
                                              const std::string& backupServer,
                                              const ServiceCredential* credential = nullptr);
  // "GetSettings": the monitoring settings when the answer is a dictionary.
  static std::optional<PlistValue::Dictionary> centralMonitoringGetSettingsForUserName(
      const std::string& userName, const std::string& authToken, const std::string& systemName,
      const ServiceCredential* credential = nullptr);

  // Template requests. "BeginDeleteFolders": the identifier of the server's
  // deletion when the answer's code is success, else nullopt.
  static std::optional<std::string> beginDeleteFolderForUsername(const std::string& username,
                                                                 const std::string& password,
                                                                 const std::string& systemName, const std::string& path,
                                                                 const std::string& backupServer);
  // "CheckDeleteFolders": whether the caller may stop polling (true unless
  // the answer says success with both flags present and false).
  static bool checkDeleteFolderForUsername(const std::string& username, const std::string& password,
                                           const std::string& processGuid, const std::string& backupServer);
  // "BeginCancelDeleteFolders"; the answer is not read.
  static void cancelDeleteFolderForUsername(const std::string& username, const std::string& password,
                                            const std::string& processGuid, const std::string& backupServer);
  // "LogEvent": false when no answer came or it holds
  // "InvalidAuthenticationTokenFault" (the token must be renewed).
  static bool centralMonitoringLogEvent(const std::string& eventType, const std::string& userName,
                                        const std::string& authToken, const std::string& systemName, int duration,
                                        uint64_t errFilesCount, uint64_t errFilesSize, uint64_t totalFilesCount,
                                        uint64_t totalFilesSize, uint64_t unchangedFilesCount,
                                        uint64_t unchangedFilesSize, uint64_t uploadedFilesCount,
                                        uint64_t uploadedFilesSize, const ServiceCredential* credential = nullptr);

  // The three date forms of the service: "yyyy-MM-dd HH:mm:ss" in GMT
  // (client time), "yyyy-MM-ddTHH:mm:ss" in local time (event time) and
  // "MM/dd/yyyy HH:mm:ss" in local time (recovery time).
  static std::string clientTimeString(std::chrono::system_clock::time_point date);
  static std::string eventTimeString(std::chrono::system_clock::time_point date);
  static std::string recoveryTimeString(std::chrono::system_clock::time_point date);
  // The text between the first `openTag` and the first `closeTag` after it,
  // tags matched ignoring ASCII case; nullopt when either is missing.
  static std::optional<std::string> textBetweenTags(const std::string& text, const std::string& openTag,
                                                    const std::string& closeTag);

  // Closes the connections the calling thread keeps open for its later web
  // and template requests (for example once a network change made them
  // useless).
  static void closeCachedConnections();
};

}  // namespace qs
