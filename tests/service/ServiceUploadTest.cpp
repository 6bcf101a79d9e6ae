// Resumable uploads and their confirmation by protect2 over real HTTP:
// parts that grow the server's copy, resumption after a restart or a lost
// connection, and requests that must not reach another account's files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/StringFormat.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using test::callSoap;
using test::RunningService;
using test::uploadHeaders;

// Makes deterministic pseudo-random bytes, so a test can compare what the service holds with what
// it sent. Each seed starts its own 32-bit linear congruential state, and each byte is the top 8
// bits of the next state. The same (size, seed) always yields the same string, so pattern(700, 3)
// sent twice is the same file.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Lowercase hex CRC-32 of the bytes, started from 0 and printed without leading zeros. This is the
// text that CheckSum headers are compared against; for no bytes the CRC is 0, which gives the "0"
// an empty upload reports.
std::string crcText(const std::string& bytes) {
  return stringWithFormat("%x", Base64::updateCRC32(0, bytes.data(), bytes.size()));
}

// One answer to /upload/partinfo or /upload/part. When no response came, every field stays empty
// and httpStatus stays 0.
struct PartReply {
  int httpStatus = 0;
  std::string status, exists, size, checkSum;
};

// Each test starts a fresh service with two accounts, and each account has its own upload folder
// handed out by GetPhyPath.
class ServiceUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service.addAccount("alice", "pw-alice");
    m_service.addAccount("bob", "pw-bob");
    m_aliceFolder = phyPath("alice", "REG-A");
    m_bobFolder = phyPath("bob", "REG-B");
    // Folder texts are backslash-separated paths of the form uploads\<user>\<registry id>. The
    // cases below that try to climb out of a folder build on this form.
    ASSERT_EQ(m_aliceFolder, "uploads\\alice\\REG-A");
  }

  // Calls GetPhyPath on /soap/server and returns the folder text that the upload headers and
  // protect2 must carry.
  std::string phyPath(const std::string& user, const std::string& registryId) {
    return callSoap(m_service, "GetPhyPath", {{"userName", user}, {"strRegistryId", registryId}},
                    "/soap/server")["GetPhyPathResult"];
  }

  // A missing header comes back from get_header_value as an empty string. This is how the refusal
  // cases see an empty Size.
  static PartReply reply(const httplib::Result& res) {
    if (!res) return {};
    return {res->status, res->get_header_value("Status"), res->get_header_value("Exists"),
            res->get_header_value("Size"), res->get_header_value("CheckSum")};
  }
  PartReply partInfo(const httplib::Headers& headers) {
    return reply(m_service.client().Get("/upload/partinfo", headers));
  }
  // Adds X-Quayside-PartSize equal to the body length, which the service checks against the body
  // it receives. The headers are taken by value, so a caller's set never gains this header and can
  // be reused for partinfo.
  PartReply sendPart(httplib::Headers headers, const std::string& bytes) {
    headers.emplace("X-Quayside-PartSize", std::to_string(bytes.size()));
    return reply(m_service.client().Post("/upload/part", headers, bytes, "application/octet-stream"));
  }

  // Confirms an upload with protect2. encryptedFileSize is the byte count in KiB by integer
  // division (2500 gives "2"), while lngFileSizeInBytesFromClient carries the exact count. An
  // empty deltaOf sends isDelta 0 and baseline 0; otherwise isDelta is 1 and deltaOf is the
  // baseline version id.
  std::string protect(const std::string& user, const std::string& password, const std::string& folder,
                      const std::string& encryptedName, size_t byteCount,
                      const std::string& path = "/home/alice/notes.txt", const std::string& deltaOf = "") {
    return callSoap(m_service, "protect2",
                    {{"userName", user},
                     {"password", password},
                     {"actualFileName", "notes.txt"},
                     {"actualFilePath", path},
                     {"actualFileSize", "12"},
                     {"encryptedFileName", encryptedName},
                     {"encryptedFileSize", std::to_string(byteCount / 1024)},
                     {"encryptedFilePath", folder},
                     {"clientDate", "2013-05-07 14:03:09"},
                     {"isDelta", deltaOf.empty() ? "0" : "1"},
                     {"systemName", "alice-laptop"},
                     {"cacheFileSize", "0"},
                     {"uniqueKey", "k1"},
                     {"iIsCompressed", "1"},
                     {"lngFileSizeInBytesFromClient", std::to_string(byteCount)},
                     {"lngBaselinePkForThisDelta", deltaOf.empty() ? "0" : deltaOf}},
                    "/soap/server")["protect2Result"];
  }

  // Reads the upload record straight from the store. It dereferences the account and the folder
  // lookups, so both must exist; the optional it returns is empty once the upload has been dropped
  // or confirmed.
  std::optional<UploadState> held(const std::string& user, const std::string& folder, const std::string& fileName) {
    return m_service.store().upload(*m_service.store().uploadFolder(m_service.store().accountNamed(user)->id, folder),
                                    fileName);
  }

  RunningService m_service;
  std::string m_aliceFolder, m_bobFolder;
};

TEST_F(ServiceUploadTest, PartsGrowTheCopyAndResumeAfterARestart) {
  const std::string file = pattern(2500, 1);
  httplib::Headers h = uploadHeaders("alice", m_aliceFolder, "C:\\Users\\alice\\__A1.zip.aes256");
  // Before any part arrives, partinfo answers 200 with Status True, Exists False, Size 0 and
  // CheckSum 0.
  PartReply none = partInfo(h);
  EXPECT_EQ(none.httpStatus, 200);
  EXPECT_EQ(none.status, "True");
  EXPECT_EQ(none.exists, "False");
  EXPECT_EQ(none.size, "0");
  EXPECT_EQ(none.checkSum, "0");

  // Sends three parts of the 2500-byte file, at offsets 0, 1000 and 2000. The last substr is only
  // 500 bytes long, so Size goes 1000, 2000, 2500, and each CheckSum covers the whole prefix held
  // so far.
  size_t offsets[] = {0, 1000, 2000};
  for (size_t offset : offsets) {
    if (offset == 1000) m_service.restart();  // what is held survives a restart
    PartReply before = partInfo(h);
    // Before each part, partinfo reports exactly the offset the next part must start from,
    // including just after the restart.
    ASSERT_EQ(before.size, std::to_string(offset));
    std::string part = file.substr(offset, 1000);
    PartReply after = sendPart(h, part);
    EXPECT_EQ(after.status, "True");
    EXPECT_EQ(after.exists, "True");
    EXPECT_EQ(after.size, std::to_string(offset + part.size()));
    EXPECT_EQ(after.checkSum, crcText(file.substr(0, offset + part.size())));
  }
  // The same file name under a "/" path is the same upload.
  PartReply info = partInfo(uploadHeaders("alice", m_aliceFolder, "/home/alice/__A1.zip.aes256"));
  EXPECT_EQ(info.size, "2500");
  EXPECT_EQ(info.checkSum, crcText(file));

  // The confirmed byte count must equal the 2500 bytes held for the upload to become a version.
  ASSERT_EQ(protect("alice", "pw-alice", m_aliceFolder, "__A1.zip.aes256", 2500), "Success");
  std::optional<AccountRecord> alice = m_service.store().accountNamed("alice");
  std::vector<VersionRecord> versions = m_service.store().versions(alice->id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].systemName, "alice-laptop");
  EXPECT_EQ(versions[0].actualFilePath, "/home/alice/notes.txt");
  EXPECT_EQ(versions[0].byteCount, 2500);
  EXPECT_EQ(qs::test::readFile(versions[0].blobPath), file);
  // rfind(..., 0) == 0 is a prefix test, so the blob must lie under the service's data directory.
  EXPECT_TRUE(versions[0].blobPath.string().rfind(m_service.dataDirectory().string(), 0) == 0);
}

TEST_F(ServiceUploadTest, BytesOfAnUnrecordedAppendAreDropped) {
  // A crash between writing a part and recording it leaves bytes the service
  // never acknowledged; the client resends from the recorded size.
  const std::string file = pattern(1500, 2);
  httplib::Headers h = uploadHeaders("alice", m_aliceFolder, "__B.zip.aes256");
  ASSERT_EQ(sendPart(h, file.substr(0, 1000)).size, "1000");
  std::optional<UploadState> state = m_service.store().upload(
      *m_service.store().uploadFolder(m_service.store().accountNamed("alice")->id, m_aliceFolder), "__B.zip.aes256");
  ASSERT_TRUE(state);
  { std::ofstream(state->blobPath, std::ios::app) << "stray bytes from a crash"; }
  // partinfo still reports 1000, so the size comes from the record and not from the file length.
  EXPECT_EQ(partInfo(h).size, "1000");
  PartReply after = sendPart(h, file.substr(1000));
  EXPECT_EQ(after.size, "1500");
  EXPECT_EQ(after.checkSum, crcText(file));
  // After the next part, the blob holds exactly the 1500 sent bytes: the stray tail was cut before
  // the part was appended.
  EXPECT_EQ(qs::test::readFile(state->blobPath), file);
}

TEST_F(ServiceUploadTest, IncompletePartsAreNotAppended) {
  httplib::Headers h = uploadHeaders("alice", m_aliceFolder, "__C.zip.aes256");
  // These 10 bytes are the only ones that may be held when the test ends.
  ASSERT_EQ(sendPart(h, "0123456789").size, "10");

  // The part-size header disagrees with the body.
  httplib::Headers wrongSize = h;
  // The header announces 20 bytes while the body has 10.
  wrongSize.emplace("X-Quayside-PartSize", "20");
  PartReply refused =
      reply(m_service.client().Post("/upload/part", wrongSize, "abcdefghij", "application/octet-stream"));
  EXPECT_EQ(refused.status, "False");

  // The connection drops before the announced body is complete.
  int fd = test::connectToService(m_service.port());
  ASSERT_GE(fd, 0);
  std::string request = "POST /upload/part HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n";
  for (const auto& [name, value] : h) request += name + ": " + value + "\r\n";
  request += "\r\n" + std::string(400, 'x');
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  close(fd);

  // Oversized parts are refused before they are read.
  RunningService small([] {
    ServiceOptions o;
    o.maxPartBytes = 4096;
    return o;
  }());
  small.addAccount("alice", "pw");
  std::string folder = callSoap(small, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}},
                                "/soap/server")["GetPhyPathResult"];
  httplib::Headers sh = uploadHeaders("alice", folder, "__D");
  auto big = small.client().Post("/upload/part", sh, std::string(8192, 'y'), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(reply(small.client().Get("/upload/partinfo", sh)).exists, "False");

  // The dropped connection is handled asynchronously by the service, so this polls for up to 100 ×
  // 10 ms. The upload must still hold exactly "0123456789".
  for (int i = 0; i < 100 && partInfo(h).size != "10"; ++i) usleep(10000);
  PartReply info = partInfo(h);
  EXPECT_EQ(info.size, "10");
  EXPECT_EQ(info.checkSum, crcText("0123456789"));
}

TEST_F(ServiceUploadTest, PipelinedRequestsAfterATrickledPartAreEachAnswered) {
  // One connection: a 1 MiB part whose body arrives in uneven pieces, with
  // a part info request and a second part written right behind it (in the
  // same write as the body's end). Bytes read ahead with the first body
  // belong to the next requests, and each is answered in order.
  httplib::Headers h = uploadHeaders("alice", m_aliceFolder, "__P.zip.aes256");
  const std::string first = pattern(1u << 20, 7), second = pattern(70000, 8);
  // Builds a raw HTTP/1.1 request carrying h's headers. Content-Length is added for any POST and
  // for any non-empty body, so the GET for partinfo goes without one.
  auto request = [&](const char* method, const char* path, const std::string& body) {
    std::string text = std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [name, value] : h) text += name + ": " + value + "\r\n";
    if (!body.empty() || std::string(method) == "POST")
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  };
  const std::string firstPart = request("POST", "/upload/part", first);
  const std::string bytes =
      firstPart + request("GET", "/upload/partinfo", "") + request("POST", "/upload/part", second);
  // The byte offset at which the first request, headers and 1 MiB body, ends inside bytes.
  const size_t firstEnds = firstPart.size();

  int fd = test::connectToService(m_service.port());
  ASSERT_GE(fd, 0);
  // The writes are 17, 83, 3996 and 295904 bytes long, then run up to five bytes before the first
  // body ends; the 20 ms pauses let the service read each piece on its own. The final write joins
  // those five bytes with the whole partinfo request and the second part.
  const size_t cuts[] = {17, 100, 4096, 300000, firstEnds - 5};
  size_t sent = 0;
  for (size_t cut : cuts) {
    ASSERT_EQ(write(fd, bytes.data() + sent, cut - sent), static_cast<ssize_t>(cut - sent));
    sent = cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(write(fd, bytes.data() + sent, bytes.size() - sent), static_cast<ssize_t>(bytes.size() - sent));

  std::string answers;
  char buf[4096];
  ssize_t n;
  auto count = [&] {
    size_t found = 0;
    for (size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++found;
    return found;
  };
  // Keeps reading until three status lines have arrived and the last header block is complete,
  // which is when the final "\r\n\r\n" comes after the final "HTTP/1.1 ". It stops early on EOF or
  // a read error.
  while ((count() < 3 || answers.rfind("\r\n\r\n") < answers.rfind("HTTP/1.1 ")) && (n = read(fd, buf, sizeof buf)) > 0)
    answers.append(buf, static_cast<size_t>(n));
  close(fd);
  ASSERT_EQ(count(), 3u) << answers;
  // The expected sizes are 1048576 after the first part and 1118576 after both.
  const std::string afterFirst = std::to_string(first.size()), afterBoth = std::to_string(first.size() + second.size());
  // a1 (answer to the first part) and a2 (answer to partinfo) both report 1048576, and a3 (answer
  // to the second part) reports 1118576. a2 before a3 shows the answers came back in request
  // order.
  const size_t a1 = answers.find("Size: " + afterFirst), a2 = answers.find("Size: " + afterFirst, a1 + 1),
               a3 = answers.find("Size: " + afterBoth);
  EXPECT_NE(a1, std::string::npos) << answers;
  EXPECT_NE(a2, std::string::npos) << answers;
  EXPECT_NE(a3, std::string::npos) << answers;
  EXPECT_LT(a2, a3);

  PartReply info = partInfo(h);
  EXPECT_EQ(info.size, afterBoth);
  EXPECT_EQ(info.checkSum, crcText(first + second));
}

TEST_F(ServiceUploadTest, ConcurrentPartsOfOneFileEachLandWhole) {
  // Parts racing for the same file are appended one at a time: the recorded
  // size and CRC always describe exactly the bytes held.
  httplib::Headers h = uploadHeaders("alice", m_aliceFolder, "__R.zip.aes256");
  // 6 threads × 10 parts × 3000 bytes gives 180000 bytes expected in the end.
  constexpr int kThreads = 6, kParts = 10, kPartBytes = 3000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kParts; ++p)
        if (sendPart(h, std::string(kPartBytes, static_cast<char>('a' + t))).status != "True") ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  PartReply info = partInfo(h);
  EXPECT_EQ(info.size, std::to_string(kThreads * kParts * kPartBytes));
  std::optional<UploadState> state = m_service.store().upload(
      *m_service.store().uploadFolder(m_service.store().accountNamed("alice")->id, m_aliceFolder), "__R.zip.aes256");
  ASSERT_TRUE(state);
  std::string held = qs::test::readFile(state->blobPath);
  EXPECT_EQ(info.checkSum, crcText(held));
  // Every part is 3000 bytes and is appended whole, so each 3000-byte block starting at a multiple
  // of 3000 must be a single repeated letter.
  for (size_t at = 0; at < held.size(); at += kPartBytes)
    ASSERT_EQ(held.substr(at, kPartBytes), std::string(kPartBytes, held[at])) << "part at " << at << " interleaved";
}

TEST_F(ServiceUploadTest, RequestsCannotReachOutsideTheirAccount) {
  // "alice's bytes" is 13 bytes long. That count must survive every refused request below.
  ASSERT_EQ(sendPart(uploadHeaders("alice", m_aliceFolder, "__E.zip.aes256"), "alice's bytes").size, "13");
  struct Case {
    const char* name;
    std::string user, folder, fileName;
    int httpStatus;
  };
  // The expected statuses are 401 for an unknown user, 403 for a folder that is not the user's or
  // leaves it, and 400 for a file name that is empty, a dot entry, or holds NUL or a control byte.
  const Case cases[] = {
      {"unknown user (no credentials)", "mallory", m_aliceFolder, "__E.zip.aes256", 401},
      {"another user's folder", "bob", m_aliceFolder, "__E.zip.aes256", 403},
      {"folder never handed out", "alice", "uploads\\alice\\OTHER", "__E.zip.aes256", 403},
      {"folder climbing out", "alice", "uploads\\alice\\REG-A\\..\\..\\bob\\REG-B", "__E.zip.aes256", 403},
      {"file name ..", "alice", m_aliceFolder, "C:\\x\\..", 400},
      {"file name .", "alice", m_aliceFolder, "/home/.", 400},
      {"empty file name", "alice", m_aliceFolder, "C:\\dir\\", 400},
      {"NUL in file name", "alice", m_aliceFolder, std::string("__E.zip\0/../../x", 16), 400},
      {"control character", "alice", m_aliceFolder, "__E\x01", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h = uploadHeaders(c.user, c.folder, c.fileName);
    PartReply info = partInfo(h);
    EXPECT_EQ(info.httpStatus, c.httpStatus);
    // Every refusal answers Status False with no Size header, and the part request is refused with
    // the same status.
    EXPECT_EQ(info.status, "False");
    EXPECT_EQ(info.size, "");
    PartReply part = sendPart(h, "mallory's bytes");
    EXPECT_EQ(part.httpStatus, c.httpStatus);
    EXPECT_EQ(part.status, "False");
  }
  // An absolute client path only contributes its last component.
  EXPECT_EQ(sendPart(uploadHeaders("alice", m_aliceFolder, "/etc/passwd"), "x").size, "1");
  // "/etc/passwd" is stored as "passwd", so its 1 byte lands in the upload folder and nothing is
  // created under data/etc.
  EXPECT_FALSE(std::filesystem::exists(m_service.dataDirectory() / "etc"));

  // Bob cannot confirm Alice's upload, with his password or hers.
  EXPECT_EQ(protect("bob", "pw-bob", m_aliceFolder, "__E.zip.aes256", 13), "PathNotFound");
  EXPECT_EQ(protect("bob", "pw-alice", m_aliceFolder, "__E.zip.aes256", 13), "InvalidCredentials");
  EXPECT_EQ(protect("bob", "pw-bob", m_bobFolder, "__E.zip.aes256", 13), "FileNotFound");
  EXPECT_TRUE(m_service.store().versions(m_service.store().accountNamed("bob")->id).empty());
  // Alice's 13 held bytes are unchanged after all of Bob's attempts.
  EXPECT_EQ(partInfo(uploadHeaders("alice", m_aliceFolder, "__E.zip.aes256")).size, "13");
}

TEST_F(ServiceUploadTest, Protect2RecordsOneVersionPerConfirmedUpload) {
  httplib::Headers h = uploadHeaders("alice", m_aliceFolder, "__F.zip.aes256");
  ASSERT_EQ(sendPart(h, pattern(700, 3)).size, "700");
  struct Case {
    const char* name;
    std::string password, folder, encryptedName;
    size_t byteCount;
    const char* result;
  };
  // The cases run in order. Each refusal leaves the upload in place, so "confirmed" still finds
  // it, and "confirmed again" answers Success without adding a second version (the count is
  // checked after the loop).
  const Case cases[] = {
      {"wrong password", "nope", m_aliceFolder, "__F.zip.aes256", 700, "InvalidCredentials"},
      {"size mismatch", "pw-alice", m_aliceFolder, "__F.zip.aes256", 699, "SizeMismatch"},
      {"no such upload", "pw-alice", m_aliceFolder, "__G.zip.aes256", 700, "FileNotFound"},
      {"unknown folder", "pw-alice", "uploads\\alice\\ZZ", "__F.zip.aes256", 700, "PathNotFound"},
      {"bad name", "pw-alice", m_aliceFolder, "..", 700, "InvalidRequest"},
      {"confirmed", "pw-alice", m_aliceFolder, "__F.zip.aes256", 700, "Success"},
      {"confirmed again", "pw-alice", m_aliceFolder, "__F.zip.aes256", 700, "Success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protect("alice", c.password, c.folder, c.encryptedName, c.byteCount), c.result);
  }
  int64_t alice = m_service.store().accountNamed("alice")->id;
  EXPECT_EQ(m_service.store().versions(alice).size(), 1u);
  // Returns GetAccountSystems' Code and systems texts, joined by one space.
  auto systems = [&](const std::string& user, const std::string& password) {
    test::SoapAnswer a = callSoap(m_service, "GetAccountSystems",
                                  {{"userName", user}, {"password", password}, {"serverName", m_service.address()}});
    return a["Code"] + " " + a["systems"];
  };
  EXPECT_EQ(systems("alice", "pw-alice"), "Success <SystemInfo><SystemName>alice-laptop</SystemName></SystemInfo>");
  EXPECT_EQ(systems("bob", "pw-bob"), "Success ");
  // A wrong password yields InvalidCredentials and no system list; "(missing)" is the text
  // expected in place of that list.
  EXPECT_EQ(systems("bob", "pw-alice"), "InvalidCredentials (missing)");
  // The confirmed upload is no longer in progress.
  EXPECT_EQ(partInfo(h).exists, "False");

  // The answer to the confirmation got lost, the client sent the file again
  // and confirms again: still one version, and the second copy is dropped.
  ASSERT_EQ(sendPart(h, pattern(700, 3)).size, "700");
  std::optional<UploadState> resent =
      m_service.store().upload(*m_service.store().uploadFolder(alice, m_aliceFolder), "__F.zip.aes256");
  ASSERT_TRUE(resent);
  EXPECT_EQ(protect("alice", "pw-alice", m_aliceFolder, "__F.zip.aes256", 700), "Success");
  EXPECT_EQ(m_service.store().versions(alice).size(), 1u);
  EXPECT_EQ(partInfo(h).exists, "False");
  // The resent copy's blob is removed, while the blob of the one recorded version stays.
  EXPECT_FALSE(std::filesystem::exists(resent->blobPath));
  EXPECT_TRUE(std::filesystem::exists(m_service.store().versions(alice)[0].blobPath));

  // A second upload of the same file becomes its second version.
  ASSERT_EQ(sendPart(uploadHeaders("alice", m_aliceFolder, "__H.zip.aes256"), pattern(900, 4)).size, "900");
  EXPECT_EQ(protect("alice", "pw-alice", m_aliceFolder, "__H.zip.aes256", 900), "Success");
  // The restart shows both versions persist. Both were confirmed with the default path and system
  // name, so they share one fileId.
  m_service.restart();
  std::vector<VersionRecord> versions = m_service.store().versions(alice);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].fileId, versions[1].fileId);
  EXPECT_EQ(qs::test::readFile(versions[0].blobPath), pattern(700, 3));
  EXPECT_EQ(qs::test::readFile(versions[1].blobPath), pattern(900, 4));
}

TEST_F(ServiceUploadTest, ACopyDamagedAfterItsPartsArrivedIsDroppedAndSentAgain) {
  // The CRC-32 taken while the parts arrived says nothing about the bytes
  // held later: a part info request that starts a resume (another client
  // upload, with a guid of its own) or finds the file changed reads them,
  // and a copy that no longer holds what was received is dropped, so the
  // client sends it all again instead of resuming after (and confirming)
  // damaged bytes.
  const std::string file = pattern(3000, 9);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;  // null: none
    bool resumed;  // asked by another client upload than the one that sent the parts
  };
  // The three damaging cases flip a byte at offset 1234 (inside the 2000 bytes sent), cut the blob
  // to 1500 bytes, or remove it.
  const Case cases[] = {
      {"undamaged, asked by the same upload", nullptr, false},
      {"undamaged, asked by a resuming upload", nullptr, true},
      {"one byte flipped, asked by a resuming upload",
       [](const std::filesystem::path& blob) {
         std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(1234);
         char c = static_cast<char>(f.get());
         f.seekp(1234);
         // XOR with 0x20 changes one bit of the byte, so the CRC can no longer match.
         f.put(static_cast<char>(c ^ 0x20));
       },
       true},
      {"bytes lost at the end, asked by the same upload",
       [](const std::filesystem::path& blob) { std::filesystem::resize_file(blob, 1500); }, false},
      {"file gone, asked by the same upload", [](const std::filesystem::path& blob) { std::filesystem::remove(blob); },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own name, __D0 to __D4, so no upload from an earlier case interferes.
    const std::string name = "__D" + std::to_string(index++) + ".zip.aes256";
    httplib::Headers h = uploadHeaders("alice", m_aliceFolder, name);
    ASSERT_EQ(sendPart(h, file.substr(0, 1000)).size, "1000");
    ASSERT_EQ(sendPart(h, file.substr(1000, 1000)).size, "2000");
    std::optional<UploadState> state = held("alice", m_aliceFolder, name);
    ASSERT_TRUE(state);
    if (c.damage) c.damage(state->blobPath);

    if (c.resumed) {
      // httplib::Headers is a multimap, so the old guid is erased first; emplace alone would leave
      // two values.
      h.erase("X-Quayside-Guid");
      h.emplace("X-Quayside-Guid", "9D2B4E61-0C3A-4F5D-8E7B-2A1C3D4E5F60");
    }
    PartReply info = partInfo(h);
    EXPECT_EQ(info.status, "True");
    if (!c.damage) {
      EXPECT_EQ(info.exists, "True");
      EXPECT_EQ(info.size, "2000");
      EXPECT_EQ(info.checkSum, crcText(file.substr(0, 2000)));
      ASSERT_EQ(sendPart(h, file.substr(2000)).size, "3000");
    } else {
      EXPECT_EQ(info.exists, "False");
      EXPECT_EQ(info.size, "0");
      EXPECT_EQ(info.checkSum, "0");
      EXPECT_FALSE(held("alice", m_aliceFolder, name));
      // The client starts over from the offset it was given.
      ASSERT_EQ(sendPart(h, file).size, "3000");
    }
    PartReply whole = partInfo(h);
    EXPECT_EQ(whole.size, "3000");
    EXPECT_EQ(whole.checkSum, crcText(file));
    // index was already incremented, so the cases confirm under /home/alice/d1 to d5, each path
    // its own file.
    ASSERT_EQ(protect("alice", "pw-alice", m_aliceFolder, name, 3000, "/home/alice/d" + std::to_string(index)),
              "Success");
  }
  // Every recorded version holds the full 3000 undamaged bytes, whichever path its upload took.
  for (const VersionRecord& v : m_service.store().versions(m_service.store().accountNamed("alice")->id))
    EXPECT_EQ(qs::test::readFile(v.blobPath), file) << v.encryptedFileName;
}

TEST_F(ServiceUploadTest, ADeltaNeedsAWholeVersionOfTheSameAccountAsItsBaseline) {
  const int64_t alice = m_service.store().accountNamed("alice")->id;
  const int64_t bob = m_service.store().accountNamed("bob")->id;
  ASSERT_EQ(sendPart(uploadHeaders("alice", m_aliceFolder, "__W.zip.aes256"), pattern(500, 5)).size, "500");
  ASSERT_EQ(protect("alice", "pw-alice", m_aliceFolder, "__W.zip.aes256", 500), "Success");
  ASSERT_EQ(sendPart(uploadHeaders("bob", m_bobFolder, "__B.zip.aes256"), pattern(500, 6)).size, "500");
  ASSERT_EQ(protect("bob", "pw-bob", m_bobFolder, "__B.zip.aes256", 500, "/home/bob/b.txt"), "Success");
  // The ids of Alice's and Bob's whole versions.
  const int64_t aliceWhole = m_service.store().versions(alice).at(0).id;
  const int64_t bobWhole = m_service.store().versions(bob).at(0).id;
  ASSERT_EQ(sendPart(uploadHeaders("alice", m_aliceFolder, "__X.zip.aes256"), pattern(50, 7)).size, "50");
  ASSERT_EQ(protect("alice", "pw-alice", m_aliceFolder, "__X.zip.aes256", 50, "/home/alice/notes.txt",
                    std::to_string(aliceWhole)),
            "Success");
  // The version recorded as a delta of aliceWhole.
  const int64_t aliceDelta = m_service.store().versions(alice).at(1).id;

  struct Case {
    const char* name;
    int64_t baseline;
    const char* result;
  };
  // The baselines tried are an id that does not exist (aliceDelta + 1000), 0, Bob's whole version,
  // Alice's delta, and Alice's whole version. Only the last may be used.
  const Case cases[] = {
      {"no such version", aliceDelta + 1000, "BaselineNotFound"},  {"no baseline at all", 0, "BaselineNotFound"},
      {"another account's version", bobWhole, "BaselineNotFound"}, {"a delta itself", aliceDelta, "BaselineNotFound"},
      {"a whole version of the account", aliceWhole, "Success"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "__Y" + std::to_string(index++) + ".zip.aes256";
    ASSERT_EQ(sendPart(uploadHeaders("alice", m_aliceFolder, name), pattern(40, 8)).size, "40");
    const size_t before = m_service.store().versions(alice).size();
    EXPECT_EQ(
        protect("alice", "pw-alice", m_aliceFolder, name, 40, "/home/alice/notes.txt", std::to_string(c.baseline)),
        c.result);
    // A Success adds one version and consumes the upload; every refusal leaves the version count
    // unchanged and the upload still held.
    const bool recorded = std::string(c.result) == "Success";
    EXPECT_EQ(m_service.store().versions(alice).size(), before + (recorded ? 1 : 0));
    // A refused confirmation leaves the upload for another one.
    EXPECT_EQ(held("alice", m_aliceFolder, name).has_value(), !recorded);
  }
}

TEST(ServiceIdleUploadTest, UploadsThatStopGrowingAreDroppedAtStartAndLater) {
  ServiceOptions options;
  // Uploads idle for an hour are dropped, and the service looks for them every 50 ms.
  options.idleUploadAge = std::chrono::hours(1);
  options.idleUploadCheckInterval = std::chrono::milliseconds(50);
  RunningService service(options);
  service.addAccount("alice", "pw-alice");
  const std::string folder = callSoap(service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}},
                                      "/soap/server")["GetPhyPathResult"];
  const int64_t folderId = *service.store().uploadFolder(service.store().accountNamed("alice")->id, folder);
  auto send = [&](const std::string& name, const std::string& bytes) {
    httplib::Headers h = uploadHeaders("alice", folder, name);
    auto res = service.client().Post("/upload/part", h, bytes, "application/octet-stream");
    return res ? res->get_header_value("Size") : std::string();
  };
  // The three uploads hold 18, 15 and 12 bytes.
  ASSERT_EQ(send("__old.zip", "abandoned long ago"), "18");
  ASSERT_EQ(send("__later.zip", "abandoned later"), "15");
  ASSERT_EQ(send("__fresh.zip", "still coming"), "12");
  // A directory under data/tmp that is also expected to be removed once it is old.
  const std::filesystem::path leftover = service.dataDirectory() / "tmp" / "package-left";
  std::filesystem::create_directories(leftover);
  qs::test::writeFile(leftover / "entry", "x");
  // Sets a path's modification time back by the given number of hours.
  auto age = [](const std::filesystem::path& path, std::chrono::hours by) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
  };
  auto blob = [&](const std::string& name) { return service.store().upload(folderId, name)->blobPath; };
  const std::filesystem::path oldBlob = blob("__old.zip"), laterBlob = blob("__later.zip");
  // Polls for up to 200 × 10 ms and returns whether the upload record is gone.
  auto waitUntilGone = [&](const std::string& name) {
    for (int i = 0; i < 200 && service.store().upload(folderId, name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !service.store().upload(folderId, name);
  };

  // Abandoned while the service was down: gone after the start.
  service.stop();
  // Two hours is past the one-hour limit, so the check when the service starts drops this blob and
  // the leftover directory.
  age(oldBlob, std::chrono::hours(2));
  age(leftover, std::chrono::hours(2));
  service.start();
  EXPECT_TRUE(waitUntilGone("__old.zip"));
  EXPECT_FALSE(std::filesystem::exists(oldBlob));
  for (int i = 0; i < 200 && std::filesystem::exists(leftover); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // __later was not aged, so it survives the start.
  EXPECT_TRUE(service.store().upload(folderId, "__later.zip"));

  // Abandoned while it runs: gone at a later look; the one still growing stays.
  age(laterBlob, std::chrono::hours(1));
  EXPECT_TRUE(waitUntilGone("__later.zip"));
  EXPECT_FALSE(std::filesystem::exists(laterBlob));
  // The 12 bytes held plus " and more" (9 bytes) give 21: the upload that is still growing kept
  // its bytes.
  EXPECT_EQ(send("__fresh.zip", " and more"), "21");
  ASSERT_TRUE(service.store().upload(folderId, "__fresh.zip"));
  EXPECT_EQ(qs::test::readFile(blob("__fresh.zip")), "still coming and more");
}

}  // namespace
}  // namespace qs::service
