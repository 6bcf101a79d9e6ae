/*
 * Implements the two sides of a resumable upload. The path is stored with "\" and turned back to
 * "/" on read. takeServerReply parses a server answer, checking "Size" before it copies anything.
 * getServerFileInfoOnBackupServer builds a fresh description that carries this file's identity and
 * fills it from the part-info answer. uploadPartUsingServerFileInfo reads local bytes from the
 * offset the server reported, sends them, and overwrites the caller's server description only when
 * the answer can be read. Both server calls log the request error on failure and return error 250,
 * whose transient flag comes from that request error.
 */
#include "engine/UploadFileInfo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "util/StringMethods.h"
#include "webservice/WebServiceBroker.h"

namespace qs {

namespace {

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The server's "Size": a decimal count of bytes. Anything else (missing,
// negative, trailing text) is an answer we cannot build an offset from.
std::optional<uint64_t> parseSize(const PlistValue* value) {
  // A null value means the reply had no "Size" key.
  if (!value) return std::nullopt;
  if (value->isInteger()) {
    const int64_t n = value->integerValue();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  // Text is parsed in full: "12abc" stops at 'a', so end misses the string's end and the answer is
  // rejected; "-5" parses but fails the n < 0 test.
  const std::string text = value->stringValue();
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

std::string UploadFileInfo::filepath() const { return replaced(m_filepath, '\\', '/'); }

void UploadFileInfo::setFilepath(const std::string& path) { m_filepath = replaced(path, '/', '\\'); }

std::string UploadFileInfo::checkSumString(uint32_t crc) { return stringWithFormat("%x", crc); }

std::string UploadFileInfo::description() const {
  PlistValue::Dictionary fields;
  if (!m_filepath.empty()) fields["filepath"] = PlistValue(filepath());
  if (!guid.empty()) fields["guid"] = PlistValue(guid);
  if (!username.empty()) fields["username"] = PlistValue(username);
  if (!serverDirPath.empty()) fields["serverDirPath"] = PlistValue(serverDirPath);
  if (!checkSum.empty()) fields["checkSum"] = PlistValue(checkSum);
  fields["size"] = PlistValue(static_cast<int64_t>(size));
  fields["existsOnServer"] = PlistValue(existsOnServer);
  return PlistValue(fields).description();
}

bool UploadFileInfo::takeServerReply(const PlistValue::Dictionary& reply) {
  const auto sizeIt = reply.find("Size");
  const std::optional<uint64_t> replySize = parseSize(sizeIt == reply.end() ? nullptr : &sizeIt->second);
  // "Size" is checked before any field is written, so a rejected answer leaves this object
  // unchanged.
  if (!replySize) return false;
  size = *replySize;
  const auto sumIt = reply.find("CheckSum");
  // A missing "CheckSum" clears the checksum instead of keeping an older value.
  checkSum = sumIt == reply.end() ? std::string() : sumIt->second.stringValue();
  const auto existsIt = reply.find("Exists");
  // A missing "Exists" counts as not existing.
  existsOnServer = existsIt != reply.end() && StringMethods::SK_parseBool(existsIt->second.stringValue());
  return true;
}

Error UploadFileInfo::formatUploadErrorFromResponseDictionary(const PlistValue::Dictionary* responseDictionary,
                                                              const UploadFileInfo& uploadFileInfo,
                                                              const std::string& additionalInfo) {
  // additionalInfo goes in as an argument to "%s", so a "%" inside it is never read as a format
  // directive.
  return WebServiceBroker::formatUploadErrorFromResponseDictionary(responseDictionary, uploadFileInfo.description(),
                                                                   "%s", additionalInfo.c_str());
}

std::optional<UploadFileInfo> UploadFileInfo::getServerFileInfoOnBackupServer(BackupService& service,
                                                                              Error* error) const {
  Error requestError;
  const std::optional<PlistValue::Dictionary> reply = service.partInfo(uploadAddress(), &requestError);
  // The identity fields are copied so the returned description addresses the same file as this
  // one.
  UploadFileInfo server;
  server.m_filepath = m_filepath;
  server.guid = guid;
  server.username = username;
  server.serverDirPath = serverDirPath;
  if (!reply || !server.takeServerReply(*reply)) {
    if (!requestError.description.empty()) QSLogError("Web request error: %s", requestError.description.c_str());
    // The reply is passed when present, so the server's own dictionary appears in the error text.
    Error failure = formatUploadErrorFromResponseDictionary(reply ? &*reply : nullptr, *this, "Bad return status");
    failure.transient = requestError.isTransient();
    setError(error, std::move(failure));
    return std::nullopt;
  }
  return server;
}

bool UploadFileInfo::uploadPartUsingServerFileInfo(UploadFileInfo& serverFileInfo, const std::string& fromFilePath,
                                                   uint64_t partSizeBytes, BackupService& service, Error* error) const {
  std::ifstream in(fromFilePath, std::ios::binary);
  // The buffer holds a full part; reading starts at the size the server last reported, not at this
  // file's size.
  std::string data(static_cast<size_t>(partSizeBytes), '\0');
  if (in) in.seekg(static_cast<std::streamoff>(serverFileInfo.size));
  if (in) in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // gcount gives the bytes actually read, so a short final part shrinks the buffer. For example, a
  // 1000-byte file at offset 800 with 500-byte parts sends 200 bytes; a bad stream sends none.
  data.resize(in.bad() ? 0 : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  // A zero part size may send an empty part; any other empty read fails before a request is made.
  if (data.empty() && partSizeBytes > 0) {
    setError(error, formatUploadErrorFromResponseDictionary(
                        nullptr, *this,
                        stringWithFormat("Cannot read the file at offset %llu",
                                         static_cast<unsigned long long>(serverFileInfo.size))));
    return false;
  }
  Error requestError;
  const std::optional<PlistValue::Dictionary> reply =
      service.uploadPart(uploadAddress(), data, partSizeBytes, &requestError);
  // Working on a copy leaves serverFileInfo at its old offset when the part is refused, so a retry
  // resends the same range.
  UploadFileInfo advanced = serverFileInfo;
  if (!reply || !advanced.takeServerReply(*reply)) {
    if (!requestError.description.empty()) QSLogError("Web request error: %s", requestError.description.c_str());
    Error failure = formatUploadErrorFromResponseDictionary(reply ? &*reply : nullptr, *this, "Bad return status");
    failure.transient = requestError.isTransient();
    setError(error, std::move(failure));
    return false;
  }
  // Only a readable answer advances the caller's offset for the next part.
  serverFileInfo = advanced;
  QSLogInfo("\nUploadFileInfo.uploadPartUsingServerFileInfo. serverPartInfo = %s",
            serverFileInfo.description().c_str());
  return true;
}

}  // namespace qs
