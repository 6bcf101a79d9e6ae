// The e-mailed report: its body made from the template (every value
// escaped, one pass over the template), the shipped template, the address
// check and the reporting view's list of summaries.

#include <gtest/gtest.h>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "platform/Bundle.h"
#include "reporting/BackupReport.h"
#include "reporting/ReportingTestSupport.h"
#include "reporting/ReportingView.h"

namespace qs {
namespace {

using test::occurrences;

// 2026-12-13 14:05:09 UTC
const std::chrono::system_clock::time_point kDate{std::chrono::seconds(1797170709)};

// Every field holds a distinct value, so each placeholder's output can be told apart; three failed
// paths match numFailed 3.
BackupReport::Facts sampleFacts() {
  BackupReport::Facts f;
  f.appName = "Quayside";
  f.reportDate = kDate;
  f.username = "alice";
  f.machine = "laptop";
  f.backupDate = kDate + std::chrono::hours(1);
  f.numNotChanged = 1200;
  f.numBackedUp = 14;
  f.numFailed = 3;
  f.numProcessed = 17;
  f.sizeTransfered = 1572864;
  f.failedPaths = {"/home/alice/a.txt", "/home/alice/b.txt", "/home/alice/c.txt"};
  return f;
}

// Each simple placeholder once, in brackets, so the filled output shows where each value landed.
const char* kEveryPlaceholder =
    "[||AppCaption||][||date||][||username||][||backup date||][||num not changed||][||num backed up||]"
    "[||num failed||][||num processed||][||size transfered||][||machine name||]";

TEST(BackupReportTest, EveryPlaceholderIsFilledWhereverItOccurs) {
  // Dates are formatted in local time, so the zone is fixed to UTC for the expected strings.
  test::ScopedTimeZone utc("UTC");
  const std::string body =
      BackupReport::fillTemplate(std::string(kEveryPlaceholder) + "<p>||username|| again</p>", sampleFacts());
  // kDate shows as 2:05 PM and the backup date, one hour later, as 3:05 PM. 1572864 bytes is 1.5 ×
  // 1048576 and shows as "1.50 MB". The username placeholder outside the brackets is filled as
  // well.
  EXPECT_EQ(body,
            "[Quayside][12/13/26, 2:05 PM][alice][12/13/26, 3:05 PM][1200][14][3][17][1.50 MB][laptop]"
            "<p>alice again</p>");
}

TEST(BackupReportTest, ValuesAreEscapedAndNeverSearchedForPlaceholders) {
  test::ScopedTimeZone utc("UTC");
  struct Case {
    const char* name;
    std::function<void(BackupReport::Facts&)> change;
    std::string templateText;
    std::string expected;
  };
  const Case cases[] = {
      {"markup in a failed file's name",
       [](BackupReport::Facts& f) {
         f.numFailed = 1;
         // One failed path that holds a script element; numFailed is set to 1 to match the single
         // listed path.
         f.failedPaths = {"/home/alice/<script>alert('x')</script>.txt"};
       },
       "||failed files||", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;.txt"},
      {"markup in the user name", [](BackupReport::Facts& f) { f.username = "<b>bob</b> & \"co\""; },
       "<p>||username||</p>", "<p>&lt;b&gt;bob&lt;/b&gt; &amp; &quot;co&quot;</p>"},
      {"markup in the machine name", [](BackupReport::Facts& f) { f.machine = "o'neil<img src=x>"; },
       "||machine name||", "o&#39;neil&lt;img src=x&gt;"},
      {"a placeholder's text inside a value stays as it is",
       [](BackupReport::Facts& f) { f.username = "||num failed||"; }, "||username||/||num failed||",
       "||num failed||/3"},
      {"unknown and broken placeholders are left alone", [](BackupReport::Facts&) {}, "||nope|| | ||date",
       "||nope|| | ||date"},
  };
  // In the fourth case the username is "||num failed||" and comes out literally, while the
  // template's own placeholder becomes 3. Values are inserted in one pass and never searched
  // again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupReport::Facts facts = sampleFacts();
    c.change(facts);
    const std::string body = BackupReport::fillTemplate(c.templateText, facts);
    EXPECT_NE(body.find(c.expected), std::string::npos) << body;
    // Whatever field carried the markup, no raw script or img tag may appear anywhere in the body.
    EXPECT_EQ(body.find("<script"), std::string::npos) << body;
    EXPECT_EQ(body.find("<img"), std::string::npos) << body;
  }
}

TEST(BackupReportTest, FailedFilesListsTheGivenPathsAndCountsTheRest) {
  struct Case {
    uint64_t failed;
    size_t listed;
    const char* more;  // null: no "more" line
  };
  // With 14 failures and 10 listed paths there are ten items plus "and 4 more..." (14 − 10). Ten
  // of ten has no such line, and zero failures gives an empty section.
  const Case cases[] = {{0, 0, nullptr}, {3, 3, nullptr}, {14, 10, "and 4 more..."}, {10, 10, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    BackupReport::Facts facts = sampleFacts();
    facts.numFailed = c.failed;
    facts.failedPaths.clear();
    for (size_t i = 0; i < c.listed; ++i) facts.failedPaths.push_back("/data/file" + std::to_string(i) + ".txt");
    const std::string section = BackupReport::fillTemplate("||failed files||", facts);
    // One list item per listed path, counted by occurrences of "<li".
    EXPECT_EQ(occurrences(section, "<li"), c.listed);
    if (c.failed == 0) {
      EXPECT_EQ(section, "") << "no section without failures";
    }
    if (c.more) {
      EXPECT_NE(section.find(c.more), std::string::npos) << section;
    } else {
      EXPECT_EQ(section.find("more..."), std::string::npos) << section;
    }
  }
}

TEST(BackupReportTest, ShippedTemplateHoldsEveryPlaceholderAndNothingAMailClientWouldFetchOrRun) {
  // QS_SOURCE_DIR points at the source tree, so this reads the template file that ships in the
  // bundle.
  const std::string shipped = test::readFile(QS_SOURCE_DIR "/bundle/Resources/backupReportEmailTemplate.html");
  ASSERT_FALSE(shipped.empty());
  for (const char* placeholder :
       {"||AppCaption||", "||date||", "||username||", "||backup date||", "||num not changed||", "||num backed up||",
        "||num failed||", "||num processed||", "||size transfered||", "||machine name||", "||failed files||"})
    EXPECT_NE(shipped.find(placeholder), std::string::npos) << placeholder;
  // The template must hold nothing that loads from elsewhere or runs: no scripts, style sheets,
  // imports, url() references, src attributes or web links.
  for (const char* remote : {"<script", "<link", "@import", "url(", "src=", "http:", "https:", "<style"})
    EXPECT_EQ(shipped.find(remote), std::string::npos) << remote;
  BackupReport::Facts facts = sampleFacts();
  // A nonzero failure count makes the failed-files section non-empty, so it is filled too.
  facts.numFailed = 14;
  const std::string body = BackupReport::fillTemplate(shipped, facts);
  // No "||" left shows that every placeholder in the shipped file was recognised.
  EXPECT_EQ(body.find("||"), std::string::npos) << "a placeholder was left unfilled";
}

TEST(BackupReportTest, MissingTemplateGivesAnEmptyBody) {
  test::TempDir bundle;
  // A bundle with only a name in its Info.plist and no template resource.
  test::writeFile(bundle / "Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key>"
                  "<string>Quayside</string></dict></plist>");
  // Points the main bundle at the temporary folder; the last line points it back so later tests
  // find the real template.
  Bundle::TEST_setMainBundle(bundle.path());
  // A missing template yields an empty body rather than an error.
  EXPECT_EQ(BackupReport::createEmailReportHTMLBody(sampleFacts()), "");
  Bundle::TEST_setMainBundle(Bundle::defaultBundlePath());
}

TEST(ReportingViewTest, EmailAddressCheck) {
  struct Case {
    std::string address;
    bool valid;
  };
  // Accepted addresses use letters, digits, dots, underscores and hyphens. Rejected ones include a
  // one-letter or numeric last label, a missing dot, a dot at either end of the local part, a
  // space, a double @, a newline that would add a header, a plus sign and an empty local part.
  const Case cases[] = {
      {"alice@example.org", true},
      {"first.middle.last@my-company.co.uk", true},
      {"a_b-c@x-y.example.museum", true},
      {"alice@example.c", false},  // last label of one letter
      {"alice@example", false},
      {"alice.@example.org", false},
      {".alice@example.org", false},
      {"al ice@example.org", false},
      {"alice@@example.org", false},
      {"alice@example.org\nBcc: eve@example.org", false},
      {"alice+tag@example.org", false},
      {"", false},
      {"@example.org", false},
      {"alice@example.123", false},
      {std::string(400, 'a') + "@example.org", false},  // longer than any address, never handed to the pattern
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ReportingView::isValidEmailAddress(c.address), c.valid);
  }
}

class ReportingStoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh store file in its own temporary folder, holding one account. The ASSERT
  // stops the test if the store cannot be opened.
  void SetUp() override {
    Error error;
    m_coordinator = PersistentStoreCoordinator::open(quaysideModel(), m_dir / "q.storedata", &error);
    ASSERT_TRUE(m_coordinator) << error.description;
    m_context = std::make_unique<ManagedObjectContext>(m_coordinator);
    m_account = m_context->insertNewObject<Account>("Account");
    m_account->setUsername("alice");
  }
  // Adds a History row for the fixture's account; a nullopt type leaves the process type unset.
  void addHistory(std::optional<int64_t> type, std::chrono::system_clock::time_point started,
                  const std::string& summary) {
    auto history = m_context->insertNewObject<History>("History");
    if (type) history->setProcessTypeScalar(*type);
    history->setDateStarted(started);
    history->setSummary(summary);
    history->setForAccount(m_account.get());
  }

  test::TempDir m_dir;
  std::shared_ptr<PersistentStoreCoordinator> m_coordinator;
  std::unique_ptr<ManagedObjectContext> m_context;
  std::shared_ptr<Account> m_account;
};

TEST_F(ReportingStoreTest, ListsOnlySummariesOldestFirst) {
  test::ScopedTimeZone utc("UTC");
  addHistory(std::nullopt, kDate + std::chrono::hours(2), "Processed 5 files\n5 files successfully protected\n");
  for (int64_t type : {1, 2, 3, 4}) addHistory(type, kDate + std::chrono::hours(type), "process record");
  addHistory(std::nullopt, kDate, "Found 5 files");
  Error error;
  ASSERT_TRUE(m_context->save(&error)) << error.description;
  // Only the two entries without a type appear, by start time, so "Found 5 files" (at kDate) comes
  // first although it was added last. Each entry is a long-form date line, the summary and a
  // newline; the second summary already ends in a newline, so it ends in two.
  EXPECT_EQ(ReportingView::historyText(*m_account),
            "December 13, 2026 at 2:05:09 PM UTC\nFound 5 files\n"
            "December 13, 2026 at 4:05:09 PM UTC\nProcessed 5 files\n5 files successfully protected\n\n");
}

TEST_F(ReportingStoreTest, AddressFieldStoresOnlyValidAddresses) {
  Error error;
  ASSERT_TRUE(m_context->save(&error));
  // The view reaches the account through a callback, here returning the fixture's account.
  ReportingView view([this] { return m_account; });
  std::string refusal;
  // A refused address returns false with a reason and leaves the account's address unset.
  EXPECT_FALSE(view.setReportsEmail("alice@example.c", &refusal));
  EXPECT_EQ(refusal, "Invalid email address format");
  EXPECT_FALSE(m_account->reportsEmail());
  refusal.clear();
  EXPECT_TRUE(view.setReportsEmail("alice.smith@my-host.example.org", &refusal));
  EXPECT_EQ(refusal, "");
  // Turning reports on is also saved, as the fresh context below shows.
  EXPECT_TRUE(view.setSendsEmailReports(true));
  // Saved: a fresh context reads them back.
  ManagedObjectContext other(m_coordinator);
  std::shared_ptr<Account> stored = Account::accountWithUsername("alice", other);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reportsEmail().value_or(""), "alice.smith@my-host.example.org");
  EXPECT_TRUE(stored->sendsEmailReports());
}

}  // namespace
}  // namespace qs
