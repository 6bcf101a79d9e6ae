#pragma once

// QSLogFileInfo: one log file and its attributes, read once and cached (call
// reset() to read them again). The "archived" mark is the extended attribute
// "user.quayside.log.archived" on the file, so it survives restarts; a file
// system without user extended attributes treats every file as unarchived
// (and reports the failed setxattr on standard error).
//
// Creation date: the file's birth time (statx); on file systems that do not
// record one, the modification time stands in.
//
// Not thread-safe (the const queries fill the cache): each instance belongs
// to one queue at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qs {

class QSLogFileInfo {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr const char* kArchivedAttributeName = "user.quayside.log.archived";

  explicit QSLogFileInfo(std::filesystem::path filePath);

  const std::filesystem::path& filePath() const { return m_filePath; }
  std::string fileName() const { return m_filePath.filename().string(); }

  // The cached attributes; all zero/epoch when the file cannot be read.
  struct FileAttributes {
    bool exists = false;
    Clock::time_point creationDate{};
    Clock::time_point modificationDate{};
    uint64_t fileSize = 0;
  };
  const FileAttributes& fileAttributes() const;
  Clock::time_point creationDate() const { return fileAttributes().creationDate; }
  Clock::time_point modificationDate() const { return fileAttributes().modificationDate; }
  uint64_t fileSize() const { return fileAttributes().fileSize; }
  // Seconds since creation (never cached: time moves on).
  double age() const;

  bool isArchived() const;
  // Sets or removes the archived mark. A failure is reported on standard
  // error ("QSLogFileInfo: setxattr(...): error = <errno>") and leaves the
  // cached value unchanged.
  void setIsArchived(bool archived);

  // Forgets the cached attributes so the next query reads the file again.
  void reset();

  // Newest first by creation date; ties broken by modification date, then by
  // name, so the order is stable.
  static bool isNewerThan(const QSLogFileInfo& a, const QSLogFileInfo& b);

 private:
  std::filesystem::path m_filePath;
  mutable std::optional<FileAttributes> m_attributes;
  mutable std::optional<bool> m_isArchived;
};

}  // namespace qs
