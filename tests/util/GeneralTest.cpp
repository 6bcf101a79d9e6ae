/*
 * Tests General utilities: size and progress-step arithmetic, host and launch identity,
 * folder-token and path resolution, volume lookup, item classification, file copying with progress
 * and cancellation, and report date formatting. Most tests are independent table-driven checks.
 * CopyTest gives each copy test a fresh temporary folder. LaunchFacts changes process arguments
 * and restores them before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "common/TempDir.h"
#include "platform/XdgPaths.h"
#include "util/General.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

// Units step by 1024 up to TB, and decimals are cut to two places rather than rounded. For
// example, 1048575 / 1024 = 1023.999 shows as "1023.99", and 1034 / 1024 = 1.0097 shows as "1".
TEST(GeneralTest, SizeString) {
  struct Case {
    uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1 KB"},
      {1536, "1.50 KB"},
      {1048575, "1023.99 KB"},
      {1048576, "1 MB"},
      {1024 + 10, "1 KB"},  // 0.0097 truncates to no decimals
      {uint64_t(3) << 30, "3 GB"},
      {(uint64_t(5) << 40) + (uint64_t(1) << 39), "5.50 TB"},
      {uint64_t(1) << 51, "2048 TB"},  // nothing above TB
      {UINT64_MAX, "16777215.99 TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(General::sizeString(c.bytes), c.expected);
  }
}

// Each step must be a multiple of 32768. Below 65536000 it is size / 100 rounded down to that
// multiple: 65535999 / 100 = 655359, giving 19 × 32768 = 622592. It never drops below 32768. From
// 65536000, the divisor is 1000.
TEST(GeneralTest, ProgressSizeForSize) {
  struct Case {
    uint64_t size;
    uint64_t expected;
  } cases[] = {
      {0, 32768},        {3276799, 32768},
      {3276800, 32768},  {6553599, 32768},  // step 65535 is cut down to 32768
      {6553600, 65536},  {65535999, 622592},
      {65536000, 65536}, {uint64_t(1) << 40, (uint64_t(1) << 40) / 1000 & ~uint64_t(32767)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const uint64_t step = General::progressSizeForSize(c.size);
    EXPECT_EQ(step, c.expected);
    EXPECT_EQ(step % 32768, 0u);
  }
}

TEST(GeneralTest, IdentityAndUserAgent) {
  const std::string host = General::localHostName();
  EXPECT_FALSE(host.empty());
  // The host name must be the short form, without a domain part.
  EXPECT_EQ(host.find('.'), std::string::npos);
  // The hardware id is optional. When present, it has the 36-character dashed form, with a dash at
  // index 8.
  if (const auto id = General::hardwareId()) {
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[8], '-');
  }
  EXPECT_EQ(General::userAgent(), "Mac/" + General::productVersion());
  // base64EncodeString never inserts line breaks, even for 100 input bytes.
  EXPECT_EQ(General::base64EncodeString(std::string(100, 'x')).find('\n'), std::string::npos);
  EXPECT_EQ(General::base64EncodeString("abc"), "YWJj");
}

// Tokens match case-insensitively and map to XDG user or data folders. A leading "~" expands to
// home, and paths are normalised lexically, with ".." above the root staying at "/". Blank, empty
// and unknown-user inputs come back unchanged.
TEST(GeneralTest, FolderTokens) {
  const std::string home = XdgPaths::homeDirectory().string();
  struct Case {
    const char* input;
    std::string expected;
  } cases[] = {
      {"Documents", XdgPaths::userDirectory("DOCUMENTS")->string()},
      {"DOCUMENTS", XdgPaths::userDirectory("DOCUMENTS")->string()},
      {"home directory", home},
      {"Home Directory", home},
      {"trash", home + "/.Trash"},
      {"library", XdgPaths::dataHome().string()},
      {"movies", XdgPaths::userDirectory("VIDEOS")->string()},
      {"sharedpublic", XdgPaths::userDirectory("PUBLICSHARE")->string()},
      {"downloads", XdgPaths::userDirectory("DOWNLOAD")->string()},
      {"~/Work/../Projects", home + "/Projects"},
      {"~", home},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../../..", "/"},
      {"/", "/"},
      {"  ", "  "},
      {"", ""},
      {"~nosuchuser-qs/x", "~nosuchuser-qs/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(General::pathRepresentedByDirectoryString(c.input), c.expected);
  }
}

// Containment is judged by path components on the same volume. A path is under itself, trailing or
// doubled slashes are ignored, and a missing path is never under anything.
TEST(GeneralTest, SubPathAndVolumes) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "ab");
  const std::string a = (dir / "a").string();
  struct Case {
    std::string path;
    std::string parent;
    bool expected;
  } cases[] = {
      {a + "/b", a + "/", true},
      {a + "/b", a, true},
      {a, a, true},  // a path is a sub-path of itself
      {a + "/b/", a + "//", true},
      {(dir / "ab").string(), a, false},  // components, not characters
      {a, a + "/b", false},
      {a + "/missing", a, false},  // no volume for a missing path
      {a + "/b", "/proc", false},  // another volume
      {"/proc/self", "/", false},
      {a + "/B", a + "/b", false},  // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.parent);
    EXPECT_EQ(General::path(c.path, c.parent), c.expected);
  }

  // An existing path gets a nonzero volume number, and /proc differs from the root. A missing or
  // empty path gives 0, and the name and path lookups return nothing.
  const int16_t root = General::volumeRefNumFromPath("/");
  EXPECT_NE(root, 0);
  EXPECT_EQ(General::volumeNameFromPath("/"), "Root");
  EXPECT_EQ(General::volumePathFromItemPath("/"), "/");
  const int16_t proc = General::volumeRefNumFromPath("/proc/self/status");
  EXPECT_NE(proc, 0);
  EXPECT_NE(proc, root);
  EXPECT_EQ(General::volumeNameFromPath("/proc/self"), "proc");
  EXPECT_EQ(General::volumePathFromItemPath("/proc/self/status"), "/proc");
  EXPECT_EQ(General::volumeRefNumFromPath("/no/such/path"), 0);
  EXPECT_EQ(General::volumeRefNumFromPath(""), 0);
  EXPECT_FALSE(General::volumeNameFromPath("/no/such/path"));
  EXPECT_FALSE(General::volumePathFromItemPath("/no/such/path"));
}

// A package is a directory with an .app suffix, and a file named like one is not. Symlinks and
// directories are not plain files. The package itself counts as inside a package. Hidden is
// decided by a leading dot in the name, even for missing paths or a trailing slash.
TEST(GeneralTest, ItemTests) {
  test::TempDir dir;
  fs::create_directories(dir / "Tool.app/Contents");
  fs::create_directories(dir / "plain.dir");
  test::writeFile(dir / "Tool.app/Contents/Info.plist", "x");
  test::writeFile(dir / "fake.app", "a file, not a folder");
  test::writeFile(dir / "file.txt", "x");
  fs::create_symlink(dir / "file.txt", dir / "link.txt");
  const auto p = [&](const char* name) { return (dir / name).string(); };

  struct Case {
    std::string path;
    bool hidden, package, plain, inPackage;
  } cases[] = {
      {"", false, false, false, false},
      {p("Tool.app"), false, true, false, true},
      {p("Tool.app") + "/", false, true, false, true},
      {p("Tool.app/Contents/Info.plist"), false, false, true, true},
      {p("fake.app"), false, false, true, false},
      {p("plain.dir"), false, false, false, false},
      {p("file.txt"), false, false, true, false},
      {p("link.txt"), false, false, false, false},
      {p(".hidden-missing"), true, false, false, false},
      {p("dir/.config/"), true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(General::isItemHidden(c.path), c.hidden);
    EXPECT_EQ(General::isPathPackage(c.path), c.package);
    EXPECT_EQ(General::isItemPlainFile(c.path), c.plain);
    EXPECT_EQ(General::isItemInPackage(c.path), c.inPackage);
  }
}

class CopyTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (m_dir / name).string(); }
  test::TempDir m_dir;
};

// The content is over 5 MiB, enough for several progress reports. The source is made owner-only so
// the copy can be checked for the absence of group and other permission bits.
TEST_F(CopyTest, CopiesWithProgress) {
  std::string content(5 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(5);
  for (char& c : content) c = static_cast<char>(rng());
  test::writeFile(path("src"), content);
  chmod(path("src").c_str(), 0600);

  std::vector<double> fractions;
  ASSERT_TRUE(General::copyFileAt(path("src"), path("dst"), [&](double f, uint64_t size, bool*) {
    EXPECT_EQ(size, content.size());
    fractions.push_back(f);
  }));
  EXPECT_EQ(test::readFile(path("dst")), content);
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  struct stat st {};
  ASSERT_EQ(stat(path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // never more readable than the source

  // Empty files and no handler.
  test::writeFile(path("empty"), "");
  // An empty source still produces a destination file, with no handler given.
  EXPECT_TRUE(General::copyFileAt(path("empty"), path("empty-copy")));
  EXPECT_TRUE(fs::exists(path("empty-copy")));
}

// Each refusal must happen before any progress call. The cases cover an existing destination, a
// dangling symlink destination, a missing source, a directory source and a missing parent folder.
TEST_F(CopyTest, RefusesWithoutTouchingAnything) {
  test::writeFile(path("src"), "source");
  test::writeFile(path("existing"), "keep me");
  fs::create_directories(path("folder"));
  fs::create_symlink(path("nowhere"), path("dangling"));

  struct Case {
    std::string from, to;
  } cases[] = {
      {path("src"), path("existing")},
      {path("src"), path("dangling")},
      {path("missing"), path("new1")},
      {path("folder"), path("new2")},
      {path("src"), path("no-such-folder/new3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    int calls = 0;
    EXPECT_FALSE(General::copyFileAt(c.from, c.to, [&](double, uint64_t, bool*) { ++calls; }));
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(test::readFile(path("existing")), "keep me");
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_FALSE(fs::exists(path("new1")));
  EXPECT_FALSE(fs::exists(path("new2")));
}

TEST_F(CopyTest, StoppedOrFailedCopyLeavesNoDestination) {
  test::writeFile(path("src"), std::string(1 << 20, 'x'));
  // Stop on the first call, on a later call, and on the final 1.0 call.
  for (int stopAt : {1, 3}) {
    SCOPED_TRACE(stopAt);
    int calls = 0;
    EXPECT_FALSE(General::copyFileAt(path("src"), path("dst"), [&](double, uint64_t, bool* stop) {
      if (++calls == stopAt) *stop = true;
    }));
    EXPECT_EQ(calls, stopAt);
    EXPECT_FALSE(fs::exists(path("dst")));
  }
  // Even a stop on the final 1.0 report must discard the fully written destination.
  EXPECT_FALSE(General::copyFileAt(path("src"), path("dst"), [&](double f, uint64_t, bool* stop) {
    if (f == 1.0) *stop = true;
  }));
  EXPECT_FALSE(fs::exists(path("dst")));

  // A read error part way must not pass for the end of the file: reading
  // /proc/self/mem at offset 0 fails with EIO.
  EXPECT_FALSE(General::copyFileAt("/proc/self/mem", path("dst")));
  EXPECT_FALSE(fs::exists(path("dst")));

  // A source that cannot be opened.
  if (geteuid() != 0) {
    test::writeFile(path("secret"), "x");
    chmod(path("secret").c_str(), 0);
    EXPECT_FALSE(General::copyFileAt(path("secret"), path("dst")));
    EXPECT_FALSE(fs::exists(path("dst")));
  }
}

TEST(GeneralTest, LaunchFacts) {
  const auto saved = General::arguments();
  EXPECT_FALSE(saved.empty());  // read from /proc/self/cmdline

  const char* manual[] = {"Quayside"};
  General::setArguments(1, manual);
  EXPECT_FALSE(General::isScheduledLaunch());
  // Only an argument exactly equal to "scheduled_launch" marks a scheduled launch; prefixed or
  // suffixed lookalikes do not.
  const char* scheduled[] = {"Quayside", "-v", "scheduled_launch"};
  General::setArguments(3, scheduled);
  EXPECT_TRUE(General::isScheduledLaunch());
  const char* lookalike[] = {"Quayside", "--scheduled_launch", "scheduled_launch2"};
  General::setArguments(3, lookalike);
  EXPECT_FALSE(General::isScheduledLaunch());

  // The saved arguments are put back so that calls after this test see the real command line.
  std::vector<const char*> restore;
  for (const auto& a : saved) restore.push_back(a.c_str());
  General::setArguments(static_cast<int>(restore.size()), restore.data());

  const auto launch = General::launchTime();
  EXPECT_LE(launch, std::chrono::system_clock::now());
  // The launch time is fixed after the first call and repeats exactly.
  EXPECT_EQ(General::launchTime(), launch);
}

TEST(GeneralTest, ReportSubjectAndDateFormat) {
  using namespace std::chrono;
  auto formatter = General::emailReportDateFormatter();
  EXPECT_EQ(formatter.locale(), "en_US");
  // A zero offset makes the expected text independent of the machine's time zone.
  formatter.setUtcOffset(0s);
  struct Case {
    system_clock::time_point date;
    const char* expected;
  } cases[] = {
      {sys_days{2026y / 12 / 12} + 15h + 24min + 59s, "12/12/26, 3:24 PM"},
      {sys_days{2027y / 1 / 5} + 0h + 7min, "1/5/27, 12:07 AM"},
      {sys_days{2030y / 6 / 30} + 12h, "6/30/30, 12:00 PM"},
      {sys_days{2009y / 3 / 9} + 11h + 59min, "3/9/09, 11:59 AM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatter.stringFromDate(c.date), c.expected);
  }
  // An offset of minus five hours moves an early-morning time back to the previous evening, across
  // the year boundary.
  formatter.setUtcOffset(-5h);
  EXPECT_EQ(formatter.stringFromDate(sys_days{2027y / 1 / 1} + 2h), "12/31/26, 9:00 PM");

  const auto when = sys_days{2026y / 12 / 12} + 15h + 24min;
  // The subject is the app name, fixed text, and the same formatter's output for the given time.
  EXPECT_EQ(General::createEmailReportSubjectWithAppName("Quayside", when),
            "Quayside - Backup Report for " + General::emailReportDateFormatter().stringFromDate(when));
}

// Long styles print the offset as bare GMT when it is zero, whole hours as GMT+1, and half hours
// as GMT-5:30. An offset of minus fifteen hours shifts the date back one day.
TEST(GeneralTest, LongDateAndTimeStyles) {
  using namespace std::chrono;
  const auto when = sys_days{2026y / 12 / 13} + 14h + 5min + 9s;
  struct Case {
    DateFormatter::Style date, time;
    seconds offset;
    const char* expected;
  } cases[] = {
      {DateFormatter::Style::Long, DateFormatter::Style::Long, 0s, "December 13, 2026 at 2:05:09 PM GMT"},
      {DateFormatter::Style::Long, DateFormatter::Style::Long, 3600s, "December 13, 2026 at 3:05:09 PM GMT+1"},
      {DateFormatter::Style::Long, DateFormatter::Style::Long, -(5h + 30min),
       "December 13, 2026 at 8:35:09 AM GMT-5:30"},
      {DateFormatter::Style::Long, DateFormatter::Style::None, -15h, "December 12, 2026"},
      {DateFormatter::Style::None, DateFormatter::Style::Long, 0s, "2:05:09 PM GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    DateFormatter formatter("en_US", c.date, c.time);
    formatter.setUtcOffset(c.offset);
    EXPECT_EQ(formatter.stringFromDate(when), c.expected);
  }
}

}  // namespace
}  // namespace qs
