// CentralMonitoring over an in-memory service: the settings it takes (key
// suffixes, garbage), the switch that turns events off, the totals rule,
// one token renewal and no more, the spacing of progress events, and a
// service that hangs never holding up the caller.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "reporting/CentralMonitoring.h"
#include "webservice/FakeBackupService.h"

namespace qs {
namespace {

using Call = FakeBackupService::Call;
// Upper bound for waitUntilIdle. Posting happens away from the caller, so each test waits for it
// before checking the service.
constexpr auto kWait = std::chrono::seconds(20);

// The in-memory service with settings of the test's choosing, an account
// token it hands out, and calls that may take their time.
class MonitoringService : public FakeBackupService {
 public:
  // The fake service is set up with one account and its password, and signing in uses the same
  // pair.
  MonitoringService() : FakeBackupService({"alice", "pw"}, "pw") {}
  // The settings to answer with; nullopt gives no answer.
  std::optional<PlistValue::Dictionary> settings;
  std::atomic<int> logEventDelayMs{0};
  std::optional<PlistValue::Dictionary> monitoringSettings(const std::string& token,
                                                           const std::string& system) override {
    // The base call still runs, so call counts and failures queued with failNextCalls apply; its
    // result only decides whether the test's settings are returned.
    std::optional<PlistValue::Dictionary> answer = FakeBackupService::monitoringSettings(token, system);
    return answer ? settings : std::nullopt;
  }
  bool logEvent(const MonitoringEventInfo& event) override {
    // Delays each post before handing it on; the delay is atomic because the test sets it while
    // posting runs elsewhere.
    if (logEventDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(logEventDelayMs.load()));
    return FakeBackupService::logEvent(event);
  }
};

// Members are initialised in declaration order, so service and disabled exist before monitoring's
// callbacks can read them. The switch callback reads disabled on each call, so a test can set it
// after construction.
struct Fixture {
  std::shared_ptr<MonitoringService> service = std::make_shared<MonitoringService>();
  bool disabled = false;
  CentralMonitoring monitoring{[this](const ServiceCredential&) { return service; }, [this] { return disabled; }};
  // The default token "token-1" is what later events carry as authToken.
  void signIn(const std::string& token = "token-1") { monitoring.setUserName("alice", "pw", token, "laptop"); }
  void idle() { ASSERT_TRUE(monitoring.waitUntilIdle(kWait)); }
};

TEST(CentralMonitoringTest, SettingsAreTakenByTheEndingsOfTheirKeys) {
  struct Case {
    const char* name;
    std::optional<PlistValue::Dictionary> settings;
    bool doSendEvents;
    int32_t pingInterval;
  };
  // A key matches by its ending, so "ns:DoSendEvents" and "tns:PingInterval" count, and string and
  // native values both parse. Unparsable values, a ping interval of zero or less, keys that only
  // begin with the name, or no answer leave the defaults: events off and an interval of 90.
  const Case cases[] = {
      {"qualified keys",
       PlistValue::Dictionary{{"ns:DoSendEvents", PlistValue("true")}, {"tns:PingInterval", PlistValue("300")}}, true,
       300},
      {"plain keys, number and boolean values",
       PlistValue::Dictionary{{"DoSendEvents", PlistValue(true)}, {"PingInterval", PlistValue(int64_t{45})}}, true, 45},
      {"garbage values",
       PlistValue::Dictionary{{"DoSendEvents", PlistValue("perhaps")}, {"PingInterval", PlistValue("soon")}}, false,
       90},
      {"a ping interval of zero or less", PlistValue::Dictionary{{"PingInterval", PlistValue("-5")}}, false, 90},
      {"other keys only", PlistValue::Dictionary{{"PingIntervalX", PlistValue("5")}}, false, 90},
      {"no answer", std::nullopt, false, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service->settings = c.settings;
    // With no settings, the fetch itself is made to fail once.
    if (!c.settings) f.service->failNextCalls(Call::MonitoringSettings, 1, Error());
    f.signIn();
    f.idle();
    EXPECT_EQ(f.monitoring.doSendEvents(), c.doSendEvents);
    EXPECT_EQ(f.monitoring.pintInterval(), c.pingInterval);
  }
}

TEST(CentralMonitoringTest, EventsCarryTheSumsOfTheirPartsInTheOrderRaised) {
  Fixture f;
  f.signIn();
  // Totals given by the caller (999) are not what is sent.
  f.monitoring.logEvent(CentralMonitoring::kBackupStarted, 0, 0, 999, 999, 5, 500, 0, 0);
  f.monitoring.logEvent(CentralMonitoring::kBackupProgress, 1, 10, 999, 999, 5, 500, 2, 200);
  f.monitoring.logEvent(CentralMonitoring::kBackupCompleted, 3, 30, 999, 999, 5, 500, 14, 1400);
  // A type outside the named constants is still posted, with an empty name.
  f.monitoring.logEvent(7, 0, 0, 0, 0, 0, 0, 0, 0);
  f.idle();
  const std::vector<MonitoringEventInfo> events = f.service->loggedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].eventType, "BackupStarted");
  EXPECT_EQ(events[1].eventType, "BackupProgress");
  EXPECT_EQ(events[2].eventType, "BackupCompleted");
  EXPECT_EQ(events[3].eventType, "") << "an unknown type has no name";
  // Totals are summed from the parts: files 3 + 5 + 14 = 22 from the second, sixth and eighth
  // arguments, and size 30 + 500 + 1400 = 1930 from the third, seventh and ninth.
  EXPECT_EQ(events[2].totalFilesCount, 3u + 5u + 14u);
  EXPECT_EQ(events[2].totalFilesSize, 30u + 500u + 1400u);
  EXPECT_EQ(events[2].errFilesCount, 3u);
  EXPECT_EQ(events[2].uploadedFilesSize, 1400u);
  EXPECT_EQ(events[2].authToken, "token-1");
  EXPECT_EQ(events[2].systemName, "laptop");
  EXPECT_GE(events[2].duration, 0);
}

TEST(CentralMonitoringTest, NothingIsPostedWithoutCredentialsOrWhenSwitchedOff) {
  {
    Fixture f;  // never signed in
    f.monitoring.logEvent(CentralMonitoring::kBackupStarted, 0, 0, 0, 0, 0, 0, 0, 0);
    f.idle();
    EXPECT_EQ(f.service->callCount(Call::LogEvent), 0);
  }
  {
    Fixture f;
    f.disabled = true;
    // Settings fetched while switched off still take effect, as the interval check below shows.
    f.service->settings = PlistValue::Dictionary{{"PingInterval", PlistValue("120")}};
    f.signIn();
    f.monitoring.logEvent(CentralMonitoring::kBackupStarted, 0, 0, 0, 0, 0, 0, 0, 0);
    f.monitoring.logEvent(CentralMonitoring::kBackupCompleted, 0, 0, 0, 0, 0, 0, 1, 1);
    f.idle();
    EXPECT_EQ(f.service->callCount(Call::LogEvent), 0);
    EXPECT_EQ(f.service->callCount(Call::MonitoringSettings), 1) << "the settings are still asked for at sign-in";
    EXPECT_EQ(f.monitoring.pintInterval(), 120);
    EXPECT_FALSE(f.monitoring.okToLogProgressEvent()) << "no progress events while switched off";
  }
}

TEST(CentralMonitoringTest, ARefusedPostRenewsTheTokenOnceAndIsSentOnceMore) {
  struct Case {
    const char* name;
    int refusals;       // LogEvent calls that fail
    bool renewalFails;  // GetAccountInfo gives nothing
    int expectedPosts;  // LogEvent calls made
    size_t delivered;   // events the service kept
    const char* token;  // token afterwards
  };
  // When refused once, the token is renewed through account info and the event is posted again:
  // two posts, one delivered, and the fake's token kept. When refused twice, there is no third
  // post. When the renewal fails, the stale token stays and there is no second post.
  const Case cases[] = {
      {"refused once", 1, false, 2, 1, "fake-token"},
      {"refused twice: no third try", 2, false, 2, 0, "fake-token"},
      {"renewal fails: no second try", 1, true, 1, 0, "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.signIn("stale");
    f.idle();
    f.service->failNextCalls(Call::LogEvent, c.refusals, Error());
    if (c.renewalFails) f.service->failNextCalls(Call::AccountInfo, 1, Error());
    // No date is recorded before any post.
    EXPECT_FALSE(f.monitoring.lastLoggedDate());
    f.monitoring.logEvent(CentralMonitoring::kBackupStarted, 0, 0, 0, 0, 0, 0, 0, 0);
    f.idle();
    EXPECT_EQ(f.service->callCount(Call::LogEvent), c.expectedPosts);
    // Every case makes exactly one account-info call, so renewal is tried only once.
    EXPECT_EQ(f.service->callCount(Call::AccountInfo), 1);
    EXPECT_EQ(f.service->loggedEvents().size(), c.delivered);
    EXPECT_EQ(f.monitoring.authToken(), c.token);
    EXPECT_TRUE(f.monitoring.lastLoggedDate()) << "set whether or not the post went through";
  }
}

TEST(CentralMonitoringTest, ProgressEventsAreSpacedByThePingInterval) {
  Fixture f;
  // A one-second interval keeps the wait below short.
  f.service->settings = PlistValue::Dictionary{{"PingInterval", PlistValue("1")}};
  f.signIn();
  f.idle();
  EXPECT_TRUE(f.monitoring.okToLogProgressEvent()) << "nothing posted yet";
  f.monitoring.logEvent(CentralMonitoring::kBackupStarted, 0, 0, 0, 0, 0, 0, 0, 0);
  f.idle();
  EXPECT_FALSE(f.monitoring.okToLogProgressEvent()) << "just posted";
  // 1100 ms is past the one-second interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(f.monitoring.okToLogProgressEvent());
}

TEST(CentralMonitoringTest, ASlowServiceNeverHoldsUpTheCaller) {
  Fixture f;
  f.signIn();
  f.idle();
  // Every post now takes 1.5 s.
  f.service->logEventDelayMs = 1500;
  const auto start = std::chrono::steady_clock::now();
  f.monitoring.logEvent(CentralMonitoring::kBackupStarted, 0, 0, 0, 0, 0, 0, 0, 0);
  // While that post hangs, progress waits its turn instead of piling up.
  f.monitoring.logEvent(CentralMonitoring::kBackupProgress, 0, 0, 0, 0, 0, 0, 1, 1);
  EXPECT_FALSE(f.monitoring.okToLogProgressEvent()) << "a progress event is still queued";
  f.monitoring.logEvent(CentralMonitoring::kBackupCompleted, 0, 0, 0, 0, 0, 0, 1, 1);
  // All three calls return within 500 ms although one post alone takes 1500 ms, so the caller
  // never waits for the service.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  f.idle();
  const std::vector<MonitoringEventInfo> events = f.service->loggedEvents();
  // Once idle, all three events have been delivered, in the order they were raised.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].eventType, "BackupStarted");
  EXPECT_EQ(events[2].eventType, "BackupCompleted");
  EXPECT_GE(events[2].duration, 2) << "seconds since the start was raised";
}

}  // namespace
}  // namespace qs
