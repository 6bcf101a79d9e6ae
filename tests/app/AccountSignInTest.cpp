// Account sign-in and account facts against a real quayside-service on a
// loopback port, through the SoapRelay helper and the shipped settings file;
// and, through a stand-in helper, answers the service never gives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/AccountSignIn.h"
#include "common/TempDir.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"
#include "webservice/ServiceBundle.h"
#include "webservice/SoapRelayClient.h"

namespace qs {
namespace {

using Clock = std::chrono::system_clock;

// Expected error description when the service refuses the username and password.
constexpr const char* kWrongCredentials =
    "The username and password combination entered is not correct. Please try again.";
// Expected error description when the service host cannot be reached.
constexpr const char* kUnreachable =
    "Sorry, we can't sign you in right now. Please check your Internet connection before trying again.";

// Converts to local time, shifts by `addYears`, and zeroes the time of day. For example, a
// creation at 15:30 on some date gives 00:00 that date, and with addYears 1 it gives 00:00 on the
// same date a year later. The plan start and end dates are expected to match these values.
time_t localMidnight(int64_t unixSeconds, int addYears) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_year += addYears;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies on the target date, so the result
  // stays local midnight across a clock change.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Runs instead of SoapRelay while it exists: answers every call with `reply`
// (no HTTP response message) and leaves a mark that it ran. It speaks the
// one-call exchange, so calls start one helper each meanwhile.
class StandInRelay {
 public:
  // The reply is stored as a binary property list. The script marks that it ran, writes the reply,
  // closes its output with `exec >&-` so the reader sees the end of the reply, then reads at most
  // four bytes of its input.
  explicit StandInRelay(const PlistValue::Dictionary& reply) {
    PlistValue::Data bytes = PlistValue(reply).toBinary();
    test::writeFile(m_dir / "reply.plist", std::string(bytes.begin(), bytes.end()));
    std::filesystem::path script = m_dir / "relay";
    test::writeFile(script, "#!/bin/sh\ntouch '" + (m_dir / "ran").string() + "'\ncat '" +
                                (m_dir / "reply.plist").string() + "'\nexec >&-\nhead -c 4 >/dev/null\n");
    // The file must be executable for the broker to start it.
    chmod(script.c_str(), 0755);
    WebServiceBroker::TEST_setSoapRelayPath(script);
    SoapRelayClient::TEST_setMode(SoapRelayClient::Mode::PerCall);
  }
  // Restores the relay path and mode in reverse order, so later tests reach the real relay again.
  ~StandInRelay() {
    SoapRelayClient::TEST_setMode(std::nullopt);
    WebServiceBroker::TEST_setSoapRelayPath({});
  }
  // The marker is never removed, so this is true if any call started the script while this object
  // existed.
  bool ran() const { return std::filesystem::exists(m_dir / "ran"); }

 private:
  test::TempDir m_dir;
};

class AccountSignInTest : public ::testing::Test {
 protected:
  // Each test gets a new store file in its own folder. An ASSERT failure here stops the test
  // before it touches a null context.
  void SetUp() override {
    Error error;
    coordinator = PersistentStoreCoordinator::open(quaysideModel(), dir / "q.storedata", &error);
    ASSERT_TRUE(coordinator) << error.description;
    ctx = std::make_unique<ManagedObjectContext>(coordinator);
    account = ctx->insertNewObject<Account>("Account");
  }

  // Values a previous sign-in left, which a failed call must keep.
  void giveEarlierValues() {
    account->setAccountStatus("Active");
    account->setBackupServerName("old.example:8470");
    account->setAccountType("Earlier");
    account->setAccountSizeBytes(42);
    // `entityName` and `authToken` are plain fields, while the other values go through setters.
    account->entityName = "earlier";
    account->authToken = "earlier-token";
  }
  void expectEarlierValues() {
    EXPECT_EQ(account->accountStatus(), "Active");
    // Status "Active" makes the active flag true, so the flag is expected to follow the status.
    EXPECT_TRUE(account->isActiveScalar());
    EXPECT_EQ(account->backupServerName(), "old.example:8470");
    EXPECT_EQ(account->accountType(), "Earlier");
    EXPECT_EQ(account->accountSizeBytes(), 42);
    EXPECT_EQ(account->entityName, "earlier");
    EXPECT_EQ(account->authToken, "earlier-token");
  }

  test::TempDir dir;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::unique_ptr<ManagedObjectContext> ctx;
  std::shared_ptr<Account> account;
};

// Runs four cases against a live service. alice succeeds with status Active. bob succeeds but is
// Suspended. alice with the final '>' dropped from her password is refused. An unknown user is
// refused. Refused cases keep the earlier status and server.
TEST_F(AccountSignInTest, AuthenticateAgainstTheService) {
  test::ServiceBundle service;
  // The password contains characters that are special in XML. The first case passes only if they
  // reach the service intact.
  service.service().addAccount("alice", "s3cr&t <pw>");
  service.service().addAccount("bob", "bobs-pass", "Suspended");

  struct Case {
    const char* user;
    const char* password;
    bool signedIn;
    const char* status;  // after the call
    bool active;
    int errorCode;
  };
  for (const Case& c : {
           Case{"alice", "s3cr&t <pw>", true, "Active", true, 0},
           Case{"bob", "bobs-pass", true, "Suspended", false, 0},
           Case{"alice", "s3cr&t <pw", false, "Active", true, Account::kWrongCredentials},
           Case{"nobody", "whatever1", false, "Active", true, Account::kWrongCredentials},
       }) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    // Earlier values are set before each case, so a refusal can be checked for leaving them
    // unchanged.
    giveEarlierValues();
    account->setUsername(c.user);
    account->password = c.password;
    Error error;
    EXPECT_EQ(AccountSignIn::authenticate(*account, &error), c.signedIn);
    EXPECT_EQ(error.code, c.errorCode) << error.description;
    EXPECT_EQ(account->accountStatus(), c.status);
    EXPECT_EQ(account->isActiveScalar(), c.active);
    if (c.signedIn) {
      // On success the backup server name becomes the live service's address.
      EXPECT_EQ(account->backupServerName(), service.address());
    } else {
      EXPECT_EQ(account->backupServerName(), "old.example:8470");
      EXPECT_EQ(error.domain, Account::rebrandedErrorDomain());
      EXPECT_EQ(error.description, kWrongCredentials);
    }
  }
}

// The relay would answer Success. A false result with error code 0 and no run marker shows that a
// missing or empty username or password is rejected before any call is made.
TEST_F(AccountSignInTest, AuthenticateWithoutCredentialsAsksNothing) {
  test::ServiceBundle service;
  StandInRelay relay({{"AuthenticateResult", PlistValue("Success")}});
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  for (const Case& c :
       {Case{"alice", std::nullopt}, Case{"alice", ""}, Case{std::nullopt, "pw1234"}, Case{"", "pw1234"}}) {
    SCOPED_TRACE(c.user.value_or("(none)") + " / " + c.password.value_or("(none)"));
    auto fresh = ctx->insertNewObject<Account>("Account");
    if (c.user) fresh->setUsername(*c.user);
    fresh->password = c.password;
    Error error;
    EXPECT_FALSE(AccountSignIn::authenticate(*fresh, &error));
    EXPECT_EQ(error.code, 0);
  }
  EXPECT_FALSE(relay.ran());
}

TEST_F(AccountSignInTest, UnreachableOrStoppedServiceChangesNothing) {
  {
    // A `.invalid` host never resolves, so the unreachable path is taken.
    test::ServiceBundle service("quayside-test.invalid");
    service.service().addAccount("alice", "pw1234");
    giveEarlierValues();
    account->setUsername("alice");
    account->password = "pw1234";
    Error error;
    EXPECT_FALSE(AccountSignIn::authenticate(*account, &error));
    EXPECT_EQ(error.domain, Error::kApplicationDomain);
    // The expected domain, code and description are those of the unreachable-service error.
    EXPECT_EQ(error.code, 250);
    EXPECT_EQ(error.description, kUnreachable);
    EXPECT_FALSE(AccountSignIn::getAccountInfo2(*account));
    expectEarlierValues();
  }
  {
    // Host reachable, nobody listening: the relay reports a failed call.
    test::ServiceBundle service;
    service.service().addAccount("alice", "pw1234");
    // The address resolves, but nothing is listening. This block does not reset the account, so it
    // relies on the credentials and earlier values left by the first block.
    service.service().stop();
    Error error;
    EXPECT_FALSE(AccountSignIn::authenticate(*account, &error));
    // The call fails, but it must not be reported as wrong credentials.
    EXPECT_NE(error.code, Account::kWrongCredentials);
    EXPECT_FALSE(AccountSignIn::getAccountInfo2(*account));
    expectEarlierValues();
  }
}

// carol is added through the store with an entity name and 2500 MB. The account facts must then
// read back "2500 MB" and 2500 × 1,000,000 = 2,500,000,000 bytes. Her plan runs from local
// midnight of her creation date to the same midnight a year later, and her token must be valid in
// the store.
TEST_F(AccountSignInTest, AccountInfoCopiesTheServiceFacts) {
  test::ServiceBundle service;
  service::AccountRecord record;
  record.userName = "carol";
  record.entityName = "Harbour Co";
  record.sizeInMB = 2500;
  Error error;
  ASSERT_TRUE(service.store().addAccount(record, "carol-pw", &error)) << error.description;
  service.service().addAccount("dave", "dave-pw", "Expired");
  // Reads the service's own creation time, so the date expectations do not depend on when the test
  // runs.
  const int64_t created = service.store().accountNamed("carol")->createdUnixSeconds;

  account->setUsername("carol");
  account->password = "carol-pw";
  // Set to true first, so that reading false afterwards proves the call overwrote it.
  account->setIsUltraSafeScalar(true);
  ASSERT_TRUE(AccountSignIn::getAccountInfo2(*account));
  EXPECT_FALSE(account->isUltraSafeScalar());
  EXPECT_TRUE(account->isProfileAvailableScalar());
  EXPECT_EQ(account->accountType(), "Personal");
  EXPECT_EQ(account->accountStatus(), "Active");
  EXPECT_TRUE(account->isActiveScalar());
  EXPECT_EQ(account->signupDate(), Clock::from_time_t(static_cast<time_t>(created)));
  EXPECT_EQ(account->accountSizeDesc(), "2500 MB");
  EXPECT_EQ(account->accountSizeBytes(), 2500000000.0);
  EXPECT_EQ(account->planStartDate(), Clock::from_time_t(localMidnight(created, 0)));
  EXPECT_EQ(account->planEndDate(), Clock::from_time_t(localMidnight(created, 1)));
  EXPECT_EQ(account->entityName, "Harbour Co");
  ASSERT_TRUE(account->authToken);
  EXPECT_TRUE(service.store().isValidToken(service.store().accountNamed("carol")->id, *account->authToken));

  auto other = ctx->insertNewObject<Account>("Account");
  other->setUsername("dave");
  other->password = "dave-pw";
  // Set to Active first, so that "Expired" afterwards shows the service's status replaced it.
  other->setAccountStatus("Active");
  ASSERT_TRUE(AccountSignIn::getAccountInfo2(*other));
  EXPECT_EQ(other->accountStatus(), "Expired");
  EXPECT_FALSE(other->isActiveScalar());

  // Refused: nothing is copied.
  giveEarlierValues();
  // A wrong password makes the call fail and leaves every earlier value in place.
  account->password = "carol-pw-wrong";
  EXPECT_FALSE(AccountSignIn::getAccountInfo2(*account));
  expectEarlierValues();
}

// The size text is read as decimal megabytes times 1,000,000. "2.5" gives 2,500,000. A comma is
// taken as a thousands separator, so "1,500.75" gives 1,500,750,000. "-3" is accepted as
// -3,000,000. Text that does not parse leaves no value.
TEST_F(AccountSignInTest, AccountSizeIsDecimalMegabytesOfAMillionBytes) {
  test::ServiceBundle service;
  struct Case {
    const char* text;
    std::optional<double> bytes;  // nullopt: left without a value
  };
  for (const Case& c :
       {Case{"2.5", 2500000.0}, Case{"5000", 5e9}, Case{"0.1", 100000.0}, Case{"1,500.75", 1500750000.0},
        Case{"0.0000015", 1.5}, Case{"12345678.123456", 12345678123456.0}, Case{"-3", -3e6}, Case{"abc", std::nullopt},
        Case{"", std::nullopt}, Case{"1.2.3", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    PlistValue::Dictionary info{{"AccountSizeInMB", PlistValue(c.text)}, {"AccountStatus", PlistValue("Active")}};
    // Each case makes its own relay, which is undone at the end of that iteration.
    StandInRelay relay({{"Result", PlistValue("Success")}, {"AccountInfo", PlistValue(info)}});
    account->setUsername("alice");
    // Starting from 7 shows that an unparsable size clears the old value rather than keeping it.
    account->setAccountSizeBytes(7);
    ASSERT_TRUE(AccountSignIn::getAccountInfo2(*account));
    // Checks through the key-value path that the attribute has no value at all, not merely a zero.
    EXPECT_EQ(account->valueForKey("accountSizeBytes").isNull(), !c.bytes);
    if (c.bytes) {
      EXPECT_EQ(account->accountSizeBytes(), *c.bytes);
    }
  }
}

// In every case the relay runs but the answer has the wrong shape. A result only counts when it is
// exactly "Success", and account info only counts when it is a dictionary. Each call must fail
// without an error code and leave the earlier values.
TEST_F(AccountSignInTest, MalformedAnswersChangeNothing) {
  test::ServiceBundle service;
  struct Case {
    const char* name;
    PlistValue::Dictionary reply;
    bool authenticated;
    bool accountInfo;
  };
  const PlistValue::Dictionary info{{"AccountStatus", PlistValue("Active")}};
  for (const Case& c : {
           // No HTTP response message: status "-1", so no wrong-password error.
           Case{"refused without status", {{"AuthenticateResult", PlistValue("InvalidCredentials")}}, false, false},
           Case{"success in other case",
                {{"AuthenticateResult", PlistValue("success")}, {"Result", PlistValue("SUCCESS")}},
                false,
                false},
           Case{"success without facts", {{"Result", PlistValue("Success")}}, false, false},
           Case{"facts that are no dictionary",
                {{"Result", PlistValue("Success")}, {"AccountInfo", PlistValue("Active")}},
                false,
                false},
           Case{"failed result with facts",
                {{"Result", PlistValue("InvalidCredentials")}, {"AccountInfo", PlistValue(info)}},
                false,
                false},
       }) {
    SCOPED_TRACE(c.name);
    StandInRelay relay(c.reply);
    giveEarlierValues();
    account->setUsername("alice");
    account->password = "pw1234";
    Error error;
    EXPECT_EQ(AccountSignIn::authenticate(*account, &error), c.authenticated);
    // Without an HTTP status, even a refusal produces no wrong-credentials error.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(AccountSignIn::getAccountInfo2(*account), c.accountInfo);
    // Proves a call was made, so each failure comes from rejecting the answer rather than skipping
    // the call.
    EXPECT_TRUE(relay.ran());
    expectEarlierValues();
  }
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

// Answers fetched on another thread, then applied: the same outcome as the
// calls made in line, and never for credentials they were not fetched for.
TEST_F(AccountSignInTest, AnswersFetchedAheadApplyOnlyToTheirCredentials) {
  test::ServiceBundle service;
  service.service().addAccount("alice", "correcthorse");
  AccountSignIn::Answers answers;
  // The join happens before `answers` is read, so the worker's write is complete when it is used.
  std::thread worker([&] { answers = AccountSignIn::fetchAnswers("alice", "correcthorse"); });
  worker.join();
  ASSERT_TRUE(answers.authenticate);
  ASSERT_TRUE(answers.accountInfo);
  // A refusal fetched ahead is the same refusal when applied.
  const AccountSignIn::Answers refused = AccountSignIn::fetchAnswers("alice", "wrong-password");

  // The address is read while the service still runs, for comparison after the stop.
  const std::string address = service.address();
  // The service is gone: applying the answers asks it nothing.
  service.service().stop();

  giveEarlierValues();
  account->setUsername("alice");
  // The answers were fetched for a different password. Despite their success, applying them must
  // fail with an error and keep the earlier values.
  account->password = "another-password";
  Error error;
  EXPECT_FALSE(AccountSignIn::authenticate(*account, answers, &error));
  EXPECT_NE(error.code, 0);
  expectEarlierValues();
  EXPECT_FALSE(AccountSignIn::getAccountInfo2(*account, answers));
  expectEarlierValues();

  // With the password the answers were fetched for, success is applied without asking the stopped
  // service.
  account->password = "correcthorse";
  EXPECT_TRUE(AccountSignIn::authenticate(*account, answers, &error)) << error.description;
  EXPECT_EQ(account->accountStatus(), "Active");
  EXPECT_EQ(account->backupServerName(), address);
  EXPECT_TRUE(AccountSignIn::getAccountInfo2(*account, answers));

  account->password = "wrong-password";
  EXPECT_FALSE(AccountSignIn::authenticate(*account, refused, &error));
  // Applying the refusal gives the same description a direct call would.
  EXPECT_EQ(error.description, kWrongCredentials);
}

}  // namespace
}  // namespace qs
