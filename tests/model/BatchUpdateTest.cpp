// The set-based update of saved records: exactly the matching stored rows
// change, and contexts holding them see the new values through the usual
// merge of the did-save notification.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"
#include "model/ScanSettings.h"
#include "model/Update.h"
#include "platform/NotificationCenter.h"

namespace qs {
namespace {

// Did-save notifications of one context.
struct SaveNotifications {
  // Observes only did-save notifications posted by the given context and collects them. The
  // callback captures this, so the observer is removed in the destructor before the struct goes
  // away.
  explicit SaveNotifications(const ManagedObjectContext* context) {
    token = NotificationCenter::defaultCenter().addObserver(kManagedObjectContextDidSaveNotification, context,
                                                            [this](const Notification& n) { received.push_back(n); });
  }
  ~SaveNotifications() { NotificationCenter::defaultCenter().removeObserver(token); }
  // Gathers the updated-object URIs of every received part into one set. On the way it checks that
  // each part reports no inserts and no deletes, because a batch update only changes rows already
  // stored.
  std::set<std::string> updatedURIs() const {
    std::set<std::string> out;
    for (const Notification& n : received) {
      EXPECT_TRUE(n.userInfo.at(kInsertedObjectsKey).asArray()->empty());
      EXPECT_TRUE(n.userInfo.at(kDeletedObjectsKey).asArray()->empty());
      for (const PlistValue& uri : *n.userInfo.at(kUpdatedObjectsKey).asArray()) out.insert(uri.stringValue());
    }
    return out;
  }
  std::vector<Notification> received;
  NotificationCenter::Token token;
};

class BatchUpdateTest : public ::testing::Test {
 protected:
  // Each test gets a new store file in its own temporary folder, so no rows carry over between
  // tests.
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
  }

  // Creates an unsaved Update in ctx. A batch update only sees it after the context is saved.
  std::shared_ptr<Update> addUpdate(ManagedObjectContext& ctx, const Account& account, const std::string& path,
                                    bool okToProtect) {
    auto u = ctx.insertNewObject<Update>("Update");
    u->setPath(path);
    u->setOkToProtect(okToProtect);
    u->setForAccount(&account);
    return u;
  }
  // Matches one account's records whose okToProtect is still false. The batch updates here set
  // that flag to true, so running again with this predicate matches nothing.
  static Predicate unreleasedOf(const Account& account) {
    return Predicate::equalsObject("forAccount", &account) && Predicate::equals("okToProtect", false);
  }
  // The URI form of the object ID, as it appears in the notifications' updated-objects arrays.
  std::string uri(const ManagedObject& o) const { return coordinator->URIRepresentation(o.objectID()); }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
};

TEST_F(BatchUpdateTest, ReleasesExactlyTheMatchingStoredRecordsAndOtherContextsMergeThem) {
  Error error;
  ManagedObjectContext writer(coordinator);
  auto ann = writer.insertNewObject<Account>("Account");
  ann->setUsername("ann");
  auto bob = writer.insertNewObject<Account>("Account");
  bob->setUsername("bob");
  std::vector<std::shared_ptr<Update>> annFound;
  // Only these three are expected to change. The record already released and both of bob's records
  // must stay out of the result.
  for (const char* path : {"/a/1", "/a/2", "/a/3"}) annFound.push_back(addUpdate(writer, *ann, path, false));
  auto annEarlier = addUpdate(writer, *ann, "/a/earlier", true);
  auto bobFound = addUpdate(writer, *bob, "/b/1", false);
  addUpdate(writer, *bob, "/b/2", false);
  ASSERT_TRUE(writer.save(&error)) << error.description;

  // Another context (the main context's policy) holds records of both
  // accounts, one with an unsaved change of another property.
  ManagedObjectContext main(coordinator, MergePolicy::StoreTrumpByProperty);
  // main reads its own copies of the stored rows, and they keep these values until a merge.
  auto seenAnn = std::dynamic_pointer_cast<Update>(main.existingObjectWithID(annFound[0]->objectID(), &error));
  auto seenAnnEdited = std::dynamic_pointer_cast<Update>(main.existingObjectWithID(annFound[1]->objectID(), &error));
  auto seenBob = std::dynamic_pointer_cast<Update>(main.existingObjectWithID(bobFound->objectID(), &error));
  ASSERT_TRUE(seenAnn && seenAnnEdited && seenBob);
  // Under StoreTrumpByProperty, the merge should take okToProtect from the store and keep this
  // unsaved statusDesc.
  seenAnnEdited->setStatusDesc("edited here");
  // An unsaved record of the writer is not in the store yet.
  auto unsaved = addUpdate(writer, *ann, "/a/unsaved", false);

  // The observer is installed only now, so the setup save's notification is not counted.
  SaveNotifications notifications(&writer);
  // The update runs on stored rows only. The unsaved /a/unsaved insert is not in the store, and
  // annEarlier is already true, so the count is 3.
  std::optional<size_t> changed =
      writer.executeBatchUpdate("Update", unreleasedOf(*ann), {{"okToProtect", PlistValue(true)}}, &error);
  ASSERT_TRUE(changed) << error.description;
  EXPECT_EQ(*changed, 3u);
  EXPECT_EQ(notifications.updatedURIs(),
            (std::set<std::string>{uri(*annFound[0]), uri(*annFound[1]), uri(*annFound[2])}));

  // The writer's own records follow at once; its unsaved insert is untouched.
  for (auto& u : annFound) {
    EXPECT_TRUE(u->okToProtect());
    // The writer's objects take the new value without carrying a pending change.
    EXPECT_FALSE(u->hasChanges());
  }
  EXPECT_FALSE(unsaved->okToProtect());
  EXPECT_TRUE(unsaved->isInserted());

  // Before the merge the other context still shows what it read; after it,
  // the new value, with its own unsaved change kept.
  EXPECT_FALSE(seenAnn->okToProtect());
  // The notifications were only collected, not delivered to main, so main shows the old values
  // until this loop.
  for (const Notification& n : notifications.received) main.mergeChangesFromContextDidSaveNotification(n);
  EXPECT_TRUE(seenAnn->okToProtect());
  EXPECT_FALSE(seenAnn->hasChanges());
  EXPECT_TRUE(seenAnnEdited->okToProtect());
  EXPECT_EQ(seenAnnEdited->statusDesc(), "edited here");
  // bob's record was outside the predicate and is still false after the merge.
  EXPECT_FALSE(seenBob->okToProtect());
  // Saving main writes the kept statusDesc edit. The check below shows this save did not put
  // okToProtect back to false.
  ASSERT_TRUE(main.save(&error)) << error.description;

  // A fresh context sees only what is in the store.
  ManagedObjectContext check(coordinator);
  auto annCheck = Account::accountWithUsername("ann", check);
  auto bobCheck = Account::accountWithUsername("bob", check);
  EXPECT_EQ(check.SK_countForEntityForName("Update", unreleasedOf(*annCheck)), 0u);
  // Four stored records of ann: the three released by the batch plus annEarlier. The unsaved
  // insert was never written.
  EXPECT_EQ(check.SK_countForEntityForName("Update", Predicate::equalsObject("forAccount", annCheck.get())), 4u);
  EXPECT_EQ(check.SK_countForEntityForName("Update", unreleasedOf(*bobCheck)), 2u);
  auto edited = std::dynamic_pointer_cast<Update>(check.existingObjectWithID(annFound[1]->objectID(), &error));
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->okToProtect());
  EXPECT_EQ(edited->statusDesc(), "edited here");
  EXPECT_TRUE(annEarlier->okToProtect());

  // Nothing left to change: nothing written, nothing posted.
  notifications.received.clear();
  // With no row left to match, the call still succeeds and returns 0 rather than nullopt, and
  // posts nothing.
  changed = writer.executeBatchUpdate("Update", unreleasedOf(*ann), {{"okToProtect", PlistValue(true)}}, &error);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  EXPECT_TRUE(notifications.received.empty());
}

// The notification comes in parts so that no single one grows with the store.
TEST_F(BatchUpdateTest, ManyRecordsAreReportedInBoundedParts) {
  // One record more than a part holds, so the records fill one full part and spill into a second.
  constexpr size_t kRecords = ManagedObjectContext::kBatchUpdateNotificationSize + 1;
  Error error;
  ManagedObjectContext ctx(coordinator);
  auto ann = ctx.insertNewObject<Account>("Account");
  ann->setUsername("ann");
  std::set<std::string> paths;
  for (size_t i = 0; i < kRecords; ++i) addUpdate(ctx, *ann, "/f/" + std::to_string(i), false);
  ASSERT_TRUE(ctx.save(&error)) << error.description;

  SaveNotifications notifications(&ctx);
  std::optional<size_t> changed =
      ctx.executeBatchUpdate("Update", unreleasedOf(*ann), {{"okToProtect", PlistValue(true)}}, &error);
  ASSERT_TRUE(changed) << error.description;
  EXPECT_EQ(*changed, kRecords);
  ASSERT_EQ(notifications.received.size(), 2u);
  EXPECT_EQ(notifications.received[0].userInfo.at(kUpdatedObjectsKey).asArray()->size(),
            ManagedObjectContext::kBatchUpdateNotificationSize);
  EXPECT_EQ(notifications.updatedURIs().size(), kRecords);
  // The store count shows every row was written, not only reported.
  EXPECT_EQ(ctx.SK_countForEntityForName("Update", Predicate::equals("okToProtect", true)), kRecords);
}

TEST_F(BatchUpdateTest, RefusedOrMeaninglessRequests) {
  Error error;
  ManagedObjectContext ctx(coordinator);
  auto ann = ctx.insertNewObject<Account>("Account");
  ann->setUsername("ann");
  // minFileSize starts at 5, so the refused update below can be checked against it.
  auto settings = ctx.insertNewObject<ScanSettings>("ScanSettings");
  settings->setMinFileSize(5);
  ann->setScanSettings(settings.get());
  addUpdate(ctx, *ann, "/f", false);
  ASSERT_TRUE(ctx.save(&error)) << error.description;

  // A value the attribute's validator refuses: an error, nothing written.
  EXPECT_FALSE(ctx.executeBatchUpdate("ScanSettings", Predicate(), {{"minFileSize", PlistValue(int64_t(-1))}}, &error));
  EXPECT_FALSE(error.description.empty());
  EXPECT_EQ(ctx.SK_countForEntityForName("ScanSettings", Predicate::equals("minFileSize", int64_t(5))), 1u);

  struct Case {
    const char* name;
    const char* entity;
    PlistValue::Dictionary values;
    bool throws;
  };
  // Each malformed request throws std::logic_error. Only an empty values dictionary is accepted,
  // and it changes 0 rows.
  const Case cases[] = {
      {"unknown key", "Update", {{"noSuchKey", PlistValue(true)}}, true},
      {"relationship", "Update", {{"forAccount", PlistValue(int64_t(1))}}, true},
      {"key of a sibling entity only", "Baseline", {{"okToProtect", PlistValue(true)}}, true},
      {"wrong value type", "Update", {{"dateModified", PlistValue("yesterday")}}, true},
      {"unknown entity", "NoSuchEntity", {{"okToProtect", PlistValue(true)}}, true},
      {"nothing to set", "Update", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      EXPECT_THROW((void)ctx.executeBatchUpdate(c.entity, Predicate(), c.values, &error), std::logic_error);
    } else {
      EXPECT_EQ(ctx.executeBatchUpdate(c.entity, Predicate(), c.values, &error), std::optional<size_t>(0));
    }
  }
  // A predicate that matches nothing also succeeds with a count of 0.
  EXPECT_EQ(ctx.executeBatchUpdate("Update", Predicate::falsePredicate(), {{"okToProtect", PlistValue(true)}}, &error),
            std::optional<size_t>(0));
  // The single Update row is still unreleased, so none of the requests above wrote anything.
  EXPECT_EQ(ctx.SK_countForEntityForName("Update", Predicate::equals("okToProtect", false)), 1u);
}

}  // namespace
}  // namespace qs
