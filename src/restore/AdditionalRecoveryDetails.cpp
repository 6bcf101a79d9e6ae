/*
 * Parses the service's recovery answer into download URLs and cipher modes. fromRecoveryAnswer
 * walks the nested values to the download path and the piece list, builds one percent-escaped URL
 * per used piece from the path and the piece's two keys, and picks the cipher mode from the stored
 * name. getRecoveryDetailsForFileListIDDeltaID fetches the answer and hands it to the parser,
 * logging and returning nullopt when the call fails.
 */
#include "restore/AdditionalRecoveryDetails.h"

#include <string.h>
#include <strings.h>

#include "logging/Log.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

// Percent-escapes what may not stand in a URL as it is (UTF-8 bytes,
// spaces, control characters), leaving the URL's own punctuation.
std::string escapedURL(const std::string& url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    // Each byte is tested on its own, so a UTF-8 character gives one escape per byte: a space
    // becomes %20, and 0xC3 becomes %C3 from hex[12] and hex[3].
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool endsWithIgnoringCase(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  // strcasecmp runs to the end of both strings, so only the last n bytes are compared.
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

std::optional<std::vector<AdditionalRecoveryDetails>> AdditionalRecoveryDetails::fromRecoveryAnswer(
    const PlistValue::Dictionary& answer) {
  auto result = answer.find("getMetaDataAboutFilesToRecoverResult");
  if (result == answer.end()) return std::nullopt;
  const PlistValue* recovery = result->second.get("Recovery");
  if (!recovery) return std::nullopt;
  const PlistValue* path = recovery->get("DownLoadPath");
  const PlistValue* additional = recovery->get("AdditionalInfo");
  const PlistValue* list = additional ? additional->get("_RecoveryInfo") : nullptr;
  if (!path || !path->isString() || !list) return std::nullopt;
  std::vector<const PlistValue*> pieces;
  // With one or two pieces every piece is used; with three, the first and the third. A list that
  // is not an array is taken as the single piece.
  if (const PlistValue::Array* array = list->asArray()) {
    if (array->empty()) return std::nullopt;
    pieces.push_back(&array->front());
    if (array->size() > 1) pieces.push_back(&array->back());
  } else {
    pieces.push_back(list);
  }
  std::vector<AdditionalRecoveryDetails> details;
  for (const PlistValue* piece : pieces) {
    const PlistValue* list = piece->get("VListPK");
    const PlistValue* delta = piece->get("DeltaPK");
    // One incomplete piece fails the whole answer rather than being skipped.
    if (!list || !delta) return std::nullopt;
    AdditionalRecoveryDetails d;
    d.downloadURL =
        escapedURL(path->stringValue() + "?rand2=" + list->stringValue() + "&rand3=" + delta->stringValue());
    const PlistValue* name = piece->get("ServerFileName");
    // A missing ServerFileName gives an empty name, which keeps the AES-256 mode.
    const std::string serverName = name ? name->stringValue() : std::string();
    d.aesCipherMode = !(endsWithIgnoringCase(serverName, ".aec") || endsWithIgnoringCase(serverName, ".xceedenc"));
    details.push_back(std::move(d));
  }
  return details;
}

std::optional<std::vector<AdditionalRecoveryDetails>> AdditionalRecoveryDetails::getRecoveryDetailsForFileListIDDeltaID(
    BackupService& service, const std::string& fileListIDDeltaID) {
  Error error;
  std::optional<PlistValue::Dictionary> answer = service.recoveryDetails(fileListIDDeltaID, "", &error);
  if (!answer) {
    QSLogError("Unable to get the recovery details of %s: %s", fileListIDDeltaID.c_str(), error.description.c_str());
    return std::nullopt;
  }
  return fromRecoveryAnswer(*answer);
}

}  // namespace qs
