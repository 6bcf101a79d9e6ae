// The resumable upload against a real quayside-service: parts from the
// server's offset, resuming a partial copy, and the size and CRC-32 checks
// that decide whether an upload counts.

#include <gtest/gtest.h>

#include "engine/ProtectTestSupport.h"
#include "engine/UploadFileInfo.h"
#include "util/Base64.h"
#include "webservice/BackupService.h"
#include "webservice/WebServiceBroker.h"

namespace qs {
namespace {

// Checksums print as lowercase hex without leading zeros: 0x00abcdef gives "abcdef" and 0 gives
// "0".
TEST(UploadFileInfoTest, ChecksumTextAndServerReplies) {
  EXPECT_EQ(UploadFileInfo::checkSumString(0x00abcdefu), "abcdef");
  EXPECT_EQ(UploadFileInfo::checkSumString(0), "0");
  EXPECT_EQ(UploadFileInfo::checkSumString(0xFFFFFFFFu), "ffffffff");

  UploadFileInfo info;
  info.setFilepath("/home/ann/__A.zip.aes256");
  // requestFilepath turns each slash into a backslash, while filepath keeps the path as it was
  // set.
  EXPECT_EQ(info.requestFilepath(), "\\home\\ann\\__A.zip.aes256");
  EXPECT_EQ(info.filepath(), "/home/ann/__A.zip.aes256");

  struct Case {
    const char* name;
    PlistValue::Dictionary reply;
    bool accepted;
    uint64_t size;
    bool exists;
  };
  // A reply is accepted only when Size is present and parses fully as a non-negative number.
  // Exists is true here only with the value True, and a missing Exists reads as false. A refused
  // reply leaves size 0 and existsOnServer false.
  const Case cases[] = {
      {"partial copy",
       {{"Size", PlistValue("1500")}, {"Exists", PlistValue("True")}, {"CheckSum", PlistValue("9a")}},
       true,
       1500,
       true},
      {"no copy", {{"Size", PlistValue("0")}, {"Exists", PlistValue("False")}}, true, 0, false},
      {"Exists missing", {{"Size", PlistValue("7")}}, true, 7, false},
      {"negative size", {{"Size", PlistValue("-5")}, {"Exists", PlistValue("True")}}, false, 0, false},
      {"size with text", {{"Size", PlistValue("12abc")}, {"Exists", PlistValue("True")}}, false, 0, false},
      {"no size", {{"Exists", PlistValue("True")}}, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so a refused reply is checked against the default values.
    UploadFileInfo server;
    EXPECT_EQ(server.takeServerReply(c.reply), c.accepted);
    EXPECT_EQ(server.size, c.size);
    EXPECT_EQ(server.existsOnServer, c.exists);
  }
}

class UploadTest : public ::testing::Test {
 protected:
  // The case names below expect parts of 1000 bytes from a world built with this value.
  UploadTest() : world(1000) {}

  test::ProtectWorld world;
};

TEST_F(UploadTest, PartsFollowTheServersOffsetAndTheCopyMustMatch) {
  // Different seeds make other a distinct byte string, which gives the server a copy that does not
  // match file.
  const std::string file = test::randomBytes(2500, 7);
  const std::string other = test::randomBytes(3000, 8);
  struct Case {
    const char* name;
    std::string serverHolds;  // sent before the upload (empty: nothing)
    bool succeeds;
    std::vector<double> partFractions;  // "Uploading" progress after each part
    bool damageHeld = false;            // a byte of the held copy flipped on the server's disk
  };
  // The fractions follow from 2500 bytes sent in parts of 1000: 1000/2500 = 0.4, 2000/2500 = 0.8,
  // then 1.0. When 1500 bytes are held, one part of the remaining 1000 bytes reaches 1.0. A
  // damaged held copy is sent again in three parts.
  const Case cases[] = {
      {"fresh upload in parts of 1000, 1000 and 500", "", true, {0.4, 0.8, 1.0}},
      {"resumes after 1500 bytes held", file.substr(0, 1500), true, {1.0}},
      {"whole file already held: nothing sent", file, true, {}},
      {"same size, other checksum: refused unsent", other.substr(0, 2500), false, {}},
      {"server copy larger: refused", other, false, {}},
      {"held prefix differs: final checksum refuses", other.substr(0, 1500), false, {1.0}},
      {"held prefix damaged on the server: sent again whole", file.substr(0, 1500), true, {0.4, 0.8, 1.0}, true},
      {"whole file held but damaged: sent again whole", file, true, {0.4, 0.8, 1.0}, true},
  };
  const std::string server = world.service().address();
  const ServiceCredential credential{test::kUser, test::kPassword};
  // All cases share this upload folder, so each case needs its own file name to keep the server's
  // copies apart.
  const std::optional<std::string> folder =
      WebServiceBroker::getUploadServerPathForUsername(test::kUser, server, "6F2A-TEST-REG", &credential);
  ASSERT_TRUE(folder);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "__case" + std::to_string(index++) + ".zip.aes256";
    const std::filesystem::path local = world.workingDirectory() / name;
    test::writeFile(local, file);
    // Seeds the server's copy by posting one part straight to the service, and checks that the
    // server reports exactly that many bytes held.
    if (!c.serverHolds.empty()) {
      httplib::Headers h = service::test::uploadHeaders(test::kUser, *folder, local.string());
      h.emplace("X-Quayside-PartSize", std::to_string(c.serverHolds.size()));
      auto res = world.service().client().Post("/upload/part", h, c.serverHolds, "application/octet-stream");
      ASSERT_TRUE(res);
      ASSERT_EQ(res->get_header_value("Size"), std::to_string(c.serverHolds.size()));
    }
    if (c.damageHeld) {
      // Flips the low bit of byte 700 in the stored blob; both damaged cases hold at least 1500
      // bytes, so the index is in range.
      auto folderId = world.service().store().uploadFolder(world.serviceAccountId(), *folder);
      ASSERT_TRUE(folderId);
      auto held = world.service().store().upload(*folderId, name);
      ASSERT_TRUE(held);
      std::string bytes = test::readFile(held->blobPath);
      bytes[700] = static_cast<char>(bytes[700] ^ 1);
      test::writeFile(held->blobPath, bytes);
    }

    // A new run for each case, pointed at the shared folder and given a service for the test
    // credential; the recorder takes only this run's progress posts.
    auto run = world.makeRun();
    run->setUploadServerPath(*folder);
    run->setBackupService(makeAccountService(credential, server));
    test::ProtectWorld::Recorder progress(ProtectOperation::kProgressHandlerNotification, run.get());
    Error error;
    const std::optional<UploadFileInfo> result =
        run->uploadFileFromPath(local.string(), file.size(), world.account(), nullptr, &error);
    EXPECT_EQ(result.has_value(), c.succeeds) << error.description;
    if (!c.succeeds) {
      // Every refusal, whether before sending or after the final check, must report
      // kServiceFailure.
      EXPECT_EQ(error.code, Error::kServiceFailure);
    }

    // The first two "Uploading" reports come before any part (the start and
    // the server's offset); each later one follows a part.
    std::vector<double> fractions;
    // Cases that send nothing leave fractions empty, because only the two reports made before any
    // part are posted.
    int uploading = 0;
    for (const auto& info : progress.posted()) {
      if (info.at("taskName").stringValue() != "Uploading") continue;
      if (++uploading > 2) fractions.push_back(info.at("value").realValue());
    }
    ASSERT_EQ(fractions.size(), c.partFractions.size());
    for (size_t i = 0; i < fractions.size(); ++i) EXPECT_NEAR(fractions[i], c.partFractions[i], 1e-9);

    // A successful upload must report the full size and the CRC-32 of the whole file, started from
    // 0, in lowercase hex. The server's blob must equal the file byte for byte, which also proves
    // that a damaged copy was replaced.
    if (c.succeeds) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->size, file.size());
      EXPECT_EQ(result->checkSum, UploadFileInfo::checkSumString(Base64::updateCRC32(0, file.data(), file.size())));
      auto folderId = world.service().store().uploadFolder(world.serviceAccountId(), *folder);
      ASSERT_TRUE(folderId);
      auto held = world.service().store().upload(*folderId, name);
      ASSERT_TRUE(held);
      EXPECT_EQ(test::readFile(held->blobPath), file);
    }
  }
}

}  // namespace
}  // namespace qs
