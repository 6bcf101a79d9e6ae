/*
 * Tests UserDefaults, a key-value store kept in a plist file. Registered defaults answer reads
 * from a volatile domain that is never written. Each set or remove goes to disk, and a new store
 * on the same path reads the values back. Typed getters convert between kinds or give nothing. A
 * malformed file is moved aside on the first change. Stores sharing a file, and threads sharing a
 * store, keep every key, and a failed write keeps the value in memory while reporting an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "common/TempDir.h"
#include "platform/UserDefaults.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

using namespace std::chrono;

// Reads the file directly with PlistValue rather than through a store, so the tests see what was
// really written. A missing, unparsable or non-dictionary file gives an empty dictionary.
PlistValue::Dictionary onDisk(const std::filesystem::path& path) {
  const auto value = PlistValue::readFile(path);
  return value && value->isDictionary() ? *value->asDictionary() : PlistValue::Dictionary{};
}

TEST(UserDefaultsTest, RegisteredValuesAnswerUntilOverriddenAndAreNeverWritten) {
  test::TempDir dir;
  UserDefaults defaults(dir / "prefs" / "defaults.plist");
  defaults.registerDefaults({{"SK_FileSizeBytesMaxInclusionFilter", int64_t{1} << 30}, {"Mode", "factory"}});

  EXPECT_EQ(defaults.integerForKey("SK_FileSizeBytesMaxInclusionFilter"), int64_t{1} << 30);
  EXPECT_EQ(defaults.stringForKey("Mode"), "factory");
  EXPECT_FALSE(std::filesystem::exists(defaults.path()));  // registering writes nothing

  ASSERT_TRUE(defaults.setObject("user", "Mode"));
  EXPECT_EQ(defaults.stringForKey("Mode"), "user");
  // Only the key the user set reaches the file; neither registered value is written beside it.
  EXPECT_EQ(onDisk(defaults.path()), (PlistValue::Dictionary{{"Mode", "user"}}));

  ASSERT_TRUE(defaults.removeObject("Mode"));
  // Removing the user's value uncovers the registered one again rather than leaving the key
  // absent.
  EXPECT_EQ(defaults.stringForKey("Mode"), "factory");
  EXPECT_TRUE(onDisk(defaults.path()).empty());
  // Both registered entries survive the removal in the volatile domain.
  EXPECT_EQ(defaults.volatileDomain().size(), 2u);
}

TEST(UserDefaultsTest, ValuesSurviveANewInstanceAndTypedGettersConvert) {
  test::TempDir dir;
  const auto path = dir / "defaults.plist";
  // A whole-second time point; the test expects dateForKey to give it back exactly after the file
  // is reread.
  const PlistValue::Date when = system_clock::time_point(seconds(1700000000));
  {
    UserDefaults defaults(path);
    ASSERT_TRUE(defaults.setObject(PlistValue::Array{"0.1.0", "0.2.0"}, "prevLaunchedVersions"));
    ASSERT_TRUE(defaults.setObject(when, "NextScheduledRun"));
    ASSERT_TRUE(defaults.setObject("alice", "kLastLoggedInAccountUsernameKey"));
    ASSERT_TRUE(defaults.setInteger(42, "count"));
    ASSERT_TRUE(defaults.setBool(true, "flag"));
    ASSERT_TRUE(defaults.setDouble(2.5, "ratio"));
    ASSERT_TRUE(defaults.setObject("17 apples", "text number"));
    ASSERT_TRUE(defaults.setObject(PlistValue::Dictionary{{"a", 1}}, "dict"));
  }
  // The writing store was destroyed at the end of the block, so these values can only come from
  // what it left in the file.
  UserDefaults reread(path);
  EXPECT_EQ(reread.arrayForKey("prevLaunchedVersions"), (PlistValue::Array{"0.1.0", "0.2.0"}));
  EXPECT_EQ(reread.dateForKey("NextScheduledRun"), when);
  EXPECT_EQ(reread.stringForKey("kLastLoggedInAccountUsernameKey"), "alice");
  EXPECT_EQ(reread.dictionaryForKey("dict"), (PlistValue::Dictionary{{"a", 1}}));

  // One row per key gives its expected integer, bool, double and string readings. For example, "17
  // apples" reads as 17 and 17.0, 2.5 reads as integer 2, 42 reads as the string "42", a
  // non-numeric string gives 0 and false, and a dictionary or an absent key gives zeros and no
  // string.
  struct Case {
    const char* key;
    int64_t integer;
    bool boolean;
    double real;
    std::optional<std::string> text;
  } cases[] = {
      {"count", 42, true, 42.0, "42"},
      {"flag", 1, true, 1.0, "1"},
      {"ratio", 2, true, 2.5, "2.5"},
      {"text number", 17, true, 17.0, "17 apples"},
      {"kLastLoggedInAccountUsernameKey", 0, false, 0.0, "alice"},
      {"dict", 0, false, 0.0, std::nullopt},
      {"absent", 0, false, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(reread.integerForKey(c.key), c.integer);
    EXPECT_EQ(reread.boolForKey(c.key), c.boolean);
    EXPECT_DOUBLE_EQ(reread.doubleForKey(c.key), c.real);
    EXPECT_EQ(reread.stringForKey(c.key), c.text);
  }
  // Date, array and dictionary getters give nullopt when the stored kind differs instead of
  // converting.
  EXPECT_EQ(reread.dateForKey("count"), std::nullopt);
  EXPECT_EQ(reread.arrayForKey("dict"), std::nullopt);
  EXPECT_EQ(reread.dictionaryForKey("prevLaunchedVersions"), std::nullopt);
}

TEST(UserDefaultsTest, MalformedFileReadsAsEmptyAndIsKeptAsideOnFirstChange) {
  test::TempDir dir;
  const auto path = dir / "defaults.plist";
  // XML cut off partway, so it cannot be parsed as a plist.
  const std::string garbage = "<plist><dict><key>half";
  test::writeFile(path, garbage);

  UserDefaults defaults(path);
  defaults.registerDefaults({{"k", "registered"}});
  EXPECT_EQ(defaults.stringForKey("k"), "registered");
  // synchronize reports success on the unparsable file, and the following check shows it left the
  // bytes untouched.
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(test::readFile(path), garbage);  // reading never rewrites it

  // The first change copies the old bytes to a .corrupt sibling and writes a fresh file holding
  // only the new key; the registered value is not written.
  ASSERT_TRUE(defaults.setObject("mine", "k"));
  EXPECT_EQ(onDisk(path), (PlistValue::Dictionary{{"k", "mine"}}));
  EXPECT_EQ(test::readFile(dir / "defaults.plist.corrupt"), garbage);
}

TEST(UserDefaultsTest, TwoStoresOnOneFileSeeAndKeepEachOthersChanges) {
  // As the application and the command line do, from two processes.
  test::TempDir dir;
  const auto path = dir / "defaults.plist";
  UserDefaults app(path);
  UserDefaults cli(path);
  ASSERT_TRUE(app.setObject("alice", "kLastLoggedInAccountUsernameKey"));
  // The second store sees the first store's write with no explicit synchronize.
  EXPECT_EQ(cli.stringForKey("kLastLoggedInAccountUsernameKey"), "alice");

  ASSERT_TRUE(cli.setObject(PlistValue::Date(seconds(1800000000)), "NextScheduledRun"));
  // This write comes after the other store's write, so it must merge with what is on disk rather
  // than replace the file with this store's own view.
  ASSERT_TRUE(app.setObject(PlistValue::Array{"0.1.0"}, "prevLaunchedVersions"));
  // The application's write did not drop the key the command line wrote.
  const auto merged = onDisk(path);
  // Three keys: the username, the date and the version list.
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_TRUE(merged.count("NextScheduledRun"));
  EXPECT_EQ(app.dateForKey("NextScheduledRun"), PlistValue::Date(seconds(1800000000)));

  ASSERT_TRUE(cli.removeObject("kLastLoggedInAccountUsernameKey"));
  // A key removed by one store reads as absent in the other, not as that store's earlier value.
  EXPECT_EQ(app.stringForKey("kLastLoggedInAccountUsernameKey"), std::nullopt);
}

TEST(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  std::vector<std::thread> threads;
  // Four threads each write 25 distinct keys into one store while also reading, so 4 × 25 = 100
  // keys must reach the file.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&defaults, t] {
      for (int i = 0; i < 25; ++i) {
        defaults.setInteger(i, "t" + std::to_string(t) + "-" + std::to_string(i));
        (void)defaults.integerForKey("t0-0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto stored = onDisk(defaults.path());
  EXPECT_EQ(stored.size(), 100u);
  // A fresh store on the path finds the last thread's last key, t3-24, holding 24.
  EXPECT_EQ(UserDefaults(defaults.path()).integerForKey("t3-24"), 24);
}

TEST(UserDefaultsTest, StoresInSeparateProcessesNeverDropEachOthersKeys) {
  // Two stores on one file stand for two processes: each has its own cache
  // and lock descriptor, so only the file lock keeps their writes in order.
  test::TempDir dir;
  const auto path = dir / "defaults.plist";
  UserDefaults first(path), second(path);
  auto writer = [](UserDefaults& defaults, const std::string& prefix) {
    for (int i = 0; i < 40; ++i) defaults.setInteger(i, prefix + std::to_string(i));
  };
  std::thread a(writer, std::ref(first), "a");
  std::thread b(writer, std::ref(second), "b");
  a.join();
  b.join();
  // 40 keys from each store under the prefixes a and b; the file holds 80 only if neither store's
  // write dropped the other's keys.
  EXPECT_EQ(onDisk(path).size(), 80u);
}

TEST(UserDefaultsTest, FailedWriteKeepsTheValueAndReportsIt) {
  test::TempDir dir;
  // A plain file sits where the store's folder belongs, so writing the store's file cannot
  // succeed.
  test::writeFile(dir / "not-a-folder", "x");
  UserDefaults defaults(dir / "not-a-folder" / "defaults.plist");
  // setObject returns false, yet the value stays readable from memory.
  EXPECT_FALSE(defaults.setObject("v", "k"));
  EXPECT_EQ(defaults.stringForKey("k"), "v");
  Error error;
  // synchronize fails as well and fills in the error's description.
  EXPECT_FALSE(defaults.synchronize(&error));
  EXPECT_FALSE(error.description.empty());
}

TEST(UserDefaultsTest, StandardStoreLivesInTheConfigFolder) {
  EXPECT_EQ(UserDefaults::standardPath(), XdgPaths::configHome() / "Quayside" / "defaults.plist");
  // Both calls return the same object, so the standard store is one shared instance.
  EXPECT_EQ(&UserDefaults::standardUserDefaults(), &UserDefaults::standardUserDefaults());
}

}  // namespace
}  // namespace qs
