// Every request that acts for an account needs the account's credentials:
// the requests without a password parameter take them from the
// Authorization header, and one account's credentials never act for
// another. Raw HTTP against a service in this process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "logging/QSAbstractLogger.h"
#include "logging/QSLog.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using test::basicAuthorization;
using test::callSoapWith;
using test::RunningService;
using test::SoapAnswer;

// What a request did: whether its answer reports success, and whether it
// stored, changed or handed out anything.
struct Outcome {
  // True when the answer itself reports success.
  bool answered = false;
  // True when the request stored, changed or handed out something, as seen in the store, the
  // outbox or the returned fields.
  bool effect = false;
};

// http stays 0 when there was no response; status and size come from the "Status" and "Size"
// response headers and are empty when those are absent.
struct UploadReply {
  int http = 0;
  std::string status, size;
};

// Fixture: accounts alice and bob. alice gets an upload folder and one uploaded file, protected
// into a stored version on system "laptop", whose ids are kept for the tests.
class ServiceAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service.addAccount("alice", "pw-alice");
    m_service.addAccount("bob", "pw-bob");
    m_aliceId = m_service.store().accountNamed("alice")->id;
    // Called with alice's Basic credentials and no password parameter, this creates the folder
    // whose path is checked next.
    m_folder = callSoapWith(m_service, alice(), "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "REG"}},
                            "/soap/server")["GetPhyPathResult"];
    ASSERT_EQ(m_folder, "uploads\\alice\\REG");
    // Dereferenced without a check, because the GetPhyPath call above just created this folder.
    m_folderId = *m_service.store().uploadFolder(m_aliceId, m_folder);

    // One stored version of one file, whose versions were just listed.
    ASSERT_EQ(upload(alice(), "__V.zip.aes256", "version bytes", true).http, 200);
    // Sent with no Authorization header: the password parameter alone carries the credentials.
    // This turns the uploaded file into a stored version of /home/alice/v.txt.
    ASSERT_EQ(callSoapWith(m_service, "", "protect2",
                           {{"userName", "alice"},
                            {"password", "pw-alice"},
                            {"actualFilePath", "/home/alice/v.txt"},
                            {"encryptedFileName", "__V.zip.aes256"},
                            {"encryptedFilePath", m_folder},
                            {"systemName", "laptop"},
                            {"lngFileSizeInBytesFromClient", "13"}},
                           "/soap/server")["protect2Result"],
              "Success");
    std::vector<StoredFile> files = m_service.store().storedFiles(m_aliceId, "laptop");
    ASSERT_EQ(files.size(), 1u);
    // Listing the versions yields the FileListID. The tests address that version as "FDLIST" +
    // m_versionId.
    SoapAnswer versions =
        callSoapWith(m_service, "", "GetFileVersions",
                     {{"userName", "alice"}, {"password", "pw-alice"}, {"fileId", std::to_string(files[0].id)}});
    ASSERT_EQ(versions["Code"], "Success") << versions.body;
    m_versionId = std::stoll(versions["FileListID"]);
  }

  static std::string alice() { return basicAuthorization("alice", "pw-alice"); }

  // An upload request for alice's folder with `authorization` (none when
  // empty): a part of `bytes`, or the part information.
  UploadReply upload(const std::string& authorization, const std::string& file, const std::string& bytes, bool isPart) {
    // uploadHeaders already sets an Authorization header. It is erased and replaced only when
    // `authorization` is non-empty, so an empty string really sends no header.
    httplib::Headers h = test::uploadHeaders("alice", m_folder, "/home/alice/" + file);
    h.erase("Authorization");
    if (!authorization.empty()) h.emplace("Authorization", authorization);
    httplib::Client c = m_service.client();
    // A part is a POST of `bytes` to /upload/part; part information is a GET of /upload/partinfo
    // with the same headers.
    auto res = isPart ? c.Post("/upload/part", h, bytes, "application/octet-stream") : c.Get("/upload/partinfo", h);
    if (!res) return {};
    return {res->status, res->get_header_value("Status"), res->get_header_value("Size")};
  }

  // Size of the pending upload of `file` in alice's folder. Returns 0 when there is none, so no
  // upload and an empty upload look the same.
  int64_t heldBytes(const std::string& file) {
    std::optional<UploadState> state = m_service.store().upload(m_folderId, file);
    return state ? state->size : 0;
  }

  // Counts .eml files in the outbox. The error_code overload makes a missing outbox count as 0
  // instead of throwing.
  size_t outboxMessages() {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_service.dataDirectory() / "outbox", ec))
      count += entry.path().extension() == ".eml";
    return count;
  }

  RunningService m_service;
  int64_t m_aliceId = 0;
  std::string m_folder;
  int64_t m_folderId = 0;
  int64_t m_versionId = 0;
};

// Runs every request with every set of credentials. Each pair must either answer success and have
// its effect, or do neither.
TEST_F(ServiceAuthTest, RequestsWithoutPasswordParameterNeedTheAccountsBasicCredentials) {
  struct Request {
    const char* name;
    bool namesAccount;  // false: the credentials of any account serve
    std::function<Outcome(const std::string&)> send;
  };
  // Each GetPhyPath call asks for a new registry id (R1, R2, ...), so a folder found afterwards
  // can only have been created by that call.
  int registryIds = 0;
  const Request requests[] = {
      {"GetPhyPath", true,
       [&](const std::string& auth) {
         const std::string id = "R" + std::to_string(++registryIds);
         std::string path = callSoapWith(m_service, auth, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", id}},
                                         "/soap/server")["GetPhyPathResult"];
         // The path counts only when it is neither empty nor "(missing)", the value these tests
         // compare against for an absent field.
         return Outcome{!path.empty() && path != "(missing)",
                        m_service.store().uploadFolder(m_aliceId, "uploads\\alice\\" + id).has_value()};
       }},
      {"GetServerPartInfo", true,
       [&](const std::string& auth) {
         // __V2 was never uploaded. Acceptance shows as Status "True", and the effect as a Size
         // header being handed out.
         UploadReply r = upload(auth, "__V2.zip.aes256", "", false);
         return Outcome{r.http == 200 && r.status == "True", !r.size.empty()};
       }},
      {"UploadFilePart", true,
       [&](const std::string& auth) {
         // Measured before and after each call, so only an accepted attempt, which adds these 5
         // bytes, counts as an effect.
         int64_t before = heldBytes("__U.zip.aes256");
         UploadReply r = upload(auth, "__U.zip.aes256", "12345", true);
         // A refusal must show both as HTTP 401 and as Status "False", never as only one of the
         // two.
         EXPECT_EQ(r.http == 401, r.status == "False");
         return Outcome{r.http == 200 && r.status == "True", heldBytes("__U.zip.aes256") > before};
       }},
      {"getMetaDataAboutFilesToRecover", true,
       [&](const std::string& auth) {
         // Asks to recover the fixture's version. Handing out a ServerFileName is the effect.
         SoapAnswer a = callSoapWith(m_service, auth, "getMetaDataAboutFilesToRecover",
                                     {{"strArrInp", "FDLIST" + std::to_string(m_versionId) + "?-1"},
                                      {"timeOfRecovery", "05/07/2013 16:03:09"},
                                      {"uName", "alice"},
                                      {"errorMessage", ""}},
                                     "/soap/server");
         return Outcome{a["DownLoadPath"] != "(missing)", a["ServerFileName"] != "(missing)"};
       }},
      {"EncryptString", false,
       [&](const std::string& auth) {
         // Not tied to an account, so valid credentials of any account serve. Returning a
         // non-empty sealed string is the effect.
         SoapAnswer a = callSoapWith(m_service, auth, "EncryptString", {{"sourceString", "pw-alice"}});
         std::string sealed = a["EncryptStringResult"];
         return Outcome{a.status == 200, !sealed.empty() && sealed != "(missing)"};
       }},
      {"sendEmail", false,
       [&](const std::string& auth) {
         // The effect is a new .eml file in the outbox.
         size_t before = outboxMessages();
         SoapAnswer a = callSoapWith(m_service, auth, "sendEmail",
                                     {{"strToAddress", "alice@example.com"},
                                      {"strFromAddress", "backup@example.com"},
                                      {"strSubject", "Report"},
                                      {"strBody", "Done"},
                                      {"blnIsHtmlFormat", "0"}});
         return Outcome{a["sendEmailResult"] == "true", outboxMessages() > before};
       }},
      // Last: with the right credentials it deletes the version.
      {"DeleteFilesInBulk", true,
       [&](const std::string& auth) {
         // The outer loop takes requests in order and "right credentials" is the last row, so the
         // version disappears only on the final pair, after every other request has used it.
         SoapAnswer a =
             callSoapWith(m_service, auth, "DeleteFilesInBulk",
                          {{"uName", "alice"}, {"fileListId", "FDLIST" + std::to_string(m_versionId)}}, "/soap/server");
         // The effect is that the version is gone from the store.
         return Outcome{a["DeleteFilesInBulkResult"] == "true",
                        !m_service.store().version(m_aliceId, m_versionId).has_value()};
       }},
  };
  // accepted holds only for alice's own credentials. anotherAccount marks bob's valid credentials,
  // which serve only requests that don't name an account.
  struct Credentials {
    const char* name;
    std::string authorization;
    bool accepted;
    bool anotherAccount;
  };
  const Credentials credentials[] = {
      {"no header", "", false, false},
      {"another scheme", "Bearer " + test::b64("alice:pw-alice"), false, false},
      {"unreadable Basic", "Basic %%%", false, false},
      {"Basic without a colon", "Basic " + test::b64("alice"), false, false},
      {"wrong password", basicAuthorization("alice", "pw-bob"), false, false},
      {"unknown account", basicAuthorization("mallory", "pw-alice"), false, false},
      {"another account's valid credentials", basicAuthorization("bob", "pw-bob"), false, true},
      {"right credentials", alice(), true, false},
  };
  for (const Request& r : requests) {
    for (const Credentials& c : credentials) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      // For example, bob's credentials are accepted for EncryptString and sendEmail but refused
      // for GetPhyPath and DeleteFilesInBulk.
      const bool accepted = c.accepted || (c.anotherAccount && !r.namesAccount);
      Outcome o = r.send(c.authorization);
      EXPECT_EQ(o.answered, accepted);
      EXPECT_EQ(o.effect, accepted);
    }
  }
}

// With a password parameter present, that parameter decides. A Basic header may come along, but
// only if it names the same account.
TEST_F(ServiceAuthTest, PasswordParameterDecidesAndBasicCredentialsMustNameTheSameAccount) {
  struct Case {
    const char* name;
    std::string password, authorization;
    bool accepted;
  };
  // Row three is accepted even though the header's password is wrong, since only the header's
  // account is compared. The last row is refused: a valid header does not replace an empty
  // password parameter.
  const Case cases[] = {
      {"right password, no header", "pw-alice", "", true},
      {"right password, own header", "pw-alice", alice(), true},
      {"right password, own header with an old password", "pw-alice", basicAuthorization("alice", "old"), true},
      {"right password, another account's header", "pw-alice", basicAuthorization("bob", "pw-bob"), false},
      {"wrong password, own valid header", "pw-bob", alice(), false},
      {"no password, own valid header", "", alice(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapAnswer signIn =
        callSoapWith(m_service, c.authorization, "Authenticate", {{"userName", "alice"}, {"password", c.password}});
    EXPECT_EQ(signIn["AuthenticateResult"], c.accepted ? "Success" : "InvalidCredentials");
    SoapAnswer systems = callSoapWith(m_service, c.authorization, "GetAccountSystems",
                                      {{"userName", "alice"}, {"password", c.password}});
    EXPECT_EQ(systems["Code"], c.accepted ? "Success" : "InvalidCredentials");
    // "laptop" is the system of the version the fixture protected.
    EXPECT_EQ(systems["SystemName"], c.accepted ? "laptop" : "(missing)");
  }
}

TEST_F(ServiceAuthTest, AnAccountThatIsNotActiveSignsInButStoresNothing) {
  // An upload and a package made while the account was active.
  ASSERT_EQ(upload(alice(), "__K.zip.aes256", "kept bytes", true).http, 200);
  const std::string package = "PK not really a zip";
  ASSERT_EQ(upload(alice(), "__P.zip", package, true).http, 200);
  // Each non-active status in turn, with the same expectations for all three.
  for (const char* status : {"Cancelled", "Suspended", "Expired"}) {
    SCOPED_TRACE(status);
    AccountChanges changes;
    changes.status = status;
    Error error;
    ASSERT_TRUE(m_service.store().updateAccount("alice", changes, &error)) << error.description;

    // Sign-in answers as before, so that the client learns the status.
    SoapAnswer signIn = callSoapWith(m_service, "", "Authenticate", {{"userName", "alice"}, {"password", "pw-alice"}});
    EXPECT_EQ(signIn["AuthenticateResult"], "Success");
    EXPECT_EQ(signIn["accountStatus"], status);
    SoapAnswer info = callSoapWith(m_service, "", "GetAccountInfo", {{"userName", "alice"}, {"password", "pw-alice"}});
    EXPECT_EQ(info["Result"], "Success");
    EXPECT_EQ(info["AccountStatus"], status);

    // Everything that would store files is refused as wrong credentials are.
    UploadReply partInfo = upload(alice(), "__K.zip.aes256", "", false);
    EXPECT_EQ(partInfo.http, 401);
    EXPECT_EQ(partInfo.status, "False");
    // The part is refused and the 10 held bytes stay as they were.
    UploadReply part = upload(alice(), "__K.zip.aes256", " and more", true);
    EXPECT_EQ(part.http, 401);
    EXPECT_EQ(heldBytes("__K.zip.aes256"), 10);
    // Refused as an empty path, and no folder is created.
    EXPECT_EQ(callSoapWith(m_service, alice(), "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "NEW"}},
                           "/soap/server")["GetPhyPathResult"],
              "");
    EXPECT_FALSE(m_service.store().uploadFolder(m_aliceId, "uploads\\alice\\NEW"));
    EXPECT_EQ(callSoapWith(m_service, "", "protect2",
                           {{"userName", "alice"},
                            {"password", "pw-alice"},
                            {"actualFilePath", "/home/alice/k.txt"},
                            {"encryptedFileName", "__K.zip.aes256"},
                            {"encryptedFilePath", m_folder},
                            {"systemName", "laptop"},
                            {"lngFileSizeInBytesFromClient", "10"}},
                           "/soap/server")["protect2Result"],
              "InvalidCredentials");
    EXPECT_EQ(callSoapWith(m_service, "", "PreparePackagedFilesForProtection",
                           {{"userName", "alice"},
                            {"password", "pw-alice"},
                            {"packagePath", m_folder + "\\__P.zip"},
                            {"packageByteCount", std::to_string(package.size())}},
                           "/soap/server")["PreparePackagedFilesForProtectionResult"],
              "InvalidCredentials");
    // Still only the fixture's version: neither protect2 nor the package call stored anything.
    EXPECT_EQ(m_service.store().versions(m_aliceId).size(), 1u);
    // The refused package call left the uploaded package in place, byte for byte.
    EXPECT_EQ(heldBytes("__P.zip"), static_cast<int64_t>(package.size()));
  }
  AccountChanges active;
  active.status = "Active";
  Error error;
  ASSERT_TRUE(m_service.store().updateAccount("alice", active, &error));
  // 10 held bytes + 9 new = 19. The bytes kept through the inactive period are appended to, not
  // restarted.
  EXPECT_EQ(upload(alice(), "__K.zip.aes256", " and more", true).size, "19");
}

// Raw credentials against a service whose sign-in limits are `limits`.
class SignInLimitTest : public ::testing::Test {
 protected:
  // In the default limits, three failures for one name start a back-off of 1500 ms, and the
  // address limit of 100 is out of reach. SignInAddressLimitTest swaps the two counts.
  explicit SignInLimitTest(SignInLimits limits = {3, 100, std::chrono::milliseconds(1500)})
      : m_service([&] {
          ServiceOptions o;
          o.signIn = limits;
          return o;
        }()) {
    m_service.addAccount("alice", "pw-alice");
    m_service.addAccount("bob", "pw-bob");
    m_log = std::make_shared<LogLines>();
    // Removed again in the destructor, so the capture doesn't outlive the test.
    QSLog::addLogger(m_log);
  }
  ~SignInLimitTest() override { QSLog::removeLogger(m_log); }

  std::string signIn(const std::string& user, const std::string& password) {
    return callSoapWith(m_service, "", "Authenticate",
                        {{"userName", user}, {"password", password}})["AuthenticateResult"];
  }
  // A GET of /upload/partinfo with `user`'s Basic credentials for the folder uploads\<user>\R.
  // Returns the HTTP status, or 0 when there was no response.
  int partInfo(const std::string& user, const std::string& password) {
    httplib::Headers h = test::uploadHeaders(user, "uploads\\" + user + "\\R", "__F");
    h.erase("Authorization");
    h.emplace("Authorization", basicAuthorization(user, password));
    auto res = m_service.client().Get("/upload/partinfo", h);
    return res ? res->status : 0;
  }

  // Log lines captured while the test runs.
  class LogLines : public QSAbstractLogger {
   public:
    LogLines() : QSAbstractLogger("test.signInLog") {}
    // The mutex keeps this append from racing with contains().
    void logMessage(const QSLogMessage& message) override {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(message.logMsg());
    }
    bool contains(const std::string& a, const std::string& b) {
      // Flushed first, so lines logged before this call are in m_lines when they are searched.
      QSLog::flushLog();
      std::lock_guard<std::mutex> lock(m_mutex);
      return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
        return line.find(a) != std::string::npos && line.find(b) != std::string::npos;
      });
    }

   private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
  };

  RunningService m_service;
  std::shared_ptr<LogLines> m_log;
};

TEST_F(SignInLimitTest, RepeatedFailuresForANameBackOffEvenTheRightPassword) {
  ASSERT_EQ(callSoapWith(m_service, basicAuthorization("alice", "pw-alice"), "GetPhyPath",
                         {{"userName", "alice"}, {"strRegistryId", "R"}}, "/soap/server")["GetPhyPathResult"],
            "uploads\\alice\\R");
  // Three wrong passwords reach the per-name limit of 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn("alice", "guess" + std::to_string(i)), "InvalidCredentials");
  // The back-off started with the third failure, so waiting until 1600 ms after this point clears
  // the 1500 ms back-off with 100 ms to spare.
  const auto backingOff = std::chrono::steady_clock::now();
  // Refused as wrong credentials are, by every kind of request; another
  // name from the same address is not held up.
  EXPECT_EQ(signIn("alice", "pw-alice"), "InvalidCredentials");
  // Valid Basic credentials on an upload request are refused too, so the back-off covers every way
  // of signing in.
  EXPECT_EQ(partInfo("alice", "pw-alice"), 401);
  // The address has 3 failures so far, far below its limit of 100.
  EXPECT_EQ(signIn("bob", "pw-bob"), "Success");
  EXPECT_TRUE(m_log->contains("\"alice\" from 127.0.0.1", "backing off"));
  // Unknown names back off alike: the back-off tells nothing of which exist.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn("mallory", "guess"), "InvalidCredentials");
  EXPECT_TRUE(m_log->contains("\"mallory\" from 127.0.0.1", "backing off"));

  std::this_thread::sleep_until(backingOff + std::chrono::milliseconds(1600));
  // The back-off has ended, so the right password works again.
  EXPECT_EQ(signIn("alice", "pw-alice"), "Success");
  EXPECT_EQ(partInfo("alice", "pw-alice"), 200);
  // The right password cleared the count: the next failure backs off nothing.
  EXPECT_EQ(signIn("alice", "wrong"), "InvalidCredentials");
  EXPECT_EQ(signIn("alice", "pw-alice"), "Success");
}

class SignInAddressLimitTest : public SignInLimitTest {
 protected:
  // Four failures from one address start the back-off; the per-name limit of 100 is out of reach.
  SignInAddressLimitTest() : SignInLimitTest({100, 4, std::chrono::milliseconds(1500)}) {}
};

TEST_F(SignInAddressLimitTest, RepeatedFailuresFromAnAddressBackOffEveryName) {
  // Guessing across names (and one good sign-in in between) still counts
  // against the address.
  EXPECT_EQ(signIn("alice", "guess"), "InvalidCredentials");
  EXPECT_EQ(signIn("bob", "pw-bob"), "Success");
  EXPECT_EQ(signIn("mallory", "guess"), "InvalidCredentials");
  EXPECT_EQ(signIn("bob", "guess"), "InvalidCredentials");
  EXPECT_EQ(signIn("carol", "guess"), "InvalidCredentials");
  const auto backingOff = std::chrono::steady_clock::now();
  EXPECT_EQ(signIn("bob", "pw-bob"), "InvalidCredentials");
  // The address back-off also refuses alice, who has not failed here since her first guess.
  EXPECT_EQ(partInfo("alice", "pw-alice"), 401);
  EXPECT_TRUE(m_log->contains("from 127.0.0.1", "failed sign-ins from this address"));
  std::this_thread::sleep_until(backingOff + std::chrono::milliseconds(1600));
  EXPECT_EQ(signIn("bob", "pw-bob"), "Success");
}

TEST_F(ServiceAuthTest, UnknownNamesTakeAsLongAsKnownOnes) {
  // A wrong password costs a key derivation; an unknown name must cost the
  // same, or the time of the answer tells which names exist.
  auto median = [&](const std::string& prefix) {
    std::vector<double> taken;
    for (int i = 0; i < 3; ++i) {
      // The known name is the same each time, while the unknown names differ (nobody0, nobody1,
      // nobody2).
      const std::string user = prefix == "alice" ? prefix : prefix + std::to_string(i);
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(callSoapWith(m_service, "", "Authenticate",
                             {{"userName", user}, {"password", "guess"}})["AuthenticateResult"],
                "InvalidCredentials");
      taken.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(taken.begin(), taken.end());
    return taken[1];
  };
  const double known = median("alice");
  const double unknown = median("nobody");
  // The unknown-name time must lie between half and twice the known-name time.
  EXPECT_GT(unknown, known * 0.5) << "known " << known << " s, unknown " << unknown << " s";
  EXPECT_LT(unknown, known * 2.0) << "known " << known << " s, unknown " << unknown << " s";
}

}  // namespace
}  // namespace qs::service
