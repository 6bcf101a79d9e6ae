/*
 * Tests the recovery model on a store opened with the full application model. It covers reading
 * backup-date text by fixed character positions, building list-and-delta keys, and the tree of
 * system, drive, folder and file nodes below an account. Before each test the fixture opens a
 * fresh store in a temporary folder and inserts account "ann" without saving it. tree() finds or
 * creates the nodes S, D, F and f.txt, and chainOf lists a node's names from the root down.
 * Further tests cover find-or-create without duplicates, folders built from backslash paths,
 * generic and dictionary-built FileVersionInfo records, their newest-first order and deletes that
 * cascade.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/BaseRecoveryItem.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"
#include "model/QuaysideModel.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Date = ManagedObject::Date;

// Builds a UTC Date from calendar fields; utc(2013, 5, 7, 14) is 14:00 on 7 May 2013.
Date utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  const std::chrono::sys_days day = std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
  return Date(day) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

TEST(RecoveryDateTest, BackupDateTextsByCharacterPosition) {
  struct Case {
    const char* text;
    std::optional<Date> expected;
  };
  // A valid text needs a four-digit year and a two-digit month and day at fixed positions. Hours,
  // minutes and seconds are each read only when both of their digits are present, so "2013-05-07
  // 14:03:0" stops at the minutes.
  const Case cases[] = {
      {"2013-05-07 14:03:09", utc(2013, 5, 7, 14, 3, 9)},
      {"2013-05-07T14:03:09.250Z", utc(2013, 5, 7, 14, 3, 9)},  // anything after the seconds is not read
      {"2013-05-07", utc(2013, 5, 7)},                          // midnight GMT of the day
      {"2013-05-07 14", utc(2013, 5, 7, 14)},
      {"2013-05-07 14:03", utc(2013, 5, 7, 14, 3)},
      {"2013-05-07 14:03:0", utc(2013, 5, 7, 14, 3)},  // seconds not all there
      {"2012-02-29 23:59:59", utc(2012, 2, 29, 23, 59, 59)},
      {"1969-12-31 23:59:59", utc(1969, 12, 31, 23, 59, 59)},
      {"2013/05/07 14.03.09", utc(2013, 5, 7, 14, 3, 9)},  // separators are not read
      // No whole date, or fields that are no numbers or out of range.
      {"", std::nullopt},
      {"2013", std::nullopt},
      {"2013-05-0", std::nullopt},
      {"20l3-05-07", std::nullopt},
      {"2013-5-7 1:2:3", std::nullopt},
      {"2013-00-07", std::nullopt},
      {"2013-13-07", std::nullopt},
      {"2013-02-29", std::nullopt},
      {"2013-04-31", std::nullopt},
      {"2013-05-07 24:00:00", std::nullopt},
      {"2013-05-07 14:60:00", std::nullopt},
      {"2013-05-07 14:03:x9", std::nullopt},
      {"-013-05-07", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals checks both the parsed value and, for bad texts, that nothing came back.
    EXPECT_EQ(BaseRecoveryItem::parseBackupDateString(c.text), c.expected);
  }
}

TEST(RecoveryVersionKeyTest, ListAndDeltaAsTheServiceNamesThem) {
  struct Case {
    int32_t list, delta;
    const char* key;
  };
  // A positive delta is written as DELT plus the number, zero becomes -1, and a negative delta or
  // list identifier is written as it stands.
  for (const Case& c : {Case{17, 0, "FDLIST17?-1"}, Case{17, 5, "FDLIST17?DELT5"}, Case{17, -3, "FDLIST17?-3"},
                        Case{-2, 1, "FDLIST-2?DELT1"}, Case{0, 0, "FDLIST0?-1"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FileVersionInfo::fileListIDDeltaIDWithFileListID(c.list, c.delta), c.key);
  }
}

class RecoveryItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    // Each test gets its own store file in its own temporary folder, so row counts start from
    // zero.
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    // The account is not saved here; tests that count rows save first.
    account = ctx->insertNewObject<Account>("Account");
    account->setUsername("ann");
  }
  void save() {
    Error error;
    ASSERT_TRUE(ctx->save(&error)) << error.description;
  }
  size_t count(const char* entity) {
    // A new context sees only saved rows.
    ManagedObjectContext reader(coordinator);
    return reader.SK_countForEntityForName(entity, Predicate());
  }
  // System S, drive D, folder F, file f.txt.
  struct Tree {
    std::shared_ptr<BaseRecoveryItem> system, drive, folder, file;
  };
  Tree tree() {
    Tree t;
    // Each call finds a node by name, kind, parent and account or creates it, so calling tree()
    // twice gives the same objects.
    t.system = BaseRecoveryItem::systemWithName("S", *account);
    t.drive = BaseRecoveryItem::itemWithName("D", false, *t.system);
    t.folder = BaseRecoveryItem::itemWithName("F", false, *t.drive);
    t.file = BaseRecoveryItem::itemWithName("f.txt", true, *t.folder);
    return t;
  }
  std::vector<std::string> chainOf(std::shared_ptr<BaseRecoveryItem> node) {
    std::vector<std::string> names;
    // Walks up the parent links and puts each name in front, so the list reads from the root; a
    // node without a name shows as "<nil>".
    for (; node; node = node->parent()) names.insert(names.begin(), node->name().value_or("<nil>"));
    return names;
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
};

TEST_F(RecoveryItemTest, LevelsPathRootAndIconFollowTheParents) {
  Tree t = tree();
  // The same expectations are checked before and after saving, so none of these values depend on
  // the save.
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved" : "unsaved");
    struct Case {
      std::shared_ptr<BaseRecoveryItem> node;
      bool system, hdd, folder, isFile;
      std::string path, icon;
    };
    // The system node has an empty path and the "root" icon. Paths join the names below the system
    // with backslashes, and the file here gets "txt".
    for (const Case& c :
         {Case{t.system, true, false, false, false, "", "root"}, Case{t.drive, false, true, false, false, "D", "hdsk"},
          Case{t.folder, false, false, true, false, "D\\F", "fldr"},
          Case{t.file, false, false, false, true, "D\\F\\f.txt", "txt"}}) {
      SCOPED_TRACE(*c.node->name());
      EXPECT_EQ(c.node->isSystem(), c.system);
      EXPECT_EQ(c.node->isHDD(), c.hdd);
      EXPECT_EQ(c.node->isFolder(), c.folder);
      EXPECT_EQ(c.node->isFile(), c.isFile);
      EXPECT_EQ(c.node->path(), c.path);
      EXPECT_EQ(c.node->icon(), c.icon);
      EXPECT_EQ(c.node->rootItem(), t.system);
      EXPECT_EQ(c.node->forAccount(), account);
    }
    save();
  }
  // Only the system hangs directly off the account, while all four nodes count as its recovery
  // items.
  EXPECT_EQ(account->accountSystems(), std::vector<std::shared_ptr<BaseRecoveryItem>>{t.system});
  EXPECT_EQ(account->recoveryItems().size(), 4u);
  EXPECT_EQ(t.folder->children(), std::vector<std::shared_ptr<BaseRecoveryItem>>{t.file});
}

TEST_F(RecoveryItemTest, FindOrCreateNeverDuplicatesANode) {
  Tree t = tree();
  // Found again before the save, after it, and from another context.
  EXPECT_EQ(tree().file, t.file);
  save();
  EXPECT_EQ(tree().file, t.file);
  // Four rows after the save show that the second tree() call created nothing.
  EXPECT_EQ(count("BaseRecoveryItem"), 4u);
  {
    ManagedObjectContext other(coordinator);
    auto ann = Account::accountWithUsername("ann", other);
    ASSERT_TRUE(ann);
    auto system = BaseRecoveryItem::systemWithName("S", *ann);
    EXPECT_EQ(system->objectID(), t.system->objectID());
    // Walks D and then F under system "S" and lands on the folder saved earlier.
    auto file = BaseRecoveryItem::folderItemByPath("D\\F", std::string("S"), *ann);
    EXPECT_EQ(file->objectID(), t.folder->objectID());
    // The lookups in the other context inserted nothing there.
    EXPECT_FALSE(other.hasChanges());
  }
  // The name, the kind, the parent and the account each tell nodes apart.
  auto folderNamedLikeFile = BaseRecoveryItem::itemWithName("f.txt", false, *t.folder);
  EXPECT_NE(folderNamedLikeFile, t.file);
  EXPECT_NE(BaseRecoveryItem::itemWithName("F", false, *t.system), t.folder);
  auto bob = ctx->insertNewObject<Account>("Account");
  bob->setUsername("bob");
  auto bobsSystem = BaseRecoveryItem::systemWithName("S", *bob);
  EXPECT_NE(bobsSystem, t.system);
  EXPECT_EQ(BaseRecoveryItem::itemWithName("D", false, *bobsSystem)->forAccount(), bob);
  save();
  // Four new nodes (the f.txt folder, F under S, bob's S and bob's D) make 8 in all.
  EXPECT_EQ(count("BaseRecoveryItem"), 8u);
  EXPECT_EQ(account->accountSystems().size(), 1u);
}

TEST_F(RecoveryItemTest, FolderByServicePath) {
  struct Case {
    const char* path;
    std::vector<std::string> chain;
  };
  // Paths are split on backslashes. A leading "\\srv" stays a single name, and empty parts from
  // doubled or trailing separators create no node.
  const Case cases[] = {
      {"\\\\srv\\share\\dir", {"S", "\\\\srv", "share", "dir"}},
      {"C:\\Users\\ann", {"S", "C:", "Users", "ann"}},
      {"C:", {"S", "C:"}},
      {"C:\\Users\\", {"S", "C:", "Users"}},  // no node without a name
      {"C:\\\\Users", {"S", "C:", "Users"}},
      {"", {"S"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto node = BaseRecoveryItem::folderItemByPath(c.path, std::string("S"), *account);
    ASSERT_TRUE(node);
    EXPECT_EQ(chainOf(node), c.chain);
    EXPECT_FALSE(node->isFile());
  }
  save();
  // C:, Users, ann, \\srv, share, dir below one system.
  EXPECT_EQ(count("BaseRecoveryItem"), 7u);
  // Without a system name nothing is found and the result is null.
  EXPECT_EQ(BaseRecoveryItem::folderItemByPath("C:\\Users", std::nullopt, *account), nullptr);
}

TEST_F(RecoveryItemTest, GenericVersionAndNewestFirst) {
  Tree t = tree();
  // The generic version copies the file's backup date, which also becomes its version date, and
  // the file's size.
  t.file->setBackupDate(utc(2013, 5, 7));
  t.file->setFileSizeKb(12);
  auto generic = FileVersionInfo::createGenericFileVersionForItem(*t.file);
  EXPECT_TRUE(generic->isGeneric());
  EXPECT_EQ(generic->versionDate(), utc(2013, 5, 7));
  EXPECT_EQ(generic->backupDate(), utc(2013, 5, 7));
  EXPECT_EQ(generic->sizeKb(), 12);
  EXPECT_FALSE(generic->fileListID());
  EXPECT_EQ(generic->recoveryItem(), t.file);

  auto older = t.file->fileVersionWithDic({{"fileVersionID", PlistValue(1)},
                                           {"fileListID", PlistValue(17)},
                                           {"fileDetailsID", PlistValue(3)},
                                           {"deltaDetailsID", PlistValue(0)},
                                           {"backupDate", PlistValue(utc(2013, 1, 1))}});
  // 0x100000000 + 17 keeps 17 in the low 32 bits, so this key names list 17 just like the older
  // version's.
  auto newer = t.file->fileVersionWithDic({{"fileVersionID", PlistValue(2)},
                                           {"fileListID", PlistValue(int64_t{0x100000000} + 17)},
                                           {"fileDetailsID", PlistValue(3)},
                                           {"deltaDetailsID", PlistValue(5)},
                                           {"backupDate", PlistValue(utc(2014, 1, 1))}});
  EXPECT_FALSE(older->isGeneric());
  EXPECT_EQ(older->fileListIDDeltaID(), "FDLIST17?-1");
  EXPECT_EQ(newer->fileListIDDeltaID(), "FDLIST17?DELT5");  // identifiers taken as 32-bit
  save();
  // Newest first: newer (2014) comes before generic (7 May 2013), which comes before older (1 Jan
  // 2013).
  EXPECT_EQ(t.file->sortedVersions(), (std::vector<std::shared_ptr<FileVersionInfo>>{newer, generic, older}));

  // Deleting a folder deletes its subtree and the versions; deleting the
  // account deletes the rest of its tree.
  ctx->deleteObject(*t.folder);
  save();
  EXPECT_EQ(count("FileVersionInfo"), 0u);
  // Only system S and drive D remain once F, f.txt and the three versions are deleted.
  EXPECT_EQ(count("BaseRecoveryItem"), 2u);
  ctx->deleteObject(*account);
  save();
  EXPECT_EQ(count("BaseRecoveryItem"), 0u);
}

TEST_F(RecoveryItemTest, VersionFromDictionaryFindsByIdentifiersAndCopiesWhatFits) {
  Tree t = tree();
  const PlistValue::Dictionary base{{"fileVersionID", PlistValue(1)},
                                    {"fileListID", PlistValue(17)},
                                    {"fileDetailsID", PlistValue(3)},
                                    {"deltaDetailsID", PlistValue(0)},
                                    {"sizeKb", PlistValue(10)},
                                    {"backupDate", PlistValue(utc(2013, 5, 7))},
                                    {"versionDate", PlistValue(utc(2013, 5, 6))}};
  auto first = t.file->fileVersionWithDic(base);
  save();
  EXPECT_EQ(first->sizeKb(), 10);
  EXPECT_EQ(first->versionDate(), utc(2013, 5, 6));

  // Copies base and overrides the given keys, so each case differs from base only in the fields it
  // lists.
  auto with = [&](std::initializer_list<std::pair<const std::string, PlistValue>> changes) {
    PlistValue::Dictionary d = base;
    for (auto& [k, v] : changes) d[k] = v;
    return d;
  };
  struct Case {
    const char* what;
    PlistValue::Dictionary dic;
    bool sameRecord;
  };
  // A change of version, list or delta identifier gives a new record. Other keys are copied when
  // they name an attribute and are ignored otherwise.
  const Case cases[] = {
      {"same identifiers, new size", with({{"sizeKb", PlistValue(11)}}), true},
      {"identifiers as decimal text", with({{"fileListID", PlistValue("17")}, {"fileDetailsID", PlistValue("3")}}),
       true},
      {"a key that is no attribute", with({{"bogus", PlistValue("x")}, {"recoveryItem", PlistValue(1)}}), true},
      {"an identifier that is no number is left out, so it does not match",
       with({{"fileListID", PlistValue("seventeen")}}), false},
      {"other delta", with({{"deltaDetailsID", PlistValue(9)}}), false},
      {"other list", with({{"fileListID", PlistValue(18)}}), false},
      {"other version", with({{"fileVersionID", PlistValue(2)}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = t.file->fileVersionWithDic(c.dic);
    EXPECT_EQ(v == first, c.sameRecord);
    EXPECT_EQ(v->recoveryItem(), t.file);
    // Every case, whether found or new, takes the dictionary's size.
    EXPECT_EQ(v->sizeKb(), c.dic.at("sizeKb").integerValue());
    // New records are deleted, so only the first remains, as the count of 1 after the save
    // confirms.
    if (v != first) ctx->deleteObject(*v);
  }
  save();
  EXPECT_EQ(count("FileVersionInfo"), 1u);

  // Dates from backup-date text; a text that is no date leaves the value as it was.
  auto v = t.file->fileVersionWithDic(
      with({{"backupDate", PlistValue("2013-05-07 14:03:09")}, {"versionDate", PlistValue("yesterday")}}));
  EXPECT_EQ(v, first);
  EXPECT_EQ(v->backupDate(), utc(2013, 5, 7, 14, 3, 9));
  // "yesterday" cannot be parsed, so versionDate keeps 6 May.
  EXPECT_EQ(v->versionDate(), utc(2013, 5, 6));
  // A null value clears the attribute.
  t.file->fileVersionWithDic(with({{"sizeKb", PlistValue()}}));
  EXPECT_TRUE(first->valueForKey("sizeKb").isNull());
  save();
  EXPECT_EQ(count("FileVersionInfo"), 1u);
}

}  // namespace
}  // namespace qs
