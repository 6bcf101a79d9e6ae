/*
 * Restores items from the service. A file gets a scratch folder of its own, and doProcessFileItem
 * works in it: it finds the version, asks where its data lies, gets the shared key, then
 * downloads, decrypts and unpacks each piece. A delta version is rebuilt from its first two
 * pieces, and the result is placed in the save folder. A folder lists its children page by page
 * into sub-tickets that share the parent's key holder. After each slow step, m_isOK is checked so
 * that a cancel stops the work without placing anything.
 */
#include "restore/RecoveryTicket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "delta/delta_if.h"
#include "format/AESCrypt.h"
#include "format/ZipReader.h"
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
  // A function-local static, so it is built once even when first reached from several threads.
  static std::mutex lock;
  return lock;
}

bool rebuildFromDelta(const std::string& original, const std::string& delta, const std::string& output,
                      std::string* reason) {
  std::lock_guard<std::mutex> lock(deltaLibraryLock());
  // Init and cleanup wrap every rebuild, inside the lock.
  qs_delta_init(QS_DELTA_VERSION);
  bool ok = false;
  if (qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(original.c_str(), delta.c_str(), output.c_str())) {
    int step;
    // Each call does one step; the loop ends at zero or below.
    while ((step = qs_delta_applydelta_work(ctx, 1)) > 0) {
    }
    // A negative step ends the context with 1 and counts as a failure, whatever end returns.
    if (step < 0) {
      qs_delta_applydelta_end(ctx, 1);
    } else {
      ok = qs_delta_applydelta_end(ctx, 0) == 0;
    }
  }
  // The reason comes from the library's error text, including when begin returned no context.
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
  // A network drive name loses its two leading backslashes before the check, so `\\Srv` is checked
  // as `Srv`.
  if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
  if (!RestorePlacement::isSafeItemName(name)) {
    fail("the service named the folder in a way that cannot be a folder name");
    return;
  }
  const std::string target =
      (fs::path(m_saveFolder) / StringMethods::SK_localNameFromServicePathComponent(name)).string();
  std::vector<std::shared_ptr<BaseTicket>> children;
  // Paging example: with a total of 120, the pages of 50, 50 and 20 move start to 50, 100 and 120,
  // and then the loop stops. If the service leaves total at -1, the loop stops after the first
  // page.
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
      // Entries that cannot be parsed are skipped without failing the folder.
      if (!child) continue;
      // The child's place is this folder, whatever the entry says.
      child->systemName = item().systemName;
      child->folderPath = item().servicePath();
      auto sub = std::make_shared<RecoveryTicket>(*child, servicePtr(), m_versionSelections, target, m_scratchRoot);
      // Points at the parent's key holder, so the whole tree asks the service for the key once.
      sub->m_sharedKey = m_sharedKey;
      children.push_back(std::move(sub));
    }
    start += static_cast<int64_t>(page->size());
    if (start >= total) break;
  }
  // A cancel during listing queues no children at all.
  if (!m_isOK) return;
  addSubtickets(children);
}

void RecoveryTicket::processFileItem() {
  // Each file gets a fresh uuid-named folder. It is removed after the work whatever the outcome,
  // and removal errors are ignored.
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

bool RecoveryTicket::extractPieces(const std::string& archive, const std::string& scratch,
                                   std::vector<std::string>* pieces, std::string* problem) {
  Error error;
  const std::unique_ptr<ZipReader> reader = ZipReader::open(archive, &error);
  // An archive with no entries is refused like one that cannot be opened.
  if (!reader || reader->entries().empty()) {
    *problem = "the downloaded archive could not be unpacked";
    return false;
  }
  // An archive that could place anything outside its folder is refused as
  // a whole, though its names are never used here.
  const std::vector<ZipReader::Entry>& entries = reader->entries();
  for (const ZipReader::Entry& entry : entries)
    if (!ZipReader::isSafeEntryName(entry.name)) {
      QSLogError("Refusing the downloaded archive: the entry '%s' would unpack outside its folder", entry.name.c_str());
      *problem = "the downloaded archive could not be unpacked";
      return false;
    }
  // Of several entries only those named "_…_…" are pieces of the version.
  static const std::regex kPieceName("_.*_.*");
  std::vector<size_t> kept;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries.size() == 1 || std::regex_match(entries[i].name, kPieceName)) kept.push_back(i);
  struct statvfs space {};
  // When statvfs fails, the free-space check below is skipped.
  const bool knowSpace = ::statvfs(scratch.c_str(), &space) == 0;
  for (const size_t i : kept) {
    const ZipReader::Entry& entry = entries[i];
    if (entry.isDirectory() || entry.isSpecial()) {
      *problem = "the downloaded archive holds no file named " + entry.name;
      return false;
    }
    // The declared size bounds what the entry may write; more than the free
    // space is refused before a byte is written.
    if (knowSpace && entry.uncompressedSize > static_cast<uint64_t>(space.f_bavail) * space.f_frsize) {
      *problem = "the restored file would not fit on the disk of the scratch folder";
      return false;
    }
    const std::string piece = (fs::path(scratch) / RestorePlacement::uuid()).string();
    // O_EXCL and O_NOFOLLOW refuse an existing file or a symlink at that name. The file starts at
    // 0600 until fchmod runs.
    const int fd = ::open(piece.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *problem = "the scratch folder could not take a file: " + Error::fromErrno(errno, piece).description;
      return false;
    }
    bool ok = reader->extractEntry(i, fd, &error);
    if (ok) {
      // The file's permissions and modification time, as it was backed up.
      const uint32_t mode = entry.unixMode() & 0777;
      ::fchmod(fd, mode != 0 ? mode : 0644);
      // The access time is left unchanged, and the modification time gets the entry's seconds with
      // zero nanoseconds.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {entry.modificationTime(), 0}};
      ::futimens(fd, times);
    }
    // A close error counts only when extraction had succeeded, so the first error is the one
    // reported.
    if (::close(fd) != 0 && ok) {
      error = Error::fromErrno(errno, piece);
      ok = false;
    }
    // Only the partial piece is unlinked; earlier pieces go with the scratch folder.
    if (!ok) {
      ::unlink(piece.c_str());
      *problem = "the downloaded archive could not be unpacked: " + error.description;
      return false;
    }
    // Pieces follow the details' order, then the archive order, so pieces[0] is the whole file and
    // pieces[1] the delta.
    pieces->push_back(piece);
  }
  return true;
}

std::optional<std::string> RecoveryTicket::encryptionKey() {
  // The holder's lock lets one ticket ask at a time. A failed request leaves the key unset, so the
  // next call asks again.
  std::lock_guard<std::mutex> lock(m_sharedKey->lock);
  if (!m_sharedKey->key) m_sharedKey->key = service().encryptionKey();
  return m_sharedKey->key;
}

std::optional<RestoreVersion> RecoveryTicket::getVersionForItem() {
  auto chosen = m_versionSelections.find(item().fileID);
  // A chosen version is used without asking the service.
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
  // This is the first estimate, replaced by any length a download announces; for example, a sizeKb
  // of 3 gives 3072.
  m_expectedLength = version->sizeKb * 1024;

  std::optional<std::vector<AdditionalRecoveryDetails>> details =
      AdditionalRecoveryDetails::getRecoveryDetailsForFileListIDDeltaID(service(), version->fileListIDDeltaID());
  if (!m_isOK) return;
  if (!details || details->empty()) return fail("the service did not say where the version's data lies");
  std::optional<std::string> key = encryptionKey();
  if (!m_isOK) return;
  if (!key) return fail("the account's file key could not be had");

  std::vector<std::string> pieces;
  for (const AdditionalRecoveryDetails& detail : *details) {
    const std::string u = RestorePlacement::uuid();
    const std::string encrypted = (fs::path(scratch) / (u + ".zip.aes")).string();
    Error error;
    m_downloading = true;
    // Progress adds up over details: after 1000 bytes from the first detail, 200 received in the
    // second reports 1200.
    const int64_t before = m_downloadedSize;
    const bool downloaded = service().download(
        detail.downloadURL, encrypted,
        [this, before](int64_t received, int64_t announced) {
          if (announced > 0) m_expectedLength = announced;
          m_downloadedSize = before + received;
          NotificationCenter::defaultCenter().post(kRecoveryTicketDownloadProgressNotification, this);
          // Returning false, once cancelled, stops the download.
          return m_isOK.load();
        },
        &error);
    // Cleared before the checks, so isDownloading is false after a failure too.
    m_downloading = false;
    if (!m_isOK) return;
    if (!downloaded) return fail("the download failed: " + error.description);

    // The archive is decrypted next to the download, and the entries kept
    // are written to files of the scratch folder named here, never by their
    // names in the archive: no entry name can reach the file system, and
    // entries of two archives can never meet under one name.
    const std::string archive = (fs::path(scratch) / (u + ".zip")).string();
    // The detail's flag picks AES-256, otherwise AES-128.
    const int mode = detail.aesCipherMode ? AESCrypt::kCipherModeAES256 : AESCrypt::kCipherModeAES128;
    const bool decrypted = AESCrypt::AESProcessFile(
        encrypted, archive, 1, mode, *key, [this](double, uint64_t, bool* stop) { *stop = !m_isOK; }, &error);
    std::error_code ec;
    // The encrypted file is removed whether or not decryption succeeded.
    fs::remove(encrypted, ec);
    if (!m_isOK) return;
    if (!decrypted) return fail("the downloaded data could not be decrypted: " + error.description);
    std::string problem;
    if (!extractPieces(archive, scratch, &pieces, &problem)) return fail(problem);
    fs::remove(archive, ec);
  }
  if (!m_isOK) return;

  std::string result;
  // Two or more pieces are rebuilt into a new scratch file from the first and the second.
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
  // Its error is ignored; placeFile reports a folder that cannot take the file.
  fs::create_directories(m_saveFolder, ec);
  Error error;
  const std::string placed = RestorePlacement::placeFile(result, m_saveFolder, item().name, &error);
  // placeFile signals failure with an empty path.
  if (placed.empty()) return fail("the restored file could not be moved into place: " + error.description);
  // Taken because restoredPath may read the path from another thread.
  std::lock_guard<std::mutex> lock(m_pathLock);
  m_restoredPath = placed;
}

}  // namespace qs
