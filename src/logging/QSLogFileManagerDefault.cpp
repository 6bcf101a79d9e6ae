/*
 * Keeps one folder of log files: operations that touch the folder or the limit take m_mutex,
 * directly or through another public call, and then use the Locked helpers, which never lock again
 * because std::mutex is not recursive. Listing keeps regular files whose names pass isLogFile(),
 * sorting wraps them in QSLogFileInfo ordered by isNewerThan, and each successful
 * createNewLogFile() prunes the folder right after making its file.
 */
#include "logging/QSLogFileManagerDefault.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/StringFormat.h"
#include "platform/XdgPaths.h"

namespace qs {

namespace {

// Six upper-case hexadecimal digits: the first six characters of a random
// (version 4) UUID, whose leading 24 bits are all random.
std::string newFileNameToken() {
  // Seeded once per thread from random_device, so threads never share or race on one generator.
  thread_local std::mt19937 generator{std::random_device{}()};
  // The mask keeps the low 24 bits, and %06X pads to six digits: 0xA1F gives "000A1F".
  const uint32_t bits = generator() & 0xFFFFFFu;
  return stringWithFormat("%06X", bits);
}

}  // namespace

QSLogFileManagerDefault::QSLogFileManagerDefault(std::filesystem::path logsDirectory)
    : m_logsDirectory(logsDirectory.empty() ? defaultLogsDirectory() : std::move(logsDirectory)) {}

std::filesystem::path QSLogFileManagerDefault::defaultLogsDirectory() {
  std::filesystem::path base = XdgPaths::stateHome();
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  std::string processName = XdgPaths::executableName();
  // program_invocation_short_name is the glibc name the process was started under, used when no
  // executable name is found.
  if (processName.empty()) processName = program_invocation_short_name;
  return base / "logs" / processName;
}

size_t QSLogFileManagerDefault::maximumNumberOfLogFiles() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_maximumNumberOfLogFiles;
}

void QSLogFileManagerDefault::setMaximumNumberOfLogFiles(size_t maximumNumberOfLogFiles) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An unchanged limit skips the directory scan that pruning needs.
  if (m_maximumNumberOfLogFiles == maximumNumberOfLogFiles) return;
  m_maximumNumberOfLogFiles = maximumNumberOfLogFiles;
  deleteOldLogFilesLocked();
}

std::filesystem::path QSLogFileManagerDefault::logsDirectory() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ensureLogsDirectoryLocked();
  return m_logsDirectory;
}

bool QSLogFileManagerDefault::ensureLogsDirectoryLocked() {
  std::error_code ec;
  // Checked on every call, so a folder removed while the process runs is made again on next use.
  if (std::filesystem::is_directory(m_logsDirectory, ec)) return true;
  std::filesystem::create_directories(m_logsDirectory, ec);
  if (ec) {
    std::fprintf(stderr, "QSLogFileManagerDefault: Error creating logsDirectory: %s\n",
                 (m_logsDirectory.string() + ": " + ec.message()).c_str());
    return false;
  }
  return true;
}

bool QSLogFileManagerDefault::isLogFile(const std::string& fileName) {
  static constexpr const char* kPrefix = "log-";
  static constexpr size_t kTokenLength = 6;
  // Ten characters is the length of "log-" plus the six-digit token, so shorter names are rejected
  // before the loop reads past them.
  if (fileName.size() < 10 || fileName.compare(0, 4, kPrefix) != 0) return false;
  for (size_t i = 4; i < 4 + kTokenLength; ++i) {
    const char c = fileName[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::vector<std::filesystem::path> QSLogFileManagerDefault::unsortedLogFilePathsLocked() {
  std::vector<std::filesystem::path> paths;
  if (!ensureLogsDirectoryLocked()) return paths;
  std::error_code ec;
  // An iteration error ends the loop quietly, returning whatever was found before it.
  for (std::filesystem::directory_iterator it(m_logsDirectory, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isLogFile(it->path().filename().string())) continue;
    std::error_code typeError;
    // Directories or other entries that happen to carry a log-file name are skipped.
    if (!it->is_regular_file(typeError)) continue;
    paths.push_back(it->path());
  }
  return paths;
}

std::vector<QSLogFileInfo> QSLogFileManagerDefault::sortedLogFileInfosLocked() {
  std::vector<QSLogFileInfo> infos;
  for (auto& path : unsortedLogFilePathsLocked()) infos.emplace_back(std::move(path));
  std::sort(infos.begin(), infos.end(), QSLogFileInfo::isNewerThan);
  return infos;
}

std::vector<std::filesystem::path> QSLogFileManagerDefault::unsortedLogFilePaths() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return unsortedLogFilePathsLocked();
}

std::vector<std::string> QSLogFileManagerDefault::unsortedLogFileNames() {
  std::vector<std::string> names;
  // Each list call reads the folder afresh under the lock; nothing is cached between calls.
  for (const auto& path : unsortedLogFilePaths()) names.push_back(path.filename().string());
  return names;
}

std::vector<QSLogFileInfo> QSLogFileManagerDefault::unsortedLogFileInfos() {
  std::vector<QSLogFileInfo> infos;
  for (auto& path : unsortedLogFilePaths()) infos.emplace_back(std::move(path));
  return infos;
}

std::vector<QSLogFileInfo> QSLogFileManagerDefault::sortedLogFileInfos() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return sortedLogFileInfosLocked();
}

std::vector<std::filesystem::path> QSLogFileManagerDefault::sortedLogFilePaths() {
  std::vector<std::filesystem::path> paths;
  for (const auto& info : sortedLogFileInfos()) paths.push_back(info.filePath());
  return paths;
}

std::vector<std::string> QSLogFileManagerDefault::sortedLogFileNames() {
  std::vector<std::string> names;
  for (const auto& info : sortedLogFileInfos()) names.push_back(info.fileName());
  return names;
}

std::optional<std::filesystem::path> QSLogFileManagerDefault::createNewLogFile() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!ensureLogsDirectoryLocked()) return std::nullopt;
  // 16^6 names: a clash is rare, but the loop must end even in a folder that
  // somehow holds all of them.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Each attempt draws a fresh token, so after EEXIST the next name is a new one.
    const std::filesystem::path path = m_logsDirectory / ("log-" + newFileNameToken() + ".txt");
    // O_EXCL: never truncate or share a file another process created first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "QSLogFileManagerDefault: Error creating log file %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
    ::close(fd);
    // Pruning after creation: the new, unarchived file is normally the newest and so stays out of
    // the count, while older files beyond the limit go.
    deleteOldLogFilesLocked();
    return path;
  }
  std::fprintf(stderr, "QSLogFileManagerDefault: no free log file name in %s\n", m_logsDirectory.c_str());
  return std::nullopt;
}

void QSLogFileManagerDefault::didArchiveLogFile(const std::filesystem::path&) {}

void QSLogFileManagerDefault::didRollAndArchiveLogFile(const std::filesystem::path&) {}

void QSLogFileManagerDefault::deleteOldLogFiles() {
  std::lock_guard<std::mutex> lock(m_mutex);
  deleteOldLogFilesLocked();
}

void QSLogFileManagerDefault::deleteOldLogFilesLocked() {
  std::vector<QSLogFileInfo> infos = sortedLogFileInfosLocked();
  // Worked example: limit 5 and eight files with the newest unarchived gives first 1, so indexes 6
  // and 7 are deleted and six files remain; with the newest archived, indexes 5 to 7 go.
  size_t first = 0;
  // The newest file, while unarchived, is the one being written.
  if (!infos.empty() && !infos.front().isArchived()) first = 1;
  for (size_t i = first + m_maximumNumberOfLogFiles; i < infos.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(infos[i].filePath(), ec);
    // A file already gone, say removed by another process, is not an error.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      std::fprintf(stderr, "QSLogFileManagerDefault: Error deleting log file %s: %s\n", infos[i].filePath().c_str(),
                   ec.message().c_str());
    }
  }
}

}  // namespace qs
