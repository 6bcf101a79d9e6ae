#pragma once

// AdditionalRecoveryDetails: where one piece of a stored version can be
// downloaded and in which cipher mode it is encrypted. A version stored
// whole has one piece; one stored as a delta has two, the whole file it
// applies to first and the delta second.

#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace qs {

class BackupService;

struct AdditionalRecoveryDetails {
  std::string downloadURL;
  // true: the application's own AES-256 mode; false: the AES-128 mode of
  // pieces whose stored name ends in ".aec" or ".xceedenc" (any case).
  bool aesCipherMode = true;

  // Reads the answer of "getMetaDataAboutFilesToRecover": the first piece
  // and, when there are more, the last (pieces in between are not used).
  // nullopt when the answer lacks the download path or the piece list, or a
  // used piece lacks "VListPK" or "DeltaPK".
  static std::optional<std::vector<AdditionalRecoveryDetails>> fromRecoveryAnswer(const PlistValue::Dictionary& answer);
  // Asks the service for the pieces of the version with that key.
  static std::optional<std::vector<AdditionalRecoveryDetails>> getRecoveryDetailsForFileListIDDeltaID(
      BackupService& service, const std::string& fileListIDDeltaID);
};

}  // namespace qs
