/*
 * Exercises a managed-object store end to end: each test opens a coordinator over a store file in
 * a temporary folder, works through one or more contexts on it, saves, and then reads back through
 * a fresh context that can only see what reached the store. Many tests run the same query twice,
 * once through a context holding unsaved records and once through a context reading saved rows,
 * and require identical results. Later tests cover did-save notifications and how merge policies
 * settle conflicting edits, and the last ones check batching at scale and saves from several
 * threads sharing one coordinator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "StoreTestModel.h"
#include "common/TempDir.h"
#include "model/ManagedObjectContext.h"
#include "model/StoreError.h"
#include "platform/NotificationCenter.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// gtest builds a new fixture for every test, so each test gets its own temporary folder and an
// empty store file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    // Every context a test creates shares this one coordinator, which is how one context's save
    // becomes visible to another context.
    coordinator = PersistentStoreCoordinator::open(test::storeTestModel(), dir / "test.storedata", &error);
    // A test stops at once if the store cannot be opened, because every later step depends on the
    // coordinator.
    ASSERT_TRUE(coordinator) << error.description;
  }
  // The default policy, Error, makes a conflicting save fail; the merge-policy tests pass the
  // other policies explicitly.
  std::unique_ptr<ManagedObjectContext> newContext(MergePolicy policy = MergePolicy::Error) {
    return std::make_unique<ManagedObjectContext>(coordinator, policy);
  }
  // Missing values become "<nil>", so a record without a name still shows up in the expected
  // lists. In byte order it sorts after "100%_sure" and before "CAFÉ", since '<' lies between '1'
  // and 'C'.
  static std::vector<std::string> names(const ManagedObjectContext::ObjectArray& objects, const char* key = "name") {
    std::vector<std::string> out;
    for (auto& o : objects) out.push_back(o->stringForKey(key).value_or("<nil>"));
    return out;
  }
  // Sorting is plain byte order: "/a/b" comes first, and "CAFÉ" precedes "Café Noir" because 'A'
  // is below 'a'.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Declared before `coordinator`, so it is destroyed after it and the folder outlives the open
  // store.
  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
};

// Each attribute type is written through one context and read back through another, so the values
// must come from the store and not from objects cached in memory.
TEST_F(StoreTest, ValuesOfEveryTypeRoundTripExactlyThroughTheStore) {
  // A date with nanoseconds: equality of modification dates decides whether a
  // file changed, so dates must come back bit for bit.
  const Clock::time_point when = Clock::time_point(1712345678123456789ns);
  auto ctx = newContext();
  auto owner = ctx->insertNewObject("Owner");
  // The model gives "count" a default of 7 before anything is set; the test overwrites it later
  // with INT64_MAX.
  EXPECT_EQ(owner->integerForKey("count"), 7);  // default
  // The text holds a non-ASCII letter, both kinds of quote and a control byte, all of which must
  // survive storage unchanged.
  owner->setValue("name", "Zoë \"quoted\" 'single' \x01 end");
  owner->setValue("score", 2.5);
  // The integer 1 is accepted for a boolean attribute, and the read-back checks that it returns as
  // a real boolean, not as the number 1.
  owner->setValue("flag", 1);  // an integer into a boolean attribute
  owner->setValue("when", when);
  owner->setValue("blob", PlistValue::Data{0, 1, 2, 255});
  // INT64_MAX is the upper edge of the integer range, so any narrowing or detour through a double
  // would change it.
  owner->setValue("count", int64_t(INT64_MAX));
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  // Saving replaces the temporary ID with a permanent one, which is the ID the second context has
  // to match.
  EXPECT_FALSE(owner->objectID().isTemporaryID());

  auto other = newContext();
  auto found = other->SK_fetchObjectArrayForEntityName("Owner", Predicate());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->stringForKey("name"), "Zoë \"quoted\" 'single' \x01 end");
  EXPECT_EQ(found[0]->doubleForKey("score"), 2.5);
  EXPECT_TRUE(found[0]->valueForKey("flag").isBoolean());
  EXPECT_TRUE(found[0]->boolForKey("flag"));
  EXPECT_EQ(found[0]->dateForKey("when"), when);
  EXPECT_EQ(found[0]->valueForKey("blob"), PlistValue(PlistValue::Data{0, 1, 2, 255}));
  EXPECT_EQ(found[0]->integerForKey("count"), INT64_MAX);
  EXPECT_EQ(found[0]->objectID(), owner->objectID());
}

// Each of these calls throws `std::logic_error` rather than returning a failure, so they count as
// bugs in the caller, not as runtime conditions.
TEST_F(StoreTest, MisuseIsAProgrammingError) {
  auto ctx = newContext();
  auto owner = ctx->insertNewObject("Owner");
  EXPECT_THROW(owner->setValue("nosuch", 1), std::logic_error);
  // A number is refused for a string attribute, while a boolean attribute takes a number (see the
  // round-trip test above).
  EXPECT_THROW(owner->setValue("name", 5), std::logic_error);
  // Item is abstract; only its sub-entities Leaf and Note can be inserted.
  EXPECT_THROW(ctx->insertNewObject("Item"), std::logic_error);  // abstract
  EXPECT_THROW(ctx->insertNewObject("Nosuch"), std::logic_error);
  // A bad key is caught while the predicate is checked against the entity, before any rows are
  // fetched.
  EXPECT_THROW(ctx->SK_fetchObjectArrayForEntityName("Owner", Predicate::equals("nosuch", 1)), std::logic_error);
}

// Every predicate must select the same records whether SQLite evaluates it
// over saved rows or the context evaluates it over unsaved records.
TEST_F(StoreTest, PredicatesAgreeInSqlAndInMemory) {
  // Dates are t0, t0 + 1ns and t0 - 1s, so the "date after" case can only pass if a one-nanosecond
  // difference survives both SQL and in-memory comparison.
  const Clock::time_point t0 = Clock::time_point(1700000000s);
  struct Row {
    const char* name;
    std::optional<int64_t> count;
    std::optional<bool> flag;
    std::optional<Clock::time_point> when;
  };
  // Besides the six rows there is one more record with no name and a count of 2. It has no
  // explicit flag, so it gets the model's default of false, which is why it appears under "boolean
  // false" but never under "nil" flag.
  const std::vector<Row> rows = {
      {"Café Noir", 1, true, t0},       {"cafe latte", 5, false, t0 + 1ns}, {"CAFÉ", 10, std::nullopt, std::nullopt},
      {"100%_sure", -3, true, t0 - 1s}, {"/a/b", std::nullopt, false, t0},  {"/a/bc", 0, false, t0},
  };
  auto fill = [&](ManagedObjectContext& ctx) {
    for (const Row& r : rows) {
      auto o = ctx.insertNewObject("Owner");
      o->setValue("name", r.name);
      o->setValue("count", r.count ? PlistValue(*r.count) : PlistValue());
      o->setValue("flag", r.flag ? PlistValue(*r.flag) : PlistValue());
      o->setValue("when", r.when ? PlistValue(*r.when) : PlistValue());
    }
  };
  // One more record with no name at all.
  auto fillNil = [&](ManagedObjectContext& ctx) { ctx.insertNewObject("Owner")->setValue("count", int64_t(2)); };
  using P = Predicate;
  struct Case {
    const char* label;
    Predicate predicate;
    std::vector<std::string> expected;
  };
  // Comparisons against a missing value never match. "less" skips "/a/b", whose count is nil, and
  // "not of or" keeps "/a/b" because `count > 0` is false for it. Negation turns that false into
  // true, and likewise `!equals(flag, true)` picks up "CAFÉ", whose flag is nil. Trace of "and":
  // flag false gives "/a/b", "/a/bc", the nameless record and "cafe latte"; requiring a count
  // drops "/a/b".
  const std::vector<Case> cases = {
      {"true", P::truePredicate(), {"/a/b", "/a/bc", "100%_sure", "<nil>", "CAFÉ", "Café Noir", "cafe latte"}},
      {"false", P::falsePredicate(), {}},
      {"equal", P::equals("name", "CAFÉ"), {"CAFÉ"}},
      {"equal [c]", P::equals("name", "café", P::kCaseInsensitive), {"CAFÉ"}},
      {"equal [cd]", P::equals("name", "cafe", P::kCaseInsensitive | P::kDiacriticInsensitive), {"CAFÉ"}},
      {"not equal keeps nil",
       P::notEquals("name", "CAFÉ"),
       {"/a/b", "/a/bc", "100%_sure", "<nil>", "Café Noir", "cafe latte"}},
      {"nil", P::isNil("name"), {"<nil>"}},
      {"not nil", P::notNil("count"), {"/a/bc", "100%_sure", "<nil>", "CAFÉ", "Café Noir", "cafe latte"}},
      {"less", P::compare("count", P::Operator::Less, int64_t(1)), {"/a/bc", "100%_sure"}},
      {"greater or equal", P::compare("count", P::Operator::GreaterOrEqual, int64_t(5)), {"CAFÉ", "cafe latte"}},
      {"real against integer", P::compare("count", P::Operator::Greater, 4.5), {"CAFÉ", "cafe latte"}},
      {"boolean", P::equals("flag", true), {"100%_sure", "Café Noir"}},
      {"boolean false", P::equals("flag", false), {"/a/b", "/a/bc", "<nil>", "cafe latte"}},
      {"date exact", P::equals("when", t0), {"/a/b", "/a/bc", "Café Noir"}},
      {"date after", P::compare("when", P::Operator::Greater, t0), {"cafe latte"}},
      {"beginswith", P::beginsWith("name", "/a/b"), {"/a/b", "/a/bc"}},
      {"beginswith has no wildcards", P::beginsWith("name", "100%_"), {"100%_sure"}},
      {"beginswith wildcard does not match", P::beginsWith("name", "1_0"), {}},
      {"beginswith empty",
       P::beginsWith("name", ""),
       {"/a/b", "/a/bc", "100%_sure", "CAFÉ", "Café Noir", "cafe latte"}},
      {"beginswith [c]", P::beginsWith("name", "caf", P::kCaseInsensitive), {"CAFÉ", "Café Noir", "cafe latte"}},
      {"contains", P::contains("name", "afé"), {"Café Noir"}},
      {"contains [cd]",
       P::contains("name", "CAFE", P::kCaseInsensitive | P::kDiacriticInsensitive),
       {"CAFÉ", "Café Noir", "cafe latte"}},
      {"contains [d] only", P::contains("name", "Cafe", P::kDiacriticInsensitive), {"Café Noir"}},
      {"in", P::in("count", {int64_t(0), int64_t(10), PlistValue()}), {"/a/bc", "CAFÉ"}},
      {"and", P::equals("flag", false) && P::notNil("count"), {"/a/bc", "<nil>", "cafe latte"}},
      {"or", P::isNil("flag") || P::equals("count", int64_t(-3)), {"100%_sure", "CAFÉ"}},
      {"not of a comparison with nil", !P::equals("flag", true), {"/a/b", "/a/bc", "<nil>", "CAFÉ", "cafe latte"}},
      {"not of or",
       !(P::compare("count", P::Operator::Greater, int64_t(0)) || P::isNil("name")),
       {"/a/b", "/a/bc", "100%_sure"}},
      {"empty or", P::orPredicate({}), {}},
  };
  // The same records are built twice: one copy stays unsaved in `unsaved`, and the other is saved
  // by `writer`, so the store-side query runs against identical data.
  auto unsaved = newContext();
  fill(*unsaved);
  fillNil(*unsaved);
  {
    // The writer is scoped to this block, so only its saved rows remain after it is gone.
    auto writer = newContext();
    fill(*writer);
    fillNil(*writer);
    Error error;
    ASSERT_TRUE(writer->save(&error)) << error.description;
  }
  // A new context has no unsaved records, so its fetches and counts are answered from stored rows
  // alone.
  auto saved = newContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SCOPED_TRACE(c.predicate.description());
    // `unsaved` sees the stored rows too; restrict it to its own records by
    // excluding everything saved.
    auto inMemory = unsaved->SK_fetchObjectArrayForEntityName("Owner", c.predicate);
    // `unsaved` also sees the writer's stored rows. Keeping only objects still marked inserted
    // leaves its own seven records, evaluated in memory.
    std::erase_if(inMemory, [](auto& o) { return !o->isInserted(); });
    EXPECT_EQ(sorted(names(inMemory)), c.expected);
    EXPECT_EQ(sorted(names(saved->SK_fetchObjectArrayForEntityName("Owner", c.predicate))), c.expected);
    // The count must match the fetched size, so counting runs the same predicate in SQL.
    EXPECT_EQ(saved->SK_countForEntityForName("Owner", c.predicate), c.expected.size());
  }
}

// "Directly in a folder" counts bytes: a name with characters of several
// bytes before or after the folder's end is judged by its bytes, in the
// store's SQL and in memory alike.
TEST_F(StoreTest, InFolderMatchesDirectEntriesOnlyInSqlAndInMemory) {
  // The names mix multi-byte characters on both sides of the folder boundary, a trailing slash, a
  // deeper level and a sibling folder whose name merely starts with the same byte ("/dé").
  const std::vector<std::string> stored = {"/d/a",    "/d/é",   "/d/é/x",  "/d/",  "/d",    "/dé/a",
                                           "/dé/a/b", "/d/a/b", "/d/ab.c", "/e/a", "/d/x/", "/d/ü€z"};
  auto unsaved = newContext();
  {
    auto writer = newContext();
    for (const std::string& name : stored) {
      writer->insertNewObject("Owner")->setValue("name", name);
      // Both contexts get the same names, one unsaved and one saved, as in the predicate test
      // above.
      unsaved->insertNewObject("Owner")->setValue("name", name);
    }
    // The nameless record must never match a folder, whichever side evaluates it.
    writer->insertNewObject("Owner")->setValue("count", int64_t(1));  // no name
    Error error;
    ASSERT_TRUE(writer->save(&error)) << error.description;
  }
  struct Case {
    const char* folder;
    std::vector<std::string> expected;
  };
  // Worked case "/d/": "/d/a" and "/d/ü€z" leave no further slash and match, and "/d/" itself
  // matches with an empty rest. "/d/a/b" and "/d/x/" have a slash after the prefix, and "/dé/a"
  // does not start with "/d/". For "/", only "/d" has no second slash.
  const std::vector<Case> cases = {
      {"/d/", {"/d/", "/d/a", "/d/ab.c", "/d/é", "/d/ü€z"}},
      {"/d/é/", {"/d/é/x"}},
      {"/dé/", {"/dé/a"}},
      {"/", {"/d"}},
      {"/nowhere/", {}},
  };
  auto saved = newContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const Predicate predicate = Predicate::inFolder("name", c.folder);
    auto inMemory = unsaved->SK_fetchObjectArrayForEntityName("Owner", predicate);
    std::erase_if(inMemory, [](auto& o) { return !o->isInserted(); });
    EXPECT_EQ(sorted(names(inMemory)), c.expected);
    EXPECT_EQ(sorted(names(saved->SK_fetchObjectArrayForEntityName("Owner", predicate))), c.expected);
  }
}

// The numeric arguments after the predicate are a limit and then an offset. With counts 0 to 9
// sorted descending, offset 2 skips n9 and n8, leaving n7, n6, n5.
TEST_F(StoreTest, SortLimitAndOffsetSeeUnsavedChanges) {
  auto ctx = newContext();
  for (int i = 0; i < 10; ++i) {
    auto o = ctx->insertNewObject("Owner");
    o->setValue("name", "n" + std::to_string(i));
    o->setValue("count", int64_t(i));
  }
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  const std::vector<SortDescriptor> byCountDesc = {{"count", false}};
  EXPECT_EQ(names(ctx->SK_fetchObjectArrayForEntityName("Owner", Predicate(), 3, 2, &byCountDesc)),
            (std::vector<std::string>{"n7", "n6", "n5"}));

  // Unsaved: n9 deleted, n8 moved to the end, a new record first, n7 no longer matching.
  auto all = ctx->SK_fetchObjectArrayForEntityName("Owner", Predicate());
  auto byName = [&](const std::string& n) {
    // The lookup dereferences the `find_if` result unchecked, so it only works for names known to
    // exist.
    return *std::find_if(all.begin(), all.end(), [&](auto& o) { return o->stringForKey("name") == n; });
  };
  ctx->deleteObject(*byName("n9"));
  byName("n8")->setValue("count", int64_t(-1));
  byName("n7")->setValue("name", "excluded");
  auto fresh = ctx->insertNewObject("Owner");
  fresh->setValue("name", "new");
  fresh->setValue("count", int64_t(100));
  // "new" starts with "n", but "excluded" does not, so the renamed n7 drops out.
  const auto predicate = Predicate::beginsWith("name", "n");
  // After the unsaved changes, the descending order is new (100), n6 through n0, then n8 (-1),
  // which is nine records. Limit 3 from 0 gives new, n6, n5.
  EXPECT_EQ(names(ctx->SK_fetchObjectArrayForEntityName("Owner", predicate, 3, 0, &byCountDesc)),
            (std::vector<std::string>{"new", "n6", "n5"}));
  // Offset 6 lands on n1, and a limit of 2 adds n0.
  EXPECT_EQ(names(ctx->SK_fetchObjectArrayForEntityName("Owner", predicate, 2, 6, &byCountDesc)),
            (std::vector<std::string>{"n1", "n0"}));
  // A limit of 5 from offset 6 goes past the end, returning only the three records that remain
  // (n1, n0, n8).
  EXPECT_EQ(names(ctx->SK_fetchObjectArrayForEntityName("Owner", predicate, 5, 6, &byCountDesc)),
            (std::vector<std::string>{"n1", "n0", "n8"}));
  EXPECT_EQ(ctx->SK_countForEntityForName("Owner", predicate), 9u);  // n0-n6, n8, new
  // Another context sees only what is saved.
  EXPECT_EQ(newContext()->SK_countForEntityForName("Owner", predicate), 10u);
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  // After the save, the store holds the same nine that the context counted.
  EXPECT_EQ(newContext()->SK_countForEntityForName("Owner", predicate), 9u);
}

TEST_F(StoreTest, AbstractEntityFetchesItsSubEntitiesTogether) {
  auto ctx = newContext();
  auto owner = ctx->insertNewObject("Owner");
  // Two Leafs and one Note are all linked to the same owner through "items".
  for (const char* e : {"Leaf", "Note", "Leaf"}) {
    auto item = ctx->insertNewObject(e);
    // Paths are the entity name plus the current registered count. Whatever the counts, "/L" sorts
    // before "/N", so both Leafs come before the Note when sorted by path.
    item->setValue("path", std::string("/") + e + std::to_string(ctx->registeredObjectCount()));
    owner->addObject("items", *item);
  }
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  auto reader = newContext();
  const std::vector<SortDescriptor> byPath = {{"path", true}};
  // Fetching the abstract Item returns both sub-entities in one sorted list, and each object keeps
  // its concrete entity.
  auto items = reader->SK_fetchObjectArrayForEntityName("Item", Predicate(), 0, 0, &byPath);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->entity().name(), "Leaf");
  EXPECT_EQ(items[2]->entity().name(), "Note");
  EXPECT_EQ(reader->SK_countForEntityForName("Leaf", Predicate()), 2u);
  EXPECT_EQ(reader->SK_countForEntityForName("Note", Predicate()), 1u);
  // A key of one sub-entity: records of the other have no value for it.
  EXPECT_EQ(reader->SK_countForEntityForName("Item", Predicate::equals("done", false)), 2u);
  // items[1] is the second Leaf, and following its "owner" relation back leads to the original
  // owner's ID.
  EXPECT_EQ(items[1]->objectForKey("owner")->objectID(), owner->objectID());
}

TEST_F(StoreTest, DictionaryResultsReturnStoredAttributes) {
  auto ctx = newContext();
  // Two of the three records are identical, which is what the distinct fetch must collapse.
  for (auto [name, count] : {std::pair{"a", 1}, {"b", 1}, {"a", 1}}) {
    auto o = ctx->insertNewObject("Owner");
    o->setValue("name", name);
    o->setValue("count", int64_t(count));
  }
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  FetchRequest request;
  request.entityName = "Owner";
  request.propertiesToFetch = {"name", "count"};
  // Distinct on (name, count) turns the records (a,1), (b,1), (a,1) into two rows.
  request.returnsDistinctResults = true;
  request.sortDescriptors = {{"name", true}};
  auto rows = ctx->executeDictionaryFetchRequest(request, &error);
  ASSERT_TRUE(rows) << error.description;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at("name"), PlistValue("a"));
  EXPECT_EQ((*rows)[1].at("count"), PlistValue(int64_t(1)));
  // An empty property list returns every stored attribute of each record, and a non-distinct fetch
  // keeps all three.
  request.propertiesToFetch.clear();
  request.returnsDistinctResults = false;
  rows = ctx->executeDictionaryFetchRequest(request, &error);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // A value never set is left out of the row dictionary, while the defaulted flag is present as
  // false.
  EXPECT_EQ((*rows)[0].count("score"), 0u);  // missing values are left out
  EXPECT_EQ((*rows)[0].at("flag"), PlistValue(false));
}

// The row-by-row form of the dictionary fetch: the values in the order
// asked for (a missing one null), only saved records, and a handler that
// returns false stops the walk.
TEST_F(StoreTest, EnumeratedFetchHandsOverSavedValuesRowByRow) {
  auto ctx = newContext();
  for (auto [name, count] : {std::pair{"b", 2}, {"a", 1}, {"c", 0}}) {
    auto o = ctx->insertNewObject("Owner");
    o->setValue("name", name);
    // A count of 0 stores no value, so record "c" reads back as a null in the first position.
    o->setValue("count", count ? PlistValue(int64_t(count)) : PlistValue());  // 0: none
  }
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description;
  // This record is never saved, and the enumeration must not include it.
  ctx->insertNewObject("Owner")->setValue("name", "unsaved");
  FetchRequest request;
  request.entityName = "Owner";
  // Values arrive in this order, count first and name second, so the handler reads index 0 as
  // count and index 1 as name.
  request.propertiesToFetch = {"count", "name"};
  request.sortDescriptors = {{"name", true}};
  std::vector<std::pair<PlistValue, std::string>> rows;
  ASSERT_TRUE(ctx->enumerateDictionaryFetchRequest(
      request,
      [&](const std::vector<PlistValue>& values) {
        rows.emplace_back(values.at(0), values.at(1).stringValue());
        return true;
      },
      &error))
      << error.description;
  EXPECT_EQ(rows, (std::vector<std::pair<PlistValue, std::string>>{
                      {PlistValue(int64_t(1)), "a"}, {PlistValue(int64_t(2)), "b"}, {PlistValue(), "c"}}));
  size_t seen = 0;
  ASSERT_TRUE(ctx->enumerateDictionaryFetchRequest(
      request, [&](const std::vector<PlistValue>&) { return ++seen < 2; }, &error));
  EXPECT_EQ(seen, 2u);
  // The statement was left in the middle; the next fetch starts afresh.
  rows.clear();
  // A fetch abandoned partway must not leave a statement that disturbs this run, which again
  // yields all three saved rows.
  ASSERT_TRUE(ctx->enumerateDictionaryFetchRequest(
      request,
      [&](const std::vector<PlistValue>& values) {
        rows.emplace_back(values.at(0), values.at(1).stringValue());
        return true;
      },
      &error));
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(StoreTest, DeleteRulesRemoveDependantsAndClearReferences) {
  Error error;
  ManagedObjectID ownerID, keptTagID;
  {
    auto ctx = newContext();
    auto owner = ctx->insertNewObject("Owner");
    // Fifty dependants alternate between Note and Leaf, all owned by one owner; the delete below
    // must reach every one of them.
    for (int i = 0; i < 50; ++i) {
      auto leaf = ctx->insertNewObject(i % 2 ? "Leaf" : "Note");
      leaf->setObject("owner", owner.get());
    }
    auto profile = ctx->insertNewObject("Profile");
    owner->setObject("profile", profile.get());
    auto tag = ctx->insertNewObject("Tag");
    owner->addObject("tags", *tag);
    // This second owner and its item are unrelated to the deleted owner, and they must be the only
    // Owner and Item left afterwards.
    auto otherOwner = ctx->insertNewObject("Owner");
    auto otherItem = ctx->insertNewObject("Leaf");
    otherItem->setObject("owner", otherOwner.get());
    ASSERT_TRUE(ctx->save(&error)) << error.description;
    ownerID = owner->objectID();
    keptTagID = tag->objectID();
    // Setting "profile" on the owner also set the inverse "owner" on the profile.
    EXPECT_EQ(profile->objectForKey("owner").get(), owner.get());
    EXPECT_EQ(owner->objectForKey("profile").get(), profile.get());
  }
  // A fresh context deletes the owner without having loaded its dependants,
  // while holding one of them.
  auto ctx = newContext();
  // The fresh context knows the owner only by its ID, so the cascade has to find dependants it has
  // not yet loaded.
  auto owner = ctx->existingObjectWithID(ownerID, &error);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->objectsForKey("items").size(), 50u);
  auto heldItems = owner->objectsForKey("items");
  auto heldTag = ctx->existingObjectWithID(keptTagID, &error);
  // Deleting the owner cascades to its items and profile and clears the owner reference on the
  // tag. Both effects are visible at once, before any save.
  ctx->deleteObject(*owner);
  EXPECT_TRUE(heldItems[0]->isDeleted());
  EXPECT_TRUE(heldTag->valueForKey("owner").isNull());
  // Only the other owner's item remains; the 50 pending deletions are already subtracted from the
  // count.
  EXPECT_EQ(ctx->SK_countForEntityForName("Item", Predicate()), 1u);  // unsaved deletes count already
  ASSERT_TRUE(ctx->save(&error)) << error.description;

  auto reader = newContext();
  EXPECT_EQ(reader->SK_countForEntityForName("Item", Predicate()), 1u);
  EXPECT_EQ(reader->SK_countForEntityForName("Profile", Predicate()), 0u);
  EXPECT_EQ(reader->SK_countForEntityForName("Owner", Predicate()), 1u);
  auto tags = reader->SK_fetchObjectArrayForEntityName("Tag", Predicate());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_TRUE(tags[0]->valueForKey("owner").isNull());
  // Once deleted, the owner's ID no longer resolves in a context reading the store.
  EXPECT_FALSE(reader->existingObjectWithID(ownerID, &error));
}

TEST_F(StoreTest, InsertedThenDeletedRecordsNeverReachTheStore) {
  auto ctx = newContext();
  auto owner = ctx->insertNewObject("Owner");
  auto leaf = ctx->insertNewObject("Leaf");
  leaf->setObject("owner", owner.get());
  // The leaf was never saved, so the cascade simply drops it along with its owner.
  ctx->deleteObject(*owner);  // cascades to the unsaved leaf
  EXPECT_TRUE(leaf->isDeleted());
  // An insert followed by a delete of the same object cancels out, leaving no changes to save, and
  // the save writes no rows.
  EXPECT_FALSE(ctx->hasChanges());
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  EXPECT_EQ(newContext()->SK_countForEntityForName("Item", Predicate()), 0u);
}

TEST_F(StoreTest, KeysOfDeletedRecordsAreNotReused) {
  auto ctx = newContext();
  auto a = ctx->insertNewObject("Owner");
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  const ManagedObjectID deletedID = a->objectID();
  ctx->deleteObject(*a);
  ASSERT_TRUE(ctx->save(&error));
  auto b = ctx->insertNewObject("Owner");
  ASSERT_TRUE(ctx->save(&error));
  // The new record gets a different ID than the deleted one, so an old ID can never resolve to an
  // unrelated record.
  EXPECT_NE(b->objectID(), deletedID);
  EXPECT_FALSE(newContext()->existingObjectWithID(deletedID, &error));
}

TEST_F(StoreTest, URIsRoundTripAndRejectForeignText) {
  auto ctx = newContext();
  auto leaf = ctx->insertNewObject("Leaf");
  // Taken before the save, this is the temporary ID's form, which must be refused once the object
  // is saved.
  const std::string temporary = coordinator->URIRepresentation(leaf->objectID());
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  const std::string uri = coordinator->URIRepresentation(leaf->objectID());
  // The permanent form is scheme, store identifier, entity name and then "p" followed by the key.
  EXPECT_TRUE(uri.starts_with("x-quayside://" + coordinator->storeIdentifier() + "/Leaf/p")) << uri;
  auto id = coordinator->managedObjectIDForURIRepresentation(uri);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, leaf->objectID());
  EXPECT_EQ(coordinator->URIRepresentation(*id), uri);
  auto other = newContext();
  auto found = other->existingObjectWithID(*id, &error);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entity().name(), "Leaf");

  // The identifier survives reopening the store.
  auto reopened = PersistentStoreCoordinator::open(test::storeTestModel(), dir / "test.storedata", &error);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->storeIdentifier(), coordinator->storeIdentifier());
  EXPECT_TRUE(reopened->managedObjectIDForURIRepresentation(uri));

  const std::string store = coordinator->storeIdentifier();
  // Each text is refused: the temporary form, empty text, a missing key, trailing characters after
  // the key, an unknown entity, a negative key, another store's identifier and a different scheme.
  for (const std::string& bad :
       {temporary, std::string(""), "x-quayside://" + store + "/Leaf/p", "x-quayside://" + store + "/Leaf/p12x",
        "x-quayside://" + store + "/Nosuch/p1", "x-quayside://" + store + "/Leaf/p-3",
        std::string("x-quayside://OTHER/Leaf/p1"), "http://" + store + "/Leaf/p1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(coordinator->managedObjectIDForURIRepresentation(bad));
  }
}

TEST_F(StoreTest, ValidationRefusesTheWholeSave) {
  auto ctx = newContext();
  ctx->insertNewObject("Owner")->setValue("name", "ok");
  // A negative score fails validation, and the valid record beside it is not saved either.
  ctx->insertNewObject("Owner")->setValue("score", -1.0);
  Error error;
  EXPECT_FALSE(ctx->save(&error));
  EXPECT_EQ(error.description, "score must not be negative");
  EXPECT_EQ(newContext()->SK_countForEntityForName("Owner", Predicate()), 0u);
  // The refused save leaves every pending change in the context, so the caller can correct it and
  // save again.
  EXPECT_TRUE(ctx->hasChanges());
}

// Did-save notifications and the merge policies ----------------------------------

struct SaveObserver {
  // Only did-save notifications posted by `from` are recorded. The callback captures `this`, so
  // the observer must stay at its address while registered.
  explicit SaveObserver(const ManagedObjectContext* from) {
    token = NotificationCenter::defaultCenter().addObserver(
        kManagedObjectContextDidSaveNotification, from, [this](const Notification& n) { notifications.push_back(n); });
  }
  // The destructor unregisters, so the default center never calls the callback of an observer that
  // has gone.
  ~SaveObserver() { NotificationCenter::defaultCenter().removeObserver(token); }
  NotificationCenter::Token token;
  std::vector<Notification> notifications;
};

TEST_F(StoreTest, DidSaveNotificationListsChangesByURI) {
  auto ctx = newContext();
  auto keep = ctx->insertNewObject("Owner");
  auto gone = ctx->insertNewObject("Owner");
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  // The observer is added after the first save, so only the second save is recorded.
  SaveObserver observer(ctx.get());
  keep->setValue("name", "changed");
  ctx->deleteObject(*gone);
  auto added = ctx->insertNewObject("Note");
  ASSERT_TRUE(ctx->save(&error));
  ASSERT_EQ(observer.notifications.size(), 1u);
  const auto& info = observer.notifications[0].userInfo;
  // Each change set is an array of URI strings, not objects, so it can be passed to another
  // context.
  auto uris = [&](const char* key) { return *info.at(key).asArray(); };
  EXPECT_EQ(uris(kInsertedObjectsKey),
            PlistValue::Array{PlistValue(coordinator->URIRepresentation(added->objectID()))});
  EXPECT_EQ(uris(kUpdatedObjectsKey), PlistValue::Array{PlistValue(coordinator->URIRepresentation(keep->objectID()))});
  // The deleted record is checked only by count.
  ASSERT_EQ(uris(kDeletedObjectsKey).size(), 1u);
  EXPECT_TRUE(gone->isDeleted());
  // A saved deletion detaches the object from its context.
  EXPECT_EQ(gone->managedObjectContext(), nullptr);
}

// Each case applies the same conflict twice, first by merging a notification and then at save
// time. Properties changed on only one side are never treated as a conflict.
TEST_F(StoreTest, MergePoliciesResolveConflictsPropertyByProperty) {
  struct Case {
    MergePolicy policy;
    // Only "name" is edited on both sides; the two policies differ on which side's value wins.
    std::string expectedName;       // changed here and in the merged save
    std::string expectedSavedName;  // changed here and by a save met at save time
  };
  for (const Case& c : {Case{MergePolicy::StoreTrumpByProperty, "stored", "stored again"},
                        Case{MergePolicy::ObjectTrumpByProperty, "mine", "mine again"}}) {
    SCOPED_TRACE(c.expectedName);
    Error error;
    auto setup = newContext();
    auto o = setup->insertNewObject("Owner");
    o->setValue("name", "original");
    ASSERT_TRUE(setup->save(&error));

    auto main = newContext(c.policy);
    auto worker = newContext();
    auto mine = main->existingObjectWithID(o->objectID(), &error);
    auto theirs = worker->existingObjectWithID(o->objectID(), &error);
    mine->setValue("name", "mine");
    mine->setValue("score", 1.5);  // changed only here: kept
    theirs->setValue("name", "stored");
    theirs->setValue("count", int64_t(42));  // changed only there: taken
    SaveObserver observer(worker.get());
    ASSERT_TRUE(worker->save(&error));
    ASSERT_EQ(observer.notifications.size(), 1u);

    // Merging brings in "count" from the worker and keeps the local "score". StoreTrumpByProperty
    // takes the worker's "stored" for the name, and ObjectTrumpByProperty keeps "mine".
    main->mergeChangesFromContextDidSaveNotification(observer.notifications[0]);
    EXPECT_EQ(mine->stringForKey("name"), c.expectedName);
    EXPECT_EQ(mine->doubleForKey("score"), 1.5);
    EXPECT_EQ(mine->integerForKey("count"), 42);
    ASSERT_TRUE(main->save(&error)) << error.description;

    // The same conflict met at save time instead of by a merge.
    mine->setValue("name", "mine again");
    auto third = newContext();
    auto again = third->existingObjectWithID(o->objectID(), &error);
    again->setValue("name", "stored again");
    // `third` saves first, so `main` meets the stored change only while saving, with no merge in
    // between.
    ASSERT_TRUE(third->save(&error));
    ASSERT_TRUE(main->save(&error)) << error.description;
    auto check = newContext()->existingObjectWithID(o->objectID(), &error);
    EXPECT_EQ(check->stringForKey("name"), c.expectedSavedName);
    EXPECT_EQ(check->doubleForKey("score"), 1.5);
    EXPECT_EQ(mine->stringForKey("name"), c.expectedSavedName);
    // After a save that settled the conflict, the object reads the winning value and has nothing
    // left to save.
    EXPECT_FALSE(mine->hasChanges());
  }
}

// Under the default Error policy, one conflicting object refuses the whole save, including an
// unrelated insert.
TEST_F(StoreTest, ErrorPolicyRefusesAConflictingSaveAndWritesNothing) {
  Error error;
  auto a = newContext();
  auto o = a->insertNewObject("Owner");
  ASSERT_TRUE(a->save(&error));
  auto b = newContext();
  auto theirs = b->existingObjectWithID(o->objectID(), &error);
  theirs->setValue("name", "theirs");
  ASSERT_TRUE(b->save(&error));
  o->setValue("name", "mine");
  a->insertNewObject("Owner");  // part of the refused save
  // The name changed in the store after `a` loaded it, so this save conflicts.
  EXPECT_FALSE(a->save(&error));
  EXPECT_EQ(error.domain, StoreError::kDomain);
  EXPECT_EQ(error.code, StoreError::kMergeConflict);
  // Still 1: the new Owner from the refused save was not written.
  EXPECT_EQ(newContext()->SK_countForEntityForName("Owner", Predicate()), 1u);
  // Refreshing without keeping changes drops the local name and reloads the stored one, removing
  // the conflict while the pending insert stays.
  a->refreshObject(*o, false);
  EXPECT_EQ(o->stringForKey("name"), "theirs");
  EXPECT_TRUE(a->save(&error)) << error.description;  // the insert goes through now
  EXPECT_EQ(newContext()->SK_countForEntityForName("Owner", Predicate()), 2u);
}

TEST_F(StoreTest, MergeDetachesRecordsDeletedElsewhere) {
  Error error;
  auto a = newContext();
  auto o = a->insertNewObject("Owner");
  ASSERT_TRUE(a->save(&error));
  auto b = newContext();
  // The object is loaded by ID in `b` and deleted there, so `a` learns of the deletion only
  // through the notification.
  b->deleteObject(*b->existingObjectWithID(o->objectID(), &error));
  SaveObserver observer(b.get());
  ASSERT_TRUE(b->save(&error));
  // `at(0)` stops the test if no notification was recorded.
  a->mergeChangesFromContextDidSaveNotification(observer.notifications.at(0));
  // The merge marks `a`'s copy as deleted, and later fetches in `a` no longer return it.
  EXPECT_TRUE(o->isDeleted());
  EXPECT_TRUE(a->SK_fetchObjectArrayForEntityName("Owner", Predicate()).empty());
}

// Scale and threads ----------------------------------------------------------------

TEST_F(StoreTest, BatchedInsertsKeepTheContextSmall) {
  // Every 100 inserts are saved, and the context must let go of saved leaves once no handle holds
  // them. Otherwise the registered count would climb toward 20001.
  auto ctx = newContext();
  auto owner = ctx->insertNewObject("Owner");
  Error error;
  ASSERT_TRUE(ctx->save(&error));
  size_t peak = 0;
  for (int i = 0; i < 20000; ++i) {
    auto leaf = ctx->insertNewObject("Leaf");
    leaf->setValue("path", "/f" + std::to_string(i));
    leaf->setObject("owner", owner.get());
    if (i % 100 == 99) {
      ASSERT_TRUE(ctx->save(&error)) << error.description;
    }
    // The peak is measured after any save in the same step. Between saves, the count stays near
    // the owner plus one batch of unsaved leaves, and 102 leaves a little room.
    peak = std::max(peak, ctx->registeredObjectCount());
  }
  EXPECT_LE(peak, 102u);
  // All 20000 leaves were saved in batches of 100 and reached the store linked to the one owner.
  EXPECT_EQ(ctx->SK_countForEntityForName("Leaf", Predicate::equalsObject("owner", owner.get())), 20000u);
}

TEST_F(StoreTest, WorkerContextsSaveConcurrently) {
  constexpr int kThreads = 4, kSaves = 50, kPerSave = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own context on the shared coordinator, so saves and counts from
      // four threads hit the store at the same time.
      ManagedObjectContext ctx(coordinator);
      for (int s = 0; s < kSaves; ++s) {
        for (int i = 0; i < kPerSave; ++i) ctx.insertNewObject("Note")->setValue("size", int64_t(t));
        Error error;
        // Failures are counted on an atomic instead of asserted, because gtest assertions on
        // worker threads cannot stop the test.
        if (!ctx.save(&error)) ++failures;
        // A count after each save interleaves reads with the other threads' writes.
        ctx.SK_countForEntityForName("Item", Predicate());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads × 50 saves × 20 records comes to 4000 Notes, so no save was lost or doubled.
  EXPECT_EQ(newContext()->SK_countForEntityForName("Note", Predicate()), size_t(kThreads * kSaves * kPerSave));
}

}  // namespace
}  // namespace qs
