#pragma once

// UploadFileInfo: one side of the comparison that drives a resumable upload:
// the client's file (path, size, CRC-32) or what the backup server reports
// it holds of that file (whether a copy exists, its size and CRC-32).
//
// The server is the authority on how much it holds: every part starts at the
// offset the server last reported, and an upload counts only when the
// server's size and checksum equal the client's (see
// ProtectOperation::uploadFileFromPath).
//
// The file path is held with every "/" written as "\" (the form the upload
// requests carry) and handed back by filepath() with "/" again.
//
// Thread-safety: a plain value; the two server calls block their thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/PlistValue.h"
#include "webservice/BackupService.h"

namespace qs {

class UploadFileInfo {
 public:
  // The local path with "/" (as given to setFilepath).
  std::string filepath() const;
  void setFilepath(const std::string& path);
  // The path as the upload requests carry it ("/" written as "\").
  const std::string& requestFilepath() const { return m_filepath; }

  std::string guid;
  std::string username;
  std::string serverDirPath;
  // CRC-32 as lower-case hexadecimal without leading zeros ("%x").
  std::string checkSum;
  uint64_t size = 0;
  bool existsOnServer = false;

  // "%x" of a CRC-32.
  static std::string checkSumString(uint32_t crc);

  // The set fields under "filepath", "guid", "username", "serverDirPath",
  // "checkSum", "size" and "existsOnServer", for log lines.
  std::string description() const;

  // Asks the backup server what it holds of this file ("GetServerPartInfo").
  // Returns the server's description (path, guid, user and folder copied
  // from this one), or nullopt with error 250 "Upload error. ... Bad return
  // status" when the request failed, was refused or its answer cannot be
  // read (a size that is missing, negative or not a number).
  std::optional<UploadFileInfo> getServerFileInfoOnBackupServer(BackupService& service, Error* error) const;

  // Sends one part: at most `partSizeBytes` bytes of `fromFilePath` starting
  // at `serverFileInfo.size` ("UploadFilePart"). On success the server's
  // answer is copied into `serverFileInfo`, which therefore advances. Fails
  // (error 250) when the local file cannot be read at that offset or the
  // request fails or is refused.
  [[nodiscard]] bool uploadPartUsingServerFileInfo(UploadFileInfo& serverFileInfo, const std::string& fromFilePath,
                                                   uint64_t partSizeBytes, BackupService& service, Error* error) const;
  // The upload address of this file on the service.
  UploadAddress uploadAddress() const { return {m_filepath, guid, serverDirPath}; }

  // Error 250 "Upload error. Client file part: %s. Server response
  // dictionary: %s. Additional info: %s".
  static Error formatUploadErrorFromResponseDictionary(const PlistValue::Dictionary* responseDictionary,
                                                       const UploadFileInfo& uploadFileInfo,
                                                       const std::string& additionalInfo);

  // Copies "CheckSum", "Size" and "Exists" of a server answer into this
  // description; false (nothing changed) when "Size" is not a non-negative
  // decimal number.
  [[nodiscard]] bool takeServerReply(const PlistValue::Dictionary& reply);

 private:
  std::string m_filepath;
};

}  // namespace qs
