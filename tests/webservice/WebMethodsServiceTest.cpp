// The web-method wrappers end to end against a real quayside-service on a
// loopback port: SOAP calls go through the SoapRelay helper (serving and one
// process per call, every case both ways), upload requests
// over libcurl, all driven by the shipped settings file. What the wrappers
// return is what the application will see from a deployed service.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "format/ZipUtilities.h"
#include "platform/StringFormat.h"
#include "util/Base64.h"
#include "util/General.h"
#include "webservice/RelayModes.h"
#include "webservice/ServiceBundle.h"

namespace qs {
namespace {

// The password contains &, < and >, so every call that sends it succeeds only if those characters
// survive the SOAP encoding. The wrong-password case drops the final '>'.
constexpr const char* kPassword = "s3cr&t <pw>";
constexpr const char* kRegistryId = "6F2A0000-1111-2222-3333-444455556666";
constexpr const char* kGuid = "4C0A8F0E-5B1D-4E7B-9F7A-1D2E3F405162";
constexpr const char* kSystem = "alice-laptop";

// These helpers reduce each wrapper's result to one string, printing "(none)" when it is absent,
// so each case compares against a single expected text.
std::string text(const PlistValue* value) { return value ? value->stringValue("(not text)") : "(none)"; }
std::string text(const std::optional<std::string>& value) { return value ? *value : "(none)"; }
std::string text(bool value) { return value ? "true" : "false"; }
std::string text(const std::optional<PlistValue::Array>& list) {
  if (!list) return "(none)";
  std::string out = "[";
  // Commas go between items: out.size() > 1 only after something has followed the opening bracket.
  for (const PlistValue& v : *list) out += (out.size() > 1 ? "," : "") + v.stringValue("(not text)");
  return out + "]";
}
// Empty for code 0; otherwise a space, the code and the description, e.g. " 250 Invalid
// credentials", appended to a result.
std::string errorText(const Error& error) {
  return error.code == 0 ? "" : stringWithFormat(" %d %s", error.code, error.description.c_str());
}
// Status|Exists|Size|CheckSum of an upload answer.
std::string uploadText(const std::optional<PlistValue::Dictionary>& headers) {
  if (!headers) return "(none)";
  std::string out;
  for (const char* key : {"Status", "Exists", "Size", "CheckSum"}) {
    auto it = headers->find(key);
    // A missing key prints "(none)", so a partial answer still keeps its fields in their
    // positions.
    out += (out.empty() ? "" : "|") + (it == headers->end() ? std::string("(none)") : it->second.stringValue());
  }
  return out;
}
// The CRC-32 of the bytes, started from 0 and printed in lowercase hex; the CheckSum field of an
// upload answer is compared with this.
std::string crcText(const std::string& bytes) {
  return stringWithFormat("%x", Base64::updateCRC32(0, bytes.data(), bytes.size()));
}

// One named call and the exact string it must return.
struct Case {
  const char* name;
  std::function<std::string()> call;
  std::string expected;
};

// Every case runs through both helper transports.
class WebMethodsServiceTest : public ::testing::TestWithParam<SoapRelayClient::Mode> {
 protected:
  // bob is added with status "Suspended". m_token is a monitoring token issued straight from the
  // store for alice's id and used by the central-monitoring calls.
  void SetUp() override {
    m_env.service().addAccount("alice", kPassword);
    m_env.service().addAccount("bob", "bobs-pass", "Suspended");
    m_server = m_env.address();
    m_alice = ServiceCredential{"alice", kPassword};
    m_token = m_env.store().issueToken(m_env.store().accountNamed("alice")->id);
    ASSERT_FALSE(m_token.empty());
  }

  // Cases run in list order, so later cases may rely on what earlier ones did on the service, such
  // as uploads before protect2.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.call(), c.expected);
    }
  }

  // Asks for alice's upload folder under kRegistryId; the upload tests send every part into the
  // folder this returns.
  std::optional<std::string> phyPath() {
    return WebServiceBroker::getUploadServerPathForUsername("alice", m_server, kRegistryId, &m_alice);
  }
  // Uses alice's credential unless another is passed, which is how tests show the service checks
  // it.
  std::optional<PlistValue::Dictionary> partInfo(const std::string& file, const std::string& folder, Error* error,
                                                 const ServiceCredential* credential = nullptr) {
    return WebServiceBroker::getServerFileInfoForClientFilename(file, kGuid, "alice", folder, m_server, error,
                                                                credential ? credential : &m_alice);
  }
  std::optional<PlistValue::Dictionary> upload(const std::string& file, const std::string& folder,
                                               const std::string& bytes, Error* error,
                                               const ServiceCredential* credential = nullptr) {
    return WebServiceBroker::uploadForUser("alice", bytes, file, bytes.size(), m_server, folder, kGuid, error,
                                           credential ? credential : &m_alice);
  }
  // Confirms an upload of notes.txt from /home/alice. The size goes once in bytes and once as
  // byteCount / 1024, e.g. 104567 gives 102.
  bool protect(const std::string& password, const std::string& folder, const std::string& encryptedName,
               uint64_t byteCount, Error* error) {
    return WebServiceBroker::protect2UploadedFileForUser(
        "alice", password, m_server, "notes.txt", "/home/alice/notes.txt", 12, encryptedName, byteCount / 1024, folder,
        std::chrono::system_clock::now(), false, kSystem, 0, "key-1", true, byteCount, 0, error);
  }
  // Counts the .eml files in the service's outbox, or 0 when the directory does not exist; each
  // accepted sendEmail is expected to add one.
  size_t outboxMessages() {
    std::filesystem::path outbox = m_env.service().dataDirectory() / "outbox";
    if (!std::filesystem::exists(outbox)) return 0;
    auto it = std::filesystem::directory_iterator(outbox);
    return static_cast<size_t>(std::count_if(std::filesystem::begin(it), std::filesystem::end(it),
                                             [](const auto& e) { return e.path().extension() == ".eml"; }));
  }

  // Declared first, so the relay mode is set before m_env is constructed and stays set until after
  // m_env is destroyed.
  test::ScopedRelayMode m_mode{GetParam()};
  test::ServiceBundle m_env;
  std::string m_server;
  std::string m_token;
  ServiceCredential m_alice;
};

TEST_P(WebMethodsServiceTest, AccountMethods) {
  // Joins four fields of an Authenticate answer with '|'; a failed call gives "(none)" plus the
  // error text.
  auto authenticate = [](const std::string& user, const std::string& password) {
    Error error;
    auto r = WebServiceBroker::authenticateForUsername(user, password, &error);
    if (!r) return "(none)" + errorText(error);
    PlistValue dictionary(*r);
    return text(dictionary.get("AuthenticateResult")) + "|" + text(dictionary.get("accountStatus")) + "|" +
           text(dictionary.get("backupServerName")) + "|" + text(dictionary.get("resStatusCode"));
  };
  auto accountInfo = [](const std::string& user, const std::string& password) {
    auto r = WebServiceBroker::getAccountInfoForUsername2(user, password);
    if (!r) return std::string("(none)");
    PlistValue dictionary(*r);
    const PlistValue* info = dictionary.get("AccountInfo");
    return text(dictionary.get("Result")) + "|" + text(info ? info->get("AccountStatus") : nullptr) + "|" +
           text(info ? info->get("EntityName") : nullptr);
  };
  // getenckey must return exactly the encryption key the store holds for alice.
  const std::string key = m_env.store().accountNamed("alice")->encryptionKey;
  // A wrong password and an unknown user get the same answer: InvalidCredentials, no status or
  // server, and code 200.
  run({
      {"Authenticate", [&] { return authenticate("alice", kPassword); }, "Success|Active|" + m_server + "|200"},
      {"Authenticate inactive", [&] { return authenticate("bob", "bobs-pass"); },
       "Success|Suspended|" + m_server + "|200"},
      {"Authenticate wrong password", [&] { return authenticate("alice", "s3cr&t <pw"); },
       "InvalidCredentials|(none)|(none)|200"},
      {"Authenticate unknown user", [&] { return authenticate("nobody", kPassword); },
       "InvalidCredentials|(none)|(none)|200"},
      {"GetAccountInfo", [&] { return accountInfo("alice", kPassword); }, "Success|Active|default"},
      {"GetAccountInfo wrong password", [&] { return accountInfo("alice", "x"); }, "InvalidCredentials|(none)|(none)"},
      {"getenckey", [&] { return text(WebServiceBroker::getEncKeyForUserName("alice", kPassword, m_server)); }, key},
      {"getenckey wrong password",
       [&] { return text(WebServiceBroker::getEncKeyForUserName("alice", "nope", m_server)); }, "(none)"},
      {"GetPhyPath", [&] { return text(phyPath()); }, std::string("uploads\\alice\\") + kRegistryId},
      {"GetPhyPath unknown user",
       [&] { return text(WebServiceBroker::getUploadServerPathForUsername("nobody", m_server, kRegistryId)); },
       "(none)"},
      {"GetPhyPath registry id that is a path",
       [&] { return text(WebServiceBroker::getUploadServerPathForUsername("alice", m_server, "../x", &m_alice)); },
       "(none)"},
      {"GetPhyPath without a server",
       [&] {
         return text(WebServiceBroker::getUploadServerPathForUsername("alice", std::nullopt, kRegistryId, &m_alice));
       },
       "(none)"},
      {"EncryptString is opaque and URL-safe",
       [&] {
         std::optional<std::string> e = WebServiceBroker::encryptString(kPassword, &m_alice);
         if (!e || e->empty()) return std::string("(none)");
         // Only letters, digits and - _ = . ~ count as URL-safe. Together with differing from the
         // plaintext, that is what makes the result "opaque".
         bool urlSafe = std::all_of(e->begin(), e->end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_' || c == '=' || c == '.' || c == '~';
         });
         return std::string(urlSafe && *e != kPassword ? "opaque" : "readable: " + *e);
       },
       "opaque"},
      {"EncryptString differs by source",
       [&] {
         return text(WebServiceBroker::encryptString("a", &m_alice) != WebServiceBroker::encryptString("b", &m_alice));
       },
       "true"},
  });
  // GetAccountInfo recorded this machine under its system name.
  std::vector<std::string> systems = m_env.store().systemNames(m_env.store().accountNamed("alice")->id);
  EXPECT_NE(std::find(systems.begin(), systems.end(), General::localHostName()), systems.end());
}

TEST_P(WebMethodsServiceTest, MailAndMonitoring) {
  // Appends the error text, so a refusal reads "(none) 250 Invalid credentials".
  auto systems = [&](const std::string& password) {
    Error error;
    std::string list = text(WebServiceBroker::getAccountSystemsForUsername("alice", password, m_server, &error));
    return list + errorText(error);
  };
  auto settings = [&](const std::string& token) {
    auto r = WebServiceBroker::centralMonitoringGetSettingsForUserName("alice", token, kSystem, &m_alice);
    if (!r) return std::string("(none)");
    PlistValue dictionary(*r);
    return text(dictionary.get("DoSendEvents")) + "|" + text(dictionary.get("PingInterval"));
  };
  // A credential goes only with calls for alice; calls for any other user carry none.
  auto logEvent = [&](const std::string& user, const std::string& token) {
    const ServiceCredential* credential = user == "alice" ? &m_alice : nullptr;
    return text(WebServiceBroker::centralMonitoringLogEvent("BackupCompleted", user, token, kSystem, 12, 1, 2, 3, 4, 5,
                                                            6, 7, 8, credential));
  };
  // Two of the four sends must succeed. The one with a Bcc line injected into the sender and the
  // one without a sender must be refused.
  run({
      {"sendEmail",
       [&] {
         return text(WebServiceBroker::sendEmailTo("a@x.test", "b@x.test", "Hi & <bye>", "body", true, &m_alice));
       },
       "true"},
      {"sendEmail without subject or body",
       [&] {
         return text(
             WebServiceBroker::sendEmailTo("a@x.test", "b@x.test", std::nullopt, std::nullopt, false, &m_alice));
       },
       "true"},
      {"sendEmail with a header injected",
       [&] {
         return text(WebServiceBroker::sendEmailTo("a@x.test\r\nBcc: c@x.test", "b@x.test", "s", "b", false, &m_alice));
       },
       "false"},
      {"sendEmail without a sender",
       [&] { return text(WebServiceBroker::sendEmailTo("a@x.test", std::nullopt, "s", "b", false, &m_alice)); },
       "false"},
      {"GetAccountSystems before any backup", [&] { return systems(kPassword); }, "[]"},
      {"GetAccountSystems wrong password", [&] { return systems("wrong"); }, "(none) 250 Invalid credentials"},
      {"GetSettings", [&] { return settings(m_token); }, "true|90"},
      {"GetSettings with an unknown token", [&] { return settings("not-a-token"); }, "(none)"},
      {"LogEvent", [&] { return logEvent("alice", m_token); }, "true"},
      {"LogEvent with an unknown token", [&] { return logEvent("alice", "not-a-token"); }, "false"},
      {"LogEvent for an unknown user", [&] { return logEvent("nobody", m_token); }, "false"},
  });
  // Only the two accepted emails reached the outbox; the refused ones left nothing.
  EXPECT_EQ(outboxMessages(), 2u);
}

// Each credential goes through the same five requests, and their outcomes are joined with '|'.
TEST_P(WebMethodsServiceTest, RequestsWithoutPasswordAreAnsweredOnlyWithTheRightCredential) {
  std::optional<std::string> folder = phyPath();
  ASSERT_TRUE(folder);
  const std::string file = "\\home\\alice\\__C1.zip.aes256";
  auto calls = [&](const ServiceCredential* credential) {
    // One statement per request: they must go out in this order.
    Error error;
    std::string out = text(WebServiceBroker::getUploadServerPathForUsername("alice", m_server, "REG2", credential));
    out += "|" + uploadText(partInfo(file, *folder, &error, credential));
    out += "|" + uploadText(upload(file, *folder, "abc", &error, credential));
    // The sealed value is different each time, so only whether it is present is recorded.
    out += std::string("|") + (WebServiceBroker::encryptString("x", credential) ? "sealed" : "(none)");
    out += "|" + text(WebServiceBroker::sendEmailTo("a@x.test", "b@x.test", "s", "b", false, credential));
    return out;
  };
  const ServiceCredential wrong{"alice", "wrong"};
  m_env.service().addAccount("carol", "carols-pass");
  const ServiceCredential carols{"carol", "carols-pass"};
  // The account's name with an empty password.
  const ServiceCredential none{"alice", ""};
  // One "(none)" each for the path, part-info, upload and encrypt requests, then false for the
  // email.
  const std::string refused = "(none)|(none)|(none)|(none)|false";
  // Emails go out only in the last two cases, one under carol's credential and one under alice's,
  // which is why the outbox ends with exactly two. With alice's credential the part info of the
  // new file reads True|False|0|0, and the 3-byte upload reads True|True|3 plus the CRC of "abc".
  run({
      {"without a password", [&] { return calls(&none); }, refused},
      {"with a wrong password", [&] { return calls(&wrong); }, refused},
      // Another account's credential opens no request that names alice; the
      // requests that name no account are that account's own.
      {"with another account's credential", [&] { return calls(&carols); }, "(none)|(none)|(none)|sealed|true"},
      {"with the account's credential", [&] { return calls(&m_alice); },
       "uploads\\alice\\REG2|True|False|0|0|True|True|3|" + crcText("abc") + "|sealed|true"},
  });
  // The refused requests left nothing behind.
  EXPECT_EQ(outboxMessages(), 2u);
}

// Parts are appended: 100000 plus 4567 bytes give 104567, with CheckSum the CRC of both parts
// together. protect2 must then match that exact size and the password.
TEST_P(WebMethodsServiceTest, UploadConfirmAndList) {
  std::optional<std::string> folder = phyPath();
  ASSERT_TRUE(folder);
  const std::string file = "\\home\\alice\\__A1.zip.aes256";
  const std::string first = test::randomBytes(100000, 1), second = test::randomBytes(4567, 2);
  Error error;
  run({
      {"GetServerPartInfo of a new file", [&] { return uploadText(partInfo(file, *folder, &error)); },
       "True|False|0|0"},
      {"UploadFilePart first part", [&] { return uploadText(upload(file, *folder, first, &error)); },
       "True|True|100000|" + crcText(first)},
      {"UploadFilePart next part", [&] { return uploadText(upload(file, *folder, second, &error)); },
       "True|True|104567|" + crcText(first + second)},
      {"GetServerPartInfo of the partial file", [&] { return uploadText(partInfo(file, *folder, &error)); },
       "True|True|104567|" + crcText(first + second)},
      {"GetServerPartInfo in a folder never handed out",
       [&] {
         // A folder the service never handed out is refused without an error being set: errorText
         // adds nothing, so the answer is just "(none)".
         std::string answer = uploadText(partInfo(file, "uploads\\alice\\other", &error));
         return answer + errorText(error);
       },
       "(none)"},
      {"UploadFilePart into a folder never handed out",
       [&] {
         std::string answer = uploadText(upload(file, "uploads\\alice\\other", first, &error));
         return answer + errorText(error);
       },
       "(none)"},
      {"protect2 wrong size", [&] { return text(protect(kPassword, *folder, "__A1.zip.aes256", 104566, &error)); },
       "false"},
      {"protect2 wrong password", [&] { return text(protect("wrong", *folder, "__A1.zip.aes256", 104567, &error)); },
       "false"},
      {"protect2 file never uploaded", [&] { return text(protect(kPassword, *folder, "__B2.zip.aes256", 10, &error)); },
       "false"},
      {"protect2", [&] { return text(protect(kPassword, *folder, "__A1.zip.aes256", 104567, &error)); }, "true"},
      {"protect2 repeated", [&] { return text(protect(kPassword, *folder, "__A1.zip.aes256", 104567, &error)); },
       "true"},
      {"GetAccountSystems after the backup",
       [&] { return text(WebServiceBroker::getAccountSystemsForUsername("alice", kPassword, m_server, &error)); },
       std::string("[") + kSystem + "]"},
  });
  // The shared error was never set by any case, including the refused ones.
  EXPECT_EQ(error.code, 0) << error.description;
  // One version, with the size given to protect2 and a blob holding both parts in order.
  auto versions = m_env.store().versions(m_env.store().accountNamed("alice")->id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].actualFilePath, "/home/alice/notes.txt");
  EXPECT_EQ(versions[0].byteCount, 104567);
  EXPECT_EQ(test::readFile(versions[0].blobPath), first + second);
}

// What a backup put on the service, found, restored and deleted again through
// the restore and delete wrappers; and a package confirmed file by file.
TEST_P(WebMethodsServiceTest, RestoreAndDelete) {
  std::optional<std::string> folder = phyPath();
  ASSERT_TRUE(folder);
  const std::string bytes = test::randomBytes(70000, 3);
  Error error;
  // This path uses forward slashes; after protect2 the file is listed under \\Root\home\alice as
  // notes.txt, the name protect gives.
  ASSERT_TRUE(upload("/home/alice/__A1.zip.aes256", *folder, bytes, &error)) << error.description;
  ASSERT_TRUE(protect(kPassword, *folder, "__A1.zip.aes256", bytes.size(), &error)) << error.description;

  // Prints each item as Type:Name, followed by the total the service reports.
  auto listing = [&](const std::string& password, const std::string& path) {
    Error e;
    int64_t total = -1;
    auto items = WebServiceBroker::getAccountFilesAndFoldersForUserName("alice", password, m_server, kSystem, path,
                                                                        "Name", true, 0, 50, &total, &e);
    std::string out = errorText(e);
    if (!items) return "(none)" + out;
    for (const PlistValue& item : *items) out += text(item.get("Type")) + ":" + text(item.get("Name")) + " ";
    return out + "total " + std::to_string(total);
  };
  // Returns the FileID of the only item in alice's home folder, or -1 when there is not exactly
  // one.
  auto fileId = [&]() -> int64_t {
    auto items = WebServiceBroker::getAccountFilesAndFoldersForUserName(
        "alice", kPassword, m_server, kSystem, "\\\\Root\\home\\alice", "Name", true, 0, 50, nullptr, nullptr);
    return items && items->size() == 1 ? (*items)[0].get("FileID")->integerValue(-1) : -1;
  };
  auto versions = [&](int64_t id) {
    Error e;
    auto list = WebServiceBroker::getFileVersionsForUsername("alice", kPassword, m_server, id, &e);
    std::string out = errorText(e);
    if (!list) return "(none)" + out;
    // Each version is printed as FDLIST followed by its FileListID, so the list starts with a key
    // such as "FDLIST42 ".
    for (const PlistValue& v : *list) out += "FDLIST" + text(v.get("FileListID")) + " ";
    return out;
  };
  auto search = [&](const std::string& pattern) {
    Error e;
    int64_t total = -1;
    auto hits = WebServiceBroker::searchFilesForUsername("alice", kPassword, m_server, std::nullopt, std::nullopt,
                                                         pattern, 0, 10, &total, &e);
    std::string out = errorText(e);
    if (!hits) return "(none)" + out;
    for (const PlistValue& h : *hits) out += text(h.get("Path")) + "|" + text(h.get("Name")) + " ";
    return out + "total " + std::to_string(total);
  };
  // Asks for recovery data for a version key. It then fetches the piece from DownLoadPath through
  // the service's own HTTP client, passing VListPK and DeltaPK from _RecoveryInfo as rand2 and
  // rand3.
  auto recover = [&](const std::string& key) {
    Error e;
    auto meta =
        WebServiceBroker::getMetaDataAboutFilesToRecoverForFileVersion(key, "alice", m_server, "", &e, &m_alice);
    if (!meta) return "(none)" + errorText(e);
    PlistValue answer(*meta);
    const PlistValue* recovery = answer.get("getMetaDataAboutFilesToRecoverResult");
    recovery = recovery ? recovery->get("Recovery") : nullptr;
    if (!recovery) return std::string("no recovery");
    // Fetch the piece the way a restore ticket does.
    std::string url = text(recovery->get("DownLoadPath"));
    const PlistValue* info =
        recovery->get("AdditionalInfo") ? recovery->get("AdditionalInfo")->get("_RecoveryInfo") : nullptr;
    if (!info || url.rfind("http://" + m_server, 0) != 0) return "no piece at " + url;
    auto res = m_env.service().client().Get(url.substr(7 + m_server.size()) + "?rand2=" + text(info->get("VListPK")) +
                                            "&rand3=" + text(info->get("DeltaPK")));
    if (!res) return std::string("download failed");
    return res->body == bytes ? std::string("restored intact") : "restored " + std::to_string(res->body.size());
  };

  const int64_t id = fileId();
  ASSERT_GT(id, 0);
  const std::string versionList = versions(id);
  ASSERT_EQ(versionList.rfind("FDLIST", 0), 0u) << versionList;
  // Keeps the first word, e.g. "FDLIST42"; recover receives it with "?-1" appended.
  const std::string listId = versionList.substr(0, versionList.find(' '));
  // The order matters: restoring comes before deleting, and the version check runs after the
  // deletion.
  run({
      {"GetAccountFilesAndFolders drives", [&] { return listing(kPassword, ""); }, "Folder:\\\\Root total 1"},
      {"GetAccountFilesAndFolders folder", [&] { return listing(kPassword, "\\\\Root\\home\\alice"); },
       "File:notes.txt total 1"},
      {"GetAccountFilesAndFolders wrong password", [&] { return listing("wrong", ""); },
       "(none) 250 Invalid credentials"},
      {"GetFileVersions unknown file", [&] { return versions(id + 1000); }, "(none) 250 File not found"},
      {"SearchFilesEx", [&] { return search("*NOTES*"); }, "\\\\Root\\home\\alice|notes.txt total 1"},
      {"SearchFilesEx without a hit", [&] { return search("nothing*"); }, "total 0"},
      {"getMetaDataAboutFilesToRecover", [&] { return recover(listId + "?-1"); }, "restored intact"},
      {"getMetaDataAboutFilesToRecover unknown version", [&] { return recover("FDLIST999999?-1"); }, "no recovery"},
      {"DeleteFilesInBulk",
       [&] { return text(WebServiceBroker::deleteFileVersionWithFileListID(listId, "alice", m_server, &m_alice)); },
       "true"},
      {"GetFileVersions after the deletion", [&] { return versions(id); }, "(none) 250 File not found"},
  });

  // A folder deleted in the background, polled until done.
  ASSERT_TRUE(upload("/home/alice/__B2.zip.aes256", *folder, bytes, &error));
  ASSERT_TRUE(protect(kPassword, *folder, "__B2.zip.aes256", bytes.size(), &error));
  // A wrong password gets no process id back.
  EXPECT_FALSE(WebServiceBroker::beginDeleteFolderForUsername("alice", "wrong", kSystem, "\\\\Root", m_server));
  // An unknown process id is reported as finished.
  EXPECT_TRUE(WebServiceBroker::checkDeleteFolderForUsername("alice", kPassword, "no-such-process", m_server));
  std::optional<std::string> process =
      WebServiceBroker::beginDeleteFolderForUsername("alice", kPassword, kSystem, "\\\\Root\\home", m_server);
  ASSERT_TRUE(process && !process->empty());
  // Polls every 50 ms for up to 30 s until the deletion reports done.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!WebServiceBroker::checkDeleteFolderForUsername("alice", kPassword, *process, m_server) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WebServiceBroker::cancelDeleteFolderForUsername("alice", kPassword, *process, m_server);  // too late: harmless
  // Deleting \\Root\home removed the second file, so the listing is empty, with total 0 and no
  // error text.
  EXPECT_EQ(listing(kPassword, "\\\\Root\\home\\alice"), "total 0");
}

// A zip holding one file is uploaded and unpacked by the prepare call; the inner file can then be
// confirmed by protect2 under its own name and size.
TEST_P(WebMethodsServiceTest, PackagesAreConfirmedFileByFile) {
  std::optional<std::string> folder = phyPath();
  ASSERT_TRUE(folder);
  test::TempDir dir;
  const std::string a = test::randomBytes(5000, 4);
  test::writeFile(dir / "__a.zip.aes256", a);
  ASSERT_TRUE(ZipUtilities::zipFile((dir / "__a.zip.aes256").string(), (dir / "pkg.zip").string(), {}));
  const std::string package = test::readFile(dir / "pkg.zip");
  Error error;
  ASSERT_TRUE(upload("/home/alice/__pkg.zip", *folder, package, &error)) << error.description;
  const std::string path = *folder + "\\__pkg.zip";
  auto prepare = [&](const std::string& password, uint64_t size) {
    Error e;
    bool ok =
        WebServiceBroker::preparePackagedFilesForProtectionForUserName("alice", password, m_server, path, size, &e);
    return text(ok) + errorText(e);
  };
  // The mismatch is provoked by claiming one byte more than the package holds.
  run({
      {"size mismatch", [&] { return prepare(kPassword, package.size() + 1); },
       "false 250 WebMethod PreparePackagedFilesForProtection returned PackageSizeMismatch result"},
      {"wrong password", [&] { return prepare("wrong", package.size()); },
       "false 250 WebMethod PreparePackagedFilesForProtection returned InvalidCredentials result"},
      {"unpacked", [&] { return prepare(kPassword, package.size()); }, "true"},
      {"file of the package confirmed",
       [&] { return text(protect(kPassword, *folder, "__a.zip.aes256", a.size(), &error)); }, "true"},
  });
}

// With the service host unreachable no SOAP call leaves the machine: those
// that take an error get 250; the others report failure by value.
TEST(WebMethodsUnreachableTest, SoapCallsFailAtOnce) {
  // .invalid names never resolve, so no call can reach the service.
  test::ServiceBundle env("quayside-test.invalid");
  env.service().addAccount("alice", kPassword);
  const std::string server = env.address();
  auto withError = [](const std::function<bool(Error*)>& call) {
    Error error;
    bool ok = call(&error);
    return text(ok) + errorText(error);
  };
  // The failure every call that takes an Error must report.
  const std::string unreachable =
      "false 250 Sorry, we can't sign you in right now. Please check your Internet connection before trying again.";
  // Calls without an Error out-parameter only return false or "(none)".
  for (const Case& c : std::vector<Case>{
           {"Authenticate",
            [&] {
              return withError(
                  [](Error* e) { return bool(WebServiceBroker::authenticateForUsername("alice", kPassword, e)); });
            },
            unreachable},
           {"GetAccountSystems",
            [&] {
              return withError([&](Error* e) {
                return bool(WebServiceBroker::getAccountSystemsForUsername("alice", kPassword, server, e));
              });
            },
            unreachable},
           {"protect2",
            [&] {
              return withError([&](Error* e) {
                return WebServiceBroker::protect2UploadedFileForUser("alice", kPassword, server, "n", "/n", 1, "e", 1,
                                                                     "f", std::chrono::system_clock::now(), false, "s",
                                                                     0, "k", false, 1, 0, e);
              });
            },
            unreachable},
           {"GetAccountInfo",
            [&] { return text(bool(WebServiceBroker::getAccountInfoForUsername2("alice", kPassword))); }, "false"},
           {"getenckey", [&] { return text(WebServiceBroker::getEncKeyForUserName("alice", kPassword, server)); },
            "(none)"},
           {"EncryptString", [&] { return text(WebServiceBroker::encryptString("x")); }, "(none)"},
           {"sendEmail", [&] { return text(WebServiceBroker::sendEmailTo("a@x.test", "b@x.test", "s", "b", false)); },
            "false"},
           {"LogEvent",
            [&] {
              return text(WebServiceBroker::centralMonitoringLogEvent("BackupStarted", "alice", "t", "s", 0, 0, 0, 0, 0,
                                                                      0, 0, 0, 0));
            },
            "false"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Not even an outbox directory exists, so sendEmail never reached the service.
  EXPECT_FALSE(std::filesystem::exists(env.service().dataDirectory() / "outbox"));
}

// Every case of the fixture runs under each relay mode.
INSTANTIATE_TEST_SUITE_P(Transports, WebMethodsServiceTest, test::kRelayModes, test::relayModeName);

}  // namespace
}  // namespace qs
