// Every request that acts for an account needs the account's credentials:
// the requests without a password parameter take them from the
// Authorization header, and one account's credentials never act for
// another. Raw HTTP against a service in this process.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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
  bool answered = false;
  bool effect = false;
};

struct UploadReply {
  int http = 0;
  std::string status, size;
};

class ServiceAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service.addAccount("alice", "pw-alice");
    m_service.addAccount("bob", "pw-bob");
    m_aliceId = m_service.store().accountNamed("alice")->id;
    m_folder = callSoapWith(m_service, alice(), "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "REG"}},
                            "/soap/server")["GetPhyPathResult"];
    ASSERT_EQ(m_folder, "uploads\\alice\\REG");
    m_folderId = *m_service.store().uploadFolder(m_aliceId, m_folder);

    // One stored version of one file, whose versions were just listed.
    ASSERT_EQ(upload(alice(), "__V.zip.aes256", "version bytes", true).http, 200);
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
    httplib::Headers h = test::uploadHeaders("alice", m_folder, "/home/alice/" + file);
    h.erase("Authorization");
    if (!authorization.empty()) h.emplace("Authorization", authorization);
    httplib::Client c = m_service.client();
    auto res = isPart ? c.Post("/upload/part", h, bytes, "application/octet-stream") : c.Get("/upload/partinfo", h);
    if (!res) return {};
    return {res->status, res->get_header_value("Status"), res->get_header_value("Size")};
  }

  int64_t heldBytes(const std::string& file) {
    std::optional<UploadState> state = m_service.store().upload(m_folderId, file);
    return state ? state->size : 0;
  }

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

TEST_F(ServiceAuthTest, RequestsWithoutPasswordParameterNeedTheAccountsBasicCredentials) {
  struct Request {
    const char* name;
    bool namesAccount;  // false: the credentials of any account serve
    std::function<Outcome(const std::string&)> send;
  };
  int registryIds = 0;
  const Request requests[] = {
      {"GetPhyPath", true,
       [&](const std::string& auth) {
         const std::string id = "R" + std::to_string(++registryIds);
         std::string path = callSoapWith(m_service, auth, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", id}},
                                         "/soap/server")["GetPhyPathResult"];
         return Outcome{!path.empty() && path != "(missing)",
                        m_service.store().uploadFolder(m_aliceId, "uploads\\alice\\" + id).has_value()};
       }},
      {"GetServerPartInfo", true,
       [&](const std::string& auth) {
         UploadReply r = upload(auth, "__V2.zip.aes256", "", false);
         return Outcome{r.http == 200 && r.status == "True", !r.size.empty()};
       }},
      {"UploadFilePart", true,
       [&](const std::string& auth) {
         int64_t before = heldBytes("__U.zip.aes256");
         UploadReply r = upload(auth, "__U.zip.aes256", "12345", true);
         EXPECT_EQ(r.http == 401, r.status == "False");
         return Outcome{r.http == 200 && r.status == "True", heldBytes("__U.zip.aes256") > before};
       }},
      {"getMetaDataAboutFilesToRecover", true,
       [&](const std::string& auth) {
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
         SoapAnswer a = callSoapWith(m_service, auth, "EncryptString", {{"sourceString", "pw-alice"}});
         std::string sealed = a["EncryptStringResult"];
         return Outcome{a.status == 200, !sealed.empty() && sealed != "(missing)"};
       }},
      {"sendEmail", false,
       [&](const std::string& auth) {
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
         SoapAnswer a =
             callSoapWith(m_service, auth, "DeleteFilesInBulk",
                          {{"uName", "alice"}, {"fileListId", "FDLIST" + std::to_string(m_versionId)}}, "/soap/server");
         return Outcome{a["DeleteFilesInBulkResult"] == "true",
                        !m_service.store().version(m_aliceId, m_versionId).has_value()};
       }},
  };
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
      const bool accepted = c.accepted || (c.anotherAccount && !r.namesAccount);
      Outcome o = r.send(c.authorization);
      EXPECT_EQ(o.answered, accepted);
      EXPECT_EQ(o.effect, accepted);
    }
  }
}

TEST_F(ServiceAuthTest, PasswordParameterDecidesAndBasicCredentialsMustNameTheSameAccount) {
  struct Case {
    const char* name;
    std::string password, authorization;
    bool accepted;
  };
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
    EXPECT_EQ(systems["SystemName"], c.accepted ? "laptop" : "(missing)");
  }
}

}  // namespace
}  // namespace qs::service
