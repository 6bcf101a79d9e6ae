/*
 * Describes one log file, reading its statx size and dates and its archived extended attribute on
 * first query and caching them in mutable optionals that reset() clears; age() and isNewerThan()
 * read through that cache, so changes on disk show only after reset().
 */
#include "logging/QSLogFileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>

namespace qs {

namespace {

QSLogFileInfo::Clock::time_point toTimePoint(const statx_timestamp& ts) {
  using namespace std::chrono;
  return QSLogFileInfo::Clock::time_point(
      duration_cast<QSLogFileInfo::Clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

QSLogFileInfo::QSLogFileInfo(std::filesystem::path filePath) : m_filePath(std::move(filePath)) {}

const QSLogFileInfo::FileAttributes& QSLogFileInfo::fileAttributes() const {
  if (m_attributes) return *m_attributes;
  FileAttributes attributes;
  struct statx st {};
  // A failed statx leaves the defaults, and that result is cached too, so a missing file stays
  // reported as absent until reset().
  if (::statx(AT_FDCWD, m_filePath.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) == 0) {
    attributes.exists = true;
    attributes.fileSize = st.stx_size;
    attributes.modificationDate = toTimePoint(st.stx_mtime);
    attributes.creationDate = (st.stx_mask & STATX_BTIME) ? toTimePoint(st.stx_btime) : attributes.modificationDate;
  }
  m_attributes = attributes;
  return *m_attributes;
}

double QSLogFileInfo::age() const { return std::chrono::duration<double>(Clock::now() - creationDate()).count(); }

bool QSLogFileInfo::isArchived() const {
  if (!m_isArchived) {
    // With a null buffer getxattr only reports the value's length, so any present mark counts as
    // archived; any error, an absent attribute included, reads as unarchived.
    m_isArchived = ::getxattr(m_filePath.c_str(), kArchivedAttributeName, nullptr, 0) >= 0;
  }
  return *m_isArchived;
}

void QSLogFileInfo::setIsArchived(bool archived) {
  if (archived) {
    const char value = 1;
    if (::setxattr(m_filePath.c_str(), kArchivedAttributeName, &value, 1, 0) != 0) {
      std::fprintf(stderr, "QSLogFileInfo: setxattr(%s, %s): error = %i\n", fileName().c_str(), kArchivedAttributeName,
                   errno);
      return;
    }
  } else {
    // ENODATA means no mark was set, which is already the wanted state, so it is not reported.
    if (::removexattr(m_filePath.c_str(), kArchivedAttributeName) != 0 && errno != ENODATA) {
      std::fprintf(stderr, "QSLogFileInfo: removexattr(%s, %s): error = %i\n", fileName().c_str(),
                   kArchivedAttributeName, errno);
      return;
    }
  }
  m_isArchived = archived;
}

void QSLogFileInfo::reset() {
  m_attributes.reset();
  m_isArchived.reset();
}

// Descending order for std::sort; the name tiebreak makes files with equal dates sort the same way
// each time.
bool QSLogFileInfo::isNewerThan(const QSLogFileInfo& a, const QSLogFileInfo& b) {
  if (a.creationDate() != b.creationDate()) return a.creationDate() > b.creationDate();
  if (a.modificationDate() != b.modificationDate()) return a.modificationDate() > b.modificationDate();
  return a.fileName() > b.fileName();
}

}  // namespace qs
