// The client's own wrappers of the restore and deletion methods against the
// service: SOAP calls through the real SoapRelay helper and template
// requests, with the shipped settings file pointed at a service on a free
// loopback port, so the answers are read exactly as the client reads them.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/ServiceTestSupport.h"
#include "webservice/WebServiceBroker.h"
#include "webservice/WebServiceTestSupport.h"

namespace qs::service {
namespace {

using test::RunningService;

class ServiceClientRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password holds characters that are special in XML, so each SOAP call below also shows
    // that it survives the envelope unchanged.
    m_service.addAccount("alice", "pw <&>");
    std::string settings = qs::test::readFile(QS_SOURCE_DIR "/bundle/Resources/WebServicesSettings.plist");
    ASSERT_FALSE(settings.empty());
    for (size_t at; (at = settings.find("127.0.0.1:8470")) != std::string::npos;)
      settings.replace(at, 14, m_service.address());
    Error error;
    std::optional<PlistValue> plist = PlistValue::fromBytes(settings, &error);
    ASSERT_TRUE(plist) << error.description;
    m_bundle = std::make_unique<qs::test::TestBundle>(&*plist);
    // The wrapper calls below take this address as the backup server.
    m_server = m_service.address();
    std::optional<std::string> folder =
        WebServiceBroker::getUploadServerPathForUsername("alice", m_server, std::string("REG"), &m_alice);
    ASSERT_TRUE(folder);
    m_folder = *folder;
  }

  // Uploads and confirms one file the way a backup does.
  void backUp(const std::string& folder, const std::string& name, const std::string& bytes) {
    // The counter gives each upload its own encrypted name, "__1.zip.aes256", "__2.zip.aes256" and
    // so on. This keeps the second backup from landing on the first one's part.
    std::string uploadName = "__" + std::to_string(++m_uploads) + ".zip.aes256";
    httplib::Headers h = test::uploadHeaders("alice", m_folder, "/w/" + uploadName);
    // The part size equals the whole byte count, so one part carries the complete file.
    h.emplace("X-Quayside-PartSize", std::to_string(bytes.size()));
    ASSERT_TRUE(m_service.client().Post("/upload/part", h, bytes, "application/octet-stream"));
    Error error;
    // The sizes in KiB come from integer division, so 5000 bytes gives 4 and the four bytes of
    // "plan" give 0. The exact byte count is passed as well.
    ASSERT_TRUE(WebServiceBroker::protect2UploadedFileForUser(
        "alice", "pw <&>", m_server, name, folder, bytes.size() / 1024, uploadName, bytes.size() / 1024, m_folder,
        std::chrono::system_clock::now(), false, "alice-laptop", 0, "k", true, bytes.size(), -1, &error))
        << error.description;
  }

  // An empty optional, meaning the call failed, yields an empty list, so a failure shows in the
  // EXPECT output as a list mismatch. An entry without a Name shows as "?".
  std::vector<std::string> names(const std::optional<PlistValue::Array>& entries) {
    std::vector<std::string> result;
    if (entries)
      for (const PlistValue& e : *entries) result.push_back(e.get("Name") ? e.get("Name")->stringValue() : "?");
    return result;
  }

  RunningService m_service;
  std::unique_ptr<qs::test::TestBundle> m_bundle;
  std::string m_server, m_folder;
  // This credential must match the password given to addAccount, because the folder lookup and the
  // recovery calls are answered only with it.
  const ServiceCredential m_alice{"alice", "pw <&>"};
  // Only backUp advances this counter, which numbers the upload names.
  int m_uploads = 0;
};

TEST_F(ServiceClientRestoreTest, BrowseRestoreAndDeleteThroughTheClientWrappers) {
  // At 5000 bytes the file is larger than one KiB, so the byte-for-byte download check covers real
  // content.
  const std::string bytes = qs::test::randomBytes(5000, 7);
  backUp(R"(\\Root\home\alice)", "notes.txt", bytes);
  backUp(R"(\\Root\home\alice\Docs)", "plan.md", "plan");

  Error error;
  int64_t total = -1;
  // With an empty path the listing shows only the top level, the single \\Root drive, and total
  // becomes 1.
  auto drives = WebServiceBroker::getAccountFilesAndFoldersForUserName("alice", "pw <&>", m_server, "alice-laptop", "",
                                                                       "Name", true, 0, 50, &total, &error);
  EXPECT_EQ(names(drives), std::vector<std::string>{R"(\\Root)"}) << error.description;
  EXPECT_EQ(total, 1);
  auto files = WebServiceBroker::getAccountFilesAndFoldersForUserName(
      "alice", "pw <&>", m_server, "alice-laptop", R"(\\Root\home\alice)", "Name", true, 0, 50, &total, &error);
  // Docs appears as a folder because plan.md was backed up below it. The expected order puts it
  // before notes.txt.
  ASSERT_EQ(names(files), (std::vector<std::string>{"Docs", "notes.txt"}));
  const PlistValue& notes = (*files)[1];
  EXPECT_EQ(notes.get("Type")->stringValue(), "File");
  EXPECT_EQ(notes.get("Path")->stringValue(), R"(\\Root\home\alice)");
  // The pattern is upper case while the file name is lower case, so this expectation requires the
  // search to ignore case. It must also leave notes.txt out.
  auto hits = WebServiceBroker::searchFilesForUsername("alice", "pw <&>", m_server, std::nullopt, std::nullopt,
                                                       "*PLAN*", 0, 50, &total, &error);
  EXPECT_EQ(names(hits), std::vector<std::string>{"plan.md"});

  // FileID arrives as a string and is parsed to the integer the versions call takes.
  int64_t fileId = std::stoll(notes.get("FileID")->stringValue());
  auto versions = WebServiceBroker::getFileVersionsForUsername("alice", "pw <&>", m_server, fileId, &error);
  // notes.txt was backed up once, so exactly one version is expected.
  ASSERT_TRUE(versions && versions->size() == 1) << error.description;
  const std::string list = (*versions)[0].get("FileListID")->stringValue();
  EXPECT_EQ((*versions)[0].get("DeltaDetailsID")->stringValue(), "0");

  // The recovery key is built from the version's FileListID in the form this wrapper takes.
  auto meta = WebServiceBroker::getMetaDataAboutFilesToRecoverForFileVersion("FDLIST" + list + "?-1", "alice", m_server,
                                                                             "", &error, &m_alice);
  ASSERT_TRUE(meta) << error.description;
  const PlistValue answer(*meta);
  const PlistValue* result = answer.get("getMetaDataAboutFilesToRecoverResult");
  ASSERT_TRUE(result && result->get("Recovery"));
  const PlistValue* recovery = result->get("Recovery");
  const PlistValue* info = recovery->get("AdditionalInfo")->get("_RecoveryInfo");
  ASSERT_TRUE(info && info->isDictionary());  // one piece: the whole file
  // The download URL is DownLoadPath with the piece's VListPK and DeltaPK appended as the rand2
  // and rand3 query parameters.
  std::string url = recovery->get("DownLoadPath")->stringValue() + "?rand2=" + info->get("VListPK")->stringValue() +
                    "&rand3=" + info->get("DeltaPK")->stringValue();
  std::string prefix = "http://" + m_server;
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  auto download = m_service.client().Get(url.substr(prefix.size()));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  // Comparing with == inside EXPECT_TRUE means a failure does not print 5000 bytes.
  EXPECT_TRUE(download->body == bytes);

  // Deleting the only version by its list key removes notes.txt from the listing, so only the Docs
  // folder remains.
  EXPECT_TRUE(WebServiceBroker::deleteFileVersionWithFileListID("FDLIST" + list, "alice", m_server, &m_alice));
  EXPECT_EQ(
      names(WebServiceBroker::getAccountFilesAndFoldersForUserName(
          "alice", "pw <&>", m_server, "alice-laptop", R"(\\Root\home\alice)", "Name", true, 0, 50, &total, &error)),
      std::vector<std::string>{"Docs"});

  // Deleting \\Root\home, the folder above alice's, is expected to remove every stored file of
  // hers. The call returns the id of a deletion process.
  std::optional<std::string> process =
      WebServiceBroker::beginDeleteFolderForUsername("alice", "pw <&>", "alice-laptop", R"(\\Root\home)", m_server);
  ASSERT_TRUE(process);
  bool ended = false;
  // The test polls at most 100 times, 50 ms apart, which allows about five seconds for the
  // deletion to finish.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = WebServiceBroker::checkDeleteFolderForUsername("alice", "pw <&>", *process, m_server);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  // The store is checked directly: the job must be marked Completed, and alice must have no stored
  // files left.
  EXPECT_EQ(m_service.store().deletionJob(m_service.store().accountNamed("alice")->id, *process)->state,
            DeletionState::Completed);
  EXPECT_TRUE(m_service.store().storedFiles(m_service.store().accountNamed("alice")->id, "").empty());
  // Wrong password: no process, and a check that may stop polling.
  EXPECT_FALSE(WebServiceBroker::beginDeleteFolderForUsername("alice", "pw", "alice-laptop", "", m_server));
  EXPECT_TRUE(WebServiceBroker::checkDeleteFolderForUsername("alice", "pw", *process, m_server));
}

}  // namespace
}  // namespace qs::service
