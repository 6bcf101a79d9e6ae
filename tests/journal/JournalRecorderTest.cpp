// The recorder and the journal it writes, driven on the test's thread: each
// test changes a real folder tree, lets the recorder handle the queued
// inotify events and asks FSEUtilities (over the journal) what changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "common/TempDir.h"
#include "engine/ChangeJournal.h"
#include "engine/FSEUtilities.h"
#include "engine/JournalChangeSource.h"
#include "engine/JournalRecorder.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Entries = std::set<std::pair<std::string, bool>>;  // (path relative to the root, mustRescanSubDirs)

// SetUp makes the root and outside trees, records the root's device for the journal queries and
// installs a JournalChangeSource over journalDir as FSEUtilities' change source; TearDown removes
// it.
class JournalRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    ASSERT_TRUE(FSEUtilities::getDevice(root.string(), &device));
    previous = FSEUtilities::setChangeSource(source);
  }
  void TearDown() override { FSEUtilities::setChangeSource(nullptr); }

  // The watch configuration is written to journalDir before the recorder is built, so start reads
  // it; an empty include list defaults to the root alone, and maxWatches is the recorder's own
  // watch limit, separate from the one in the configuration.
  void startRecorder(ChangeJournal::WatchConfig config = {}, uint64_t maxWatches = 0) {
    if (config.includes.empty()) config.includes = {root.string()};
    ChangeJournal::writeWatchConfig(journalDir, config);
    recorder = std::make_unique<JournalRecorder>(JournalRecorder::Options{journalDir, maxWatches});
    std::string error;
    ASSERT_TRUE(recorder->start(&error)) << error;
  }

  // nullopt whenever the journal for the device cannot be trusted, as the tests below show for a
  // stopped recorder, a watch limit and damage.
  std::optional<std::string> uuid() { return FSEUtilities::getDeviceUUID(device); }

  // What the journal reports since `position`, relative to the root; nullopt
  // when it cannot answer.
  std::optional<Entries> changedSince(uint64_t position) {
    // The recorder runs on the test's thread, so queued inotify events reach the journal only here
    // or through an explicit processEvents call.
    if (recorder) recorder->processEvents();
    auto result = FSEUtilities::getChangedFoldersInfoSinceLastEventId(position, {root.string()}, device);
    if (!result) return std::nullopt;
    Entries entries;
    for (const PlistValue& e : *result->at(FSEUtilities::kFolderInfosArrayKey).asArray()) {
      std::string path = e.get("path")->stringValue();
      const std::string prefix = root.string() + "/";
      // Returned folder paths end in '/', so the root becomes "" and "<root>/a/b/" becomes "a/b"
      // once the prefix and the last character are cut.
      path = path == prefix ? "" : path.substr(prefix.size(), path.size() - prefix.size() - 1);
      entries.emplace(path, e.get("mustRescanSubDirs")->boolValue());
    }
    return entries;
  }

  test::TempDir tmp;
  fs::path root = tmp / "root";
  fs::path outside = tmp / "outside";
  fs::path journalDir = tmp / "journal";
  dev_t device = 0;
  // Built over journalDir before any recorder exists; it reads the files a recorder writes there.
  std::shared_ptr<JournalChangeSource> source = std::make_shared<JournalChangeSource>(journalDir);
  std::shared_ptr<FileSystemChangeSource> previous;
  std::unique_ptr<JournalRecorder> recorder;
};

// Parent folders are made as needed, which cases such as "n/x/y.txt" rely on.
void touch(const fs::path& path, const std::string& content = "x") { test::writeFile(path, content); }

// Each case makes its files, starts a fresh recorder, applies a change and compares the folders
// reported since the position taken just before it; an optional second change is checked from its
// own position and again from the first one.
TEST_F(JournalRecorderTest, ChangesAreReportedAsTheFoldersToLookAt) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // made before the recorder starts (below the root or "../outside/...")
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    Entries expected;
    // A second change after the first was handled, and what it reports.
    std::function<void(const fs::path& root, const fs::path& outside)> then;
    Entries thenExpected;
  };
  // New folders, and folders moved in, are reported with mustRescanSubDirs because their contents
  // were never watched; after a folder moves out, later changes there are reported for nothing; a
  // deleted and remade "a" is again reported for rescan; nothing is reported under the excluded
  // "skip".
  const Case cases[] = {
      {"file created", {"a/keep"}, [](auto& r, auto&) { touch(r / "a/new.txt"); }, {{"a", false}}, nullptr, {}},
      {"file changed",
       {"a/b/f.txt"},
       [](auto& r, auto&) { std::ofstream(r / "a/b/f.txt", std::ios::app) << "more"; },
       {{"a/b", false}},
       nullptr,
       {}},
      {"file renamed across folders",
       {"a/f.txt", "c/keep"},
       [](auto& r, auto&) { fs::rename(r / "a/f.txt", r / "c/f.txt"); },
       {{"a", false}, {"c", false}},
       nullptr,
       {}},
      {"file deleted", {"a/f.txt"}, [](auto& r, auto&) { fs::remove(r / "a/f.txt"); }, {{"a", false}}, nullptr, {}},
      {"folder created with content",
       {},
       [](auto& r, auto&) { touch(r / "n/x/y.txt"); },
       {{"", false}, {"n", true}},
       [](auto& r, auto&) { touch(r / "n/x/z.txt"); },
       {{"n/x", false}}},
      {"folder moved into the set",
       {"../outside/m/sub/f.txt"},
       [](auto& r, auto& o) { fs::rename(o / "m", r / "m"); },
       {{"", false}, {"m", true}},
       [](auto& r, auto&) { touch(r / "m/sub/g.txt"); },
       {{"m/sub", false}}},
      {"folder moved out of the set",
       {"a/b/f.txt"},
       [](auto& r, auto& o) { fs::rename(r / "a", o / "a"); },
       {{"", false}},
       [](auto&, auto& o) { touch(o / "a/b/g.txt"); },
       {}},
      {"folder moved within the set",
       {"a/b/f.txt", "c/keep"},
       [](auto& r, auto&) { fs::rename(r / "a", r / "c/z"); },
       {{"", false}, {"c", false}, {"c/z", true}},
       [](auto& r, auto&) { touch(r / "c/z/b/g.txt"); },
       {{"c/z/b", false}}},
      {"folder deleted",
       {"a/b/f.txt", "a/g.txt"},
       [](auto& r, auto&) { fs::remove_all(r / "a"); },
       {{"", false}, {"a", false}, {"a/b", false}},
       [](auto& r, auto&) { touch(r / "a/b/f.txt"); },
       {{"", false}, {"a", true}}},
      {"excluded folder", {"skip/f.txt"}, [](auto& r, auto&) { touch(r / "skip/g.txt"); }, {}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trees are rebuilt and the recorder restarted so that its watches match each case's
    // starting tree.
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root);
    fs::create_directories(outside);
    for (const char* file : c.files) touch(root / file);
    recorder.reset();
    // Includes the root, excludes root/skip and passes 0 as the configured limit.
    startRecorder({{root.string()}, {(root / "skip").string()}, 0});
    ASSERT_TRUE(uuid());
    const uint64_t start = FSEUtilities::getCurrentEventId();
    c.change(root, outside);
    EXPECT_EQ(changedSince(start), c.expected);
    if (!c.then) continue;
    const uint64_t second = FSEUtilities::getCurrentEventId();
    c.then(root, outside);
    EXPECT_EQ(changedSince(second), c.thenExpected);
    // The first position still sees both changes.
    std::optional<Entries> both = changedSince(start);
    ASSERT_TRUE(both);
    // The union from the first position must still name every folder of the second change, with
    // its rescan flag possibly raised by the first.
    for (const auto& entry : c.thenExpected) EXPECT_TRUE(both->count(entry) || both->count({entry.first, true}));
  }
}

// A restart gives a new journal UUID, and a position taken under the old journal is refused from
// then on.
TEST_F(JournalRecorderTest, ARestartedRecorderStartsANewJournalThatCannotAnswerForOlderPositions) {
  touch(root / "a/f.txt");
  startRecorder();
  const std::optional<std::string> first = uuid();
  ASSERT_TRUE(first);
  const uint64_t position = FSEUtilities::getCurrentEventId();
  touch(root / "a/g.txt");
  ASSERT_TRUE(changedSince(position));

  recorder.reset();
  // Not running: nothing is certain, whatever the file says.
  EXPECT_FALSE(uuid());
  EXPECT_FALSE(changedSince(position));
  EXPECT_EQ(source->unavailableReason(device), "the recorder is not running");
  // Made while nothing records it, which is why the next journal must refuse the old position.
  touch(root / "a/while-stopped.txt");

  startRecorder();
  const std::optional<std::string> second = uuid();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(changedSince(position));
  // A position taken under the new journal is answered.
  const uint64_t fresh = FSEUtilities::getCurrentEventId();
  // Event ids keep growing across journals, so a fresh position is always above an old one.
  EXPECT_GT(fresh, position);
  touch(root / "a/h.txt");
  EXPECT_EQ(changedSince(fresh), (Entries{{"a", false}}));
}

TEST_F(JournalRecorderTest, AQueueOverflowStartsANewJournal) {
  // 16384 is used when the kernel limit file cannot be opened.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 16384;
  limitFile >> limit;
  fs::create_directories(root / "flood");
  startRecorder();
  const std::string before = *uuid();
  const uint64_t position = FSEUtilities::getCurrentEventId();
  // Each new file queues a creation and a close; none is read until all are made.
  for (size_t i = 0; i < limit / 2 + 500; ++i) std::ofstream(root / "flood" / std::to_string(i));
  // Events were lost, so the old position cannot be answered, and a new journal with a different
  // UUID replaces the old one.
  EXPECT_FALSE(changedSince(position));
  ASSERT_TRUE(uuid());
  EXPECT_NE(*uuid(), before);
  // Watches are back in place under the new journal.
  const uint64_t fresh = FSEUtilities::getCurrentEventId();
  touch(root / "flood/after.txt");
  EXPECT_EQ(changedSince(fresh), (Entries{{"flood", false}}));
}

TEST_F(JournalRecorderTest, TheWatchLimitStopsTheJournalUntilTheWatchedSetChanges) {
  for (const char* folder : {"a", "b"}) fs::create_directories(root / folder);
  // Three folders fit under a limit of three.
  startRecorder({{root.string()}, {}, 3});
  ASSERT_TRUE(uuid());
  const uint64_t position = FSEUtilities::getCurrentEventId();
  // The fourth does not: the journal stops answering instead of missing it.
  fs::create_directories(root / "c/d");
  // Creating c and c/d needs more watches than the limit allows, so the journal stops answering
  // instead of silently missing changes under them.
  EXPECT_FALSE(changedSince(position));
  EXPECT_FALSE(uuid());
  EXPECT_EQ(source->unavailableReason(device), ChangeJournal::kReasonWatchLimit);

  // A larger limit in watch.conf starts a new journal.
  ChangeJournal::writeWatchConfig(journalDir, {{root.string()}, {}, 100});
  recorder->processEvents();
  ASSERT_TRUE(uuid());
  const uint64_t fresh = FSEUtilities::getCurrentEventId();
  touch(root / "c/d/e.txt");
  EXPECT_EQ(changedSince(fresh), (Entries{{"c/d", false}}));

  // A limit given to the recorder itself stops it at start.
  recorder.reset();
  // Two watches are below the folders now present, so the recorder is over its limit from the
  // start.
  startRecorder({}, 2);
  EXPECT_FALSE(uuid());
  EXPECT_EQ(source->unavailableReason(device), ChangeJournal::kReasonWatchLimit);
}

TEST_F(JournalRecorderTest, ADamagedJournalIsNotBelievedAndIsReplaced) {
  touch(root / "a/f.txt");
  startRecorder();
  const std::string before = *uuid();
  const uint64_t position = FSEUtilities::getCurrentEventId();
  touch(root / "a/g.txt");
  ASSERT_TRUE(changedSince(position));

  const fs::path file = ChangeJournal::fileForDevice(journalDir, device);
  std::string bytes = test::readFile(file);
  ASSERT_GT(bytes.size(), 40u);
  // Flipping one bit near the end changes a byte that the journal reader must reject as damage.
  bytes[bytes.size() - 6] ^= 0x20;  // inside the last event's path
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  EXPECT_FALSE(changedSince(position));
  EXPECT_FALSE(uuid());
  EXPECT_NE(source->unavailableReason(device).find("damaged"), std::string::npos);

  // The recorder finds the damage when a client moves its position, and
  // starts again.
  ChangeJournal::writeConsumerPosition(journalDir, "ann", position);
  recorder->processEvents();
  ASSERT_TRUE(uuid());
  EXPECT_NE(*uuid(), before);
  EXPECT_FALSE(changedSince(position));
}

TEST_F(JournalRecorderTest, AnIncludedFolderThatGoesAwayIsReportedWholeFromThenOn) {
  touch(root / "a/f.txt");
  fs::create_directories(outside / "other");
  // A second include keeps the recorder running after the root itself is deleted.
  startRecorder({{root.string(), (outside / "other").string()}, {}, 0});
  const uint64_t position = FSEUtilities::getCurrentEventId();
  fs::remove_all(root);
  // The vanished root is reported whole, and "a" for its own deletion.
  EXPECT_EQ(changedSince(position), (Entries{{"", true}, {"a", false}}));
  // Made again, it is not watched, and so still reported whole every time.
  touch(root / "b/g.txt");
  const uint64_t later = FSEUtilities::getCurrentEventId();
  EXPECT_EQ(changedSince(later), (Entries{{"", true}}));
}

TEST_F(JournalRecorderTest, ChangingTheWatchedFoldersStartsANewJournalCoveringThem) {
  fs::create_directories(outside / "added");
  startRecorder();
  const std::string before = *uuid();
  const uint64_t position = FSEUtilities::getCurrentEventId();
  // A folder the journal does not watch cannot be answered for.
  EXPECT_FALSE(FSEUtilities::getChangedFoldersInfoSinceLastEventId(position, {(outside / "added").string()}, device));

  ChangeJournal::writeWatchConfig(journalDir, {{root.string(), (outside / "added").string()}, {}, 0});
  recorder->processEvents();
  ASSERT_TRUE(uuid());
  EXPECT_NE(*uuid(), before);
  const uint64_t fresh = FSEUtilities::getCurrentEventId();
  touch(outside / "added/f.txt");
  recorder->processEvents();
  auto result = FSEUtilities::getChangedFoldersInfoSinceLastEventId(fresh, {(outside / "added").string()}, device);
  ASSERT_TRUE(result);
  // One folder info means the new include is watched under the restarted journal.
  EXPECT_EQ(result->at("folderInfosArray").asArray()->size(), 1u);
  // Rewriting the same configuration keeps the journal.
  const std::string current = *uuid();
  ChangeJournal::writeWatchConfig(journalDir, {{root.string(), (outside / "added").string()}, {}, 0});
  // Reopening watch.conf without changing it after a rewrite with the same configuration must keep
  // the current UUID.
  std::ofstream(journalDir / "watch.conf", std::ios::app).flush();
  recorder->processEvents();
  EXPECT_EQ(uuid(), current);
}

// Three hundred changes to busy grow the journal; storing a consumer position at `stored` lets the
// recorder compact everything up to it, shrinking the file more than tenfold.
TEST_F(JournalRecorderTest, CompactionKeepsWhatEveryStoredPositionNeedsAndBoundsTheFile) {
  fs::create_directories(root / "busy");
  fs::create_directories(root / "quiet");
  startRecorder();
  const uint64_t old = FSEUtilities::getCurrentEventId();
  touch(root / "quiet/f.txt");
  recorder->processEvents();
  const uint64_t stored = FSEUtilities::getCurrentEventId();
  for (int i = 0; i < 300; ++i) {
    touch(root / "busy/f.txt", std::to_string(i));
    recorder->processEvents();
  }
  const fs::path file = ChangeJournal::fileForDevice(journalDir, device);
  const auto grown = fs::file_size(file);
  ChangeJournal::writeConsumerPosition(journalDir, "ann", stored);
  recorder->processEvents();
  EXPECT_LT(fs::file_size(file) * 10, grown);
  // Positions at or above the lowest stored one are answered as before.
  EXPECT_EQ(changedSince(stored), (Entries{{"busy", false}}));
  // Older ones are not: their events are gone.
  EXPECT_FALSE(changedSince(old));
}

// Three hundred random events over four folders, about one in five with must-scan set, are
// compacted through id 250; for every later position the compacted journal must name the same
// folders and keep at least each folder's flags.
TEST(ChangeJournalTest, CompactionNamesTheSameFoldersForEveryPositionAboveTheFloor) {
  std::mt19937 random(7);
  const char* folders[] = {"/a", "/a/b", "/c", "/d/e"};
  ChangeJournal::Contents contents;
  contents.header.uuid = "U";
  contents.header.baseId = 100;
  for (uint64_t id = 101; id <= 400; ++id) {
    contents.events.push_back(
        ChangeJournal::Event{id, random() % 5 == 0 ? ChangeJournal::kFlagMustScanSubDirs : 0u, folders[random() % 4]});
  }
  // Models a query: the union of flags for each folder over the events after `since`.
  auto answer = [](const ChangeJournal::Contents& c, uint64_t since) {
    std::map<std::string, uint32_t> out;
    for (const auto& e : c.events)
      if (e.id > since) out[e.path] |= e.flags;
    return out;
  };
  ChangeJournal::Contents compacted = contents;
  ChangeJournal::compact(compacted, 250);
  // With at most four events, the folder sets can only match for every `since` up to 400 if each
  // folder's kept event is no older than its last event above 250.
  EXPECT_LE(compacted.events.size(), 4u);
  EXPECT_EQ(compacted.header.compactedThrough, 250u);
  for (uint64_t since = 250; since <= 400; ++since) {
    const auto full = answer(contents, since);
    const auto kept = answer(compacted, since);
    ASSERT_EQ(kept.size(), full.size()) << since;
    for (const auto& [path, flags] : full) {
      ASSERT_TRUE(kept.count(path)) << since;
      EXPECT_EQ(kept.at(path) & flags, flags) << "a flag was lost for " << path << " since " << since;
    }
  }
  // The compacted journal still reads back.
  test::TempDir tmp;
  // The compacted contents must survive a write and a read with the same count and last id.
  ASSERT_TRUE(ChangeJournal::writeWhole(tmp / "j.qsj", compacted));
  ChangeJournal::Contents back;
  ASSERT_EQ(ChangeJournal::read(tmp / "j.qsj", &back), ChangeJournal::ReadResult::Ok);
  EXPECT_EQ(back.events.size(), compacted.events.size());
  EXPECT_EQ(back.lastId(), compacted.lastId());
}

// A complete journal followed by part of a record reads as Ok with the two whole events; a flipped
// bit, a repeated id, missing leading 8 bytes, or only those 8 bytes read as Damaged.
TEST(ChangeJournalTest, ATornLastRecordIsAWriteInProgressAnythingElseIsDamage) {
  test::TempDir tmp;
  ChangeJournal::Contents contents;
  contents.header = {"U", "", 1, 10, 10, {"/r"}};
  contents.events = {{11, 0, "/r/a"}, {12, 0, "/r/b"}};
  ASSERT_TRUE(ChangeJournal::writeWhole(tmp / "j.qsj", contents));
  const std::string whole = test::readFile(tmp / "j.qsj");
  const std::string next = ChangeJournal::encodeEvent({13, 0, "/r/c"});

  struct Case {
    const char* name;
    std::string bytes;
    ChangeJournal::ReadResult result;
    size_t events;
  };
  std::string flipped = whole;
  flipped[flipped.size() - 10] ^= 1;
  // Event 12 appended again after 12, so the ids are no longer increasing.
  std::string backwards = whole + ChangeJournal::encodeEvent({12, 0, "/r/d"});
  const Case cases[] = {
      {"complete", whole, ChangeJournal::ReadResult::Ok, 2},
      {"half a record more", whole + next.substr(0, next.size() / 2), ChangeJournal::ReadResult::Ok, 2},
      {"three bytes more", whole + next.substr(0, 3), ChangeJournal::ReadResult::Ok, 2},
      {"a flipped bit", flipped, ChangeJournal::ReadResult::Damaged, 0},
      {"an id out of order", backwards, ChangeJournal::ReadResult::Damaged, 0},
      {"no magic", whole.substr(8), ChangeJournal::ReadResult::Damaged, 0},
      {"only the magic", whole.substr(0, 8), ChangeJournal::ReadResult::Damaged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(tmp / "c.qsj", c.bytes);
    ChangeJournal::Contents read;
    ASSERT_EQ(ChangeJournal::read(tmp / "c.qsj", &read), c.result);
    if (c.result == ChangeJournal::ReadResult::Ok) {
      EXPECT_EQ(read.events.size(), c.events);
    }
  }
}

}  // namespace
}  // namespace qs
