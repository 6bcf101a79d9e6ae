/*
 * Checks how FSEUtilities turns journal events into a list of changed folders. SetUp installs a
 * RecordedJournal as the change source, and that journal replays canned events.
 * getChangedFoldersInfoSinceLastEventId folds those events into a result dictionary, whose
 * folder-info array entriesOf flattens to (path, mustRescanSubDirs) pairs. The cases cover
 * merging, flags, the returned position and unknown devices. The platform test runs outside the
 * fixture and checks that a volume with no known UUID gets no incremental result.
 */
#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "engine/FSEUtilities.h"

namespace qs {
namespace {

using Event = FileSystemChangeSource::Event;

// A journal that knows one device and replays the events it was given.
class RecordedJournal : public FileSystemChangeSource {
 public:
  uint64_t current = 1000;
  std::vector<Event> events;
  std::optional<uint64_t> askedSince;

  uint64_t currentEventId() override { return current; }
  std::optional<std::string> uuidForDevice(dev_t device) override {
    return device == 7 ? std::optional<std::string>("6F1C2A52-0000-4000-8000-000000000007") : std::nullopt;
  }
  // Only ids strictly above since are replayed, so an event at the start position itself is
  // skipped. since is stored in askedSince, so a test can check where the caller started reading.
  bool eventsSince(dev_t, uint64_t since, const std::vector<std::string>&, std::vector<Event>* out) override {
    askedSince = since;
    for (const Event& e : events)
      if (e.eventId > since) out->push_back(e);
    return true;
  }
};

class FSEUtilitiesTest : public ::testing::Test {
 protected:
  // TearDown installs nullptr rather than restoring previous, so whatever ran before is not put
  // back.
  void SetUp() override { previous = FSEUtilities::setChangeSource(journal); }
  void TearDown() override { FSEUtilities::setChangeSource(nullptr); }

  std::shared_ptr<RecordedJournal> journal = std::make_shared<RecordedJournal>();
  std::shared_ptr<FileSystemChangeSource> previous;
};

// (path, mustRescanSubDirs) per entry, in order.
using Entries = std::vector<std::pair<std::string, bool>>;

// at() throws when the folder-info key is absent, so a result without the array fails the test
// rather than reading as empty.
Entries entriesOf(const PlistValue::Dictionary& result) {
  Entries out;
  for (const PlistValue& e : *result.at(FSEUtilities::kFolderInfosArrayKey).asArray())
    out.emplace_back(e.get("path")->stringValue(), e.get("mustRescanSubDirs")->boolValue());
  return out;
}

TEST_F(FSEUtilitiesTest, EventsFoldIntoOneEntryPerFolder) {
  constexpr uint32_t kSubDirs = FSEUtilities::kFlagMustScanSubDirs;
  constexpr uint32_t kRoot = FSEUtilities::kFlagRootChanged;
  struct Case {
    const char* name;
    std::vector<Event> events;
    Entries expected;
    std::optional<int64_t> lastEventId;
  };
  // Every case asks from 1000 on device 7. lastEventId is the highest id among the non-root
  // events: in the root-change case, ids 1001 and 1005 leave it at 1001. With no events the key is
  // missing.
  const Case cases[] = {
      {"no events", {}, {}, std::nullopt},
      {"a later subtree demand upgrades the entry",
       {{"/Users/ann/", 0, 1001}, {"/Users/ann/", kSubDirs, 1002}},
       {{"/Users/ann/", true}},
       1002},
      {"a later plain event never clears it", {{"/a/", kSubDirs, 1001}, {"/a/", 0, 1002}}, {{"/a/", true}}, 1002},
      {"slashes are added", {{"Users/ann", 0, 1001}}, {{"/Users/ann/", false}}, 1001},
      {"folder events and wrapped ids rescan the subtree",
       {{"/d/", FSEUtilities::kFlagItemIsDir, 1001}, {"/w/", FSEUtilities::kFlagEventIdsWrapped, 1002}},
       {{"/d/", true}, {"/w/", true}},
       1002},
      {"a root change is listed but does not move the position",
       {{"/x/", 0, 1001}, {"/", kRoot, 1005}},
       {{"/x/", false}, {"/", true}},
       1001},
      {"order of first appearance",
       {{"/b/", 0, 1001}, {"/a/", 0, 1002}, {"/b/", 0, 1003}},
       {{"/b/", false}, {"/a/", false}},
       1003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one journal, so its events are replaced before each call.
    journal->events = c.events;
    auto result = FSEUtilities::getChangedFoldersInfoSinceLastEventId(1000, {"/"}, 7);
    ASSERT_TRUE(result);
    EXPECT_EQ(entriesOf(*result), c.expected);
    // lastEventId is optional in the result, so a missing key compares equal only to the expected
    // nullopt.
    const PlistValue* last = result->count("lastEventId") ? &result->at("lastEventId") : nullptr;
    EXPECT_EQ(last ? std::optional<int64_t>(last->integerValue()) : std::nullopt, c.lastEventId);
  }
}

TEST_F(FSEUtilitiesTest, NoStartPositionMeansNowAndNoUuidMeansRescanWhole) {
  // With no start position, the call reads from currentEventId, 2000. The event at 900 lies before
  // that, so only the one at 2001 is listed.
  journal->events = {{"/old/", 0, 900}, {"/during/", 0, 2001}};
  journal->current = 2000;
  auto result = FSEUtilities::getChangedFoldersInfoSinceLastEventId(std::nullopt, {"/"}, 7);
  ASSERT_TRUE(result);
  EXPECT_EQ(journal->askedSince, 2000u);
  EXPECT_EQ(entriesOf(*result), (Entries{{"/during/", false}}));

  // A device the journal does not know: the caller must rescan in full.
  EXPECT_FALSE(FSEUtilities::getDeviceUUID(8));
  EXPECT_FALSE(FSEUtilities::getChangedFoldersInfoSinceLastEventId(1000, {"/"}, 8));
}

TEST(FSEUtilitiesPlatformTest, WithoutARecorderEveryVolumeIsRescannedWhole) {
  test::TempDir tmp;
  dev_t device = 0;
  // getDevice succeeds for the existing temp directory and fails for a path that does not exist.
  ASSERT_TRUE(FSEUtilities::getDevice(tmp.path().string(), &device));
  EXPECT_FALSE(FSEUtilities::getDevice((tmp / "missing").string(), &device));
  EXPECT_FALSE(FSEUtilities::getDeviceUUID(device));
  EXPECT_FALSE(FSEUtilities::getChangedFoldersInfoSinceLastEventId(std::nullopt, {tmp.path().string()}, device));
  // Without a journal the position is the clock, which a journal started
  // later stays above.
  const uint64_t a = FSEUtilities::getCurrentEventId();
  const uint64_t b = FSEUtilities::getCurrentEventId();
  EXPECT_GE(b, a);
  EXPECT_GT(a, uint64_t{1'600'000'000} * 1'000'000'000);
}

}  // namespace
}  // namespace qs
