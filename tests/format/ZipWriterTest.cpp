/*
 * Tests ZipWriter and ZipUtilities by writing archives and checking them with the unzip, zipinfo
 * and zip tools under /usr/bin, not with the writer's own reader alone. The helpers run a process,
 * build compressible text, write one entry through a writer on either a file or a pipe (optionally
 * forcing the ZIP64 layout), and have unzip test and extract entries. The tests cover the method
 * chosen for each kind of source, stored mode and time, extending an archive made by zip,
 * reopening a ZIP64 archive, leaving an archive untouched when a write is stopped or fails, and
 * refusing files that are not archives.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "format/ZipUtilities.h"
#include "format/ZipWriter.h"
#include "platform/Process.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::randomBytes;
using test::readFile;
using test::TempDir;
using test::writeFile;

// When the process cannot be started, a non-fatal failure is recorded and a value-initialised
// Result is returned, so the test goes on and the caller's own expectations run against that empty
// result instead of dereferencing nothing.
Process::Result run(const std::vector<std::string>& args) {
  auto result = Process::run(args);
  if (!result) {
    ADD_FAILURE() << args[0] << " not started";
    return {};
  }
  return *result;
}

// Text that deflates well but is not one repeated byte.
std::string text(size_t size) {
  std::string out;
  for (size_t line = 0; out.size() < size; ++line)
    out += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  out.resize(size);
  return out;
}

// unzip's own check of every entry's CRC-32 and sizes, and each entry's bytes.
void expectUnzipReads(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Both the exit status and the "No errors detected" text are required, so a listing that exits 0
  // without testing anything still fails.
  const Process::Result tested = run({"/usr/bin/unzip", "-t", archive.string()});
  EXPECT_EQ(tested.status, 0) << tested.standardOutput << tested.standardError;
  EXPECT_NE(tested.standardOutput.find("No errors detected"), std::string::npos) << tested.standardOutput;
  for (const auto& [name, content] : entries) {
    // unzip -p writes the entry's bytes to standard output; on a mismatch only the sizes are
    // printed, because contents run to megabytes of binary data.
    const Process::Result piped = run({"/usr/bin/unzip", "-p", archive.string(), name});
    EXPECT_EQ(piped.status, 0) << name;
    EXPECT_TRUE(piped.standardOutput == content)
        << name << ": " << piped.standardOutput.size() << " bytes, expected " << content.size();
  }
}

// The method column of "unzip -v" for the one entry ("Stored" or "Defl:N").
std::string methodShownByUnzip(const fs::path& archive) {
  // Returns the first of the two labels found anywhere in the listing, so it only means something
  // for a one-entry archive; otherwise "(unknown)" plus the listing makes the failing expectation
  // show what unzip printed.
  const Process::Result listed = run({"/usr/bin/unzip", "-v", archive.string()});
  for (const char* method : {"Stored", "Defl:N"})
    if (listed.standardOutput.find(method) != std::string::npos) return method;
  return "(unknown) " + listed.standardOutput;
}

// Picks a seekable file or a pipe as the destination, and whether the ZIP64 layout is forced.
enum class Output { File, Pipe, FileZip64, PipeZip64 };

// Writes one entry with a writer on a file descriptor or on a pipe; the
// archive's bytes, or empty when the writer failed.
std::string writeSingleEntry(const fs::path& source, const std::string& name, Output output) {
  // For a pipe, a reader thread drains the read end while the writer runs, because a full pipe
  // buffer would block the writer; the write end is closed before the join so that read returns 0
  // and the thread ends.
  int fds[2] = {-1, -1};
  const bool toPipe = output == Output::Pipe || output == Output::PipeZip64;
  std::string fromPipe;
  std::thread reader;
  int fd = -1;
  const fs::path file = source.parent_path() / "single.zip";
  if (toPipe) {
    if (::pipe(fds) != 0) return {};
    reader = std::thread([&] {
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) fromPipe.append(buffer, static_cast<size_t>(got));
    });
    fd = fds[1];
  } else {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  bool ok = false;
  {
    // The writer lives in its own scope so that it is destroyed before the descriptor is closed;
    // `ok` needs both Added and a successful commit, and the && skips commit after a failed add.
    ZipWriter writer(fd);
    writer.TEST_forceZip64(output == Output::FileZip64 || output == Output::PipeZip64);
    ok = writer.addFile(source.string(), name, {}, {}) == ZipWriter::AddResult::Added && writer.commit();
  }
  ::close(fd);
  if (toPipe) {
    reader.join();
    ::close(fds[0]);
  }
  // An empty string signals failure; a real archive is never empty, even for an empty source,
  // because it always holds headers.
  if (!ok) return {};
  return toPipe ? fromPipe : readFile(file);
}

// Each source is written four ways (file, pipe, and both with ZIP64 forced), and the method unzip
// reports must be the one expected: stored for empty, one-byte and random sources, deflated for
// text.
TEST(ZipWriterTest, UnzipReadsEveryKindOfSourceBackByteForByte) {
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    const char* method;
  } cases[] = {
      {"empty file", "empty", "", "Stored"},
      {"one byte", "one", "x", "Stored"},
      {"exactly one probe block", "block.txt", text(65536), "Defl:N"},
      {"incompressible", "random.bin", randomBytes(3 * 1048576, 7), "Stored"},
      {"compressible text over several blocks", "text.txt", text(5 * 1048576 + 3), "Defl:N"},
      {"name with spaces, a colon and UTF-8", "a b:c \xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", text(1000), "Defl:N"},
  };
  TempDir dir;
  // One source file is rewritten for each case, and single.zip beside it is overwritten for each
  // output.
  for (const auto& c : cases) {
    writeFile(dir / "source", c.content);
    for (Output output : {Output::File, Output::Pipe, Output::FileZip64, Output::PipeZip64}) {
      SCOPED_TRACE(std::string(c.what) + ", output " + std::to_string(static_cast<int>(output)));
      const std::string archive = writeSingleEntry(dir / "source", c.name, output);
      ASSERT_FALSE(archive.empty());
      // Pipe output is copied to a file so that every output kind is checked by the same tools in
      // the same way.
      writeFile(dir / "check.zip", archive);
      expectUnzipReads(dir / "check.zip", {{c.name, c.content}});
      EXPECT_EQ(methodShownByUnzip(dir / "check.zip"), c.method);
      // The library's own listing must also name exactly the one entry.
      const std::vector<std::string> listed = ZipUtilities::getPaths((dir / "check.zip").string());
      EXPECT_EQ(listed, std::vector<std::string>{c.name});
    }
  }
}

TEST(ZipWriterTest, StoresTheModeAndModificationTimeLikeZip) {
  TempDir dir;
  writeFile(dir / "in" / "notes.txt", text(3000));
  ::chmod((dir / "in" / "notes.txt").c_str(), 0640);
  // tm_mon counts from 0, so 4 is the fifth month; tm_isdst = -1 lets mktime decide daylight
  // saving; the seconds value is even, since the DOS time field holds seconds in steps of two.
  struct tm local {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 10;
  local.tm_isdst = -1;
  // Access and modification times are both set to the same instant.
  const timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "in" / "notes.txt").c_str(), times, 0), 0);
  const fs::path archive = dir / "a.zip";
  ASSERT_TRUE(ZipUtilities::zipFile((dir / "in" / "notes.txt").string(), archive.string(), {}));

  // zipinfo -T: permissions, made-by system, date-time as yyyymmdd.hhmmss.
  const std::string line = run({"/usr/bin/zipinfo", "-T", archive.string(), "notes.txt"}).standardOutput;
  // rfind(…, 0) == 0 holds only when the line starts with the permission string, so the stored
  // mode 0640 is shown as a regular file.
  EXPECT_EQ(line.rfind("-rw-r-----", 0), 0u) << line;
  EXPECT_NE(line.find(" unx "), std::string::npos) << line;
  // zipinfo -T prints local time as yyyymmdd.hhmmss, so the month set as 4 above appears as 05.
  EXPECT_NE(line.find("20240506.070810 notes.txt"), std::string::npos) << line;
  // unzip restores the time from the archive.
  fs::create_directory(dir / "out");
  ASSERT_EQ(run({"/usr/bin/unzip", "-q", archive.string(), "-d", (dir / "out").string()}).status, 0);
  struct stat restored {};
  ASSERT_EQ(::stat((dir / "out" / "notes.txt").c_str(), &restored), 0);
  // Compared with the seconds mktime produced, so the archive's time and the local-time conversion
  // must agree exactly.
  EXPECT_EQ(restored.st_mtime, times[1].tv_sec);
  EXPECT_EQ(restored.st_mode & 0777, 0640u);
}

// zip -j stores bare names; zip -z takes the archive comment from the second argument of
// Process::run, which stands in for the terminal.
TEST(ZipWriterTest, ExtendsAnArchiveMadeByZipKeepingItsEntriesAndComment) {
  TempDir dir;
  writeFile(dir / "in" / "first.txt", text(20000));
  writeFile(dir / "in" / "second.bin", randomBytes(70000, 3));
  writeFile(dir / "in" / "third.txt", "third");
  const fs::path archive = dir / "made-by-zip.zip";
  ASSERT_EQ(run({"/usr/bin/zip", "-q", "-j", archive.string(), (dir / "in" / "first.txt").string(),
                 (dir / "in" / "second.bin").string()})
                .status,
            0);
  ASSERT_EQ(Process::run({"/usr/bin/zip", "-q", "-z", archive.string()}, "kept comment\n")->status, 0);

  // A new name goes at the end; a name already there is replaced in place.
  ASSERT_TRUE(ZipUtilities::zipFile((dir / "in" / "third.txt").string(), archive.string(), {}));
  // Rewriting first.txt and zipping it again replaces the entry in place, so the order below stays
  // first, second, third.
  writeFile(dir / "in" / "first.txt", "first, changed");
  ASSERT_TRUE(ZipUtilities::zipFile((dir / "in" / "first.txt").string(), archive.string(), {}));

  EXPECT_EQ(ZipUtilities::getPaths(archive.string()),
            (std::vector<std::string>{"first.txt", "second.bin", "third.txt"}));
  expectUnzipReads(
      archive,
      {{"first.txt", "first, changed"}, {"second.bin", readFile(dir / "in" / "second.bin")}, {"third.txt", "third"}});
  EXPECT_NE(run({"/usr/bin/unzip", "-z", archive.string()}).standardOutput.find("kept comment"), std::string::npos);
  // zip itself can still update what the writer produced.
  EXPECT_EQ(run({"/usr/bin/zip", "-q", "-j", archive.string(), (dir / "in" / "third.txt").string()}).status, 0);
  EXPECT_EQ(run({"/usr/bin/unzip", "-tq", archive.string()}).status, 0);
}

TEST(ZipWriterTest, ReadsAndExtendsItsOwnZip64Layout) {
  TempDir dir;
  writeFile(dir / "a.txt", text(100000));
  writeFile(dir / "b.bin", randomBytes(5000, 4));
  const std::string archive = (dir / "z64.zip").string();
  {
    Error error;
    // The archive does not exist yet, so openArchive has to succeed on a new path; the scope
    // destroys the writer before zipinfo reads the file.
    auto writer = ZipWriter::openArchive(archive, &error);
    ASSERT_TRUE(writer) << error.description;
    writer->TEST_forceZip64(true);
    ASSERT_EQ(writer->addFile((dir / "a.txt").string(), "a.txt", {}, {}), ZipWriter::AddResult::Added);
    ASSERT_TRUE(writer->commit());
  }
  const std::string zipinfo = run({"/usr/bin/zipinfo", "-v", archive}).standardOutput;
  // The sizes and offset come from the ZIP64 extra field, the entry count
  // from the ZIP64 end record (the classic fields all say 0xFFFF...).
  for (const char* expected : {"PKWARE 64-bit sizes", "central directory contains 1 entry"})
    EXPECT_NE(zipinfo.find(expected), std::string::npos) << expected << "\n" << zipinfo;
  // The ZIP64 end records are found again and the archive grows.
  Error error;
  // Reopening must find the ZIP64 end records again; entryNames shows the entry was read back from
  // them.
  auto writer = ZipWriter::openArchive(archive, &error);
  ASSERT_TRUE(writer) << error.description;
  EXPECT_EQ(writer->entryNames(), std::vector<std::string>{"a.txt"});
  ASSERT_EQ(writer->addFile((dir / "b.bin").string(), "b.bin", {}, {}), ZipWriter::AddResult::Added);
  ASSERT_TRUE(writer->commit());
  // The writer is released before unzip reads the grown archive.
  writer.reset();
  expectUnzipReads(archive, {{"a.txt", text(100000)}, {"b.bin", readFile(dir / "b.bin")}});
}

// Every case passes a progress callback that sets *stop on call number stopAtCall; -1 never
// matches, so "nothing to add" fails only because the empty folder gives zipFile nothing to write.
TEST(ZipWriterTest, AStopOrFailureLeavesTheArchiveAsItWas) {
  TempDir dir;
  writeFile(dir / "big", randomBytes(4 * 1048576, 5));
  writeFile(dir / "big text", text(4 * 1048576));
  writeFile(dir / "small", "small");
  fs::create_directory(dir / "empty folder");
  struct Case {
    const char* what;
    const char* source;
    int stopAtCall;  // -1: never
    bool archiveExists;
  } cases[] = {
      {"stop mid-way, stored", "big", 3, true},   {"stop mid-way, deflated", "big text", 5, true},
      {"stop at the start", "big", 0, true},      {"nothing to add", "empty folder", -1, true},
      {"stop on a new archive", "big", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = dir / "kept.zip";
    // Each case starts with no archive; for the cases where one should exist, a one-entry archive
    // of "small" is made first.
    fs::remove(archive);
    if (c.archiveExists) {
      ASSERT_TRUE(ZipUtilities::zipFile((dir / "small").string(), archive.string(), {}));
    }
    const std::string before = readFile(archive);
    int calls = 0;
    EXPECT_FALSE(ZipUtilities::zipFile((dir / c.source).string(), archive.string(), [&](double, uint64_t, bool* stop) {
      if (calls++ == c.stopAtCall) *stop = true;
    }));
    // A stopped write on a new archive must leave no file behind, and an existing archive must
    // keep its exact bytes and stay readable.
    EXPECT_EQ(fs::exists(archive), c.archiveExists);
    EXPECT_TRUE(readFile(archive) == before);
    if (c.archiveExists) {
      expectUnzipReads(archive, {{"small", "small"}});
    }
  }
}

// None of the three inputs is a usable archive; openArchive must fail with a description, and
// zipFile must fail without changing a byte of the file.
TEST(ZipWriterTest, RefusesToExtendWhatIsNoZipArchive) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"text", "this is no archive at all, just some words in a file"},
      {"end record pointing past its directory", std::string("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\x10\0\0\0\0\0", 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir / "in.zip", c.content);
    writeFile(dir / "file", "data");
    Error error;
    EXPECT_FALSE(ZipWriter::openArchive((dir / "in.zip").string(), &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_FALSE(ZipUtilities::zipFile((dir / "file").string(), (dir / "in.zip").string(), {}));
    EXPECT_TRUE(readFile(dir / "in.zip") == c.content);
  }
}

}  // namespace
}  // namespace qs
