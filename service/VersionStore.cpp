#include "service/VersionStore.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <system_error>

#include "delta/delta_if.h"
#include "format/AESCrypt.h"
#include "format/ZipReader.h"
#include "format/ZipUtilities.h"
#include "logging/Log.h"
#include "service/PasswordHash.h"

namespace qs::service {

namespace {

namespace fs = std::filesystem;

// The delta library keeps its error text process-wide: one encoding at a time.
std::mutex g_deltaMutex;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A private folder under <data>/tmp, removed with the object.
class WorkFolder {
 public:
  explicit WorkFolder(const fs::path& dataDirectory) : m_path(dataDirectory / "tmp" / ("version-" + randomToken(12))) {
    std::error_code ec;
    m_ok = fs::create_directories(m_path / "new", ec) && fs::create_directories(m_path / "base", ec) &&
           fs::create_directories(m_path / "out", ec);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  bool ok() const { return m_ok; }
  fs::path operator/(const std::string& name) const { return m_path / name; }

 private:
  fs::path m_path;
  bool m_ok = false;
};

// Decrypts a stored file (a zip of one file) and unpacks it into `folder`.
// Returns the path of the one entry, or an empty path. The entry may not
// yield more than it declares, nor more than fits on the disk.
fs::path unpackStoredFile(const fs::path& blob, int cipherMode, const std::string& key, const fs::path& folder) {
  fs::path archive = folder / "stored.zip";
  Error error;
  if (!AESCrypt::AESProcessFile(blob.string(), archive.string(), 1, cipherMode, key, {}, &error)) {
    QSLogWarn("\nVersionStore.unpack. Cannot decrypt %s: %s", blob.c_str(), error.description.c_str());
    return {};
  }
  std::unique_ptr<ZipReader> reader = ZipReader::open(archive.string(), &error);
  ZipReader::ExtractOptions options;
  options.names = ZipReader::Names::PlainNames;
  options.keepModes = false;
  if (!reader || reader->entries().size() != 1 || reader->entries()[0].name == "stored.zip" ||
      !reader->extractAll(folder.string(), options, &error)) {
    QSLogWarn("\nVersionStore.unpack. %s is not a zip of one file: %s", blob.c_str(),
              reader ? error.description.c_str() : "unreadable");
    return {};
  }
  std::error_code ec;
  fs::remove(archive, ec);
  fs::path entry = folder / reader->entries()[0].name;
  return fs::is_regular_file(entry, ec) ? entry : fs::path();
}

// Rebuilds a version kept whole at `destination`: the one entry of the
// decrypted zip is streamed to a temporary file beside it and renamed into
// place once its size and CRC-32 are right, so a failure leaves nothing
// there. No folder is made for it (on a file system a folder costs more than
// the small file it would hold).
bool restoreWholeVersion(const fs::path& dataDirectory, const fs::path& blob, int cipherMode, const std::string& key,
                         const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(dataDirectory / "tmp", ec);
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } archive{dataDirectory / "tmp" / ("restore-" + randomToken(12) + ".zip")};
  Error error;
  if (!AESCrypt::AESProcessFile(blob.string(), archive.path.string(), 1, cipherMode, key, {}, &error)) {
    QSLogWarn("\nVersionStore.restore. Cannot decrypt %s: %s", blob.c_str(), error.description.c_str());
    return false;
  }
  std::unique_ptr<ZipReader> reader = ZipReader::open(archive.path.string(), &error);
  if (!reader || reader->entries().size() != 1 || reader->entries()[0].isDirectory()) {
    QSLogWarn("\nVersionStore.restore. %s is not a zip of one file", blob.c_str());
    return false;
  }
  const fs::path partial = destination.parent_path() / (".restore-" + randomToken(8));
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && reader->extractEntry(0, fd, &error);
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  ok = ok && ::rename(partial.c_str(), destination.c_str()) == 0;
  if (!ok) {
    QSLogWarn("\nVersionStore.restore. Cannot rebuild %s from %s: %s", destination.c_str(), blob.c_str(),
              fd < 0 ? std::strerror(errno) : error.description.c_str());
    ::unlink(partial.c_str());
  }
  return ok;
}

// Runs one job of the delta library to its end: `begin` makes its context,
// `work` and `finish` are the library's work and end calls for it.
template <typename Context>
bool runDeltaJob(Context* (*begin)(const char*, const char*, const char*), int (*work)(Context*, int),
                 int (*finish)(Context*, int), const fs::path& a, const fs::path& b, const fs::path& out,
                 const char* what) {
  std::lock_guard<std::mutex> lock(g_deltaMutex);
  if (qs_delta_init(QS_DELTA_VERSION) != 0) return false;
  Context* ctx = begin(a.c_str(), b.c_str(), out.c_str());
  int left = ctx ? 0 : -1;
  if (ctx) {
    do left = work(ctx, 1000);
    while (left > 0);
    int end = finish(ctx, left == 0 ? 0 : 1);
    if (left == 0) left = end;
  }
  if (left != 0) {
    char text[512];
    qs_delta_get_error(text, sizeof text);
    QSLogWarn("\nVersionStore. Cannot %s a delta: %s", what, text);
  }
  qs_delta_cleanup();
  return left == 0;
}

// Encodes the delta that turns `original` into `updated`.
bool makeDelta(const fs::path& original, const fs::path& updated, const fs::path& delta) {
  return runDeltaJob<qs_delta_make_ctx>(
      [](const char* o, const char* u, const char* d) { return qs_delta_makedelta_begin(o, u, d, 6, -1); },
      qs_delta_makedelta_work, qs_delta_makedelta_end, original, updated, delta, "encode");
}

// Applies `delta` to `original`, writing `out`.
bool applyDelta(const fs::path& original, const fs::path& delta, const fs::path& out) {
  return runDeltaJob<qs_delta_apply_ctx>(qs_delta_applydelta_begin, qs_delta_applydelta_work, qs_delta_applydelta_end,
                                         original, delta, out, "apply");
}

int64_t fileSize(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

VersionStore::VersionStore(ServiceStore& store, bool deltaVersions, std::vector<std::string> aes128Patterns)
    : m_store(store), m_deltaVersions(deltaVersions), m_aes128Patterns(std::move(aes128Patterns)) {}

int VersionStore::cipherModeForName(const std::string& serverFileName) {
  size_t dot = serverFileName.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : lowercase(serverFileName.substr(dot + 1));
  return extension == "aec" || extension == "xceedenc" ? AESCrypt::kCipherModeAES128 : AESCrypt::kCipherModeAES256;
}

bool VersionStore::wantsAES128(const std::string& clientFileName) const {
  return std::any_of(m_aes128Patterns.begin(), m_aes128Patterns.end(), [&](const std::string& pattern) {
    return fnmatch(pattern.c_str(), clientFileName.c_str(), 0) == 0;
  });
}

bool VersionStore::refile(const AccountRecord& account, int64_t folderId, int64_t versionId) {
  if (!enabled()) return false;
  std::optional<VersionRecord> version = m_store.version(account.id, versionId);
  if (!version || version->isDelta) return false;
  size_t cut = version->actualFilePath.find_last_of("\\/");
  std::string clientName = cut == std::string::npos ? version->actualFilePath : version->actualFilePath.substr(cut + 1);
  const int uploadedMode = cipherModeForName(version->encryptedFileName);
  const bool toAES128 = wantsAES128(clientName) && uploadedMode != AESCrypt::kCipherModeAES128;

  // The previous whole version of the file, the one a delta is made against.
  std::optional<VersionRecord> baseline;
  if (m_deltaVersions) {
    for (const VersionRecord& v : m_store.fileVersions(account.id, version->fileId)) {
      if (v.id < versionId && !v.isDelta && (!baseline || v.id > baseline->id)) baseline = v;
    }
  }
  if (!toAES128 && !baseline) return false;

  WorkFolder work(m_store.dataDirectory());
  if (!work.ok()) return false;
  fs::path updated = unpackStoredFile(version->blobPath, uploadedMode, account.encryptionKey, work / "new");
  if (updated.empty()) return false;

  // The zip to keep: the delta's when one is worth keeping, else the upload's.
  fs::path keptZip = work / "new.zip";
  bool isDelta = false;
  if (baseline) {
    fs::path original = unpackStoredFile(baseline->blobPath, cipherModeForName(baseline->encryptedFileName),
                                         account.encryptionKey, work / "base");
    // The delta is zipped under the new upload's entry name, which differs
    // from the baseline's, so that both unpack side by side.
    fs::path delta = work / "out" / updated.filename().string();
    fs::path deltaZip = work / "delta.zip";
    if (!original.empty() && makeDelta(original, updated, delta) &&
        ZipUtilities::zipFile(delta.string(), deltaZip.string(), {})) {
      // AES adds at most one block; a delta that does not save that much is
      // not worth the extra download.
      if (fileSize(deltaZip) + static_cast<int64_t>(AESCrypt::kBlockSize) < version->byteCount) {
        keptZip = deltaZip;
        isDelta = true;
      }
    }
  }
  if (!isDelta && !toAES128) return false;
  if (!isDelta && !ZipUtilities::zipFile(updated.string(), keptZip.string(), {})) {
    QSLogError("\nVersionStore.refile. Cannot write %s", keptZip.c_str());
    return false;
  }

  const int mode = toAES128 ? AESCrypt::kCipherModeAES128 : uploadedMode;
  const std::string name = toAES128 ? version->encryptedFileName + ".aec" : version->encryptedFileName;
  // The new bytes become an upload row of their own (a name no client can
  // send, as it holds "/"), whose blob the version then takes over.
  std::optional<UploadState> blob =
      m_store.makeUpload(account.id, folderId, "refile/" + std::to_string(versionId) + "/" + randomToken(6));
  if (!blob) return false;
  std::error_code ec;
  fs::create_directories(blob->blobPath.parent_path(), ec);
  Error error;
  int64_t byteCount = -1;
  if (AESCrypt::AESProcessFile(keptZip.string(), blob->blobPath.string(), AESCrypt::kOperationEncrypt, mode,
                               account.encryptionKey, {}, &error)) {
    // Flushed before the row points at it.
    int fd = ::open(blob->blobPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fsync(fd) == 0)
      byteCount = fileSize(blob->blobPath);
    else
      QSLogError("\nVersionStore.refile. Cannot write %s: %s", blob->blobPath.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
  } else {
    QSLogError("\nVersionStore.refile. Cannot write version %lld to %s: %s", static_cast<long long>(versionId),
               blob->blobPath.c_str(), error.description.c_str());
  }
  if (byteCount < 0 ||
      !m_store.refileVersion(versionId, blob->id, isDelta, isDelta ? baseline->id : 0, byteCount, name)) {
    if (!m_store.dropUpload(blob->id))
      QSLogWarn("\nVersionStore.refile. Cannot drop the unused blob of version %lld",
                static_cast<long long>(versionId));
    return false;
  }
  QSLogInfo("\nVersionStore.refile. Version %lld of \"%s\" kept %s%s", static_cast<long long>(versionId),
            account.userName.c_str(), isDelta ? "as a delta" : "whole", toAES128 ? " in AES-128" : "");
  return true;
}

bool VersionStore::restoreVersion(ServiceStore& store, const AccountRecord& account, const VersionRecord& version,
                                  const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  const int cipherMode = cipherModeForName(version.encryptedFileName);
  if (!version.isDelta)
    return restoreWholeVersion(store.dataDirectory(), version.blobPath, cipherMode, account.encryptionKey, destination);
  WorkFolder work(store.dataDirectory());
  if (!work.ok()) return false;
  fs::path unpacked = unpackStoredFile(version.blobPath, cipherMode, account.encryptionKey, work / "new");
  if (unpacked.empty()) return false;
  std::optional<VersionRecord> base = store.version(account.id, version.baselineId);
  const fs::path baseFile = work / "out" / "base";
  if (!base || base->isDelta || !restoreVersion(store, account, *base, baseFile)) return false;
  if (!applyDelta(baseFile, unpacked, destination)) {
    fs::remove(destination, ec);
    return false;
  }
  return true;
}

}  // namespace qs::service
