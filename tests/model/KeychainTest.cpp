/*
 * Tests the file-backed keychain store directly: adding, replacing, finding and deleting password
 * items for several users, the service name built from the main bundle's Info.plist, how statuses
 * map to errors, the file's permissions, how a damaged file is handled, and two processes writing
 * at once. Each test begins and ends with the keychain folder removed. The fixture's helpers turn
 * getPasswordForUsername into an optional and read a file's permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/TempDir.h"
#include "model/Keychain.h"
#include "platform/Bundle.h"
#include "platform/PlistValue.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

// Every test starts from no keychain file (the test main selects the file
// store and gives the process its own data folder).
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops at once if another backend is selected, because the checks below look at the store's
    // file.
    ASSERT_EQ(Keychain::backend(), Keychain::Backend::File);
    clear();
  }
  void TearDown() override { clear(); }
  static void clear() {
    std::error_code ec;
    fs::remove_all(Keychain::fileStorePath().parent_path(), ec);
  }
  static fs::path file() { return Keychain::fileStorePath(); }
  // Returns nullopt on failure and fills error only when one is passed.
  static std::optional<std::string> passwordOf(const std::string& user, Error* error = nullptr) {
    std::string password;
    if (!Keychain::getPasswordForUsername(user, &password, error)) return std::nullopt;
    return password;
  }
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission and special-mode bits, so comparing with 0600 ignores the
    // file-type bits.
    return st.st_mode & 07777;
  }
};

TEST_F(KeychainTest, ItemsOfSeveralAccountsRoundTripChangeAndGo) {
  Error error;
  ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("ann", "s3cret!", &error)) << error.description;
  ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("bob@example.com", "pässwörd", &error));
  EXPECT_EQ(passwordOf("ann"), "s3cret!");
  EXPECT_EQ(passwordOf("bob@example.com"), "pässwörd");

  // The same user again replaces the password; the other item stays.
  ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("ann", "n3w(pass)", &error));
  EXPECT_EQ(passwordOf("ann"), "n3w(pass)");
  EXPECT_EQ(passwordOf("bob@example.com"), "pässwörd");

  // Filed under the branded service name.
  std::optional<KeychainItem> item;
  // The found item is kept after the delete below, so changePasswordForItem can be tried on an
  // entry that no longer exists.
  ASSERT_EQ(Keychain::findItemForUsername("ann", &item), Keychain::kSuccess);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->service, Keychain::rebrandedServiceName());
  EXPECT_EQ(item->account, "ann");

  // Adding a user who already has an item is refused; addOrModifyExistingItemForUsername is the
  // call that replaces.
  EXPECT_EQ(Keychain::addToKeychainForUsername("ann", "x"), Keychain::kDuplicateItem);
  EXPECT_EQ(Keychain::deleteItemForUsername("ann"), Keychain::kSuccess);
  EXPECT_EQ(Keychain::deleteItemForUsername("ann"), Keychain::kItemNotFound);
  EXPECT_EQ(Keychain::changePasswordForItem(*item, "y"), Keychain::kItemNotFound);
  EXPECT_EQ(Keychain::findItemForUsername("ann", &item), Keychain::kItemNotFound);
  // A failed find also clears the out-parameter.
  EXPECT_FALSE(item);
  EXPECT_EQ(passwordOf("bob@example.com"), "pässwörd");

  // A missing item is a keychain error with the status's message.
  EXPECT_FALSE(passwordOf("ann", &error));
  EXPECT_EQ(error.domain, "com.Quayside.Application");
  EXPECT_EQ(error.code, 300);
  EXPECT_EQ(error.description, Keychain::messageForStatus(Keychain::kItemNotFound));

  // No out-parameter, no answer; no user name, no item.
  EXPECT_FALSE(Keychain::getPasswordForUsername("bob@example.com", nullptr, &error));
  EXPECT_FALSE(Keychain::addOrModifyExistingItemForUsername("", "pw1234", &error));
  EXPECT_EQ(error.code, 300);
}

TEST_F(KeychainTest, ServiceNameCarriesTheCompanyShortName) {
  const fs::path shipped = Bundle::mainBundle().bundlePath();
  struct Case {
    PlistValue::Dictionary info;
    std::string expected;
  };
  // The short name is trimmed at both ends but keeps its inner space. A value that is only
  // whitespace, or no key at all, falls back to the generic prefix.
  for (const Case& c :
       {Case{{{"SK_CompanyShortName", "Acme"}}, "AcmeQuaysidePassword"},
        Case{{{"SK_CompanyShortName", " Acme Backup\n"}}, "Acme BackupQuaysidePassword"},
        Case{{{"SK_CompanyShortName", " \t "}}, "GenericQuaysidePassword"}, Case{{}, "GenericQuaysidePassword"}}) {
    SCOPED_TRACE(c.expected);
    test::TempDir bundle;
    ASSERT_TRUE(PlistValue(c.info).writeFile(bundle / "Info.plist", PlistValue::Format::Xml));
    // The shipped bundle is restored after each case so that later tests read the real Info.plist.
    Bundle::TEST_setMainBundle(bundle.path());
    EXPECT_EQ(Keychain::rebrandedServiceName(), c.expected);
    Bundle::TEST_setMainBundle(shipped);
  }
}

TEST_F(KeychainTest, ErrorsFromStatuses) {
  // Success maps to no error, and any status not in the list maps to the generic "unknown"
  // message.
  EXPECT_FALSE(Keychain::errorFromStatus(Keychain::kSuccess));
  const std::optional<Error> unknown = Keychain::errorFromStatus(-12345);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->domain, "com.Quayside.Application");
  EXPECT_EQ(unknown->code, 300);
  EXPECT_EQ(unknown->description, "unknown keychain error");
  // Each named status has a message of its own.
  for (KeychainStatus status : {Keychain::kItemNotFound, Keychain::kDuplicateItem, Keychain::kDecodeFailed,
                                Keychain::kWriteFailed, Keychain::kNotAvailable, Keychain::kParameterInvalid}) {
    SCOPED_TRACE(status);
    EXPECT_NE(Keychain::errorFromStatus(status)->description, "unknown keychain error");
  }
}

TEST_F(KeychainTest, FileIsReadableByItsOwnerOnly) {
  // With umask 0 nothing is masked away, so a 0600 result shows that the store sets the mode
  // itself. The old mask is put back straight after the add.
  const mode_t oldMask = ::umask(0);  // even a permissive umask gives no access to others
  Error error;
  const bool added = Keychain::addOrModifyExistingItemForUsername("ann", "s3cret!", &error);
  ::umask(oldMask);
  ASSERT_TRUE(added) << error.description;
  EXPECT_EQ(modeOf(file()), 0600u);
  ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("bob", "other1", &error));
  EXPECT_EQ(modeOf(file()), 0600u);
  // Nothing but the file and its lock is left in the folder (no temporary copies).
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_TRUE(entry.path() == file() || entry.path().string() == file().string() + ".lock") << entry.path();
  }
  // A file someone widened is narrowed again when read.
  fs::permissions(file(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A read narrows a widened file back to owner-only access.
  EXPECT_EQ(passwordOf("ann"), "s3cret!");
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(KeychainTest, DamagedFileIsAClearErrorAndIsKeptAsideByTheNextSignIn) {
  const PlistValue::Dictionary goodItem{
      {"service", Keychain::rebrandedServiceName()}, {"account", "ann"}, {"data", PlistValue::Data{'p', 'w'}}};
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case is content the store cannot use: an empty file, bytes that are not a property list,
  // cut-off XML, the wrong top-level type, an unsupported Version, or an item with a missing or
  // wrongly typed field.
  const Case cases[] = {
      {"empty file", ""},
      {"not a property list", "\x01\x02garbage\xff"},
      {"cut short", PlistValue(PlistValue::Dictionary{{"Version", 1}, {"Items", PlistValue::Array{goodItem}}})
                        .toXml()
                        .substr(0, 120)},
      {"an array at the top", PlistValue(PlistValue::Array{goodItem}).toXml()},
      {"an unknown version",
       PlistValue(PlistValue::Dictionary{{"Version", 99}, {"Items", PlistValue::Array{}}}).toXml()},
      {"an item without data", PlistValue(PlistValue::Dictionary{{"Version", 1},
                                                                 {"Items", PlistValue::Array{PlistValue::Dictionary{
                                                                               {"service", "s"}, {"account", "ann"}}}}})
                                   .toXml()},
      {"an item with a number for its account",
       PlistValue(
           PlistValue::Dictionary{{"Version", 1},
                                  {"Items", PlistValue::Array{PlistValue::Dictionary{
                                                {"service", "s"}, {"account", 7}, {"data", PlistValue::Data{}}}}}})
           .toXml()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // The mode is set to 0600 so that only the content differs from a good file.
    test::writeFile(file(), c.bytes);
    ::chmod(file().c_str(), 0600);

    Error error;
    EXPECT_FALSE(passwordOf("ann", &error));
    EXPECT_EQ(error.code, 300);
    EXPECT_EQ(error.description, Keychain::messageForStatus(Keychain::kDecodeFailed));
    // A delete also reports the decode failure rather than not-found.
    EXPECT_EQ(Keychain::deleteItemForUsername("ann"), Keychain::kDecodeFailed);
    EXPECT_EQ(test::readFile(file()), c.bytes);  // a read or a failed change leaves it as it was

    // Signing in again stores the password in a new file; the damaged one is kept.
    ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("ann", "fresh1", &error)) << error.description;
    EXPECT_EQ(passwordOf("ann"), "fresh1");
    // The damaged bytes are moved aside under the ".corrupt" suffix, and the new file gets
    // owner-only mode.
    EXPECT_EQ(test::readFile(file().string() + ".corrupt"), c.bytes);
    EXPECT_EQ(modeOf(file()), 0600u);
  }
}

TEST_F(KeychainTest, WritersInTwoProcessesKeepEachOthersItems) {
  // Fifteen items per process. If either writer saved from a stale copy of the file, some of the
  // other's items would be missing in the final loop.
  constexpr int kUsers = 15;
  Error error;
  // Seeding first means both processes start from an existing folder and file.
  ASSERT_TRUE(Keychain::addOrModifyExistingItemForUsername("seed", "seed12", &error));  // folder exists
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses _exit, which skips atexit handlers and static destructors, so it does not run
  // the test framework's shutdown a second time.
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kUsers; ++i) {
      // The add is evaluated before ok, so every add runs even after one fails.
      ok = Keychain::addToKeychainForUsername("child" + std::to_string(i), "c" + std::to_string(i)) ==
               Keychain::kSuccess &&
           ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(Keychain::addToKeychainForUsername("parent" + std::to_string(i), "p" + std::to_string(i)),
              Keychain::kSuccess);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(passwordOf("child" + std::to_string(i)), "c" + std::to_string(i));
    EXPECT_EQ(passwordOf("parent" + std::to_string(i)), "p" + std::to_string(i));
  }
}

}  // namespace
}  // namespace qs
