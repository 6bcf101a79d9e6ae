#include "restore/RecoveryTicket.h"

#include <filesystem>
#include <regex>

#include "delta/delta_if.h"
#include "format/AESCrypt.h"
#include "format/ZipUtilities.h"
#include "logging/Log.h"
#include "platform/NotificationCenter.h"
#include "restore/AdditionalRecoveryDetails.h"
#include "restore/RestorePlacement.h"
#include "util/StringMethods.h"
#include "webservice/BackupService.h"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPageSize = 50;

// The delta library keeps process-wide state: one rebuild at a time.
std::mutex& deltaLibraryLock() {
  static std::mutex lock;
  return lock;
}

bool rebuildFromDelta(const std::string& original, const std::string& delta, const std::string& output,
                      std::string* reason) {
  std::lock_guard<std::mutex> lock(deltaLibraryLock());
  qs_delta_init(QS_DELTA_VERSION);
  bool ok = false;
  if (qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(original.c_str(), delta.c_str(), output.c_str())) {
    int step;
    while ((step = qs_delta_applydelta_work(ctx, 1)) > 0) {
    }
    if (step < 0) {
      qs_delta_applydelta_end(ctx, 1);
    } else {
      ok = qs_delta_applydelta_end(ctx, 0) == 0;
    }
  }
  if (!ok) {
    char text[512];
    qs_delta_get_error(text, sizeof text);
    *reason = std::string("the version could not be rebuilt from its delta: ") + text;
  }
  qs_delta_cleanup();
  return ok;
}

}  // namespace

RecoveryTicket::RecoveryTicket(RestoreItem item, std::shared_ptr<BackupService> service,
                               std::map<int64_t, RestoreVersion> versionSelections, std::string saveFolder,
                               std::string scratchRoot)
    : BaseTicket(std::move(item), std::move(service)),
      m_versionSelections(std::move(versionSelections)),
      m_saveFolder(std::move(saveFolder)),
      m_scratchRoot(std::move(scratchRoot)) {}

std::string RecoveryTicket::restoredPath() const {
  std::lock_guard<std::mutex> lock(m_pathLock);
  return m_restoredPath;
}

void RecoveryTicket::cancel() {
  // The download in progress sees the cancel at its next progress call
  // (within 1/32 s) and removes what it wrote.
  BaseTicket::cancel();
}

void RecoveryTicket::processFolderItem() {
  std::string name = itemName();
  if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
  if (!RestorePlacement::isSafeItemName(name)) {
    fail("the service named the folder in a way that cannot be a folder name");
    return;
  }
  const std::string target =
      (fs::path(m_saveFolder) / StringMethods::SK_localNameFromServicePathComponent(name)).string();
  std::vector<std::shared_ptr<BaseTicket>> children;
  for (int64_t start = 0;;) {
    if (!m_isOK) return;  // cancelled
    int64_t total = -1;
    Error error;
    std::optional<PlistValue::Array> page =
        service().listing(item().systemName, item().servicePath(), "Name", true, start, kPageSize, &total, &error);
    if (!page) {
      fail("the folder's content could not be listed: " + error.description);
      return;
    }
    if (page->empty()) break;
    for (const PlistValue& entry : *page) {
      std::optional<RestoreItem> child = RestoreItem::fromServiceEntry(entry);
      if (!child) continue;
      // The child's place is this folder, whatever the entry says.
      child->systemName = item().systemName;
      child->folderPath = item().servicePath();
      children.push_back(
          std::make_shared<RecoveryTicket>(*child, servicePtr(), m_versionSelections, target, m_scratchRoot));
    }
    start += static_cast<int64_t>(page->size());
    if (start >= total) break;
  }
  if (!m_isOK) return;
  addSubtickets(children);
}

void RecoveryTicket::processFileItem() {
  const std::string scratch = (fs::path(m_scratchRoot) / RestorePlacement::uuid()).string();
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) {
    fail("the scratch folder could not be made: " + ec.message());
    return;
  }
  doProcessFileItem(scratch);
  fs::remove_all(scratch, ec);
}

std::optional<RestoreVersion> RecoveryTicket::getVersionForItem() {
  auto chosen = m_versionSelections.find(item().fileID);
  if (chosen != m_versionSelections.end()) return chosen->second;
  Error error;
  std::optional<PlistValue::Array> list = service().versions(item().fileID, &error);
  if (!list) {
    QSLogError("Error refreshing file versions, %s", error.description.c_str());
    return std::nullopt;
  }
  for (const PlistValue& entry : *list)
    if (std::optional<RestoreVersion> v = RestoreVersion::fromServiceEntry(entry)) return v;  // newest first
  return std::nullopt;
}

void RecoveryTicket::doProcessFileItem(const std::string& scratch) {
  if (!RestorePlacement::isSafeItemName(item().name)) {
    fail("the service named the file in a way that cannot be a file name");
    return;
  }
  std::optional<RestoreVersion> version = getVersionForItem();
  if (!version) return fail("the file's version could not be found");
  if (!m_isOK) return;
  m_expectedLength = version->sizeKb * 1024;

  std::optional<std::vector<AdditionalRecoveryDetails>> details =
      AdditionalRecoveryDetails::getRecoveryDetailsForFileListIDDeltaID(service(), version->fileListIDDeltaID());
  if (!m_isOK) return;
  if (!details || details->empty()) return fail("the service did not say where the version's data lies");
  std::optional<std::string> key = service().encryptionKey();
  if (!m_isOK) return;
  if (!key) return fail("the account's file key could not be had");

  std::vector<std::string> pieces;
  for (const AdditionalRecoveryDetails& detail : *details) {
    const std::string u = RestorePlacement::uuid();
    const std::string encrypted = (fs::path(scratch) / (u + ".zip.aes")).string();
    Error error;
    m_downloading = true;
    const int64_t before = m_downloadedSize;
    const bool downloaded = service().download(
        detail.downloadURL, encrypted,
        [this, before](int64_t received, int64_t announced) {
          if (announced > 0) m_expectedLength = announced;
          m_downloadedSize = before + received;
          NotificationCenter::defaultCenter().post(kRecoveryTicketDownloadProgressNotification, this);
          return m_isOK.load();
        },
        &error);
    m_downloading = false;
    if (!m_isOK) return;
    if (!downloaded) return fail("the download failed: " + error.description);

    // Each piece is unpacked in a folder of its own, so that entries of two
    // archives can never meet under one name.
    const fs::path pieceFolder = fs::path(scratch) / u;
    std::error_code ec;
    fs::create_directories(pieceFolder, ec);
    const std::string archive = (pieceFolder / (u + ".zip")).string();
    const int mode = detail.aesCipherMode ? AESCrypt::kCipherModeAES256 : AESCrypt::kCipherModeAES128;
    const bool decrypted = AESCrypt::AESProcessFile(
        encrypted, archive, 1, mode, *key, [this](double, uint64_t, bool* stop) { *stop = !m_isOK; }, &error);
    fs::remove(encrypted, ec);
    if (!m_isOK) return;
    if (!decrypted) return fail("the downloaded data could not be decrypted: " + error.description);

    std::vector<std::string> names = ZipUtilities::getPaths(archive);
    if (names.size() >= 2) {
      static const std::regex kPieceName("_.*_.*");
      std::vector<std::string> kept;
      for (const std::string& n : names)
        if (std::regex_match(n, kPieceName)) kept.push_back(n);
      names = kept;
    }
    if (!ZipUtilities::unzipFile(archive)) return fail("the downloaded archive could not be unpacked");
    fs::remove(archive, ec);
    for (const std::string& n : names) {
      // Entry names are checked by the unpacking (nothing outside its
      // folder); a kept entry must also be a plain file.
      const fs::path piece = pieceFolder / n;
      if (!fs::is_regular_file(fs::symlink_status(piece, ec)))
        return fail("the downloaded archive holds no file named " + n);
      pieces.push_back(piece.string());
    }
  }
  if (!m_isOK) return;

  std::string result;
  if (pieces.size() >= 2) {
    result = (fs::path(scratch) / RestorePlacement::uuid()).string();
    std::string reason;
    if (!rebuildFromDelta(pieces[0], pieces[1], result, &reason)) return fail(reason);
  } else if (pieces.size() == 1) {
    result = pieces[0];
  } else {
    return fail("the downloaded archive held nothing to restore");
  }
  if (!m_isOK) return;

  std::error_code ec;
  fs::create_directories(m_saveFolder, ec);
  Error error;
  const std::string placed = RestorePlacement::placeFile(result, m_saveFolder, item().name, &error);
  if (placed.empty()) return fail("the restored file could not be moved into place: " + error.description);
  std::lock_guard<std::mutex> lock(m_pathLock);
  m_restoredPath = placed;
}

}  // namespace qs
