// Update runs driven by the change journal find exactly what full rescans
// find. Two stores back up the same folder tree: one through the session
// controller with the real recorder (quayside-journal, started here) and
// the real scan, the other with the same scan over full rescans. After each
// situation both run an update process and what their scans recorded is
// compared.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "common/TempDir.h"
#include "engine/ChangeJournal.h"
#include "engine/FSEUtilities.h"
#include "engine/JournalChangeSource.h"
#include "engine/ScanTestSupport.h"
#include "platform/RunLoop.h"
#include "platform/XdgPaths.h"
#include "session/SessionController.h"

extern char** environ;

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file a run would back up: its path, size and modification time.
using Found = std::set<std::tuple<std::string, uint64_t, int64_t>>;

// The real scan and journal; a protect step that drops the updates equal to
// their baseline, as the protect run does, and takes the rest as backed up
// (they become baselines).
class CompareEngine : public SessionEngine {
 public:
  explicit CompareEngine(bool useJournal) : m_useJournal(useJournal) {}

  std::shared_ptr<Operation> makeScanOperation(const ScanRequest& request) override {
    lastFolders = request.foldersInfo;
    return m_real->makeScanOperation(request);
  }
  std::shared_ptr<Operation> makeProtectOperation(const std::string&, std::shared_ptr<PersistentStoreCoordinator> c,
                                                  bool) override {
    return BlockOperation::create([this, c] {
      // As the protect run does first: updates equal to their baseline go.
      {
        ManagedObjectContext ctx(c);
        if (auto account = Account::accountWithUsername(test::ScanStore::kUser, ctx)) account->removeDuplicateUpdates();
      }
      test::ScanStore store(c);
      lastFound.clear();
      for (const auto& [path, records] : store.updates())
        for (const auto& r : records)
          lastFound.emplace(path, r.sizeBytes,
                            r.dateModified ? r.dateModified->time_since_epoch().count() : int64_t{-1});
      store.promoteUpdatesToBaselines();
    });
  }
  uint64_t currentEventId() override { return m_real->currentEventId(); }
  std::optional<uint64_t> deviceForPath(const std::string& path) override { return m_real->deviceForPath(path); }
  std::optional<std::string> deviceUUID(uint64_t device) override {
    return m_useJournal ? m_real->deviceUUID(device) : std::nullopt;
  }
  std::optional<PlistValue::Dictionary> changedFoldersSince(std::optional<uint64_t> since,
                                                            const std::vector<std::string>& folders,
                                                            uint64_t device) override {
    return m_useJournal ? m_real->changedFoldersSince(since, folders, device) : std::nullopt;
  }
  std::optional<std::string> volumePathFromItemPath(const std::string& path) override {
    return m_real->volumePathFromItemPath(path);
  }
  void watchFolders(const std::vector<std::string>& includes, const std::vector<std::string>& excludes) override {
    if (m_useJournal) m_real->watchFolders(includes, excludes);
  }
  void noteStoredPosition(const std::string& username, uint64_t position) override {
    if (m_useJournal) m_real->noteStoredPosition(username, position);
  }
  void scheduleNextRun(Account&) override {}

  PlistValue::Array lastFolders;
  Found lastFound;

 private:
  bool m_useJournal;
  std::shared_ptr<SessionEngine> m_real = makeDefaultSessionEngine();
};

class CountingDelegate : public SessionControllerDelegate {
 public:
  void didMakeProgress(SessionController&, int32_t state) override {
    std::lock_guard lock(mutex);
    states.push_back(state);
  }
  void synchronizeFileTypeRegistersForCurrentAccount() override {}
  long count(int32_t state) {
    std::lock_guard lock(mutex);
    return std::count(states.begin(), states.end(), state);
  }
  std::mutex mutex;
  std::vector<int32_t> states;
};

struct Side {
  Side(const fs::path& storePath, bool useJournal)
      : store(storePath), engine(std::make_shared<CompareEngine>(useJournal)) {}
  test::ScanStore store;
  std::shared_ptr<CompareEngine> engine;
};

class JournalUpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a/f.txt", "a/sub/g.txt", "b/c/d.txt", "b/e.txt", "top.txt"}) touch(root / file);
    fs::create_directories(root / ".qs-sync");
    for (Side* side : {&journal, &full}) {
      test::ScanSettingsSpec spec;
      spec.filesWithoutExtension = true;
      spec.filters = {{"Text", "txt"}};
      side->store.createAccount(spec);
      ManagedObjectContext ctx(side->store.coordinator);
      auto account = Account::accountWithUsername(test::ScanStore::kUser, ctx);
      account->scanSettings()->setIncludePathsArray({root.string()});
      Error error;
      ASSERT_TRUE(ctx.save(&error)) << error.description;
    }
    ASSERT_TRUE(FSEUtilities::getDevice(root.string(), &device));
    // What the controller asks the recorder to watch, before the recorder
    // starts, so that the first run already finds the journal in place.
    journal.engine->watchFolders({root.string()}, {});
    startRecorder();
  }
  void TearDown() override { stopRecorder(); }

  static void touch(const fs::path& path, const std::string& content = "x") { test::writeFile(path, content); }

  void startRecorder(std::vector<std::string> extra = {}) {
    const std::string program = (XdgPaths::executablePath().parent_path() / "quayside-journal").string();
    std::vector<std::string> words{program};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Whatever a stopped recorder left is no answer anyway; without it the
    // wait below sees the new recorder's journal, not the old one.
    for (const fs::path& file : ChangeJournal::journalFiles(journalDir)) fs::remove(file);
    ASSERT_EQ(posix_spawn(&recorderPid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
    ASSERT_TRUE(waitFor([&] { return ChangeJournal::recorderRunning(journalDir) && journalHeaderWritten(); }));
  }
  void stopRecorder() {
    if (recorderPid <= 0) return;
    ::kill(recorderPid, SIGTERM);
    int status = 0;
    ::waitpid(recorderPid, &status, 0);
    recorderPid = -1;
  }

  static bool waitFor(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  ChangeJournal::Contents journalContents() {
    ChangeJournal::Contents contents;
    if (ChangeJournal::read(ChangeJournal::fileForDevice(journalDir, device), &contents) !=
        ChangeJournal::ReadResult::Ok)
      return {};
    return contents;
  }
  // A journal that answers, or one that says why not.
  bool journalHeaderWritten() {
    const ChangeJournal::Contents contents = journalContents();
    return !contents.header.uuid.empty() || contents.header.reason == ChangeJournal::kReasonWatchLimit;
  }
  // Waits until the recorder has handled everything that happened so far:
  // a file made in a folder nobody else touches is recorded after it.
  void syncRecorder() {
    static int counter = 0;
    const uint64_t before = JournalChangeSource(journalDir).currentEventId();
    touch(root / ".qs-sync" / std::to_string(++counter));
    ASSERT_TRUE(waitFor([&] {
      for (const auto& e : journalContents().events)
        if (e.path == (root / ".qs-sync").string() && e.id > before) return true;
      return false;
    }));
  }

  // Runs one process on each side and compares what their scans recorded.
  void runBoth(bool journalExpected) {
    for (Side* side : {&journal, &full}) {
      CountingDelegate delegate;
      auto controller = SessionController::create(side->store.coordinator, test::ScanStore::kUser, side->engine,
                                                  SessionSettings{30, 1000, 1000});
      controller->setDelegate(&delegate);
      const bool first = !ranOnce;
      controller->manageSessionForUsername(test::ScanStore::kUser, first ? kProcessNone : kProcessUpdate);
      const int32_t last = first ? 18 : 50;
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate.count(last) >= 2; }, RunLoop::Clock::now() + 20s))
          << "process did not finish";
      controller->setDelegate(nullptr);
      ASSERT_TRUE(controller->waitUntilStepsFinished(10s));
    }
    ranOnce = true;
    EXPECT_EQ(journal.engine->lastFound, full.engine->lastFound);
    const PlistValue::Array wholeRoot{PlistValue(SessionController::createInfoRescanDirectory(root.string()))};
    EXPECT_EQ(full.engine->lastFolders, wholeRoot);
    if (journalExpected)
      EXPECT_NE(journal.engine->lastFolders, wholeRoot) << "the journal was not used";
    else
      EXPECT_EQ(journal.engine->lastFolders, wholeRoot) << "the journal was trusted where it could not answer";
  }

  test::TempDir data;
  fs::path root = data / "root";
  fs::path outside = data / "outside";
  fs::path journalDir = ChangeJournal::directory();
  Side journal{data / "journal.storedata", true};
  Side full{data / "full.storedata", false};
  dev_t device = 0;
  pid_t recorderPid = -1;
  bool ranOnce = false;
};

TEST_F(JournalUpdateRunTest, EveryJournalSituationBacksUpWhatAFullRescanWould) {
  runBoth(false);  // the first run walks everything
  ASSERT_EQ(journal.engine->lastFound.size(), 5u);

  struct Situation {
    const char* name;
    std::function<void()> change;
    bool journalUsed;
  };
  const Situation situations[] = {
      {"files created", [&] { touch(root / "a/new.txt"), touch(root / "b/c/new2.txt", "yy"); }, true},
      {"file changed", [&] { std::ofstream(root / "a/f.txt", std::ios::app) << "longer"; }, true},
      {"file renamed across folders", [&] { fs::rename(root / "a/new.txt", root / "b/new.txt"); }, true},
      {"file deleted", [&] { fs::remove(root / "b/c/d.txt"); }, true},
      {"folder created", [&] { touch(root / "n/deep/h.txt"), touch(root / "n/i.txt"); }, true},
      {"folder moved into the set",
       [&] {
         touch(outside / "m/j.txt");
         touch(outside / "m/k/l.txt");
         fs::rename(outside / "m", root / "m");
       },
       true},
      {"folder moved out of the set",
       [&] {
         fs::rename(root / "a/sub", outside / "sub");
         touch(outside / "sub/not-backed-up.txt");
       },
       true},
      {"folder moved within the set", [&] { fs::rename(root / "m", root / "b/m"); }, true},
      {"folder moved within, then changed",
       [&] {
         fs::rename(root / "b/m", root / "m2");
         touch(root / "m2/k/new-inside.txt");
       },
       true},
      {"folder deleted", [&] { fs::remove_all(root / "n"); }, true},
      {"hidden folder and package",
       [&] {
         touch(root / ".hidden/in-hidden.txt");
         touch(root / "b/Tool.app/Contents/in-package.txt");
       },
       true},
      {"recorder stopped and restarted between runs",
       [&] {
         stopRecorder();
         touch(root / "b/while-stopped.txt");
         startRecorder();
       },
       false},
      {"journal in use again", [&] { touch(root / "b/c/after-restart.txt"); }, true},
      {"kernel queue overflow",
       [&] {
         std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
         size_t limit = 16384;
         limitFile >> limit;
         // Hidden, so that the scans leave the flood itself out; watched
         // before the recorder stops reading.
         fs::create_directories(root / ".flood");
         syncRecorder();
         ::kill(recorderPid, SIGSTOP);
         const std::string before = journalContents().header.uuid;
         for (size_t i = 0; i < limit / 2 + 500; ++i) std::ofstream(root / ".flood" / std::to_string(i));
         touch(root / "flood-marker/m.txt");
         ::kill(recorderPid, SIGCONT);
         ASSERT_TRUE(waitFor([&] {
           const std::string now = journalContents().header.uuid;
           return !now.empty() && now != before;
         }));
       },
       false},
      {"watch limit reached",
       [&] {
         stopRecorder();
         startRecorder({"--max-watches", "4"});
         ASSERT_EQ(journalContents().header.reason, ChangeJournal::kReasonWatchLimit);
         touch(root / "b/c/under-limit.txt");
       },
       false},
      {"watch limit lifted",
       [&] {
         stopRecorder();
         startRecorder();
         touch(root / "b/e.txt", "changed again");
       },
       false},
      {"a change under the new journal", [&] { touch(root / "a/g2.txt"); }, true},
      {"damaged journal",
       [&] {
         touch(root / "b/c/before-damage.txt");
         syncRecorder();
         const fs::path file = ChangeJournal::fileForDevice(journalDir, device);
         std::string bytes = test::readFile(file);
         bytes[bytes.size() - 6] ^= 0x20;
         std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
       },
       false},
      {"journal replaced after the damage",
       [&] {
         // The damaged run's stored position makes the recorder read the
         // journal again, find the damage and start a new one.
         ASSERT_TRUE(waitFor([&] { return !journalContents().header.uuid.empty(); }));
         touch(root / "a/after-damage.txt");
       },
       false},
      {"and in use again", [&] { touch(root / "top.txt", "new top"); }, true},
  };
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    s.change();
    if (HasFatalFailure()) return;
    // Without an answering journal there is nothing to wait for.
    if (!journalContents().header.uuid.empty()) syncRecorder();
    runBoth(s.journalUsed);
    if (HasFatalFailure()) return;
  }
}

TEST(JournalFolderFilterTest, FoldersAFullWalkWouldNotEnterAreLeftOut) {
  test::TempDir tmp;
  fs::create_directories(tmp / "root/Tool.app/Contents");
  fs::create_directories(tmp / "root/plain/sub");
  const std::string root = (tmp / "root").string();
  struct Case {
    std::string folder;
    bool hidden, packages, outside;
  };
  const Case cases[] = {
      {root + "/", false, false, false},
      {root + "/plain/sub/", false, false, false},
      {root + "/.cache/", false, false, true},
      {root + "/.cache/", true, false, false},
      {root + "/plain/.git/objects/", false, false, true},
      {root + "/Tool.app/Contents/", false, false, true},
      {root + "/Tool.app/Contents/", false, true, false},
      {root + "/Tool.app/", false, false, true},
      // Only a folder with a package extension is a package.
      {root + "/not-here.app/", false, false, false},
      {root + "/bad\xff/", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(SessionController::isFolderOutsideScan(c.folder, root, c.hidden, c.packages), c.outside);
  }
  // The included folder itself is walked whatever its name.
  EXPECT_FALSE(SessionController::isFolderOutsideScan((tmp / ".hidden-root/x/").string(),
                                                      (tmp / ".hidden-root").string(), false, false));
}

}  // namespace
}  // namespace qs
