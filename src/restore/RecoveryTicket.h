#pragma once

// RecoveryTicket: restores one file version, or a whole folder, from the
// service into a folder the user chose.
//
// A file: the chosen version (else the newest), the places of its pieces
// (the whole file, and for a version kept as a delta the delta too), the
// account's file key; each piece is downloaded into a fresh scratch folder,
// decrypted, unpacked (each archive into a folder of its own), and a delta
// version is rebuilt from whole file and delta. Only the finished file is
// moved into the target folder, under a name no entry there has yet
// (RestorePlacement): a failure or a cancel leaves nothing in the target
// folder, and the scratch folder is removed either way.
//
// A folder: its children are listed page by page (50 at a time) and each
// gets a sub-ticket restoring into the target folder followed by the
// folder's name. The account's file key is asked of the service once for a
// ticket and all the sub-tickets below it, not once per file.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "restore/BaseTicket.h"

namespace qs {

inline constexpr const char* kRecoveryTicketDownloadProgressNotification =
    "kRecoveryTicketDownloadProgressNotification";

class RecoveryTicket : public BaseTicket {
 public:
  // `versionSelections`: FileID -> the version chosen for that file (files
  // not named get their newest version). `scratchRoot`: the folder under
  // which each file's scratch folder is made (the account's recovery
  // download folder).
  RecoveryTicket(RestoreItem item, std::shared_ptr<BackupService> service,
                 std::map<int64_t, RestoreVersion> versionSelections, std::string saveFolder, std::string scratchRoot);

  bool isDownloading() const override { return m_downloading; }
  std::string saveFolderPath() const override { return m_saveFolder; }
  void cancel() override;

  // Bytes received over all downloads of the ticket, and the size expected
  // (first the version's size, then the length the download announced).
  int64_t downloadedSize() const { return m_downloadedSize; }
  int64_t expectedContentLength() const { return m_expectedLength; }
  // Where the file was restored; empty until then (and for a folder).
  std::string restoredPath() const;

 protected:
  void processFileItem() override;
  void processFolderItem() override;

 private:
  std::optional<RestoreVersion> getVersionForItem();
  void doProcessFileItem(const std::string& downloadFolderPath);
  // Writes the pieces of a decrypted archive (its one entry, or of several
  // the entries named "_…_…") to new files in `scratch`, in archive order.
  bool extractPieces(const std::string& archive, const std::string& scratch, std::vector<std::string>* pieces,
                     std::string* problem);
  // The account's file key: asked for on first use, then shared.
  std::optional<std::string> encryptionKey();

  struct SharedKey {
    std::mutex lock;
    std::optional<std::string> key;
  };

  const std::map<int64_t, RestoreVersion> m_versionSelections;
  const std::string m_saveFolder;
  const std::string m_scratchRoot;
  std::atomic<bool> m_downloading{false};
  std::atomic<int64_t> m_downloadedSize{0};
  std::atomic<int64_t> m_expectedLength{0};
  mutable std::mutex m_pathLock;
  std::string m_restoredPath;
  // Shared by a ticket and every sub-ticket below it.
  std::shared_ptr<SharedKey> m_sharedKey = std::make_shared<SharedKey>();
};

}  // namespace qs
