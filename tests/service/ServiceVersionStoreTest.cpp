// How versions are kept: whole as uploaded, as ZELD deltas against the
// previous whole version (--delta-versions), or in the AES-128 mode for
// chosen files (--aes128). Every version is restored the way a client does:
// version list, recovery details, downloads, decryption in the mode the
// server file name says, unzipping, and the delta library for two pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/ZipFixture.h"
#include "delta/delta_if.h"
#include "format/AESCrypt.h"
#include "format/ZipUtilities.h"
#include "service/ServiceCommandLine.h"
#include "service/ServiceTestSupport.h"
#include "service/VersionStore.h"

namespace qs::service {
namespace {

namespace fs = std::filesystem;
using test::callSoap;

// All texts of <name>…</name> in `xml`, in order.
std::vector<std::string> allElements(const std::string& xml, const std::string& name) {
  // Collects the text between each opening and closing tag pair by plain string search, with no
  // XML parsing: "<a>1</a><a>2</a>" with name "a" gives {"1", "2"}. An element written with
  // attributes or as "<a/>" is not found.
  std::vector<std::string> values;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  // Each search resumes just past the opening tag, so the next match lies after the text already
  // taken. An opening tag with no closing tag after it ends the scan, and its text is dropped.
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    at += open.size();
    size_t end = xml.find(close, at);
    if (end == std::string::npos) break;
    values.push_back(xml.substr(at, end - at));
  }
  return values;
}

// One row of a GetFileVersions answer, kept as the text it was sent as. A deltaId of "0" marks a
// version stored whole; restore and the tests rely on that value.
struct Version {
  std::string listId, deltaId, detailsId;
};

class VersionKeeping {
 public:
  // Every instance works on a fresh service with the single account "alice". Its encryption key is
  // read from the store so uploads can be encrypted and restores decrypted with it. GetPhyPath for
  // registry "R" gives the folder that every upload goes to and every protect2 call names.
  explicit VersionKeeping(ServiceOptions options) : m_service(std::move(options)) {
    m_service.addAccount("alice", "pw");
    m_key = m_service.store().accountNamed("alice")->encryptionKey;
    m_folder = callSoap(m_service, "GetPhyPath", {{"userName", "alice"}, {"strRegistryId", "R"}},
                        "/soap/server")["GetPhyPathResult"];
  }

  // Zips and encrypts `content` as the client does ("__<id>" in
  // "__<id>.zip.aes256"), uploads it and confirms it as a version of `path`.
  std::string backUp(const std::string& path, const std::string& id, const std::string& content) {
    // The plain file is named "__<id>", so the zip's only entry, and later the restored piece, has
    // that name. A zip failure returns a text that can never equal "Success".
    fs::path plain = m_dir / ("__" + id);
    qs::test::writeFile(plain, content);
    fs::path zip = m_dir / ("__" + id + ".zip");
    if (!ZipUtilities::zipFile(plain.string(), zip.string(), {})) return "zip failed";
    return backUpBytes(path, "__" + id + ".zip.aes256", encrypt(zip, AESCrypt::kCipherModeAES256));
  }

  // Uploads the zip archive `zip` encrypted as the client does.
  std::string backUpZip(const std::string& path, const std::string& encryptedName, const std::string& zip) {
    // The archive bytes are taken as given, so crafted archives reach the server unchanged apart
    // from the encryption.
    const fs::path file = m_dir / (encryptedName + ".zip");
    qs::test::writeFile(file, zip);
    return backUpBytes(path, encryptedName, encrypt(file, AESCrypt::kCipherModeAES256));
  }

  // The server reports the size it stored in the "Size" header. When there is no answer or that
  // size differs from what was sent, the version is never confirmed and "upload failed" is
  // returned.
  std::string backUpBytes(const std::string& path, const std::string& encryptedName, const std::string& bytes) {
    auto res = m_service.client().Post("/upload/part", test::uploadHeaders("alice", m_folder, encryptedName), bytes,
                                       "application/octet-stream");
    if (!res || res->get_header_value("Size") != std::to_string(bytes.size())) return "upload failed";
    return protect(path, encryptedName, bytes.size());
  }

  // The size is sent twice: truncated to whole KiB and exact in bytes, so 12 bytes give "0" and
  // "12". isDelta is always "0", which leaves making any delta to the server.
  std::string protect(const std::string& path, const std::string& encryptedName, size_t byteCount) {
    return callSoap(m_service, "protect2",
                    {{"userName", "alice"},
                     {"password", "pw"},
                     {"actualFilePath", path},
                     {"encryptedFileName", encryptedName},
                     {"encryptedFilePath", m_folder},
                     {"encryptedFileSize", std::to_string(byteCount / 1024)},
                     {"systemName", "laptop"},
                     {"isDelta", "0"},
                     {"lngFileSizeInBytesFromClient", std::to_string(byteCount)}},
                    "/soap/server")["protect2Result"];
  }

  // The file's versions, newest first, as GetFileVersions lists them.
  std::vector<Version> versions(const std::string& path) {
    // The last store record with this path gives the file id; with none, id 0 is asked for.
    int64_t fileId = 0;
    for (const VersionRecord& v : m_service.store().versions(m_service.store().accountNamed("alice")->id))
      if (v.actualFilePath == path) fileId = v.fileId;
    std::string answer = callSoap(m_service, "GetFileVersions",
                                  {{"userName", "alice"}, {"password", "pw"}, {"fileId", std::to_string(fileId)}})
                             .body;
    // The three id lists are read independently and paired by position, so the shortest list
    // limits how many versions are returned.
    std::vector<std::string> lists = allElements(answer, "FileListID"), deltas = allElements(answer, "DeltaDetailsID"),
                             details = allElements(answer, "FileDetailsID");
    std::vector<Version> result;
    for (size_t i = 0; i < lists.size() && i < deltas.size() && i < details.size(); ++i)
      result.push_back({lists[i], deltas[i], details[i]});
    return result;
  }

  // Rebuilds a version as a client does; `serverNames` gets the pieces'
  // server file names.
  std::string restore(const Version& v, std::vector<std::string>* serverNames = nullptr) {
    // A whole version is asked for as "FDLIST<list>?-1" and a delta version with its delta id, so
    // list 7 with delta 9 gives "FDLIST7?DELT9".
    std::string key = "FDLIST" + v.listId + "?" + (v.deltaId == "0" ? "-1" : "DELT" + v.deltaId);
    std::string answer =
        callSoap(m_service, "getMetaDataAboutFilesToRecover", {{"strArrInp", key}, {"uName", "alice"}}, "/soap/server")
            .body;
    std::string downloadPath = test::elementText(answer, "DownLoadPath");
    std::vector<std::string> lists = allElements(answer, "VListPK"), deltas = allElements(answer, "DeltaPK"),
                             names = allElements(answer, "ServerFileName");
    // Every piece needs its list id, delta id and server file name; any count mismatch, or no
    // piece at all, is reported instead of guessed at.
    if (lists.empty() || lists.size() != deltas.size() || lists.size() != names.size()) return "(no details)";
    if (serverNames) *serverNames = names;
    std::string path = downloadPath.substr(downloadPath.find('/', std::string("http://").size()));
    // Each version gets its own scratch folder named by its list id, so pieces of different
    // versions never overwrite each other.
    fs::path scratch = m_dir / ("restore-" + v.listId);
    fs::create_directories(scratch);
    std::vector<fs::path> pieces;
    for (size_t i = 0; i < lists.size(); ++i) {
      // The piece is chosen by its list and delta ids, sent as rand2 and rand3.
      auto res = m_service.client().Get(path + "?rand2=" + lists[i] + "&rand3=" + deltas[i]);
      if (!res || res->status != 200) return "(download failed)";
      fs::path encrypted = scratch / (std::to_string(i) + ".zip.aes");
      fs::path zip = scratch / (std::to_string(i) + ".zip");
      qs::test::writeFile(encrypted, res->body);
      // The mode comes from the piece's server file name, not from the service options. Pieces
      // converted to AES-128 and uploads kept as AES-256 therefore decrypt through the same call.
      if (!AESCrypt::AESProcessFile(encrypted.string(), zip.string(), 1, VersionStore::cipherModeForName(names[i]),
                                    m_key, {}))
        return "(decryption failed)";
      std::vector<std::string> entries = ZipUtilities::getPaths(zip.string());
      // Each decrypted archive must hold exactly one entry, which is extracted next to it and
      // becomes the piece.
      if (entries.size() != 1 || !ZipUtilities::unzipFile(zip.string())) return "(unzip failed)";
      pieces.push_back(scratch / entries[0]);
    }
    // One piece is the whole version. Otherwise the first two pieces go to the delta library in
    // the order the server listed them, and any further piece is ignored.
    if (pieces.size() == 1) return qs::test::readFile(pieces[0]);
    fs::path out = scratch / "rebuilt";
    qs_delta_init(QS_DELTA_VERSION);
    qs_delta_apply_ctx* ctx = qs_delta_applydelta_begin(pieces[0].c_str(), pieces[1].c_str(), out.c_str());
    // Work is driven in slices of 1000 until it reports 0 or a negative value, and a missing
    // context counts as failure. The result is read only when both the last work call and the end
    // call returned 0. The library is initialised and cleaned up around every rebuild.
    int left = ctx ? 1 : -1;
    while (ctx && left > 0) left = qs_delta_applydelta_work(ctx, 1000);
    int end = ctx ? qs_delta_applydelta_end(ctx, 0) : -1;
    qs_delta_cleanup();
    return end == 0 && left == 0 ? qs::test::readFile(out) : "(delta failed)";
  }

  test::RunningService& service() { return m_service; }

 private:
  // Returns an empty string when encryption fails, and that empty string is then uploaded as the
  // content.
  std::string encrypt(const fs::path& zip, int mode) {
    fs::path out = zip.string() + ".enc";
    if (!AESCrypt::AESProcessFile(zip.string(), out.string(), AESCrypt::kOperationEncrypt, mode, m_key, {})) return "";
    return qs::test::readFile(out);
  }

  // Declared before m_service, so the scratch folder outlives the service. The key and folder are
  // only filled in by the constructor body.
  qs::test::TempDir m_dir;
  test::RunningService m_service;
  std::string m_key, m_folder;
};

// Three versions of a file that change a little each time.
std::vector<std::string> editsOf(size_t size) {
  // For 300000 bytes, version 2 overwrites 5 bytes at offset 100000. Version 3 appends 19 bytes
  // and drops 100 from offset 10, leaving 299919 bytes, so each version stays close to the one
  // before.
  std::string v1 = qs::test::randomBytes(size, 3);
  std::string v2 = v1;
  v2.replace(size / 3, 5, "EDIT2");
  std::string v3 = v2 + "appended at the end";
  v3.erase(10, 100);
  return {v1, v2, v3};
}

TEST(ServiceVersionStoreTest, VersionsAreKeptInTheChosenFormAndRestoreToTheirContent) {
  struct Case {
    const char* name;
    bool deltaVersions;
    std::vector<std::string> aes128;
    bool expectDeltas;
    bool expectAES128;
  };
  // Each case sets the two options and says what they should produce: deltas for the newer
  // versions, and AES-128 pieces for the notes.txt path below, which matches "*.txt".
  const Case cases[] = {
      {"as uploaded", false, {}, false, false},
      {"delta versions", true, {}, true, false},
      {"AES-128 for text files", false, {"*.txt"}, false, true},
      {"both", true, {"*.txt"}, true, true},
  };
  const std::vector<std::string> contents = editsOf(300000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.deltaVersions = c.deltaVersions;
    options.aes128Patterns = c.aes128;
    VersionKeeping k(options);
    const std::string path = "/home/alice/notes.txt";
    for (size_t i = 0; i < contents.size(); ++i)
      ASSERT_EQ(k.backUp(path, "V" + std::to_string(i), contents[i]), "Success");

    std::vector<Version> versions = k.versions(path);
    ASSERT_EQ(versions.size(), 3u);
    // Versions come newest first, so index 2 is the oldest, whole version, and version i holds
    // contents[2 - i].
    const std::string& first = versions[2].listId;
    for (size_t i = 0; i < versions.size(); ++i) {
      SCOPED_TRACE(i);
      const Version& v = versions[i];
      bool oldest = i == 2;
      // Deltas are made against the first (whole) version, never against a delta.
      EXPECT_EQ(v.deltaId != "0", c.expectDeltas && !oldest);
      // A delta version's details id points to the whole version it was made against; a whole
      // version points to itself.
      EXPECT_EQ(v.detailsId, c.expectDeltas && !oldest ? first : v.listId);
      std::vector<std::string> names;
      EXPECT_EQ(k.restore(v, &names), contents[2 - i]);
      // A delta version restores from two pieces, the whole one and the delta, and a whole version
      // from one.
      EXPECT_EQ(names.size(), c.expectDeltas && !oldest ? 2u : 1u);
      for (const std::string& name : names)
        EXPECT_EQ(VersionStore::cipherModeForName(name) == AESCrypt::kCipherModeAES128, c.expectAES128) << name;
    }
    // A confirmation sent again finds its version, whatever form it took.
    auto account = k.service().store().accountNamed("alice");
    std::vector<VersionRecord> stored = k.service().store().versions(account->id);
    // Resending V2's confirmation, with any size (12 bytes here), must not add a record, even when
    // that upload was turned into a delta or converted to AES-128.
    EXPECT_EQ(k.protect(path, "__V2.zip.aes256", 12), "Success");
    EXPECT_EQ(k.service().store().versions(account->id).size(), stored.size());
    // Only the blobs of the versions remain: converted uploads left nothing behind.
    size_t blobs = 0;
    // Three blobs are expected in every case: three whole files, or one whole file and two deltas,
    // with no converted upload left beside its result.
    for (const auto& entry : fs::recursive_directory_iterator(k.service().dataDirectory() / "blobs"))
      blobs += entry.is_regular_file();
    EXPECT_EQ(blobs, 3u);

    // The administrator's listing counts what is kept (the blobs), so delta
    // versions show as the saving they are.
    std::ostringstream out, err;
    ASSERT_EQ(ServiceCommandLine::run({"--data", k.service().dataDirectory().string(), "files", "alice"}, out, err), 0)
        << err.str();
    const std::string listing = out.str();
    long files = 0, versionCount = 0, keptKiB = 0;
    // Searching back from the newline before the final one yields the listing's last line, the
    // totals, and sscanf must fill all three numbers from it.
    ASSERT_EQ(std::sscanf(listing.substr(listing.rfind('\n', listing.size() - 2) + 1).c_str(),
                          "%ld files, %ld versions, %ld KiB kept", &files, &versionCount, &keptKiB),
              3)
        << listing;
    EXPECT_EQ(versionCount, 3);
    // 300000 bytes are 292 KiB, so with deltas less than 438 KiB may be kept, and without them at
    // least 876 KiB must be.
    const long oneVersionKiB = 300000 / 1024;
    if (c.expectDeltas)
      EXPECT_LT(keptKiB, oneVersionKiB + oneVersionKiB / 2) << listing;
    else
      EXPECT_GE(keptKiB, 3 * oneVersionKiB) << listing;
    EXPECT_EQ(listing.find("kept as a delta") != std::string::npos, c.expectDeltas) << listing;
  }
}

TEST(ServiceVersionStoreTest, UploadsThatCannotBeConvertedStayAsUploaded) {
  ServiceOptions options;
  options.deltaVersions = true;
  // Every file name matches "*", so every upload that can be converted is kept in the AES-128
  // mode.
  options.aes128Patterns = {"*"};
  VersionKeeping k(options);
  const std::string path = "/home/alice/data.bin";
  const std::vector<std::string> contents = editsOf(50000);
  ASSERT_EQ(k.backUp(path, "A", contents[0]), "Success");
  // Not an encrypted zip, and an encrypted zip of a completely different
  // small file whose delta would not be smaller: both stay as they came.
  const std::string junk = qs::test::randomBytes(4096, 9);
  // Random bytes under an encrypted-zip name can be neither decrypted nor unzipped, so the server
  // keeps them as they are.
  ASSERT_EQ(k.backUpBytes(path, "__B.zip.aes256", junk), "Success");
  ASSERT_EQ(k.backUp(path, "C", "tiny"), "Success");

  std::vector<Version> versions = k.versions(path);
  ASSERT_EQ(versions.size(), 3u);
  // versions[0] is "C" and versions[1] is the junk; the first upload, "A", is versions[2].
  EXPECT_EQ(versions[0].deltaId, "0");  // "tiny": a delta would not be smaller
  EXPECT_EQ(versions[1].deltaId, "0");  // junk
  std::vector<std::string> names;
  EXPECT_EQ(k.restore(versions[0], &names), "tiny");
  ASSERT_EQ(names.size(), 1u);
  // The conversion appends ".aec" to the uploaded name, and that suffix is what makes restore
  // choose AES-128.
  EXPECT_EQ(names[0], "__C.zip.aes256.aec");
  std::vector<std::string> junkNames;
  std::string junkRestored = k.restore(versions[1], &junkNames);
  // Whether the junk fails at decryption or at unzipping depends on its bytes. Either way nothing
  // is restored, and the junk keeps its uploaded name.
  EXPECT_TRUE(junkRestored == "(decryption failed)" || junkRestored == "(unzip failed)") << junkRestored;
  ASSERT_EQ(junkNames.size(), 1u);
  EXPECT_EQ(junkNames[0], "__B.zip.aes256");
}

TEST(ServiceVersionStoreTest, CipherModeFollowsTheServerFileName) {
  // The suffix decides, whatever its case: ".aec", ".AEC" and ".XceedEnc" mean AES-128. "aec"
  // without a dot, or ".aec" not at the end, leave AES-256.
  const std::pair<const char*, int> cases[] = {
      {"__A.zip.aes256", AESCrypt::kCipherModeAES256},
      {"__A.zip.aes256.aec", AESCrypt::kCipherModeAES128},
      {"__A.AEC", AESCrypt::kCipherModeAES128},
      {"__A.zip.XceedEnc", AESCrypt::kCipherModeAES128},
      {"aec", AESCrypt::kCipherModeAES256},
      {"__A.zip.aec.aes256", AESCrypt::kCipherModeAES256},
  };
  for (const auto& [name, mode] : cases) EXPECT_EQ(VersionStore::cipherModeForName(name), mode) << name;
}

TEST(ServiceVersionStoreTest, FilesExtractRebuildsNewestVersionsAndNothingOfADamagedOne) {
  ServiceOptions options;
  options.deltaVersions = true;
  VersionKeeping k(options);
  const std::vector<std::string> edits = editsOf(50000);
  for (size_t i = 0; i < edits.size(); ++i)
    ASSERT_EQ(k.backUp(R"(\\Root\docs\a.txt)", "A" + std::to_string(i), edits[i]), "Success");
  ASSERT_EQ(k.backUp(R"(\\Root\docs\b.bin)", "B", "whole"), "Success");
  // The newest version of a.txt is a delta, so extracting it means rebuilding it from two pieces.
  ASSERT_TRUE(k.versions(R"(\\Root\docs\a.txt)").front().deltaId != "0");
  // Claims 10 bytes, with the CRC-32 of the 16 MiB it inflates to; and an
  // entry whose content does not match its CRC-32.
  qs::test::CraftedEntry bomb("__C", std::string(16u << 20, 'z'), true);
  bomb.declaredSize = 10;
  qs::test::CraftedEntry damaged("__D", "some content", true);
  // A declared CRC-32 of 1 does not match the content, so the entry fails its check when read.
  damaged.declaredCrc = 1;
  ASSERT_EQ(k.backUpZip(R"(\\Root\docs\bomb.bin)", "__C.zip.aes256", qs::test::craftZip({bomb})), "Success");
  ASSERT_EQ(k.backUpZip(R"(\\Root\docs\damaged.bin)", "__D.zip.aes256", qs::test::craftZip({damaged})), "Success");

  // The extract goes next to the data directory, outside it.
  const fs::path out = k.service().dataDirectory().parent_path() / "extracted";
  std::ostringstream listing, err;
  // The extract as a whole fails because two files cannot be restored, yet the other files are
  // still written.
  EXPECT_EQ(
      ServiceCommandLine::run(
          {"--data", k.service().dataDirectory().string(), "files", "alice", "--extract", out.string()}, listing, err),
      ServiceCommandLine::kExitFailure);
  EXPECT_NE(err.str().find(R"(cannot restore \\Root\docs\bomb.bin)"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find(R"(cannot restore \\Root\docs\damaged.bin)"), std::string::npos) << err.str();
  EXPECT_TRUE(qs::test::readFile(out / "Root" / "docs" / "a.txt") == edits[2]);
  EXPECT_EQ(qs::test::readFile(out / "Root" / "docs" / "b.bin"), "whole");
  std::vector<std::string> left;
  // Only a.txt and b.bin must be there: nothing, not even a partial file, is left of the bomb or
  // the damaged file.
  for (const auto& entry : fs::directory_iterator(out / "Root" / "docs")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.bin"}));
}

}  // namespace
}  // namespace qs::service
