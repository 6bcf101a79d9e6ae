#pragma once

// VersionStore: the form in which quayside-service keeps a version that
// protect2 has just confirmed. By default a version keeps the bytes the
// client uploaded (a zip of one file, encrypted with the account's key in
// the AES-256 mode). Two switches change that, so that restores exercise the
// other paths of a client:
//
//  - delta versions (--delta-versions): a changed version of a file is kept
//    as a ZELD delta against the file's previous whole version. The service
//    decrypts both with the account's key, unzips them, encodes the delta
//    with the delta library, zips it under the new upload's entry name and
//    encrypts it in the upload's cipher mode. The version row then says it
//    is a delta (DeltaDetailsID) and against what (FileDetailsID). A delta
//    that is not smaller than the upload is not worth keeping: the version
//    stays whole.
//  - AES-128 files (--aes128 PATTERN): a version of a client file whose name
//    matches a pattern is re-encrypted in the AES-128 mode and named with
//    ".aec" appended, which tells a client to decrypt it in that mode.
//
// A version that cannot be converted (bytes that are not an encrypted zip of
// one file, a failing tool) stays as uploaded; the failure is logged. The new
// bytes are written in full as a blob of their own before the version row is
// switched to them in one transaction, so a crash leaves either form whole.
//
// Thread-safety: refile() may run on any thread; the delta library is not
// reentrant, so encoding is serialised process-wide. Callers hold the upload
// lock of the version's encrypted file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "service/ServiceStore.h"

namespace qs::service {

class VersionStore {
 public:
  VersionStore(ServiceStore& store, bool deltaVersions, std::vector<std::string> aes128Patterns);

  bool enabled() const { return m_deltaVersions || !m_aes128Patterns.empty(); }

  // Converts the version `versionId` of `account`, just recorded from an
  // upload of the folder `folderId`, to the configured form. True when the
  // version was converted, false when it stays as it was.
  bool refile(const AccountRecord& account, int64_t folderId, int64_t versionId);

  // The cipher mode of a stored file by its name: AES-128 (0) for the
  // extensions "aec" and "xceedenc" (any case), AES-256 (1) otherwise.
  static int cipherModeForName(const std::string& serverFileName);
  // Rebuilds the client file of a stored version at `destination`:
  // decrypts it with the account's key in the mode its name says, unzips it
  // and, for a delta version, applies it to the rebuilt version it was made
  // against. False (nothing left at `destination`) when any step fails.
  static bool restoreVersion(ServiceStore& store, const AccountRecord& account, const VersionRecord& version,
                             const std::filesystem::path& destination);

  // Whether the client file name matches one of the AES-128 patterns.
  bool wantsAES128(const std::string& clientFileName) const;

 private:
  ServiceStore& m_store;
  const bool m_deltaVersions;
  const std::vector<std::string> m_aes128Patterns;
};

}  // namespace qs::service
