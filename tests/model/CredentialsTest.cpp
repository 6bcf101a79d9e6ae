/*
 * Tests how an Account's password moves between the record and the keychain. saveAllPersistentData
 * writes the password to the keychain and saves the record's context, and a keychain failure or a
 * refused password leaves the context unsaved. The password itself is never stored: a record
 * fetched in another context has none until loadCredentials fills it in. Each test starts and ends
 * with the keychain folder removed, and starts with a fresh store holding one unsaved account
 * named ann.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/Keychain.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing before each test as well as after it means leftovers from an interrupted earlier
    // run cannot decide the outcome.
    clearKeychain();
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
  }
  void TearDown() override { clearKeychain(); }
  // The whole folder is removed, not just the file, because one test replaces the folder with a
  // plain file.
  static void clearKeychain() {
    std::error_code ec;
    fs::remove_all(Keychain::fileStorePath().parent_path(), ec);
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
};

TEST_F(CredentialsTest, SavedPasswordIsLoadedIntoAFreshRecordButNeverStored) {
  account->password = "s3cret!";
  Error error;
  ASSERT_TRUE(account->saveAllPersistentData(&error)) << error.description;
  EXPECT_FALSE(ctx->hasChanges());  // the record's context was saved too

  ManagedObjectContext other(coordinator);
  auto found = Account::accountWithUsername("ann", other);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->password);  // transient: empty after a fetch
  ASSERT_TRUE(found->loadCredentials(&error)) << error.description;
  EXPECT_EQ(found->password, "s3cret!");

  // A new password replaces the keychain item.
  found->password = "changed1";
  // Saving again for the same user replaces the existing keychain item; a third context then reads
  // the new value.
  ASSERT_TRUE(found->saveAllPersistentData(&error));
  ManagedObjectContext third(coordinator);
  auto again = Account::accountWithUsername("ann", third);
  ASSERT_TRUE(again && again->loadCredentials(&error));
  EXPECT_EQ(again->password, "changed1");
}

TEST_F(CredentialsTest, BlankPasswordsAndDetachedRecordsSaveNothing) {
  // A missing password and an empty one are both refused, with the same code, domain and message.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(blank ? "empty" : "missing");
    account->password = blank;
    Error error;
    EXPECT_FALSE(account->saveAllPersistentData(&error));
    EXPECT_EQ(error.code, 110);
    EXPECT_EQ(error.domain, Account::rebrandedErrorDomain());
    EXPECT_EQ(error.description, "Attempt to save blank password to Keychain");
    // The account insert is still pending, so the store was not saved after the refusal.
    EXPECT_TRUE(ctx->hasChanges());
  }
  // Neither refused attempt created a keychain file.
  EXPECT_FALSE(fs::exists(Keychain::fileStorePath()));

  // A record deleted from its store has no context any more.
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  ctx->deleteObject(*account);
  ASSERT_TRUE(ctx->save(&error));
  // After the delete is saved, the record no longer belongs to any context.
  ASSERT_EQ(account->managedObjectContext(), nullptr);
  account->password = "s3cret!";
  error = Error{};
  // Without a context the save fails and leaves the error untouched, so the code stays 0 from the
  // reset above, and no keychain file is written.
  EXPECT_FALSE(account->saveAllPersistentData(&error));
  EXPECT_EQ(error.code, 0);
  EXPECT_FALSE(fs::exists(Keychain::fileStorePath()));
}

TEST_F(CredentialsTest, KeychainFailuresArePassedOutAndNothingIsSaved) {
  // Nothing stored yet.
  Error error;
  // An empty keychain makes loadCredentials fail with the keychain error code, and the password
  // stays empty.
  EXPECT_FALSE(account->loadCredentials(&error));
  EXPECT_EQ(error.domain, "com.Quayside.Application");
  EXPECT_EQ(error.code, 300);
  EXPECT_FALSE(account->password);

  // A keychain that cannot be written: its folder is taken by a file.
  test::writeFile(Keychain::fileStorePath().parent_path(), "not a folder");
  account->password = "s3cret!";
  error = Error{};
  // The keychain write fails and its error is passed out unchanged.
  EXPECT_FALSE(account->saveAllPersistentData(&error));
  EXPECT_EQ(error.code, 300);
  EXPECT_TRUE(ctx->hasChanges());  // the store was not saved either
}

}  // namespace
}  // namespace qs
