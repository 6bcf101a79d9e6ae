// A protect run against a real quayside-service with files that fail: the
// report e-mail it leaves in the service's outbox, and the monitoring
// events the service keeps, in order and with the run's counts.

#include <gtest/gtest.h>

#include "engine/ProtectTestSupport.h"
#include "reporting/BackupReport.h"
#include "reporting/CentralMonitoring.h"
#include "reporting/ReportingTestSupport.h"
#include "reporting/RunReporting.h"
#include "webservice/BackupService.h"
#include "webservice/WebServiceBroker.h"

namespace qs::test {
namespace {

TEST(RunReportEndToEndTest, RunWithFailedFilesMailsItsReportAndPostsItsEvents) {
  struct Case {
    int failing;  // confirmations the service refuses: one file each
    int files;
    size_t listed;
    const char* more;
  };
  const Case cases[] = {{3, 5, 3, nullptr}, {14, 16, 10, "and 4 more..."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    service::FaultOptions faults;
    faults.failMethods["protect2"] = c.failing;
    ProtectWorld world(1 << 20, faults);
    std::filesystem::copy_file(QS_SOURCE_DIR "/bundle/Resources/backupReportEmailTemplate.html",
                               world.bundleDirectory() / "Resources" / "backupReportEmailTemplate.html");
    world.addInfo({{"SK_EmailReportsFromAddress", PlistValue("reports@quayside.test")}});
    // Every file name carries markup; whichever fail are listed as text.
    for (int i = 0; i < c.files; ++i)
      world.addFile(stringWithFormat("<b>report %02d</b> & co.txt", i), randomBytes(1000 + static_cast<size_t>(i), i));
    world.account().setSendsEmailReports(true);
    world.account().setReportsEmail("alice@example.org");
    world.save();

    // Monitoring starts with a token the service never issued: the first
    // post is refused, the token renewed once, and the post made again.
    CentralMonitoring monitoring([](const ServiceCredential& credential) { return makeAccountService(credential); });
    monitoring.setUserName(kUser, kPassword, "stale-token", "report-test-host");
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    auto run = world.makeRun();
    RunReporting::attach(*run, monitoring, defaults);
    world.runProtect(run);
    ASSERT_TRUE(monitoring.waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_NE(monitoring.authToken(), "stale-token");

    const std::vector<std::filesystem::path> mails = outboxMessages(world.service().dataDirectory() / "outbox");
    ASSERT_EQ(mails.size(), 1u);
    const MailMessage mail = readMail(mails[0]);
    EXPECT_NE(mail.headers.find("From: reports@quayside.test\r\nTo: alice@example.org\r\n"), std::string::npos)
        << mail.headers;
    EXPECT_NE(mail.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_EQ(mail.subject.rfind("Quayside - Backup Report for ", 0), 0u) << mail.subject;
    const std::string& html = mail.body;
    EXPECT_EQ(html.find("||"), std::string::npos) << "unfilled placeholder";
    const int processed = c.files, succeeded = c.files - c.failing;
    EXPECT_NE(html.find(">" + std::to_string(processed) + "</td>"), std::string::npos) << "processed";
    EXPECT_NE(html.find(">" + std::to_string(c.failing) + "</p>"), std::string::npos) << "failed tile";
    EXPECT_NE(html.find(">" + std::to_string(succeeded) + "</p>"), std::string::npos) << "backed-up tile";
    EXPECT_EQ(occurrences(html, "<li"), c.listed);
    EXPECT_EQ(occurrences(html, "&lt;b&gt;report "), c.listed) << "failed names shown as text";
    EXPECT_EQ(html.find("<b>report"), std::string::npos) << "markup of a file name reached the HTML";
    if (c.more) {
      EXPECT_NE(html.find(c.more), std::string::npos);
    } else {
      EXPECT_EQ(html.find("more..."), std::string::npos);
    }

    // The run's figures were kept for `quayside report`.
    std::optional<ProtectOperation::AfterProtectReport> remembered = BackupReport::rememberedRun(kUser, defaults);
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->numFailed, static_cast<uint64_t>(c.failing));
    EXPECT_EQ(remembered->numProcessed, static_cast<uint64_t>(processed));
    EXPECT_EQ(remembered->failedPaths.size(), c.listed);

    // The events: started first, completed last, progress in between; the
    // totals are the sums of their parts.
    const std::vector<service::MonitoringEventRecord> events = world.service().store().events(world.serviceAccountId());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().eventType, "BackupStarted");
    EXPECT_EQ(events.back().eventType, "BackupCompleted");
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].eventType, "BackupProgress");
    const service::MonitoringEventRecord& done = events.back();
    EXPECT_EQ(done.errFilesCount, static_cast<uint64_t>(c.failing));
    EXPECT_EQ(done.uploadedFilesCount, static_cast<uint64_t>(succeeded));
    EXPECT_EQ(done.totalFilesCount, done.errFilesCount + done.unchangedFilesCount + done.uploadedFilesCount);
    EXPECT_EQ(done.totalFilesSize, done.errFilesSize + done.unchangedFilesSize + done.uploadedFilesSize);
    EXPECT_EQ(done.systemName, "report-test-host");
    WebServiceBroker::closeCachedConnections();
  }
}

TEST(RunReportEndToEndTest, AccountWithoutReportsSendsNoMail) {
  ProtectWorld world;
  world.addFile("a.txt", "some text");
  world.save();
  CentralMonitoring monitoring([](const ServiceCredential& credential) { return makeAccountService(credential); });
  auto run = world.makeRun();
  RunReporting::attach(*run, monitoring, UserDefaults::standardUserDefaults());
  world.runProtect(run);
  EXPECT_TRUE(outboxMessages(world.service().dataDirectory() / "outbox").empty());
  // Nothing signed in to monitoring: no event reaches the service.
  ASSERT_TRUE(monitoring.waitUntilIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(world.service().store().events(world.serviceAccountId()).empty());
}

}  // namespace
}  // namespace qs::test
