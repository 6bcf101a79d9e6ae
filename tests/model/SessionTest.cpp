/*
 * Tests how Session and History identifiers are handed out and looked up, and which state and
 * done-flag pairs count as paused. It also covers how an Account finds its current session and the
 * end dates of its history records, and the nullifying link between SessionType and its sessions.
 * The fixture gives each test a fresh store in a temporary directory with one Account named 'ann'.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/Session.h"
#include "model/SessionType.h"

namespace qs {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
  }
  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
};

TEST_F(SessionTest, IdentifiersCountUpFromZeroIncludingUnsavedRecords) {
  // The identifier is taken before the record is inserted.
  const int64_t firstId = Session::generateSessionId(*ctx);
  // With no sessions the first identifier is 0. Each later one is one above the highest identifier
  // present, saved or not.
  EXPECT_EQ(firstId, 0);
  auto first = ctx->insertNewObject<Session>("Session");
  first->setSessionId(firstId);
  EXPECT_EQ(Session::generateSessionId(*ctx), 1);  // sees the unsaved record
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  const int64_t secondId = Session::generateSessionId(*ctx);
  auto second = ctx->insertNewObject<Session>("Session");
  second->setSessionId(secondId);
  EXPECT_EQ(second->sessionId(), 1);
  EXPECT_EQ(Session::sessionWithId(1, *ctx), second);
  EXPECT_EQ(Session::sessionWithId(7, *ctx), nullptr);

  // When the highest identifier is INT64_MAX, the next one comes back as 0.
  second->setSessionId(INT64_MAX);
  EXPECT_EQ(Session::generateSessionId(*ctx), 0);  // wraps rather than overflowing

  // History identifiers follow the same rule. requireFullRescan inserts a History that takes the
  // next free one, so the count moves from 0 to 1.
  EXPECT_EQ(History::generateHistoryId(*ctx), 0);
  auto h = account->requireFullRescan();
  EXPECT_EQ(h->historyId(), 0);
  EXPECT_EQ(History::generateHistoryId(*ctx), 1);
  EXPECT_EQ(History::historyWithId(0, *ctx), h);
}

TEST_F(SessionTest, PausedMeansDoneInAResumableState) {
  struct Case {
    int32_t state;
    bool done;
    bool paused;
  };
  // Each case sets a state and a done flag. An undone session is never paused here, and a done one
  // is paused only for states 35, 7 and 79 among these cases.
  for (const Case& c : {Case{35, false, false}, Case{35, true, true}, Case{75, true, false}, Case{80, true, false},
                        Case{7, true, true}, Case{79, true, true}, Case{40, false, false}, Case{0, true, false}}) {
    SCOPED_TRACE(c.state);
    auto s = ctx->insertNewObject<Session>("Session");
    s->setSessionStateScalar(c.state);
    s->setDoneScalar(c.done);
    EXPECT_EQ(s->isProcessPaused(), c.paused);
  }
}

TEST_F(SessionTest, AccountFindsItsCurrentSessionAndHistoryDates) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::system_clock::time_point(1700000000s);
  for (int i = 0; i < 3; ++i) {
    auto s = ctx->insertNewObject<Session>("Session");
    s->setSessionId(i);
    s->setForAccount(account.get());
  }
  account->setCurrentSessionId(1);
  // This session shares identifier 1 but belongs to another account. The checks below expect
  // currentSession to return the account's own session, never this one.
  auto other = ctx->insertNewObject<Account>("Account");
  auto foreign = ctx->insertNewObject<Session>("Session");
  foreign->setSessionId(1);
  foreign->setForAccount(other.get());
  ASSERT_EQ(account->currentSession()->sessionId(), 1);
  EXPECT_EQ(account->currentSession()->forAccount(), account);

  auto addHistory = [&](int64_t type, std::optional<std::chrono::system_clock::time_point> ended) {
    auto h = ctx->insertNewObject<History>("History");
    h->setProcessTypeScalar(type);
    h->setDateEnded(ended);
    h->setForAccount(account.get());
  };
  // With no history records there is no last backup date.
  EXPECT_EQ(account->lastBackupDate(), std::nullopt);
  addHistory(2, t0);
  addHistory(2, t0 + 5s);
  addHistory(1, t0 + 9s);
  addHistory(2, std::nullopt);
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  // Of the two ended type-2 records, the later end date wins.
  EXPECT_EQ(account->lastHistoryWithProcessType(2, true), t0 + 5s);
  EXPECT_EQ(account->lastHistoryWithProcessType(2, false), std::nullopt);  // open record: no end date
  EXPECT_EQ(account->lastHistoryWithProcessType(3, true), std::nullopt);
  // The result follows the single type-1 record, not the later-ending type-2 records.
  EXPECT_EQ(account->lastBackupDate(), t0 + 9s);

  // requireFullRescan makes a new open record, started but not ended, with type 4 and a fixed
  // summary.
  auto rescan = account->requireFullRescan();
  EXPECT_EQ(rescan->processType(), 4);
  EXPECT_EQ(rescan->summary(), "Scan settings changed");
  EXPECT_FALSE(rescan->dateEnded());
  EXPECT_TRUE(rescan->dateStarted());
}

TEST_F(SessionTest, SessionTypesFindTheirSessions) {
  auto type = ctx->insertNewObject<SessionType>("SessionType");
  type->setSessionType("scan");
  auto s = ctx->insertNewObject<Session>("Session");
  type->addWithSessionsObject(*s);
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  // Once saved, the type is found by name, and the link can be read from both sides.
  EXPECT_EQ(SessionType::sessionTypeWithName("scan", *ctx), type);
  EXPECT_EQ(type->withSessions().size(), 1u);
  EXPECT_EQ(s->sessionType(), type);
  ctx->deleteObject(*type);  // nullify: the session stays
  ASSERT_TRUE(ctx->save(&error));
  EXPECT_EQ(ctx->SK_countForEntityForName("Session", Predicate()), 1u);
  EXPECT_EQ(s->sessionType(), nullptr);
}

}  // namespace
}  // namespace qs
