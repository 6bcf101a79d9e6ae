#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "common/ZipFixture.h"
#include "format/ZipUtilities.h"
#include "platform/Process.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

using qs::test::randomBytes;

struct Entry {
  std::string name;
  std::string content;  // for a link: its target
  bool link = false;
  bool fromDos = false;  // made on a FAT system: unzip reads "\" as "/"
};

// Writes a zip archive with exactly these entry names (hostile ones too).
void makeZip(const fs::path& archive, const std::vector<Entry>& entries) {
  std::string script =
      "import sys, zipfile, stat\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "a = sys.argv[2:]\n"
      "for i in range(0, len(a), 4):\n"
      "    info = zipfile.ZipInfo(a[i])\n"
      "    info.create_system = 0 if a[i + 3] == '1' else 3\n"
      "    info.external_attr = ((stat.S_IFLNK | 0o777) if a[i + 2] == '1' else (stat.S_IFREG | 0o644)) << 16\n"
      "    z.writestr(info, a[i + 1])\n"
      "z.close()\n";
  std::vector<std::string> args = {"python3", "-c", script, archive.string()};
  for (const auto& e : entries) {
    args.insert(args.end(), {e.name, e.content, e.link ? "1" : "0", e.fromDos ? "1" : "0"});
  }
  const auto result = Process::run(args);
  ASSERT_TRUE(result && result->status == 0) << (result ? result->standardError : "python3 not started");
}

std::vector<std::string> sortedTree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string() + (it->is_symlink() ? "@" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

std::string unzipToString(const fs::path& archive, const std::string& entry) {
  const auto result = Process::run({"/usr/bin/unzip", "-p", archive.string(), entry});
  return result && result->status == 0 ? result->standardOutput : std::string("<unzip failed>");
}

TEST(ZipUtilitiesTest, ZipsAFileToADescriptorUnderItsNewName) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty file", 0}, {"one block", 1000}, {"several progress steps", 3 * 1048576 + 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = randomBytes(c.size, static_cast<uint32_t>(c.size));
    writeFile(dir / "secret-original-name.dat", content);
    const fs::path archive = dir / "out.zip";
    fs::remove(archive);
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<double> fractions;
    const bool ok = ZipUtilities::zipFile((dir / "secret-original-name.dat").string(), "/some/where/__entry.bin",
                                          (dir / "tmp").string(), fd, [&](double f, uint64_t total, bool*) {
                                            EXPECT_EQ(total, c.size);
                                            fractions.push_back(f);
                                          });
    ::close(fd);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ZipUtilities::getPaths(archive.string()), std::vector<std::string>{"__entry.bin"});
    EXPECT_EQ(unzipToString(archive, "__entry.bin"), content);
    EXPECT_EQ(readFile(archive).find("secret-original-name"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // nothing is left in the temp folder
    ASSERT_GE(fractions.size(), 2u);
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    if (c.size == 0) {
      EXPECT_EQ(fractions.size(), 2u);
    }
    if (c.size > 1048576) {
      EXPECT_GT(fractions.size(), 10u);
    }
  }
}

TEST(ZipUtilitiesTest, StreamingFailuresAnswerNoAndLeaveTheTempFolderEmpty) {
  TempDir dir;
  fs::create_directory(dir / "tmp");
  writeFile(dir / "big", randomBytes(4 * 1048576, 1));
  const int fd = ::open((dir / "out.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::string source;
    std::string tempDir;
    int stopAtCall;  // -1: never
  } cases[] = {
      {"stop at the start", (dir / "big").string(), (dir / "tmp").string(), 0},
      {"stop mid-way", (dir / "big").string(), (dir / "tmp").string(), 3},
      {"missing source", (dir / "nothing").string(), (dir / "tmp").string(), -1},
      {"temp folder missing", (dir / "big").string(), (dir / "no-such-folder").string(), -1},
      {"temp folder is a file", (dir / "big").string(), (dir / "big").string(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZipUtilities::zipFile(c.source, "entry", c.tempDir, fd, [&](double, uint64_t, bool* stop) {
      if (calls++ == c.stopAtCall) *stop = true;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    if (c.stopAtCall > 0) {
      EXPECT_EQ(calls, c.stopAtCall + 1);  // no report after the stop
    }
  }
  ::close(fd);
}

TEST(ZipUtilitiesTest, ZipsFilesIntoAnArchiveWithProgress) {
  TempDir dir;
  const std::string big = randomBytes(5 * 1048576, 2);
  writeFile(dir / "in" / "big file.bin", big);
  writeFile(dir / "in" / "small.txt", "small");
  const std::string archive = (dir / "a.zip").string();

  std::vector<double> fractions;
  ASSERT_TRUE(
      ZipUtilities::zipFile((dir / "in" / "big file.bin").string(), archive, [&](double f, uint64_t total, bool*) {
        EXPECT_EQ(total, big.size());
        fractions.push_back(f);
      }));
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // A second file is added to the same archive, without folder names.
  ASSERT_TRUE(ZipUtilities::zipFile((dir / "in" / "small.txt").string(), archive, nullptr));
  EXPECT_EQ(ZipUtilities::getPaths(archive), (std::vector<std::string>{"big file.bin", "small.txt"}));
  EXPECT_EQ(unzipToString(archive, "big file.bin"), big);

  // zip's refusal (here: nothing to add) is a failure, not a success.
  fs::create_directory(dir / "empty folder");
  EXPECT_FALSE(ZipUtilities::zipFile((dir / "empty folder").string(), (dir / "b.zip").string(), nullptr));
  EXPECT_FALSE(ZipUtilities::zipFile((dir / "missing").string(), archive, nullptr));
  EXPECT_FALSE(ZipUtilities::zipFile((dir / "in" / "small.txt").string(), (dir / "no" / "c.zip").string(), nullptr));
}

TEST(ZipUtilitiesTest, ZipFilesResultIsThatOfTheLastFile) {
  TempDir dir;
  writeFile(dir / "one", randomBytes(2 * 1048576, 3));
  writeFile(dir / "three", randomBytes(2 * 1048576, 4));
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool expected;
    std::vector<std::string> entries;
  } cases[] = {
      {"earlier failure only leaves it out", {"one", "missing", "three"}, true, {"one", "three"}},
      {"last file missing", {"one", "three", "missing"}, false, {"one", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = (dir / "pkg.zip").string();
    fs::remove(archive);
    std::vector<std::string> files;
    for (const auto& f : c.files) files.push_back((dir / f).string());
    std::vector<double> fractions;
    EXPECT_EQ(ZipUtilities::zipFiles(files, archive,
                                     [&](double f, uint64_t total, bool*) {
                                       EXPECT_EQ(total, 4u * 1048576);
                                       fractions.push_back(f);
                                     }),
              c.expected);
    EXPECT_EQ(ZipUtilities::getPaths(archive), c.entries);
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
    if (c.expected) {
      EXPECT_EQ(fractions.back(), 1.0);
    }
  }
  EXPECT_FALSE(ZipUtilities::zipFiles({(dir / "one").string()}, "", nullptr));

  // A stop answers NO at once: the files after it are not added.
  const std::string archive = (dir / "stopped.zip").string();
  EXPECT_FALSE(ZipUtilities::zipFiles({(dir / "one").string(), (dir / "three").string()}, archive,
                                      [](double, uint64_t, bool* stop) { *stop = true; }));
  const auto paths = ZipUtilities::getPaths(archive);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "three"), 0);
}

TEST(ZipUtilitiesTest, CountsDotsAfterTheFirstOccurrenceOfTheName) {
  struct Case {
    const char* data;
    const char* name;
    uint64_t dots;
  } cases[] = {
      {"  adding: f.bin ........ (deflated 0%)\n", "f.bin", 8},
      // Every dot after the first name counts, those of a later name too.
      {"f.bin .. f.bin ...", "f.bin", 6},
      {"  adding: other.bin ...", "f.bin", 0},
      {"  adding: f.bin", "f.bin", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ZipUtilities::countDotsInData(c.data, c.name), c.dots);
  }
  uint64_t dotSize = 0;
  uint64_t total = 0;
  TempDir dir;
  writeFile(dir / "f", std::string(100, 'x'));
  EXPECT_EQ(ZipUtilities::argsForFileAtPath((dir / "f").string(), "/a/b.zip", &dotSize, &total),
            (std::vector<std::string>{"-rjD", "-ds", "32768", "/a/b.zip", (dir / "f").string()}));
  EXPECT_EQ(dotSize, 32768u);
  EXPECT_EQ(total, 100u);
}

TEST(ZipUtilitiesTest, ListsEntryNamesAndNothingForBadArchives) {
  TempDir dir;
  makeZip(dir / "a.zip", {{"_x_1", "a"}, {"folder/with space.txt", "b"}, {"__pkg_2", "c"}});
  EXPECT_EQ(ZipUtilities::getPaths((dir / "a.zip").string()),
            (std::vector<std::string>{"_x_1", "folder/with space.txt", "__pkg_2"}));
  writeFile(dir / "not.zip", "this is no archive at all");
  EXPECT_TRUE(ZipUtilities::getPaths((dir / "not.zip").string()).empty());
  EXPECT_TRUE(ZipUtilities::getPaths((dir / "missing.zip").string()).empty());
}

TEST(ZipUtilitiesTest, UnzipsIntoTheArchiveFolder) {
  TempDir dir;
  fs::create_directory(dir / "scratch");
  writeFile(dir / "scratch" / "piece", "older piece");
  writeFile(dir / "scratch" / "sub" / "kept", "kept");
  makeZip(dir / "scratch" / "a.zip", {{"piece", "new piece"}, {"sub/inner.txt", "inner"}});
  ASSERT_TRUE(ZipUtilities::unzipFile((dir / "scratch" / "a.zip").string()));
  EXPECT_EQ(readFile(dir / "scratch" / "piece"), "new piece");
  EXPECT_EQ(readFile(dir / "scratch" / "sub" / "inner.txt"), "inner");
  EXPECT_EQ(readFile(dir / "scratch" / "sub" / "kept"), "kept");
  EXPECT_EQ(sortedTree(dir / "scratch"),
            (std::vector<std::string>{"a.zip", "piece", "sub", "sub/inner.txt", "sub/kept"}));

  // A link already in the folder is replaced, never written through.
  fs::create_directory(dir / "outside");
  fs::create_directory(dir / "x");
  fs::create_directory_symlink(dir / "outside", dir / "x" / "docs");
  makeZip(dir / "x" / "b.zip", {{"docs/file", "data"}});
  ASSERT_TRUE(ZipUtilities::unzipFile((dir / "x" / "b.zip").string()));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(readFile(dir / "x" / "docs" / "file"), "data");
}

TEST(ZipUtilitiesTest, RelativeArchivePathsAreListedAndUnzipped) {
  // A service started with a relative data folder hands relative paths in;
  // unzip runs in the archive's folder, so they must still find the archive.
  TempDir dir;
  fs::create_directories(dir / "data" / "tmp");
  makeZip(dir / "data" / "tmp" / "p.zip", {{"one", "1"}, {"two", "2"}});
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const std::vector<std::string> names = ZipUtilities::getPaths("data/tmp/p.zip");
  const bool unzipped = ZipUtilities::unzipFile("data/tmp/p.zip");
  fs::current_path(previous);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(unzipped);
  EXPECT_EQ(readFile(dir / "data" / "tmp" / "two"), "2");
}

TEST(ZipUtilitiesTest, RefusesArchivesThatReachOutsideTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"parent entry", {{"fine", "ok"}, {"../evil", "x"}}},
      {"parent inside a path", {{"a/../../evil", "x"}}},
      {"absolute name", {{"/tmp/evil", "x"}}},
      {"backslash parent from a FAT system", {{"..\\evil", "x", false, true}}},
      {"link to outside, then a file through it", {{"link", "../outside", true}, {"link/evil", "x"}}},
      {"absolute link", {{"abs", "/etc", true}}},
      {"line break in a name", {{"fine", "ok"}, {"two\nlines", "x"}}},
      {"not an archive", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "outside");
    fs::create_directory(dir / "target");
    const fs::path archive = dir / "target" / "in.zip";
    if (c.entries.empty())
      writeFile(archive, "garbage");
    else
      makeZip(archive, c.entries);
    EXPECT_FALSE(ZipUtilities::unzipFile(archive.string()));
    EXPECT_EQ(sortedTree(dir.path()), (std::vector<std::string>{"outside", "target", "target/in.zip"}));
  }
}

TEST(ZipUtilitiesTest, UnzipRefusesDamagedEntriesAndKeepsTheFolderAsItWas) {
  // Claims 10 bytes (with the CRC-32 of what it really holds) and inflates
  // to 64 MiB.
  test::CraftedEntry bomb("bomb", std::string(64u << 20, '\0'), true);
  bomb.declaredSize = 10;
  test::CraftedEntry badCrc("bomb", "some content", true);
  badCrc.declaredCrc = 1;
  const std::pair<const char*, test::CraftedEntry> cases[] = {{"inflates past its size", bomb},
                                                              {"CRC-32 differs", badCrc}};
  for (const auto& [what, entry] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    writeFile(dir / "target" / "bomb", "older");
    writeFile(dir / "target" / "in.zip", test::craftZip({{"first", "1"}, entry}));
    EXPECT_FALSE(ZipUtilities::unzipFile((dir / "target" / "in.zip").string()));
    EXPECT_EQ(sortedTree(dir / "target"), (std::vector<std::string>{"bomb", "in.zip"}));
    EXPECT_TRUE(readFile(dir / "target" / "bomb") == "older");  // not the 64 MiB
  }
}

}  // namespace
}  // namespace qs
