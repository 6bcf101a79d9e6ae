/*
 * Tests PersistentStack, which puts its store file in the XDG data folder under the application
 * name it is given and returns the same coordinator each time it is asked. A file standing where
 * the store folder belongs is reported as error 101 from the coordinator and as error 9999 from
 * the context, and the next request tries again. A save in a worker context reaches the main
 * context only when the main run loop runs, and the main context keeps its own unsaved changes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/PersistentStack.h"
#include "platform/MainQueue.h"
#include "platform/RunLoop.h"
#include "platform/XdgPaths.h"

namespace qs {
namespace {

TEST(PersistentStackTest, StoreLivesInTheDataFolderUnderTheApplicationName) {
  PersistentStack stack("QuaysideStackTest1");
  EXPECT_EQ(stack.applicationFilesDirectory(), XdgPaths::dataHome() / "QuaysideStackTest1");
  Error error;
  auto coordinator = stack.persistentStoreCoordinator(&error);
  ASSERT_TRUE(coordinator) << error.description;
  EXPECT_EQ(coordinator->storePath(), XdgPaths::dataHome() / "QuaysideStackTest1" / "Quayside.storedata");
  EXPECT_TRUE(std::filesystem::is_regular_file(coordinator->storePath()));
  // A second call returns the same shared pointer, so one stack creates its coordinator only once.
  EXPECT_EQ(stack.persistentStoreCoordinator(&error), coordinator);  // kept
}

TEST(PersistentStackTest, AFileInPlaceOfTheStoreFolderIsReportedAndRetried) {
  PersistentStack stack("QuaysideStackTest2");
  const auto folder = stack.applicationFilesDirectory();
  test::writeFile(folder, "not a folder");
  Error error;
  // A regular file where the folder belongs makes creating the coordinator fail, with the domain,
  // code and text checked below.
  EXPECT_FALSE(stack.persistentStoreCoordinator(&error));
  EXPECT_EQ(error.domain, "YOUR_ERROR_DOMAIN");
  EXPECT_EQ(error.code, 101);
  EXPECT_EQ(error.description, "Expected a folder to store application data, found a file (" + folder.string() + ").");
  // Asking for the context reports a generic code of its own, not the coordinator's.
  EXPECT_FALSE(stack.managedObjectContext(&error));
  EXPECT_EQ(error.code, 9999);
  EXPECT_EQ(error.description, "Failed to initialize the store");

  // The next request tries again.
  std::filesystem::remove(folder);
  EXPECT_TRUE(stack.managedObjectContext(&error)) << error.description;
}

TEST(PersistentStackTest, WorkerSavesReachTheMainContextOnTheMainThread) {
  // Makes this thread the main one, so that RunLoop::main() below runs on the thread the merge has
  // to reach.
  RunLoop::setMainThread();
  PersistentStack stack("QuaysideStackTest3");
  Error error;
  ManagedObjectContext* main = stack.managedObjectContext(&error);
  ASSERT_TRUE(main) << error.description;
  auto account = main->insertNewObject<Account>("Account");
  account->setUsername("ann");
  ASSERT_TRUE(main->save(&error));
  account->setReportsEmail("local@example.org");  // unsaved here; kept by the merge

  std::thread worker([&] {
    // The worker builds its own context on its own thread; nullptr means no error is passed back.
    auto ctx = stack.newWorkerContext(nullptr);
    auto mine = Account::accountWithUsername("ann", *ctx);
    mine->setAccountStatus("Active");
    Error e;
    EXPECT_TRUE(ctx->save(&e)) << e.description;
  });
  worker.join();
  // join makes sure the worker's save has finished before this check.
  EXPECT_FALSE(account->isActiveScalar());  // nothing merged off the main thread
  // Runs the main loop until the merged status shows up, for at most five seconds.
  RunLoop::main().runUntil([&] { return account->isActiveScalar(); }, RunLoop::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(account->isActiveScalar());
  EXPECT_EQ(account->accountStatus(), "Active");
  EXPECT_EQ(account->reportsEmail(), "local@example.org");
}

}  // namespace
}  // namespace qs
