// The wrappers of the service's web methods: each fills the placeholders of
// one method, invokes it (SOAP through SoapRelay, or a posted template) and
// turns the answer into a plain value. They hold no state.

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "logging/Log.h"
#include "platform/HostInfo.h"
#include "platform/StringFormat.h"
#include "util/General.h"
#include "util/StringMethods.h"
#include "webservice/HTTPResponseMessage.h"
#include "webservice/PlistKeyPath.h"
#include "webservice/SoapEnvelope.h"
#include "webservice/WebServiceBroker.h"

namespace qs {

namespace {

using Dictionary = PlistValue::Dictionary;

// Lowercases byte by byte, casting through unsigned char so bytes above 127 are valid input to
// std::tolower. The length never changes, so an index found in the lowercased copy also points at
// the same character in the original text; textBetweenTags relies on this.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Both helpers cast to the long long types so that the %llu and %lld conversions match on every
// platform. Each gives plain decimal placeholder text with no grouping, for example 5000000000
// becomes "5000000000" and -1 becomes "-1".
std::string unsignedText(uint64_t value) { return stringWithFormat("%llu", static_cast<unsigned long long>(value)); }
std::string signedText(int64_t value) { return stringWithFormat("%lld", static_cast<long long>(value)); }

// Gives "(null)" for an absent answer and a string's own text without quotes. Any other kind of
// value is shown through description(). The result is used only in log lines and error messages.
std::string describe(const std::optional<PlistValue>& value) {
  if (!value) return "(null)";
  return value->isString() ? *value->asString() : value->description();
}

// True only for a string equal to "success" in any case, such as "Success" or "SUCCESS". An absent
// answer, a dictionary or a number is false.
bool isSuccessText(const std::optional<PlistValue>& value) {
  return value && value->isString() && lowercased(*value->asString()) == "success";
}

// An empty string counts the same as no answer, so callers never get "" back as a path or key.
std::optional<std::string> nonEmptyText(const std::optional<PlistValue>& value) {
  if (value && value->isString() && !value->asString()->empty()) return *value->asString();
  return std::nullopt;
}

// A list answer as a list: an array as it is, a single element (a
// dictionary, or a text where `textIsElement`) as a list of one, anything
// else as an empty list.
PlistValue::Array normalisedList(const std::optional<PlistValue>& value, bool textIsElement) {
  if (!value) return {};
  if (value->isArray()) return *value->asArray();
  // A lone string becomes a list only when textIsElement is set. GetAccountSystems sets it, so a
  // single name "Mac" becomes ["Mac"]. The file-list methods leave it clear, so there a lone
  // string yields an empty list.
  if (value->isDictionary() || (textIsElement && value->isString())) return {*value};
  return {};
}

// The leading signed decimal number of `text` (after white space), as a
// scanner would read it; nullopt when there is none or it overflows.
std::optional<int64_t> scanLongLong(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets ERANGE on overflow but never clears errno, so without this reset an earlier
  // ERANGE would reject a valid number.
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  // end == begin means no digits were read, so "" or "abc" gives nullopt. " 42x" gives 42 because
  // trailing text is ignored. "99999999999999999999" overflows, sets ERANGE and gives nullopt.
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

// `method` is both the SOAP method name and the stem of its "<method>Result" element. `listPath`
// is a key path into the whole answer. `textIsElement` goes to normalisedList. `totalCount`, when
// not null, receives the parsed "totalCount" value.
struct CodeCall {
  const char* method;
  const char* listPath;
  bool textIsElement = false;
  int64_t* totalCount = nullptr;
};

// The "Code" methods: success when "<method>Result" -> "Code" is "success"
// in any case.
std::optional<PlistValue::Array> invokeCodeMethod(const CodeCall& call, const Dictionary& substitutions,
                                                  const ServiceCredential& credential, Error* error) {
  // Uses a local error so that only a failure with a nonzero code reaches the caller. A failed
  // call with code 0 returns nullopt and leaves the caller's error untouched.
  Error invocationError;
  std::optional<PlistValue> result =
      WebServiceBroker::invokeSOAPMethodWithName(call.method, nullptr, &substitutions, &invocationError, &credential);
  if (!result) {
    if (invocationError.code != 0) setError(error, invocationError);
    return std::nullopt;
  }
  // For "GetFileVersions" this looks up "GetFileVersionsResult", and the status text is that
  // element's "Code".
  const PlistValue* resultElement = result->get(std::string(call.method) + "Result");
  const PlistValue* code = resultElement ? resultElement->get("Code") : nullptr;
  if (code && code->isString() && lowercased(*code->asString()) == "success") {
    // The list is read by key path from the whole answer, not from the Result element. A missing
    // path gives an empty list, which still counts as success.
    PlistValue::Array list = normalisedList(PlistKeyPath::valueForKeyPath(*result, call.listPath), call.textIsElement);
    // The count is written only when "totalCount" is a string that parses. For example "125"
    // stores 125, while a missing or non-numeric value leaves the caller's variable as it was.
    if (call.totalCount) {
      const PlistValue* total = result->get("totalCount");
      if (total && total->isString()) {
        if (std::optional<int64_t> scanned = scanLongLong(*total->asString())) *call.totalCount = *scanned;
      }
    }
    return list;
  }
  // A Code other than "success" becomes a kServiceFailure error with the text from
  // messageFromCode. When Code is missing or is not a string, the method returns nullopt without
  // setting any error.
  if (code && code->isString()) {
    setError(error, Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                                WebServiceBroker::messageFromCode(*code->asString())));
  }
  return std::nullopt;
}

// Breaks the time into calendar fields, in UTC when `gmt` is set and in local time otherwise.
// tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. `pattern` must take exactly
// six int conversions. They are passed as year, month, day, hour, minute, second, or with month,
// day and year in front when `monthFirst` is set.
std::string formatTime(std::chrono::system_clock::time_point date, bool gmt, const char* pattern, bool monthFirst) {
  time_t seconds = std::chrono::system_clock::to_time_t(date);
  tm parts{};
  if (gmt)
    gmtime_r(&seconds, &parts);
  else
    localtime_r(&seconds, &parts);
  int year = parts.tm_year + 1900;
  int month = parts.tm_mon + 1;
  if (monthFirst)
    return stringWithFormat(pattern, month, parts.tm_mday, year, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return stringWithFormat(pattern, year, month, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

// UTC time with a four-digit year, zero-padded two-digit fields, dashes in the date, a space
// before the time and colons in the time, with no zone suffix.
std::string WebServiceBroker::clientTimeString(std::chrono::system_clock::time_point date) {
  return formatTime(date, true, "%d-%02d-%02d %02d:%02d:%02d", false);
}

// Local time, not UTC, with a 'T' between date and time and no zone offset. Readers of the text
// cannot tell which zone it was in.
std::string WebServiceBroker::eventTimeString(std::chrono::system_clock::time_point date) {
  return formatTime(date, false, "%d-%02d-%02dT%02d:%02d:%02d", false);
}

// Local time in month/day/year order with slashes, two-digit month and day and an unpadded year.
std::string WebServiceBroker::recoveryTimeString(std::chrono::system_clock::time_point date) {
  return formatTime(date, false, "%02d/%02d/%d %02d:%02d:%02d", true);
}

// Matches the tags case-insensitively but returns the text between them in its original case,
// using the indices from the lowercased copy. Only the first opening tag counts, and the closing
// tag is searched after it. "<code>Success</code>" with "<Code>"/"</Code>" gives "Success". A
// missing tag gives nullopt, and adjacent tags give "".
std::optional<std::string> WebServiceBroker::textBetweenTags(const std::string& text, const std::string& openTag,
                                                             const std::string& closeTag) {
  std::string lower = lowercased(text);
  size_t open = lower.find(lowercased(openTag));
  if (open == std::string::npos) return std::nullopt;
  size_t start = open + openTag.size();
  size_t close = lower.find(lowercased(closeTag), start);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(start, close - start);
}

std::optional<PlistValue::Dictionary> WebServiceBroker::authenticateForUsername(const std::string& username,
                                                                                const std::string& withPassword,
                                                                                Error* error) {
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(username)}, {"<<PASSWORD>>", PlistValue(withPassword)}};
  const ServiceCredential credential{username, withPassword};
  std::optional<PlistValue> result =
      invokeSOAPMethodWithName("Authenticate", nullptr, &substitutions, error, &credential);
  // Invocation failures are reported through `error` by invokeSOAPMethodWithName. An answer that
  // is not a dictionary gives nullopt here without an error of its own.
  if (!result || !result->isDictionary()) return std::nullopt;
  Dictionary copy = *result->asDictionary();
  // The status stays -1 when the answer carries no raw HTTP message or that message does not
  // parse.
  long statusCode = -1;
  if (const PlistValue* raw = result->get(SoapEnvelope::kHTTPResponseMessageKey); raw && raw->isData()) {
    if (auto message = HTTPResponseMessage::fromBytes(std::string(raw->asData()->begin(), raw->asData()->end())))
      statusCode = message->statusCode();
  }
  // The HTTP status is added to the returned copy as text: 200 becomes "200" and an unknown status
  // becomes "-1". The answer itself is left unchanged.
  copy["resStatusCode"] = PlistValue(stringWithFormat("%ld", statusCode));
  QSLogInfo("\nWebServiceBroker.authenticate. Result status code is %ld", statusCode);
  // Logs only these three answer keys, with "(null)" for any that are absent.
  for (const char* key : {"AuthenticateResult", "accountStatus", "backupServerName"}) {
    const PlistValue* value = result->get(key);
    QSLogInfo("\n%s = %s", key, value ? describe(*value).c_str() : "(null)");
  }
  return copy;
}

// A missing hardware id or OS version is sent as empty text, and OSBITS is always "x64". No error
// pointer is passed, so every failure shows only as nullopt.
std::optional<PlistValue::Dictionary> WebServiceBroker::getAccountInfoForUsername2(const std::string& username,
                                                                                   const std::string& withPassword) {
  Dictionary substitutions{
      {"<<USERNAME>>", PlistValue(username)},
      {"<<PASSWORD>>", PlistValue(withPassword)},
      {"<<INSTALLATIONID>>", PlistValue(General::hardwareId().value_or(std::string()))},
      {"<<OSBITS>>", PlistValue("x64")},
      {"<<SYSTEMNAME>>", PlistValue(General::localHostName())},
      {"<<PRODUCTNAME>>", PlistValue(General::productName())},
      {"<<PRODUCTVERSION>>", PlistValue(General::productVersion())},
      {"<<OSVERSION>>", PlistValue(HostInfo::osVersion().value_or(std::string()))},
  };
  const ServiceCredential credential{username, withPassword};
  std::optional<PlistValue> result =
      invokeSOAPMethodWithName("GetAccountInfo", nullptr, &substitutions, nullptr, &credential);
  if (!result || !result->isDictionary()) return std::nullopt;
  return *result->asDictionary();
}

// Only a string answer counts; any other type gives nullopt.
std::optional<std::string> WebServiceBroker::encryptString(const std::string& text,
                                                           const ServiceCredential* credential) {
  Dictionary substitutions{{"<<SOURCESTRING>>", PlistValue(text)}};
  std::optional<PlistValue> result =
      invokeSOAPMethodWithName("EncryptString", nullptr, &substitutions, nullptr, credential);
  if (!result || !result->isString()) return std::nullopt;
  return *result->asString();
}

std::optional<std::string> WebServiceBroker::getUploadServerPathForUsername(
    const std::optional<std::string>& username, const std::optional<std::string>& onBackupServer,
    const std::optional<std::string>& usingGuidUploadPath, const ServiceCredential* credential) {
  // Returns nullopt before any request when any of the three inputs is absent.
  if (!username || !onBackupServer || !usingGuidUploadPath) return std::nullopt;
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(*username)},
                           {"<<STRREGISTRYID>>", PlistValue(*usingGuidUploadPath)}};
  // The backup server goes in the list argument that follows the empty string. An empty path in
  // the answer is reported as nullopt.
  return nonEmptyText(invokeSOAPMethodWithName("GetPhyPath", nullptr, &substitutions, nullptr, std::string(),
                                               {*onBackupServer}, credential));
}

std::optional<std::string> WebServiceBroker::getEncKeyForUserName(const std::string& userName,
                                                                  const std::string& password,
                                                                  const std::string& backupServer) {
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(userName)}, {"<<PASSWORD>>", PlistValue(password)}};
  const ServiceCredential credential{userName, password};
  // Same shape as GetPhyPath, but with a credential built from the given user name and password.
  // An empty key in the answer gives nullopt.
  return nonEmptyText(invokeSOAPMethodWithName("getenckey", nullptr, &substitutions, nullptr, std::string(),
                                               {backupServer}, &credential));
}

bool WebServiceBroker::preparePackagedFilesForProtectionForUserName(const std::string& userName,
                                                                    const std::string& password,
                                                                    const std::string& backupServer,
                                                                    const std::string& packagePath,
                                                                    uint64_t packageSize, Error* error) {
  const char* const kMethod = "PreparePackagedFilesForProtection";
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(userName)},
                           {"<<PASSWORD>>", PlistValue(password)},
                           {"<<PACKAGEPATH>>", PlistValue(packagePath)},
                           {"<<PACKAGEBYTECOUNT>>", PlistValue(unsignedText(packageSize))}};
  Error invocationError;
  const ServiceCredential credential{userName, password};
  std::optional<PlistValue> result = invokeSOAPMethodWithName(kMethod, nullptr, &substitutions, &invocationError,
                                                              std::string(), {backupServer}, &credential);
  // Succeeds only on a "success" text answer; every other outcome below returns false with an
  // error set.
  if (isSuccessText(result)) return true;
  // A real invocation failure is passed on as it is. Otherwise the unexpected answer is reported
  // by name, for example "WebMethod PreparePackagedFilesForProtection returned (null) result".
  if (invocationError.code != 0) {
    setError(error, invocationError);
  } else {
    setError(error,
             Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                         stringWithFormat("WebMethod %s returned %s result", kMethod, describe(result).c_str())));
  }
  return false;
}

bool WebServiceBroker::protect2UploadedFileForUser(
    const std::string& user, const std::string& password, const std::string& backupServer,
    const std::string& actualName, const std::string& actualPath, uint64_t actualSize, const std::string& encryptedName,
    uint64_t encryptedSize, const std::string& encryptedPath, std::chrono::system_clock::time_point clientDate,
    bool isDelta, const std::string& systemName, uint64_t cacheFileSize, const std::string& uniqueKey,
    bool iIsCompressed, uint64_t lngFileSizeInBytesFromClient, int64_t lngBaselinePkForThisDelta, Error* error) {
  // Booleans are sent as "1"/"0" and sizes as unsigned decimal. The client date is in UTC through
  // clientTimeString. The baseline key is signed, so -1 is sent as "-1".
  Dictionary substitutions{
      {"<<USERNAME>>", PlistValue(user)},
      {"<<PASSWORD>>", PlistValue(password)},
      {"<<ACTUALFILE_NAME>>", PlistValue(actualName)},
      {"<<ACTUALFILE_PATH>>", PlistValue(actualPath)},
      {"<<ACTUALFILE_SIZE>>", PlistValue(unsignedText(actualSize))},
      {"<<ENCRYPTEDFILE_NAME>>", PlistValue(encryptedName)},
      {"<<ENCRYPTEDFILE_SIZE>>", PlistValue(unsignedText(encryptedSize))},
      {"<<ENCRYPTEDFILE_PATH>>", PlistValue(encryptedPath)},
      {"<<CLIENTDATE>>", PlistValue(clientTimeString(clientDate))},
      {"<<ISDELTA>>", PlistValue(isDelta ? "1" : "0")},
      {"<<SYSTEMNAME>>", PlistValue(systemName)},
      {"<<CACHEFILESIZE>>", PlistValue(unsignedText(cacheFileSize))},
      {"<<UNIQUEKEY>>", PlistValue(uniqueKey)},
      {"<<IISCOMPRESSED>>", PlistValue(iIsCompressed ? "1" : "0")},
      {"<<LNGFILESIZEINBYTESFROMCLIENT>>", PlistValue(unsignedText(lngFileSizeInBytesFromClient))},
      {"<<LNGBASELINEPKFORTHISDELTA>>", PlistValue(signedText(lngBaselinePkForThisDelta))},
  };
  const ServiceCredential credential{user, password};
  // Returns false also when the answer is not "success" and the invocation set no error; in that
  // case `error` stays untouched.
  return isSuccessText(
      invokeSOAPMethodWithName("protect2", nullptr, &substitutions, error, std::string(), {backupServer}, &credential));
}

bool WebServiceBroker::sendEmailTo(const std::optional<std::string>& to, const std::optional<std::string>& from,
                                   const std::optional<std::string>& subject, const std::optional<std::string>& body,
                                   bool isHTML, const ServiceCredential* credential) {
  // With no recipient or sender, this returns false without a request and without a log line.
  if (!to || !from) return false;
  Dictionary substitutions{{"<<STRTOADDRESS>>", PlistValue(*to)},
                           {"<<STRFROMADDRESS>>", PlistValue(*from)},
                           {"<<STRSUBJECT>>", PlistValue(subject.value_or(std::string()))},
                           {"<<STRBODY>>", PlistValue(body.value_or(std::string()))},
                           {"<<BLNISHTMLFORMAT>>", PlistValue(isHTML ? "1" : "0")}};
  Error error;
  std::optional<PlistValue> result = invokeSOAPMethodWithName("sendEmail", nullptr, &substitutions, &error, credential);
  // Success is read from the first character of the answer, ignoring case. "1", "True" and "yes"
  // succeed, while "0", "false", an empty string or a non-string answer fail.
  if (result && result->isString() && !result->asString()->empty()) {
    char first = static_cast<char>(std::tolower(static_cast<unsigned char>(result->asString()->front())));
    if (first == '1' || first == 't' || first == 'y') return true;
  }
  // Logs the full subject and body along with both addresses. The error is shown as "(null)" when
  // the invocation left code 0.
  QSLogError("Error sending email, toAddress = %s, fromAddress = %s, subject = %s, body = %s, isHTML = %s\nerror = %s",
             to->c_str(), from->c_str(), subject ? subject->c_str() : "(null)", body ? body->c_str() : "(null)",
             isHTML ? "1" : "0", error.code != 0 ? error.description.c_str() : "(null)");
  return false;
}

std::optional<PlistValue::Array> WebServiceBroker::getAccountSystemsForUsername(const std::string& username,
                                                                                const std::string& password,
                                                                                const std::string& backupServer,
                                                                                Error* error) {
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(username)},
                           {"<<PASSWORD>>", PlistValue(password)},
                           {"<<SERVERNAME>>", PlistValue(backupServer)}};
  // System names are read from systems.SystemInfo.SystemName, and a lone name is accepted as a
  // list of one. The credential is the given user name and password.
  return invokeCodeMethod({"GetAccountSystems", "systems.SystemInfo.SystemName", true}, substitutions,
                          {username, password}, error);
}

std::optional<PlistValue::Array> WebServiceBroker::getAccountFilesAndFoldersForUserName(
    const std::string& userName, const std::string& password, const std::string& backupServer,
    const std::string& systemName, const std::string& path, const std::string& sortField, bool ascending,
    int64_t startIndex, int64_t pageSize, int64_t* totalCountRes, Error* error) {
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(userName)},
                           {"<<PASSWORD>>", PlistValue(password)},
                           {"<<SERVERNAME>>", PlistValue(backupServer)},
                           {"<<SYSTEMNAME>>", PlistValue(systemName)},
                           {"<<PATH>>", PlistValue(path)},
                           {"<<SORTFIELD>>", PlistValue(sortField)},
                           {"<<SORTDIRECTION>>", PlistValue(ascending ? "Ascending" : "Descending")},
                           {"<<STARTINDEX>>", PlistValue(signedText(startIndex))},
                           {"<<PAGESIZE>>", PlistValue(signedText(pageSize))}};
  // Sends the sort direction as "Ascending" or "Descending" and the paging values as signed
  // decimal. `totalCountRes` is written only when the answer's totalCount parses.
  return invokeCodeMethod({"GetAccountFilesAndFolders", "items.FileInfo", false, totalCountRes}, substitutions,
                          {userName, password}, error);
}

std::optional<PlistValue::Array> WebServiceBroker::getFileVersionsForUsername(const std::string& username,
                                                                              const std::string& password,
                                                                              const std::string& backupServer,
                                                                              int64_t fileID, Error* error) {
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(username)},
                           {"<<PASSWORD>>", PlistValue(password)},
                           {"<<SERVERNAME>>", PlistValue(backupServer)},
                           {"<<FILEID>>", PlistValue(signedText(fileID))}};
  // A lone text answer here gives an empty list, and no total count is read.
  return invokeCodeMethod({"GetFileVersions", "fileVersions.FileVersion"}, substitutions, {username, password}, error);
}

std::optional<PlistValue::Array> WebServiceBroker::searchFilesForUsername(
    const std::string& username, const std::string& password, const std::string& backupServer,
    const std::optional<std::string>& systemName, const std::optional<std::string>& rootPath,
    const std::string& searchString, int64_t startIndex, int64_t count, int64_t* totalCountRes, Error* error) {
  // Searches in subfolders, with no file type or extension filter, sorted by name ascending. An
  // absent system name or root path is sent as empty text.
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(username)},
                           {"<<PASSWORD>>", PlistValue(password)},
                           {"<<SERVERNAME>>", PlistValue(backupServer)},
                           {"<<SYSTEMNAME>>", PlistValue(systemName.value_or(std::string()))},
                           {"<<PATH>>", PlistValue(rootPath.value_or(std::string()))},
                           {"<<FILENAME>>", PlistValue(searchString)},
                           {"<<SEARCHINSUBFOLDERS>>", PlistValue("1")},
                           {"<<FILETYPE>>", PlistValue("")},
                           {"<<FILEEXTENSIONS>>", PlistValue("")},
                           {"<<SORTFIELD>>", PlistValue("Name")},
                           {"<<SORTDIRECTION>>", PlistValue("Ascending")},
                           {"<<STARTINDEX>>", PlistValue(signedText(startIndex))},
                           {"<<PAGESIZE>>", PlistValue(signedText(count))}};
  return invokeCodeMethod({"SearchFilesEx", "items.FileInfo", false, totalCountRes}, substitutions,
                          {username, password}, error);
}

std::optional<PlistValue::Dictionary> WebServiceBroker::getMetaDataAboutFilesToRecoverForFileVersion(
    const std::string& fileVersion, const std::string& userName, const std::string& backupServer,
    const std::string& errorMessage, Error* error, const ServiceCredential* credential) {
  // The time of recovery is the current local time in month-first form.
  Dictionary substitutions{{"<<STRARRINP>>", PlistValue(fileVersion)},
                           {"<<TIMEOFRECOVERY>>", PlistValue(recoveryTimeString(std::chrono::system_clock::now()))},
                           {"<<UNAME>>", PlistValue(userName)},
                           {"<<ERRORMESSAGE>>", PlistValue(errorMessage)}};
  std::optional<PlistValue> result = invokeSOAPMethodWithName("getMetaDataAboutFilesToRecover", nullptr, &substitutions,
                                                              error, std::string(), {backupServer}, credential);
  if (!result || !result->isDictionary()) return std::nullopt;
  return *result->asDictionary();
}

bool WebServiceBroker::deleteFileVersionWithFileListID(const std::string& fileListID, const std::string& userName,
                                                       const std::string& backupServer,
                                                       const ServiceCredential* credential) {
  Dictionary substitutions{{"<<UNAME>>", PlistValue(userName)}, {"<<FILELISTID>>", PlistValue(fileListID)}};
  std::optional<PlistValue> result = invokeSOAPMethodWithName("DeleteFilesInBulk", nullptr, &substitutions, nullptr,
                                                              std::string(), {backupServer}, credential);
  // Succeeds only when the answer is a string that SK_parseBool accepts as true.
  return result && result->isString() && StringMethods::SK_parseBool(*result->asString());
}

std::optional<PlistValue::Dictionary> WebServiceBroker::centralMonitoringGetSettingsForUserName(
    const std::string& userName, const std::string& authToken, const std::string& systemName,
    const ServiceCredential* credential) {
  Dictionary substitutions{{"<<USERNAME>>", PlistValue(userName)},
                           {"<<AUTHTOKEN>>", PlistValue(authToken)},
                           {"<<SYSTEMNAME>>", PlistValue(systemName)}};
  // Authenticates with the token in the substitutions and the optional credential. Only a
  // dictionary answer is returned.
  std::optional<PlistValue> result =
      invokeSOAPMethodWithName("GetSettings", nullptr, &substitutions, nullptr, credential);
  if (!result || !result->isDictionary()) return std::nullopt;
  return *result->asDictionary();
}

std::optional<std::string> WebServiceBroker::beginDeleteFolderForUsername(const std::string& username,
                                                                          const std::string& password,
                                                                          const std::string& systemName,
                                                                          const std::string& path,
                                                                          const std::string& backupServer) {
  Dictionary params{{"<<USERNAME>>", PlistValue(username)},
                    {"<<PASSWORD>>", PlistValue(password)},
                    {"<<SYSTEMNAME>>", PlistValue(systemName)},
                    {"<<PATH>>", PlistValue(path)}};
  const ServiceCredential credential{username, password};
  // Template requests return the raw answer text, so the fields are cut out with textBetweenTags
  // rather than read from a parsed answer.
  std::optional<std::string> answer =
      sendTemplateRequestWithName("BeginDeleteFolders", params, std::string(), {backupServer}, &credential);
  if (!answer) return std::nullopt;
  std::optional<std::string> code = textBetweenTags(*answer, "<Code>", "</Code>");
  // The Code is compared ignoring case. On success the ProcessGuid is returned, which can still be
  // nullopt when that element is missing.
  if (!code || lowercased(*code) != "success") return std::nullopt;
  return textBetweenTags(*answer, "<ProcessGuid>", "</ProcessGuid>");
}

bool WebServiceBroker::checkDeleteFolderForUsername(const std::string& username, const std::string& password,
                                                    const std::string& processGuid, const std::string& backupServer) {
  Dictionary params{{"<<USERNAME>>", PlistValue(username)},
                    {"<<PASSWORD>>", PlistValue(password)},
                    {"<<PROCESSGUID>>", PlistValue(processGuid)}};
  const ServiceCredential credential{username, password};
  std::optional<std::string> answer =
      sendTemplateRequestWithName("CheckDeleteFolders", params, std::string(), {backupServer}, &credential);
  // Returns false only when the answer is "success" and both ProcessIsCompleted and
  // ProcessIsCancelled are present and SK_parseBool reads neither as true. A missing answer,
  // another Code or a missing flag all return true.
  if (!answer) return true;
  std::optional<std::string> code = textBetweenTags(*answer, "<Code>", "</Code>");
  if (!code || lowercased(*code) != "success") return true;
  for (const char* element : {"ProcessIsCompleted", "ProcessIsCancelled"}) {
    std::optional<std::string> flag =
        textBetweenTags(*answer, stringWithFormat("<%s>", element), stringWithFormat("</%s>", element));
    if (!flag || StringMethods::SK_parseBool(*flag)) return true;
  }
  return false;
}

void WebServiceBroker::cancelDeleteFolderForUsername(const std::string& username, const std::string& password,
                                                     const std::string& processGuid, const std::string& backupServer) {
  Dictionary params{{"<<USERNAME>>", PlistValue(username)},
                    {"<<PASSWORD>>", PlistValue(password)},
                    {"<<PROCESSGUID>>", PlistValue(processGuid)}};
  const ServiceCredential credential{username, password};
  // The answer is ignored, so a failed cancel is not reported.
  sendTemplateRequestWithName("BeginCancelDeleteFolders", params, std::string(), {backupServer}, &credential);
}

bool WebServiceBroker::centralMonitoringLogEvent(const std::string& eventType, const std::string& userName,
                                                 const std::string& authToken, const std::string& systemName,
                                                 int duration, uint64_t errFilesCount, uint64_t errFilesSize,
                                                 uint64_t totalFilesCount, uint64_t totalFilesSize,
                                                 uint64_t unchangedFilesCount, uint64_t unchangedFilesSize,
                                                 uint64_t uploadedFilesCount, uint64_t uploadedFilesSize,
                                                 const ServiceCredential* credential) {
  // The duration is sent as a signed int and the counts and sizes as unsigned decimal. The client
  // date is local time with a 'T' separator, and the scheduled flag is sent as "true"/"false".
  Dictionary params{
      {"<<EVENTTYPE>>", PlistValue(eventType)},
      {"<<USERNAME>>", PlistValue(userName)},
      {"<<AUTHTOKEN>>", PlistValue(authToken)},
      {"<<SYSTEMNAME>>", PlistValue(systemName)},
      {"<<BACKUPDURATION>>", PlistValue(stringWithFormat("%d", duration))},
      {"<<CLIENTVERSION>>", PlistValue(General::productVersion())},
      {"<<CLIENTDATE>>", PlistValue(eventTimeString(std::chrono::system_clock::now()))},
      {"<<ISSCHEDULED>>", PlistValue(General::isScheduledLaunch() ? "true" : "false")},
      {"<<ERRORFILESCOUNT>>", PlistValue(unsignedText(errFilesCount))},
      {"<<ERRORFILESSIZE>>", PlistValue(unsignedText(errFilesSize))},
      {"<<TOTALFILESCOUNT>>", PlistValue(unsignedText(totalFilesCount))},
      {"<<TOTALFILESSIZE>>", PlistValue(unsignedText(totalFilesSize))},
      {"<<UNCHANGEDFILESCOUNT>>", PlistValue(unsignedText(unchangedFilesCount))},
      {"<<UNCHANGEDFILESSIZE>>", PlistValue(unsignedText(unchangedFilesSize))},
      {"<<UPLOADEDFILESCOUNT>>", PlistValue(unsignedText(uploadedFilesCount))},
      {"<<UPLOADEDFILESSIZE>>", PlistValue(unsignedText(uploadedFilesSize))},
  };
  // The list argument is empty here, so no backup server is named.
  std::optional<std::string> answer = sendTemplateRequestWithName("LogEvent", params, std::string(), {}, credential);
  QSLogInfo("LogEvent method result:\n%s", answer ? answer->c_str() : "(null)");
  // Any answer is a success unless it contains the text InvalidAuthenticationTokenFault. A missing
  // answer is false.
  return answer && answer->find("InvalidAuthenticationTokenFault") == std::string::npos;
}

}  // namespace qs
