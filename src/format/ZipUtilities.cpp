#include "format/ZipUtilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "format/ZipReader.h"
#include "format/ZipWriter.h"
#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "util/General.h"

namespace qs {

namespace {

namespace fs = std::filesystem;

std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string parentFolder(const std::string& path) {
  const fs::path parent = fs::absolute(fs::path(path)).parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

// A path zip cannot mistake for an option.
std::string argumentPath(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

// Moves everything in `from` into `to`, merging folders and replacing files
// or links of the same names; a link already in `to` is replaced, never
// followed. False when something could not be moved.
bool moveContents(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  bool ok = true;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path target = to / entry.path().filename();
    const fs::file_status existing = fs::symlink_status(target, ec);
    const bool sourceIsFolder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (sourceIsFolder && fs::is_directory(existing)) {
      ok = moveContents(entry.path(), target) && ok;
      continue;
    }
    if (fs::exists(existing)) {
      if (fs::is_directory(existing)) {
        QSLogError("\nZipUtilities.unzipFile. Cannot replace the folder '%s' with a file", target.c_str());
        ok = false;
        continue;
      }
      // A file or link replaces a file or link in one step; a folder needs
      // the way cleared first.
      if (sourceIsFolder) fs::remove(target, ec);
    }
    fs::rename(entry.path(), target, ec);
    if (ec) {
      QSLogError("\nZipUtilities.unzipFile. Cannot move '%s' into place: %s", target.c_str(), ec.message().c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool ZipUtilities::zipFile(const std::string& filePath, const std::string& renamingTo, const std::string& useTempDir,
                           int archiveFileHandle, const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  std::error_code ec;
  if (!fs::is_directory(useTempDir, ec)) {
    QSLogError("Cannot use '%s' as temp directory", useTempDir.c_str());
    return false;
  }
  const std::string entryName = lastPathComponent(renamingTo);
  if (entryName.empty() || entryName == "." || entryName == ".." || entryName == "/") {
    QSLogError("\nZipUtilities.zipFile. Unusable entry name '%s'", renamingTo.c_str());
    return false;
  }
  struct stat sourceInfo {};
  const uint64_t size = ::stat(filePath.c_str(), &sourceInfo) == 0 ? static_cast<uint64_t>(sourceInfo.st_size) : 0;

  // The entry looks as zip makes it from its named pipe: private to the
  // owner (the source's own mode and name stay out of the archive).
  ZipWriter writer(archiveFileHandle);
  ZipWriter::EntryOptions options;
  options.mode = S_IFREG | S_IRUSR | S_IWUSR;
  const ZipWriter::AddResult added = writer.addFile(filePath, entryName, options, handler);
  if (added != ZipWriter::AddResult::Added || !writer.commit()) return false;
  bool stop = false;
  handler(1.0, size, &stop);
  return !stop;
}

std::vector<std::string> ZipUtilities::argsForFileAtPath(const std::string& path, const std::string& archivePath,
                                                         uint64_t* dotSize, uint64_t* totalSize) {
  struct stat info {};
  const uint64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  const uint64_t dots = General::progressSizeForSize(size);
  if (dotSize) *dotSize = dots;
  if (totalSize) *totalSize = size;
  return {"-rjD", "-ds", stringWithFormat("%llu", static_cast<unsigned long long>(dots)), argumentPath(archivePath),
          argumentPath(path)};
}

uint64_t ZipUtilities::countDotsInData(const std::string& data, const std::string& filename) {
  if (filename.empty()) return 0;
  const size_t at = data.find(filename);
  if (at == std::string::npos) return 0;
  return static_cast<uint64_t>(
      std::count(data.begin() + static_cast<std::ptrdiff_t>(at + filename.size()), data.end(), '.'));
}

namespace {

// What zip's "-rjD" makes of one argument: a file is itself; a folder is
// every file below it (symbolic links followed), stored without folders and
// without folder entries. Empty when there is nothing to add, or when two
// files would get the same entry name.
std::vector<std::string> filesToAdd(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {path};
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> names;
  for (const std::string& file : files) names.push_back(lastPathComponent(file));
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    QSLogError("\nZipUtilities.zipFile. Two files under '%s' have the same name", path.c_str());
    return {};
  }
  return files;
}

uint64_t sizeOfFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Adds `path` (a file, or the files of a folder) to the open archive,
// reporting the fraction of `path`'s bytes added.
ZipWriter::AddResult addPath(ZipWriter& writer, const std::string& path, const ProgressHandler& handler) {
  const std::vector<std::string> files = filesToAdd(path);
  if (files.empty()) return ZipWriter::AddResult::Failed;
  uint64_t total = 0;
  for (const std::string& file : files) total += sizeOfFile(file);
  uint64_t before = 0;
  for (const std::string& file : files) {
    const uint64_t size = sizeOfFile(file);
    const ZipWriter::AddResult result =
        writer.addFile(file, lastPathComponent(file), {}, [&](double fraction, uint64_t, bool* stop) {
          const double overall = total == 0 ? fraction
                                            : (static_cast<double>(before) + static_cast<double>(size) * fraction) /
                                                  static_cast<double>(total);
          handler(std::min(1.0, overall), total, stop);
        });
    if (result != ZipWriter::AddResult::Added) return result;
    before += size;
  }
  return ZipWriter::AddResult::Added;
}

}  // namespace

bool ZipUtilities::zipFile(const std::string& filePath, const std::string& archivePath,
                           const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  std::error_code ec;
  if (!fs::exists(filePath, ec)) return false;
  Error error;
  std::unique_ptr<ZipWriter> writer = ZipWriter::openArchive(archivePath, &error);
  if (!writer) {
    QSLogError("\nZipUtilities.zipFile. Cannot add to the archive: %s", error.description.c_str());
    return false;
  }
  uint64_t total = 0;
  const ZipWriter::AddResult added = addPath(*writer, filePath, [&](double fraction, uint64_t size, bool* stop) {
    total = size;
    handler(fraction, size, stop);
  });
  // A stopped or failed addition leaves the archive as it was.
  if (added != ZipWriter::AddResult::Added || !writer->commit()) return false;
  bool stop = false;
  handler(1.0, total, &stop);
  return !stop;
}

bool ZipUtilities::zipFiles(const std::vector<std::string>& files, const std::string& archivePath,
                            const ProgressHandler& progressHandler) {
  const ProgressHandler& handler = progressHandler ? progressHandler : General::noProgressHandler();
  if (archivePath.empty()) return false;
  uint64_t total = 0;
  for (const std::string& file : files) total += sizeOfFile(file);

  // One writer for all files: the directory is written once at the end
  // instead of the archive being rewritten for every file. A file that fails
  // is left out; a stop keeps the files added before it.
  Error error;
  std::unique_ptr<ZipWriter> writer = ZipWriter::openArchive(archivePath, &error);
  if (!writer) {
    QSLogError("\nZipUtilities.zipFiles. Cannot add to the archive: %s", error.description.c_str());
    return false;
  }
  bool stop = false;
  bool lastOK = false;
  bool anyAdded = false;
  uint64_t bytesAdded = 0;
  double lastReported = 0.0;
  for (const std::string& file : files) {
    std::error_code ec;
    const uint64_t fileSize = sizeOfFile(file);
    ZipWriter::AddResult result = ZipWriter::AddResult::Failed;
    if (fs::exists(file, ec)) {
      result = addPath(*writer, file, [&](double fraction, uint64_t, bool* fileStop) {
        if (total != 0) {
          const double overall =
              (static_cast<double>(bytesAdded) + static_cast<double>(fileSize) * fraction) / static_cast<double>(total);
          if (overall - lastReported >= 0.01) {
            lastReported = overall;
            handler(std::min(1.0, overall), total, &stop);
          }
        }
        if (stop) *fileStop = true;
      });
    }
    if (result == ZipWriter::AddResult::Stopped || stop) {
      if (anyAdded && !writer->commit())
        QSLogError("\nZipUtilities.zipFiles. Cannot write the directory of '%s'", archivePath.c_str());
      return false;
    }
    lastOK = result == ZipWriter::AddResult::Added;
    if (lastOK) {
      bytesAdded += fileSize;
      anyAdded = true;
    }
  }
  if (!anyAdded) return false;  // a created archive is removed again
  if (!writer->commit()) return false;
  if (!lastOK) return false;
  handler(1.0, total, &stop);
  return !stop;
}

bool ZipUtilities::isSafeEntryName(const std::string& name) {
  return ZipReader::isSafeEntryName(name, ZipReader::Names::Paths);
}

std::vector<std::string> ZipUtilities::getPaths(const std::string& archivePath) {
  Error error;
  const std::unique_ptr<ZipReader> reader = ZipReader::open(archivePath, &error);
  if (!reader) {
    QSLogError("\nZipUtilities.getPaths. Cannot read the archive: %s", error.description.c_str());
    return {};
  }
  return reader->names();
}

bool ZipUtilities::unzipFile(const std::string& archivePath) {
  const std::string folder = parentFolder(archivePath);
  Error error;
  const std::unique_ptr<ZipReader> reader = ZipReader::open(archivePath, &error);
  if (!reader || reader->entries().empty()) {
    QSLogError("\nZipUtilities.unzipFile. Cannot list the archive '%s'%s%s", archivePath.c_str(), reader ? "" : ": ",
               reader ? "" : error.description.c_str());
    return false;
  }
  // Checked before anything is written.
  for (const std::string& name : reader->names()) {
    if (!isSafeEntryName(name)) {
      QSLogError("\nZipUtilities.unzipFile. Refusing the archive '%s': the entry '%s' would unpack outside its folder",
                 archivePath.c_str(), name.c_str());
      return false;
    }
  }

  // Straight into the folder, all or nothing. Only when something is in the
  // way (a link or file where the archive has a folder) is the archive
  // unpacked into a fresh private folder whose content is then moved into
  // place: what is in the way is replaced, never written through.
  if (reader->extractAll(folder, {}, &error)) return true;
  if (error.code != EEXIST) {
    QSLogError("\nZipUtilities.unzipFile. Cannot unpack '%s': %s", archivePath.c_str(), error.description.c_str());
    return false;
  }
  std::string scratch = (fs::path(folder) / ".unzip-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    QSLogError("\nZipUtilities.unzipFile. Cannot make a folder in '%s': %s", folder.c_str(), std::strerror(errno));
    return false;
  }
  std::error_code ec;
  bool ok = reader->extractAll(scratch, {}, &error);
  if (!ok)
    QSLogError("\nZipUtilities.unzipFile. Cannot unpack '%s': %s", archivePath.c_str(), error.description.c_str());
  ok = ok && moveContents(scratch, folder);
  fs::remove_all(scratch, ec);
  return ok;
}

}  // namespace qs
