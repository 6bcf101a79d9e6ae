/*
 * Exercises the file-system seam Env, both through the default POSIX implementation and through
 * the FaultInjectionEnv test double. The tests write, append, reread and seek one file, then check
 * folder listing, stat, rename, the POSIX codes and paths carried by failures, and exclusive file
 * locks. Injected write failures, a disk-full limit, a simulated crash and a file changing between
 * stat and read show what data survives and which errors surface. Each test works inside its own
 * TempDir.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/TempDir.h"
#include "platform/Env.h"
#include "platform/EnvTestDoubles.h"

namespace qs {
namespace {

// Sorts the names because listing order is not fixed; a failed listing records a non-fatal failure
// with the error text and still returns whatever names were collected.
std::vector<std::string> sortedChildren(Env* env, const std::filesystem::path& dir) {
  std::vector<std::string> names;
  Error error;
  EXPECT_TRUE(env->getChildren(dir, &names, &error)) << error.description;
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EnvTest, PosixFilesReadWriteAppendAndSeek) {
  test::TempDir dir;
  Env* env = Env::Default();
  const auto path = dir / "data";
  std::string content;
  // Byte i is 'a' + i % 26, so the expected bytes at any offset can be worked out below.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);

  Error error;
  std::unique_ptr<WritableFile> out;
  ASSERT_TRUE(env->newWritableFile(path, &out, &error)) << error.description;
  ASSERT_TRUE(out->append(content.substr(0, 10), &error));
  ASSERT_TRUE(out->append(content.substr(10), &error));  // larger than the write buffer
  ASSERT_TRUE(out->sync(&error));
  ASSERT_TRUE(out->close(&error));
  // Reopening for append must keep the 100000 bytes already written and add after them, giving a
  // 100004-byte file.
  ASSERT_TRUE(env->newAppendableFile(path, &out, &error));
  ASSERT_TRUE(out->append("TAIL", &error));
  out.reset();  // closing flushes
  std::string read;
  ASSERT_TRUE(env->readFileToString(path, &read, &error));
  EXPECT_EQ(read, content + "TAIL");

  std::unique_ptr<SequentialFile> sequential;
  ASSERT_TRUE(env->newSequentialFile(path, &sequential, &error));
  char buffer[8];
  size_t got = 0;
  // 99998 % 26 is 2, so the last two content bytes are "cd"; only six bytes remain, and the 8-byte
  // read returns those six as a short count rather than failing.
  ASSERT_TRUE(sequential->skip(99998, &error));
  ASSERT_TRUE(sequential->read(sizeof buffer, buffer, &got, &error));
  EXPECT_EQ(std::string(buffer, got), content.substr(99998) + "TAIL");
  // At end of file a read still succeeds, with zero bytes.
  ASSERT_TRUE(sequential->read(sizeof buffer, buffer, &got, &error));
  EXPECT_EQ(got, 0u);

  std::unique_ptr<RandomAccessFile> random;
  ASSERT_TRUE(env->newRandomAccessFile(path, &random, &error));
  // Offset 2603 is 26 * 100 + 3, and 3 maps to 'd', hence "defg".
  ASSERT_TRUE(random->read(26 * 100 + 3, 4, buffer, &got, &error));
  EXPECT_EQ(std::string(buffer, got), "defg");
  // Offset 100002 is the third byte of "TAIL" in the 100004-byte file, so only two bytes come
  // back.
  ASSERT_TRUE(random->read(100002, 8, buffer, &got, &error));
  EXPECT_EQ(std::string(buffer, got), "IL");
  // A read starting past the end succeeds with zero bytes rather than returning an error.
  ASSERT_TRUE(random->read(200000, 8, buffer, &got, &error));
  EXPECT_EQ(got, 0u);

  // Writing a new file empties an existing one.
  ASSERT_TRUE(env->newWritableFile(path, &out, &error));
  out.reset();
  ASSERT_TRUE(env->readFileToString(path, &read, &error));
  EXPECT_EQ(read, "");
}

TEST(EnvTest, PosixFolderOperationsAndTheirErrors) {
  test::TempDir dir;
  Env* env = Env::Default();
  Error error;
  ASSERT_TRUE(env->createDir(dir / "sub", &error));
  // createDir treats an existing folder as success, but the failure table expects EEXIST when a
  // file already holds the name.
  ASSERT_TRUE(env->createDir(dir / "sub", &error));  // already there
  test::writeFile(dir / "file", "12345");
  // The link lets the stat cases show that stat reports the link itself, not the file it points
  // to.
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(sortedChildren(env, dir.path()), (std::vector<std::string>{"file", "link", "sub"}));

  struct Case {
    const char* name;
    std::string entry;
    FileInfo::Type type;
  };
  for (const Case& c :
       {Case{"regular", "file", FileInfo::Type::Regular}, Case{"folder", "sub", FileInfo::Type::Directory},
        Case{"link not followed", "link", FileInfo::Type::Symlink}}) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    ASSERT_TRUE(env->stat(dir / c.entry, &info, &error));
    EXPECT_EQ(info.type, c.type);
    if (c.type == FileInfo::Type::Regular) {
      // Size is checked only for the regular file, where "12345" gives 5 bytes.
      EXPECT_EQ(info.size, 5u);
    }
  }

  test::writeFile(dir / "other", "new");
  // renameFile replaces an existing destination, and the source name is gone afterwards.
  ASSERT_TRUE(env->renameFile(dir / "other", dir / "file", &error));
  EXPECT_EQ(test::readFile(dir / "file"), "new");
  EXPECT_FALSE(env->fileExists(dir / "other"));
  // Makes sub non-empty so that removeDir fails with ENOTEMPTY.
  test::writeFile(dir / "sub" / "inner", "x");

  struct Failure {
    const char* name;
    std::function<bool(Error*)> call;
    int code;
  };
  std::unique_ptr<SequentialFile> sequential;
  std::vector<std::string> names;
  FileInfo info;
  // Each call must return false, mark its error as POSIX with the listed errno, and name the path
  // in the description.
  const Failure failures[] = {
      {"open missing", [&](Error* e) { return env->newSequentialFile(dir / "missing", &sequential, e); }, ENOENT},
      {"stat missing", [&](Error* e) { return env->stat(dir / "missing", &info, e); }, ENOENT},
      {"list a file", [&](Error* e) { return env->getChildren(dir / "file", &names, e); }, ENOTDIR},
      {"remove missing", [&](Error* e) { return env->removeFile(dir / "missing", e); }, ENOENT},
      {"remove full folder", [&](Error* e) { return env->removeDir(dir / "sub", e); }, ENOTEMPTY},
      {"folder over a file", [&](Error* e) { return env->createDir(dir / "file", e); }, EEXIST},
      {"rename missing", [&](Error* e) { return env->renameFile(dir / "missing", dir / "x", e); }, ENOENT},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    Error failure;
    EXPECT_FALSE(f.call(&failure));
    EXPECT_TRUE(failure.isPosix());
    EXPECT_EQ(failure.code, f.code) << failure.description;
    EXPECT_NE(failure.description.find(dir.path().string()), std::string::npos) << failure.description;
  }

  std::unique_ptr<FileLock> first, second;
  ASSERT_TRUE(env->lockFile(dir / "LOCK", &first, &error));
  // A second lock on the same path fails even within one process, and isHeldElsewhere recognises
  // that error.
  EXPECT_FALSE(env->lockFile(dir / "LOCK", &second, &error));
  EXPECT_TRUE(FileLock::isHeldElsewhere(error));
  // Destroying the holder releases the lock, so the retry succeeds.
  first.reset();
  EXPECT_TRUE(env->lockFile(dir / "LOCK", &second, &error));
}

TEST(EnvTest, AtomicWriteKeepsTheOldContentWhenAWriteFails) {
  test::TempDir dir;
  const auto path = dir / "PackageInfo.plist";
  test::FaultInjectionEnv env;
  Error error;
  // The first write runs without faults and establishes "old".
  ASSERT_TRUE(env.writeFileAtomically(path, "old", &error)) << error.description;

  for (int errnum : {ENOSPC, EIO}) {
    SCOPED_TRACE(errnum);
    // The fault fires only once, so each iteration arms it again; n = 1 makes the very next write
    // fail without storing anything.
    env.failNthWrite(1, errnum);
    EXPECT_FALSE(env.writeFileAtomically(path, "new content", &error));
    EXPECT_EQ(error.code, errnum);
    EXPECT_EQ(test::readFile(path), "old");
    // Besides keeping the old content, a failed atomic write must remove its temporary file from
    // the folder.
    EXPECT_EQ(sortedChildren(&env, dir.path()), std::vector<std::string>{"PackageInfo.plist"});  // no temporary left
  }
  // The one-shot fault has been used up, so the replacement now succeeds.
  ASSERT_TRUE(env.writeFileAtomically(path, "new", &error));
  EXPECT_EQ(test::readFile(path), "new");
}

TEST(EnvTest, FaultInjectionDiskFullAndCrash) {
  test::TempDir dir;
  test::FaultInjectionEnv env;
  Error error;

  // Disk full: what fits is written, the rest fails with ENOSPC.
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(env.newWritableFile(dir / "full", &file, &error));
  // Traced: "abcd" leaves 2 bytes; "efgh" stores "ef", fails with ENOSPC and sets the space to 0;
  // "i" then finds 1 > 0 and fails, giving "abcdef".
  env.setSpaceLeft(6);
  EXPECT_TRUE(file->append("abcd", &error));
  EXPECT_FALSE(file->append("efgh", &error));
  EXPECT_EQ(error.code, ENOSPC);
  EXPECT_FALSE(file->append("i", &error));
  ASSERT_TRUE(file->close(&error));
  EXPECT_EQ(test::readFile(dir / "full"), "abcdef");
  // A large limit keeps the crash part below from running out of space.
  env.setSpaceLeft(1 << 20);

  // Crash: synced bytes survive, the rest is lost; an appended file keeps
  // what it had before.
  test::writeFile(dir / "journal", "earlier|");
  std::unique_ptr<WritableFile> synced, unsynced, appended;
  ASSERT_TRUE(env.newWritableFile(dir / "synced", &synced, &error));
  ASSERT_TRUE(env.newWritableFile(dir / "unsynced", &unsynced, &error));
  // Opening for append records the existing 8 bytes of "earlier|" as already synced.
  ASSERT_TRUE(env.newAppendableFile(dir / "journal", &appended, &error));
  // The sync records 4 bytes, so "+lost" is cut away by the crash.
  ASSERT_TRUE(synced->append("kept", &error) && synced->sync(&error) && synced->append("+lost", &error));
  // flush is not sync: the recorded size stays 0, and the crash empties the file.
  ASSERT_TRUE(unsynced->append("lost", &error) && unsynced->flush(&error));
  // The sync records 8 + 5 = 13 bytes, which keeps "earlier|step1" and drops "step2".
  ASSERT_TRUE(appended->append("step1", &error) && appended->sync(&error) && appended->append("step2", &error));
  synced.reset();
  unsynced.reset();
  appended.reset();
  // simulateCrash truncates each file opened through this Env to its last recorded synced size.
  ASSERT_TRUE(env.simulateCrash(&error)) << error.description;
  EXPECT_EQ(test::readFile(dir / "synced"), "kept");
  EXPECT_EQ(test::readFile(dir / "unsynced"), "");
  EXPECT_EQ(test::readFile(dir / "journal"), "earlier|step1");
}

TEST(EnvTest, FileChangedBetweenScanAndReadIsAnErrorNotEmptyData) {
  test::TempDir dir;
  test::FaultInjectionEnv env;
  struct Case {
    const char* name;
    test::FaultInjectionEnv::Change change;
    int code;
  };
  const Case cases[] = {
      {"vanished", test::FaultInjectionEnv::Change::Vanish, ENOENT},
      {"became a folder", test::FaultInjectionEnv::Change::BecomeFolder, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    test::writeFile(path, "content");
    FileInfo info;
    Error error;
    ASSERT_TRUE(env.stat(path, &info, &error));  // the scan saw a regular file
    ASSERT_EQ(info.type, FileInfo::Type::Regular);
    // The change is applied inside the next open for reading, after the stat above has already
    // seen a regular file.
    env.changeBeforeNextRead(path, c.change);
    // The preset value shows that a failed read clears the output instead of leaving stale data.
    std::string data = "stale";
    EXPECT_FALSE(env.readFileToString(path, &data, &error));
    EXPECT_EQ(error.code, c.code) << error.description;
    EXPECT_EQ(data, "");
  }
}

}  // namespace
}  // namespace qs
