#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "common/ZipFixture.h"
#include "format/ZipReader.h"
#include "format/ZipWriter.h"
#include "platform/Process.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::CraftedEntry;
using test::craftZip;
using test::randomBytes;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string text(size_t size) {
  std::string out;
  for (size_t line = 0; out.size() < size; ++line)
    out += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  out.resize(size);
  return out;
}

// Every path below `root` (links marked "@"), sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string() + (it->is_symlink() ? "@" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// The content of entry `index`, through a pipe read on another thread.
struct Extracted {
  bool ok = false;
  std::string bytes;
  Error error;
};
Extracted extract(const ZipReader& reader, size_t index) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  Extracted result;
  std::thread drain([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) result.bytes.append(buffer, static_cast<size_t>(got));
  });
  result.ok = reader.extractEntry(index, fds[1], &result.error);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  return result;
}

std::unique_ptr<ZipReader> openBytes(const fs::path& path, const std::string& bytes, Error* error = nullptr) {
  writeFile(path, bytes);
  return ZipReader::open(path.string(), error);
}

TEST(ZipReaderTest, ReadsBackWhatTheWriterWrites) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"text.txt", text(3 * 1048576 + 5)}, {"random.bin", randomBytes(300000, 1)}};
  for (const auto& [name, content] : files) writeFile(dir / "in" / name, content);
  enum class Layout { File, Zip64, AfterPrefix, Pipe };
  for (Layout layout : {Layout::File, Layout::Zip64, Layout::AfterPrefix, Layout::Pipe}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const fs::path archive = dir / "a.zip";
    const int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int fds[2] = {-1, -1};
    std::string piped;
    std::thread drain;
    if (layout == Layout::AfterPrefix) {
      ASSERT_EQ(::write(fd, "some bytes before", 17), 17);
    }
    if (layout == Layout::Pipe) {
      // A writer on a pipe puts sizes and CRC-32 in data descriptors.
      ASSERT_EQ(::pipe(fds), 0);
      drain = std::thread([&] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) piped.append(buffer, static_cast<size_t>(got));
      });
    }
    {
      ZipWriter writer(layout == Layout::Pipe ? fds[1] : fd);
      writer.TEST_forceZip64(layout == Layout::Zip64);
      for (const auto& [name, content] : files)
        ASSERT_EQ(writer.addFile((dir / "in" / name).string(), name, {}, {}), ZipWriter::AddResult::Added);
      ASSERT_TRUE(writer.commit());
    }
    if (layout == Layout::Pipe) {
      ::close(fds[1]);
      drain.join();
      ::close(fds[0]);
      ASSERT_EQ(::pwrite(fd, piped.data(), piped.size(), 0), static_cast<ssize_t>(piped.size()));
    }
    ::close(fd);

    Error error;
    const auto reader = ZipReader::open(archive.string(), &error);
    ASSERT_TRUE(reader) << error.description;
    ASSERT_EQ(reader->names(), (std::vector<std::string>{"empty", "text.txt", "random.bin"}));
    EXPECT_EQ(reader->declaredSize(), 3 * 1048576 + 5 + 300000u);
    for (size_t i = 0; i < files.size(); ++i) {
      const Extracted got = extract(*reader, i);
      EXPECT_TRUE(got.ok) << got.error.description;
      EXPECT_TRUE(got.bytes == files[i].second) << files[i].first;
    }
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    ASSERT_TRUE(reader->extractAll((dir / "out").string(), {}, &error)) << error.description;
    for (const auto& [name, content] : files) EXPECT_TRUE(readFile(dir / "out" / name) == content) << name;
    EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"empty", "random.bin", "text.txt"}));
  }
}

TEST(ZipReaderTest, ExtractsFoldersModesAndTimesOfAnArchiveMadeByZip) {
  TempDir dir;
  writeFile(dir / "src" / "top.txt", text(5000));
  writeFile(dir / "src" / "sub" / "deeper" / "data.bin", randomBytes(70000, 2));
  fs::create_directories(dir / "src" / "empty folder");
  ::chmod((dir / "src" / "top.txt").c_str(), 0640);
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src" / "top.txt").c_str(), times, 0), 0);
  const auto zipped =
      Process::run({"/bin/sh", "-c", "cd '" + (dir / "src").string() + "' && /usr/bin/zip -qr ../z.zip ."});
  ASSERT_TRUE(zipped && zipped->status == 0);

  Error error;
  const auto reader = ZipReader::open((dir / "z.zip").string(), &error);
  ASSERT_TRUE(reader) << error.description;
  fs::create_directory(dir / "out");
  ASSERT_TRUE(reader->extractAll((dir / "out").string(), {}, &error)) << error.description;
  EXPECT_EQ(tree(dir / "out"),
            (std::vector<std::string>{"empty folder", "sub", "sub/deeper", "sub/deeper/data.bin", "top.txt"}));
  EXPECT_EQ(readFile(dir / "out" / "sub" / "deeper" / "data.bin"),
            readFile(dir / "src" / "sub" / "deeper" / "data.bin"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out" / "top.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtime, 1700000000);
}

TEST(ZipReaderTest, EntryNamesThatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    bool path;   // safe as a relative path
    bool plain;  // safe as a plain file name
  } cases[] = {
      {"file.txt", true, true},
      {"..file", true, true},
      {"sub/inner.txt", true, false},
      {"sub/", true, false},
      {"./a", true, false},
      {"", false, false},
      {".", false, false},
      {"./", false, false},
      {"..", false, false},
      {"../evil", false, false},
      {"a/../../evil", false, false},
      {"a/..", false, false},
      {"/etc/passwd", false, false},
      {"\\evil", false, false},
      {"..\\evil", false, false},
      {"a\\..\\..\\evil", false, false},
      {"dir\\file", true, false},
      {std::string("evil\0.txt", 9), false, false},
      {"two\nlines", false, false},
      {"carriage\rreturn", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZipReader::isSafeEntryName(c.name, ZipReader::Names::Paths), c.path);
    EXPECT_EQ(ZipReader::isSafeEntryName(c.name, ZipReader::Names::PlainNames), c.plain);
  }
}

TEST(ZipReaderTest, RefusesUnsafeArchivesBeforeWritingAnything) {
  const CraftedEntry fine{"fine.txt", "fine"};
  CraftedEntry link{"link", "/etc"};
  link.mode = S_IFLNK | 0777;
  CraftedEntry fifo{"fifo", ""};
  fifo.mode = S_IFIFO | 0644;
  CraftedEntry encrypted{"secret", "xxxx"};
  encrypted.flags = 1;
  CraftedEntry bzip2{"other-method", "xxxx"};
  bzip2.method = 12;
  struct Case {
    const char* what;
    std::vector<CraftedEntry> entries;
    ZipReader::Names names = ZipReader::Names::Paths;
    uint64_t limit = UINT64_MAX;
  } cases[] = {
      {"parent folder", {fine, {"../evil", "x"}}},
      {"absolute", {fine, {"/tmp/evil", "x"}}},
      {"NUL in the name", {fine, {std::string("evil\0.txt", 9), "x"}}},
      {"line break in the name", {fine, {"evil\n", "x"}}},
      {"backslash parent", {fine, {"..\\evil", "x"}}},
      {"symbolic link", {fine, link}},
      {"named pipe", {fine, fifo}},
      {"encrypted", {fine, encrypted}},
      {"unknown method", {fine, bzip2}},
      {"file and folder of one name", {fine, {"fine.txt/inner", "x"}}},
      {"folder where a plain name is wanted", {fine, {"sub/", ""}}, ZipReader::Names::PlainNames},
      {"separator where a plain name is wanted", {fine, {"sub/evil", "x"}}, ZipReader::Names::PlainNames},
      {"over the byte limit", {fine, {"more", std::string(100, 'x')}}, ZipReader::Names::Paths, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "out");
    Error error;
    const auto reader = openBytes(dir / "in.zip", craftZip(c.entries), &error);
    ASSERT_TRUE(reader) << error.description;
    ZipReader::ExtractOptions options;
    options.names = c.names;
    options.byteLimit = c.limit;
    EXPECT_FALSE(reader->extractAll((dir / "out").string(), options, &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"in.zip", "out"}));
  }
  // Exactly at the limit is fine.
  TempDir dir;
  fs::create_directory(dir / "out");
  const auto reader = openBytes(dir / "in.zip", craftZip({fine, {"more", std::string(100, 'x')}}));
  ASSERT_TRUE(reader);
  ZipReader::ExtractOptions options;
  options.byteLimit = 104;
  EXPECT_TRUE(reader->extractAll((dir / "out").string(), options, nullptr));
}

TEST(ZipReaderTest, EntriesThatLieAboutTheirContentLeaveNothingBehind) {
  const std::string zeros(64u << 20, '\0');
  CraftedEntry bomb{"bomb", zeros, true};
  bomb.declaredSize = 10;
  CraftedEntry storedLonger{"stored", "0123456789"};
  storedLonger.declaredSize = 4;
  CraftedEntry storedShorter{"stored", "0123"};
  storedShorter.declaredSize = 10;
  CraftedEntry deflatedShort{"short", text(100000), true};
  deflatedShort.declaredSize = 100001;
  CraftedEntry badCrc{"crc", text(5000), true};
  badCrc.declaredCrc = 12345;
  CraftedEntry storedBadCrc{"crc", "plain"};
  storedBadCrc.declaredCrc = 12345;
  CraftedEntry garbage{"garbage", "this is no deflate stream at all", false};
  garbage.method = 8;
  struct Case {
    const char* what;
    CraftedEntry entry;
    int code;
    size_t cut = 0;  // bytes of the entry's data cut from the archive
  } cases[] = {
      {"claims 10 bytes, inflates to 64 MiB", bomb, EFBIG},
      {"stored, more than declared", storedLonger, EFBIG},
      {"stored, less than declared", storedShorter, EINVAL},
      {"deflated, ends before its declared size", deflatedShort, EINVAL},
      {"deflated, CRC-32 differs", badCrc, EINVAL},
      {"stored, CRC-32 differs", storedBadCrc, EINVAL},
      {"not a deflate stream", garbage, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir / "out");
    const auto reader = openBytes(dir / "in.zip", craftZip({{"sub/first", "whole"}, c.entry}));
    ASSERT_TRUE(reader);
    // To a descriptor: never more than the declared size gets through.
    const Extracted got = extract(*reader, 1);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error.code, c.code) << got.error.description;
    EXPECT_LE(got.bytes.size(), reader->entries()[1].uncompressedSize);
    // To a folder: nothing of the archive, not even the whole entry before
    // or the folder made for it.
    Error error;
    EXPECT_FALSE(reader->extractAll((dir / "out").string(), {}, &error));
    EXPECT_EQ(error.code, c.code) << error.description;
    EXPECT_TRUE(fs::is_empty(dir / "out")) << testing::PrintToString(tree(dir / "out"));
  }
}

TEST(ZipReaderTest, DamagedArchivesDoNotOpen) {
  const std::string good = craftZip({{"a", "alpha"}, {"b", text(3000), true}});
  const size_t end = good.size() - 22;
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const size_t central = good.find("PK\x01\x02");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"no end record", good.substr(0, end)},
      {"end record cut short", good.substr(0, good.size() - 5)},
      {"directory offset past the end", patched(end + 16, std::string("\xff\xff\xff\x7f", 4))},
      {"directory larger than the file", patched(end + 12, std::string("\x00\x00\x00\x10", 4))},
      {"more entries than records", patched(end + 8, std::string("\x03\x00\x03\x00", 4))},
      {"damaged record signature", patched(central, "PK\x01\x03")},
      {"entry offset past the directory", patched(central + 42, std::string("\x00\x00\x01\x00", 4))},
      {"ZIP64 marks without ZIP64 fields", patched(central + 20, std::string("\xff\xff\xff\xff", 4))},
      {"several disks", patched(end + 4, std::string("\x01\x00", 2))},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    EXPECT_FALSE(openBytes(dir / "bad.zip", c.bytes, &error));
    EXPECT_FALSE(error.description.empty());
  }
  // An entry whose local header is gone opens but cannot be read.
  const auto reader = openBytes(dir / "bad.zip", patched(0, "PK\x09\x09"));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(extract(*reader, 0).ok);
  EXPECT_TRUE(extract(*reader, 1).ok);
}

TEST(ZipReaderTest, NeverFollowsALinkInTheDestination) {
  TempDir dir;
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "out");
  fs::create_directory_symlink(dir / "outside", dir / "out" / "docs");
  const auto reader = openBytes(dir / "in.zip", craftZip({{"docs/file", "data"}}));
  ASSERT_TRUE(reader);
  Error error;
  EXPECT_FALSE(reader->extractAll((dir / "out").string(), {}, &error));
  EXPECT_EQ(error.code, EEXIST);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A file in the way of a folder is not replaced either.
  fs::remove(dir / "out" / "docs");
  writeFile(dir / "out" / "docs", "a file");
  EXPECT_FALSE(reader->extractAll((dir / "out").string(), {}, &error));
  EXPECT_EQ(readFile(dir / "out" / "docs"), "a file");
}

}  // namespace
}  // namespace qs
