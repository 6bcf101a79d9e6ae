/*
 * Tests the scan-settings change rules in two layers. First ScanSettingsChanges alone: changeType
 * compares a saved and an edited snapshot. As the cases show, it yields 0 when the backup set is
 * unchanged, 1 when it can only shrink and 2 when it may grow. questionFor builds the save prompt
 * with or without a restart choice. Then ScanSettingsEditor runs over a real store holding an
 * account, its settings and a current session. The test answers the editor's question through a
 * callback and reads the store afresh to see what each answer saved.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/TempDir.h"
#include "desktop/ScanSettingsChanges.h"
#include "desktop/ScanSettingsEditor.h"
#include "model/Account.h"
#include "model/History.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "model/ScanFilter.h"
#include "model/ScanSettings.h"
#include "model/Session.h"

namespace qs {
namespace {

using Snapshot = ScanSettingsChanges::Snapshot;
using Answer = ScanSettingsChanges::Answer;

// The baseline every case edits has a minimum of 1024 bytes and a maximum of 1 << 20 = 1048576, so
// raising and lowering each limit can both be tested.
Snapshot saved() {
  Snapshot s;
  s.includePaths = {"/home/a/Documents", "/home/a/Pictures"};
  s.excludePaths = {"/home/a/Documents/tmp"};
  s.individuallySelectedPaths = {"/etc/hosts"};
  s.extensions = {"doc", "jpg", "txt"};
  s.hiddenFiles = false;
  s.packages = true;
  s.filesWithoutExtensions = true;
  s.minFileSize = 1024;
  s.maxFileSize = 1 << 20;
  return s;
}

TEST(ScanSettingsChangesTest, EachEditCountsByHowItChangesTheBackupSet) {
  struct Case {
    const char* what;
    std::function<void(Snapshot&)> edit;
    int expected;
  } cases[] = {
      {"nothing", [](Snapshot&) {}, 0},
      {"include folders reordered", [](Snapshot& e) { std::swap(e.includePaths[0], e.includePaths[1]); }, 0},
      {"an include folder added", [](Snapshot& e) { e.includePaths.push_back("/srv"); }, 2},
      {"an include folder replaced", [](Snapshot& e) { e.includePaths[1] = "/srv"; }, 2},
      {"an include folder removed", [](Snapshot& e) { e.includePaths.pop_back(); }, 1},
      {"an exclusion removed", [](Snapshot& e) { e.excludePaths.clear(); }, 2},
      {"an exclusion added", [](Snapshot& e) { e.excludePaths.push_back("/home/a/Pictures/raw"); }, 1},
      {"hidden files on", [](Snapshot& e) { e.hiddenFiles = true; }, 2},
      {"packages off", [](Snapshot& e) { e.packages = false; }, 1},
      {"files without extensions off", [](Snapshot& e) { e.filesWithoutExtensions = false; }, 1},
      {"an extension added", [](Snapshot& e) { e.extensions.insert("pdf"); }, 2},
      {"an extension removed", [](Snapshot& e) { e.extensions.erase("txt"); }, 1},
      {"an individually selected item added", [](Snapshot& e) { e.individuallySelectedPaths.push_back("/x"); }, 2},
      {"an individually selected item removed", [](Snapshot& e) { e.individuallySelectedPaths.clear(); }, 1},
      {"minimum size lowered", [](Snapshot& e) { e.minFileSize = 0; }, 2},
      {"minimum size raised", [](Snapshot& e) { e.minFileSize = 4096; }, 1},
      {"maximum size raised", [](Snapshot& e) { e.maxFileSize *= 2; }, 2},
      {"maximum size removed", [](Snapshot& e) { e.maxFileSize = 0; }, 2},
      {"maximum size lowered", [](Snapshot& e) { e.maxFileSize /= 2; }, 1},
      // A growing edit wins over a shrinking one made at the same time.
      {"one folder removed, one extension added",
       [](Snapshot& e) {
         // Removing a folder alone counts 1 and adding an extension alone counts 2; together the
         // result is the larger, 2.
         e.includePaths.pop_back();
         e.extensions.insert("pdf");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot edited = saved();
    c.edit(edited);
    // Each case edits its own fresh copy, so one case's change never reaches the next.
    EXPECT_EQ(ScanSettingsChanges::changeType(saved(), edited), c.expected);
  }

  // Without a maximum before: setting one can only shrink the set.
  Snapshot unlimited = saved();
  // A maximum of 0 means no upper limit: removing one counted as growth above, and adding one here
  // counts 1.
  unlimited.maxFileSize = 0;
  Snapshot limited = unlimited;
  limited.maxFileSize = 5000;
  EXPECT_EQ(ScanSettingsChanges::changeType(unlimited, limited), 1);
  EXPECT_EQ(ScanSettingsChanges::changeType(unlimited, unlimited), 0);
}

TEST(ScanSettingsChangesTest, TheQuestionOffersApplyNowOnlyForARestartableRun) {
  // false means no run could restart, so only two buttons and two answers are offered.
  auto plain = ScanSettingsChanges::questionFor(false);
  EXPECT_EQ(plain.alert.title, "You have unsaved scan settings changes");
  EXPECT_EQ(plain.alert.text, "Would you like to save your changes?");
  EXPECT_EQ(plain.alert.defaultButton, "Save");
  EXPECT_EQ(plain.alert.alternateButton, "Revert");
  EXPECT_TRUE(plain.thirdButton.empty());
  // The answers line up with the buttons in order: default, alternate, then the third when there
  // is one.
  EXPECT_EQ(plain.answers, (std::vector<Answer>{Answer::Save, Answer::Revert}));

  auto restart = ScanSettingsChanges::questionFor(true);
  EXPECT_EQ(restart.alert.defaultButton, "Save & Apply Now");
  EXPECT_EQ(restart.thirdButton, "Save & Continue");
  EXPECT_EQ(restart.answers, (std::vector<Answer>{Answer::SaveAndApplyNow, Answer::Revert, Answer::SaveAndContinue}));
}

// The editor over a real store: an account with settings and a paused run.
class ScanSettingsEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    // The fixture writes through main, while stored() reads through a separate context, so tests
    // see only what was saved.
    main = std::make_unique<ManagedObjectContext>(coordinator);
    auto account = main->insertNewObject<Account>("Account");
    account->setUsername("alice");
    auto settings = main->insertNewObject<ScanSettings>("ScanSettings");
    account->setScanSettings(settings.get());
    settings->setIncludePathsArray({"/home/alice/Documents", "/home/alice/Music"});
    auto filter = ScanFilter::createScanFilter(*main);
    filter->setContentType("Documents");
    filter->setExtensions("doc,txt");
    settings->addScanFiltersObject(*filter);
    session = main->insertNewObject<Session>("Session");
    session->setForAccount(account.get());
    session->setSessionId(5);
    session->setSessionStateScalar(36);  // a protect state that resumes
    session->setDoneScalar(true);
    // The account points at session 5 by number, which is how currentSession() in stored() finds
    // this session.
    account->setCurrentSessionId(5);
    ASSERT_TRUE(main->save(&error)) << error.description;
    accountID = account->objectID();
    // The callback records every question and returns whatever answer holds when it is called. A
    // test therefore sets answer before processPendingChanges, and setting it earlier has no
    // effect if it is changed again.
    editor = std::make_unique<ScanSettingsEditor>(coordinator, [this](const ScanSettingsChanges::Question& q) {
      questions.push_back(q);
      return answer;
    });
    // The account is set and the data reloaded before editedSettings() returns anything to edit.
    editor->setAccountID(accountID);
    editor->reloadData();
    ASSERT_TRUE(editor->editedSettings());
  }

  // What the store holds now, read afresh.
  struct Stored {
    std::vector<std::string> includes;
    size_t openRescans = 0;
    int32_t sessionState = 0;
    bool sessionEnded = false;
  };
  // Opens a new context on the same coordinator on each call, so it sees only saved data. A
  // History row of process type 4 with no end date counts as an open rescan.
  Stored stored() {
    ManagedObjectContext reader(coordinator);
    auto account = Account::accountWithUsername("alice", reader);
    Stored s;
    s.includes = account->scanSettings()->includePathsArray();
    for (const auto& h : reader.fetch<History>("History", Predicate::truePredicate()))
      if (h->processTypeScalar() == 4 && !h->dateEnded()) ++s.openRescans;
    auto current = account->currentSession();
    s.sessionState = current->sessionStateScalar();
    s.sessionEnded = current->dateEnded().has_value();
    return s;
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> main;
  std::shared_ptr<Session> session;
  ManagedObjectID accountID;
  std::unique_ptr<ScanSettingsEditor> editor;
  std::vector<ScanSettingsChanges::Question> questions;
  Answer answer = Answer::Save;
};

TEST_F(ScanSettingsEditorTest, AReorderIsSavedWithoutAQuestion) {
  editor->editedSettings()->setIncludePathsArray({"/home/alice/Music", "/home/alice/Documents"});
  EXPECT_EQ(editor->changeType(), 0);
  // A reorder counts 0, so processPendingChanges saves without calling the callback and returns no
  // answer.
  EXPECT_EQ(editor->processPendingChanges(), std::nullopt);
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(stored().includes, (std::vector<std::string>{"/home/alice/Music", "/home/alice/Documents"}));
  EXPECT_EQ(stored().openRescans, 0u);
}

TEST_F(ScanSettingsEditorTest, RevertLeavesStoreAndSessionUntouched) {
  editor->editedSettings()->setIncludePathsArray({"/home/alice/Documents", "/home/alice/Music", "/srv"});
  // changeType only measures and does not ask, so this answer is never used.
  answer = Answer::SaveAndApplyNow;  // offered, but the user reverts below
  ASSERT_EQ(editor->changeType(), 2);
  answer = Answer::Revert;
  EXPECT_EQ(editor->processPendingChanges(), Answer::Revert);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_FALSE(questions[0].thirdButton.empty());  // a paused run could restart
  const Stored s = stored();
  EXPECT_EQ(s.includes.size(), 2u);
  EXPECT_EQ(s.openRescans, 0u);
  EXPECT_EQ(s.sessionState, 36);
  EXPECT_FALSE(s.sessionEnded);
  // The tab shows the stored values again.
  EXPECT_EQ(editor->editedSettings()->includePathsArray().size(), 2u);
  // Reverting reloads the stored values into the edited settings, so nothing is left pending.
  EXPECT_EQ(editor->changeType(), 0);
}

TEST_F(ScanSettingsEditorTest, AShrinkingChangeOffersOnlySaveAndStillAsksForARescan) {
  editor->editedSettings()->setIncludePathsArray({"/home/alice/Documents"});
  // Dropping an include folder only shrinks the set (count 1). The question therefore comes
  // without the restart choice, even though the session could resume.
  EXPECT_EQ(editor->processPendingChanges(), Answer::Save);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].thirdButton.empty());  // the paused run is not offered for a shrink
  EXPECT_EQ(questions[0].alert.defaultButton, "Save");
  const Stored s = stored();
  EXPECT_EQ(s.includes, std::vector<std::string>{"/home/alice/Documents"});
  EXPECT_EQ(s.openRescans, 1u);
  EXPECT_EQ(s.sessionState, 36);  // the paused run resumes as it was
}

TEST_F(ScanSettingsEditorTest, SaveAndApplyNowClosesThePausedSession) {
  editor->editedSettings()->setScanHiddenFiles(true);
  answer = Answer::SaveAndApplyNow;
  EXPECT_EQ(editor->processPendingChanges(), Answer::SaveAndApplyNow);
  const Stored s = stored();
  EXPECT_EQ(s.openRescans, 1u);
  // Apply Now moves the current session to state 90 and gives it an end date. Save & Continue
  // below leaves both unchanged.
  EXPECT_EQ(s.sessionState, 90);
  EXPECT_TRUE(s.sessionEnded);
}

TEST_F(ScanSettingsEditorTest, SaveAndContinueKeepsTheSession) {
  // Lowering the minimum, removing the maximum and adding odt all grow the set, so the question
  // offers the third button chosen here.
  editor->editedSettings()->setMinFileSize(0);
  editor->editedSettings()->setMaxFileSize(0);
  auto filters = editor->editedSettings()->scanFilters();
  filters.front()->setExtensions("doc,txt,odt");
  answer = Answer::SaveAndContinue;
  EXPECT_EQ(editor->processPendingChanges(), Answer::SaveAndContinue);
  const Stored s = stored();
  EXPECT_EQ(s.openRescans, 1u);
  EXPECT_EQ(s.sessionState, 36);
  EXPECT_FALSE(s.sessionEnded);
}

TEST_F(ScanSettingsEditorTest, NoAccountNoQuestion) {
  // With no account, reloadData leaves nothing to edit, and processPendingChanges returns no
  // answer without asking.
  editor->setAccountID(std::nullopt);
  editor->reloadData();
  EXPECT_FALSE(editor->editedSettings());
  EXPECT_EQ(editor->processPendingChanges(), std::nullopt);
  EXPECT_TRUE(questions.empty());
}

}  // namespace
}  // namespace qs
