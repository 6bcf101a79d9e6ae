// Delete tickets against the in-memory service and a real store: the
// versions of a file go one by one and stop at the first failure; a folder
// deletion is polled until the service reports its end, or cancelled on the
// service when the ticket is cancelled; and the backup records of what was
// deleted are marked so that the next backup sends it again; what the
// service deleted leaves the local mirror of its tree.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/Baseline.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/Predicate.h"
#include "model/QuaysideModel.h"
#include "restore/DeleteTicket.h"
#include "restore/RecoveryController.h"
#include "util/General.h"
#include "webservice/FakeBackupService.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

class DeleteTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    m_coordinator = PersistentStoreCoordinator::open(quaysideModel(), m_dir / "q.storedata", &error);
    ASSERT_TRUE(m_coordinator) << error.description;
    ManagedObjectContext ctx(m_coordinator);
    auto account = ctx.insertNewObject<Account>("Account");
    account->setUsername("alice");
    for (const char* path : {"/home/alice/f", "/home/alice/fa", "/home/alice/docs/a", "/home/alice/docs/b",
                             "/home/bob/x", "/srv/data/y"}) {
      auto b = ctx.insertNewObject<Baseline>("Baseline");
      b->setPath(path);
      b->setVolume(std::string(path).rfind("/srv/data", 0) == 0 ? "data" : "Root");
      b->setSizeBytes(1);
      b->setDateModified(kModified);
      b->setShouldUpload(true);
      b->setForAccount(account.get());
    }
    ASSERT_TRUE(ctx.save(&error)) << error.description;
  }

  // The paths whose records were marked for re-upload.
  std::vector<std::string> marked() {
    ManagedObjectContext ctx(m_coordinator);
    std::vector<std::string> paths;
    for (const auto& b : ctx.fetch<Baseline>("Baseline", Predicate::truePredicate())) {
      EXPECT_TRUE(b->shouldUpload());  // a NO would hold the next upload back
      if (b->dateModified() != kModified) paths.push_back(b->path().value_or(""));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  RestoreItem item(const std::string& system, const std::string& folder, const std::string& name, bool isFile,
                   int64_t fileID = 0) {
    RestoreItem i;
    i.systemName = system;
    i.folderPath = folder;
    i.name = name;
    i.isFile = isFile;
    i.fileID = fileID;
    return i;
  }
  std::shared_ptr<DeleteTicket> ticket(const RestoreItem& i) {
    auto t = std::make_shared<DeleteTicket>(i, m_service, m_coordinator, "alice");
    t->setPollTiming(100ms, 100ms, 300ms);
    return t;
  }
  void run(const std::shared_ptr<BaseTicket>& t) {
    RecoveryController controller;
    controller.processTicket(t);
    controller.waitUntilFinished();
  }

  const ManagedObject::Date kModified = ManagedObject::Date(std::chrono::seconds(1700000000));
  test::TempDir m_dir;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::shared_ptr<FakeBackupService> m_service =
      std::make_shared<FakeBackupService>(ServiceCredential{"alice", "pw"}, "pw");
  const std::string m_here = General::localHostName();
};

TEST_F(DeleteTicketTest, AFileLosesEveryVersionAndItsRecordIsMarked) {
  const int64_t f = m_service->addStoredFile(m_here, R"(\\Root\home\alice)", "f");
  const int64_t v1 = m_service->addStoredVersion(f, "__1", "x");
  const int64_t v2 = m_service->addStoredVersion(f, "__2", "y");
  auto t = ticket(item(m_here, R"(\\Root\home\alice)", "f", true, f));
  run(t);
  EXPECT_EQ(t->status(), "Done");
  EXPECT_EQ(m_service->deletedLists(),
            (std::vector<std::string>{"FDLIST" + std::to_string(v2), "FDLIST" + std::to_string(v1)}));
  EXPECT_EQ(marked(), std::vector<std::string>{"/home/alice/f"});  // not "/home/alice/fa"

  // Another computer's file marks nothing here.
  const int64_t other = m_service->addStoredFile("elsewhere", R"(\\Root\home\alice)", "fa");
  m_service->addStoredVersion(other, "__3", "z");
  run(ticket(item("elsewhere", R"(\\Root\home\alice)", "fa", true, other)));
  EXPECT_EQ(marked(), std::vector<std::string>{"/home/alice/f"});
}

TEST_F(DeleteTicketTest, AFailedVersionStopsTheRest) {
  const int64_t g = m_service->addStoredFile(m_here, R"(\\Root\home\alice)", "g");
  for (int i = 0; i < 3; ++i) m_service->addStoredVersion(g, "__g" + std::to_string(i), "x");
  m_service->failNextCalls(FakeBackupService::Call::DeleteVersions, 1, Error{});
  auto failing = ticket(item(m_here, R"(\\Root\home\alice)", "g", true, g));
  run(failing);
  EXPECT_EQ(failing->status(), "Server Error");
  EXPECT_EQ(m_service->callCount(FakeBackupService::Call::DeleteVersions), 1);  // the rest not tried
  EXPECT_TRUE(m_service->deletedLists().empty());
}

TEST_F(DeleteTicketTest, AFolderIsPolledToItsEndOrCancelledOnTheService) {
  m_service->addStoredVersion(m_service->addStoredFile(m_here, R"(\\Root\home\alice\docs)", "a"), "__a", "x");
  m_service->addStoredVersion(m_service->addStoredFile(m_here, R"(\\Root\home\alice)", "f"), "__f", "x");
  m_service->setFolderDeletionChecks(3);
  auto folder = ticket(item(m_here, R"(\\Root\home\alice)", "docs", false));
  const auto start = std::chrono::steady_clock::now();
  run(folder);
  EXPECT_EQ(folder->status(), "Done");
  // Checks at 0.1, 0.3 and 0.6 s (the intervals grow by 0.1 s up to 0.3 s).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_EQ(m_service->callCount(FakeBackupService::Call::CheckDeleteFolder), 3);
  EXPECT_EQ(marked(), (std::vector<std::string>{"/home/alice/docs/a", "/home/alice/docs/b"}));
  int64_t total = 0;
  auto left = m_service->listing(m_here, R"(\\Root\home\alice)", "Name", true, 0, 50, &total, nullptr);
  ASSERT_TRUE(left);
  EXPECT_EQ(total, 1);  // "docs" is gone, "f" stays

  // Cancelled while it polls: the service is asked to cancel, once.
  m_service->setFolderDeletionChecks(1000);
  auto cancelled = ticket(item(m_here, R"(\\Root\home)", "alice", false));
  RecoveryController controller;
  controller.processTicket(cancelled);
  while (m_service->callCount(FakeBackupService::Call::CheckDeleteFolder) < 5) std::this_thread::sleep_for(10ms);
  cancelled->cancel();
  controller.waitUntilFinished();
  EXPECT_EQ(cancelled->status(), "Cancelled");
  EXPECT_EQ(m_service->cancelledFolderDeletions(), std::vector<std::string>{R"(\\Root\home\alice)"});
  EXPECT_EQ(m_service->callCount(FakeBackupService::Call::CancelDeleteFolder), 1);
  // A drive other than the root volume marks its own records.
  auto drive = ticket(item(m_here, "", R"(\\data)", false));
  m_service->setFolderDeletionChecks(1);
  run(drive);
  EXPECT_EQ(drive->status(), "Done");
  const std::vector<std::string> all = marked();
  EXPECT_NE(std::find(all.begin(), all.end(), "/srv/data/y"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "/home/bob/x"), all.end());
}

TEST_F(DeleteTicketTest, WhatTheServiceDeletedLeavesTheMirrorWithItsSubtree) {
  // The mirror as refreshes left it: alice/{f (one version), fa, docs/{a}},
  // and the same on a second system.
  {
    ManagedObjectContext ctx(m_coordinator);
    auto account = Account::accountWithUsername("alice", ctx);
    ASSERT_TRUE(account);
    for (const std::string& system : {m_here, std::string("elsewhere")}) {
      auto alice = BaseRecoveryItem::folderItemByPath(R"(\\Root\home\alice)", system, *account);
      BaseRecoveryItem::itemWithName("f", true, *alice)->fileVersionWithDic({{"fileListID", PlistValue(int64_t{7})}});
      BaseRecoveryItem::itemWithName("fa", true, *alice);
      BaseRecoveryItem::itemWithName("a", true, *BaseRecoveryItem::itemWithName("docs", false, *alice));
    }
    Error error;
    ASSERT_TRUE(ctx.save(&error)) << error.description;
  }
  // Every node as "system:path" ("/" after anything but a file), then the
  // number of versions.
  auto mirror = [&] {
    ManagedObjectContext ctx(m_coordinator);
    std::vector<std::string> nodes;
    for (const auto& n : ctx.fetch<BaseRecoveryItem>("BaseRecoveryItem", Predicate::truePredicate()))
      nodes.push_back(n->rootItem()->name().value_or("") + ":" + n->path() + (n->isFile() ? "" : "/"));
    std::sort(nodes.begin(), nodes.end());
    nodes.push_back("versions " +
                    std::to_string(ctx.fetch<FileVersionInfo>("FileVersionInfo", Predicate::truePredicate()).size()));
    return nodes;
  };
  const std::vector<std::string> before = mirror();
  ASSERT_EQ(before.size(), 17u);  // 2 x (system, drive, home, alice, f, fa, docs, a), "versions 2"
  // `nodes` without this computer's nodes whose texts end so.
  auto without = [&](std::vector<std::string> nodes, const std::vector<std::string>& endings) {
    for (const std::string& ending : endings)
      nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                 [&](const std::string& n) {
                                   return n.rfind(m_here + ":", 0) == 0 && n.size() >= ending.size() &&
                                          n.compare(n.size() - ending.size(), ending.size(), ending) == 0;
                                 }),
                  nodes.end());
    return nodes;
  };

  const int64_t fa = m_service->addStoredFile(m_here, R"(\\Root\home\alice)", "fa");
  m_service->addStoredVersion(fa, "__fa", "x");
  m_service->failNextCalls(FakeBackupService::Call::DeleteVersions, 1, Error{});
  auto failed = ticket(item(m_here, R"(\\Root\home\alice)", "fa", true, fa));
  run(failed);
  ASSERT_EQ(failed->status(), "Server Error");
  EXPECT_EQ(mirror(), before);  // still on the service, still shown

  const int64_t f = m_service->addStoredFile(m_here, R"(\\Root\home\alice)", "f");
  m_service->addStoredVersion(f, "__f", "x");
  run(ticket(item(m_here, R"(\\Root\home\alice)", "f", true, f)));
  std::vector<std::string> expected = without(before, {R"(\alice\f)"});
  ASSERT_EQ(expected.size(), before.size() - 1);
  expected.back() = "versions 1";  // the file's version went with it
  EXPECT_EQ(mirror(), expected);

  m_service->addStoredVersion(m_service->addStoredFile(m_here, R"(\\Root\home\alice\docs)", "a"), "__a", "x");
  m_service->setFolderDeletionChecks(1);
  run(ticket(item(m_here, R"(\\Root\home\alice)", "docs", false)));
  expected = without(expected, {R"(\alice\docs/)", R"(\alice\docs\a)"});
  ASSERT_EQ(expected.size(), before.size() - 3);
  EXPECT_EQ(mirror(), expected);  // the other system's docs/ stays

  // An item the mirror never showed creates no node.
  m_service->setFolderDeletionChecks(1);
  run(ticket(item(m_here, R"(\\Root\home)", "bob", false)));
  EXPECT_EQ(mirror(), expected);

  // A whole system.
  m_service->setFolderDeletionChecks(1);
  run(ticket(item("elsewhere", "", "", false)));
  std::vector<std::string> left = mirror();
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind("elsewhere:", 0) == 0; }),
            0);
  EXPECT_EQ(left.back(), "versions 0");
}

}  // namespace
}  // namespace qs
