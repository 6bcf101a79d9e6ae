/*
 * Tests QSLogFileInfo. The archived mark is kept as a user extended attribute on the file, so a
 * new reader sees it. A failed mark is reported on standard error and the cached value stays
 * unchanged. Size and dates are cached until reset().
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/TempDir.h"
#include "logging/LoggingTestSupport.h"
#include "logging/QSLogFileInfo.h"

namespace qs {
namespace {

using test::TempDir;

TEST(QSLogFileInfoTest, ArchivedMarkIsStoredOnTheFile) {
  TempDir tmp;
  QS_SKIP_WITHOUT_XATTRS(tmp.path());
  const auto path = tmp / "log-ABCDEF.txt";
  test::writeFile(path, "");

  QSLogFileInfo info(path);
  EXPECT_FALSE(info.isArchived());
  info.setIsArchived(true);
  EXPECT_TRUE(info.isArchived());
  EXPECT_TRUE(QSLogFileInfo(path).isArchived()) << "a fresh reader sees the mark";
  char value;
  // The attribute holds a one-byte value.
  EXPECT_EQ(::getxattr(path.c_str(), "user.quayside.log.archived", &value, 1), 1);

  test::StderrCapture capture;
  info.setIsArchived(false);
  info.setIsArchived(false);  // removing an absent mark is not an error
  // Neither removal printed anything, including the second one, whose mark was already gone.
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(QSLogFileInfo(path).isArchived());
}

TEST(QSLogFileInfoTest, ReportsAFailedMarkAndKeepsTheOldValue) {
  TempDir tmp;
  QSLogFileInfo missing(tmp / "log-ABCDEF.txt");
  test::StderrCapture capture;
  // The file does not exist, so setxattr fails with errno 2 (ENOENT). The message names the file
  // by its file name only.
  missing.setIsArchived(true);
  EXPECT_FALSE(missing.isArchived());
  EXPECT_NE(capture.text().find("QSLogFileInfo: setxattr(log-ABCDEF.txt, user.quayside.log.archived): error = 2"),
            std::string::npos)
      << capture.text();
}

TEST(QSLogFileInfoTest, AttributesAreCachedUntilReset) {
  TempDir tmp;
  const auto path = tmp / "log-ABCDEF.txt";
  test::writeFile(path, "12345");
  QSLogFileInfo info(path);
  EXPECT_EQ(info.fileSize(), 5u);
  EXPECT_GE(info.age(), 0.0);
  EXPECT_LT(info.age(), 60.0);
  EXPECT_LE(info.creationDate(), info.modificationDate() + std::chrono::milliseconds(10));
  // The file now holds 10 bytes, but the cached size stays 5 until reset() rereads it.
  test::writeFile(path, "1234567890");
  EXPECT_EQ(info.fileSize(), 5u);
  info.reset();
  EXPECT_EQ(info.fileSize(), 10u);
}

}  // namespace
}  // namespace qs
