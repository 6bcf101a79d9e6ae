// The restore and deletion side of quayside-service over real HTTP: the
// tree listings, search, versions and their downloads, version and folder
// deletion, packages, rebranding, and requests that try to reach beyond
// their own account.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "common/ZipFixture.h"
#include "format/AESCrypt.h"
#include "format/ZipUtilities.h"
#include "service/ServiceRestore.h"
#include "service/ServiceTestSupport.h"

namespace qs::service {
namespace {

using test::callSoap;
using test::RunningService;
using Params = std::vector<std::pair<std::string, std::string>>;

// Every text of the elements `name`, in document order.
std::vector<std::string> allTexts(const std::string& xml, const std::string& name) {
  // Looks only for the literal open tag, so it finds elements written exactly as <name>; each
  // search resumes just past the previous open tag, and a missing close tag ends the scan with the
  // texts found so far.
  std::vector<std::string> texts;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    at += open.size();
    size_t end = xml.find(close, at);
    if (end == std::string::npos) break;
    texts.push_back(xml.substr(at, end - at));
  }
  return texts;
}

// A zip archive of stored (uncompressed) entries, written here so that the
// entry names can be anything.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Appends the lowest `bytes` bytes of v, least significant first, the little-endian order the
  // archive fields use; v = 0x1234 with bytes = 2 appends 0x34 and then 0x12.
  auto le = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // CRC-32 of the raw bytes, begun from 0; the local and the central record both carry it, so a
    // reader that checks CRCs accepts the entry.
    uint32_t crc = Base64::updateCRC32(0, data.data(), data.size());
    // Where this entry's local record starts; the central record stores it so a reader can find
    // the entry from the directory.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Fields the local and central records share; because the entries are stored uncompressed, the
    // compressed and the uncompressed size are both data.size(), and the extra-field length is 0.
    auto common = [&](std::string& s) {
      le(s, 20, 2), le(s, 0, 2), le(s, 0, 2), le(s, 0, 2), le(s, 0x21, 2);  // version, flags, stored, time, date
      le(s, crc, 4), le(s, static_cast<uint32_t>(data.size()), 4), le(s, static_cast<uint32_t>(data.size()), 4);
      le(s, static_cast<uint32_t>(name.size()), 2), le(s, 0, 2);
    };
    le(out, 0x04034b50, 4);
    common(out);
    // The name follows the header and the raw data follows the name, so an entry name can hold any
    // byte, including NUL or a line break.
    out += name + data;
    le(central, 0x02014b50, 4), le(central, 20, 2);
    common(central);
    // Comment length, disk number and both attribute fields are zero; the last field points back
    // at the local record written above.
    le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 4), le(central, offset, 4);
    central += name;
  }
  // The end record gives the entry count twice (this disk and in total), the directory's size, and
  // its offset, which is out.size() because the directory comes right after all local records;
  // zipOf({}) is this record alone.
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2);
  le(end, static_cast<uint32_t>(entries.size()), 2), le(end, static_cast<uint32_t>(entries.size()), 2);
  le(end, static_cast<uint32_t>(central.size()), 4), le(end, static_cast<uint32_t>(out.size()), 4), le(end, 0, 2);
  return out + central + end;
}

// A zip (made by the zip tool, deflated) of one entry of `size` zero bytes.
std::string zipOfZeros(size_t size) {
  // The file is named like an extracted upload, so the archive's single entry carries that name,
  // which a later check requires never to be left behind; zeros deflate to an archive far smaller
  // than `size`.
  qs::test::TempDir dir;
  qs::test::writeFile(dir / "__zeros.zip.aes256", std::string(size, '\0'));
  EXPECT_TRUE(ZipUtilities::zipFile((dir / "__zeros.zip.aes256").string(), (dir / "z.zip").string(), {}));
  return qs::test::readFile(dir / "z.zip");
}

class ServiceRestoreTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their service options through here, such as a deletion pause or an
  // unpack limit; the service is built with them before SetUp runs.
  explicit ServiceRestoreTest(ServiceOptions options = {}) : m_service(options) {}

  void SetUp() override {
    // Each password is "pw-" followed by the account name, which password() rebuilds, so every
    // helper can sign in as any user.
    m_service.addAccount("alice", "pw-alice");
    m_service.addAccount("bob", "pw-bob");
    // The folder GetPhyPath answers for registry "REG" is where each user's uploads go; it is
    // fetched once per user and reused by upload, protect and the package paths.
    m_folder["alice"] = phyPath("alice");
    m_folder["bob"] = phyPath("bob");
  }

  std::string password(const std::string& user) { return "pw-" + user; }

  std::string phyPath(const std::string& user) {
    return callSoap(m_service, "GetPhyPath", {{"userName", user}, {"strRegistryId", "REG"}},
                    "/soap/server")["GetPhyPathResult"];
  }

  // Uploads `bytes` in one part under `uploadName` into the user's folder.
  void upload(const std::string& user, const std::string& uploadName, const std::string& bytes) {
    // The whole payload goes in one part whose size header equals its length; the server's Size
    // answer must equal that count, and a failed ASSERT here ends only this helper, not the
    // calling test.
    httplib::Headers h = test::uploadHeaders(user, m_folder[user], "/tmp/" + uploadName);
    h.emplace("X-Quayside-PartSize", std::to_string(bytes.size()));
    auto res = m_service.client().Post("/upload/part", h, bytes, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->get_header_value("Size"), std::to_string(bytes.size()));
  }

  std::string protect(const std::string& user, const std::string& system, const std::string& folder,
                      const std::string& name, const std::string& uploadName, size_t byteCount) {
    // encryptedFileSize is in whole KiB rounded down (3000 bytes give "2", 70000 give "68"), which
    // GetFileVersions reports back as Size, while the exact count goes in
    // lngFileSizeInBytesFromClient; isDelta "0" with baseline -1 makes each call a full version,
    // and the fixed clientDate comes back as VersionDate.
    return callSoap(m_service, "protect2",
                    {{"userName", user},
                     {"password", password(user)},
                     {"actualFileName", name},
                     {"actualFilePath", folder},
                     {"actualFileSize", "1"},
                     {"encryptedFileName", uploadName},
                     {"encryptedFileSize", std::to_string(byteCount / 1024)},
                     {"encryptedFilePath", m_folder[user]},
                     {"clientDate", "2013-05-07 14:03:09"},
                     {"isDelta", "0"},
                     {"systemName", system},
                     {"cacheFileSize", "1"},
                     {"uniqueKey", "k"},
                     {"iIsCompressed", "1"},
                     {"lngFileSizeInBytesFromClient", std::to_string(byteCount)},
                     {"lngBaselinePkForThisDelta", "-1"}},
                    "/soap/server")["protect2Result"];
  }

  // Backs up one file: `folder` in the client's "\\volume\folder" form.
  void backUp(const std::string& user, const std::string& system, const std::string& folder, const std::string& name,
              const std::string& bytes) {
    // The counter gives each backup its own upload name ("__1.zip.aes256", "__2.zip.aes256", …),
    // so a second backup of one file never reuses the first one's upload; the "__" start is what
    // recovery's ServerFileName is checked for.
    std::string uploadName = "__" + std::to_string(++m_uploads) + ".zip.aes256";
    upload(user, uploadName, bytes);
    ASSERT_EQ(protect(user, system, folder, name, uploadName, bytes.size()), "Success");
  }

  test::SoapAnswer list(const std::string& user, const std::string& system, const std::string& path,
                        const std::string& start = "0", const std::string& size = "50",
                        const std::string& direction = "Ascending") {
    // Sorted by Name; the defaults ask for the first page of up to 50 entries, ascending, and
    // unlike most calls here it goes to the default SOAP endpoint.
    return callSoap(m_service, "GetAccountFilesAndFolders",
                    {{"userName", user},
                     {"password", password(user)},
                     {"serverName", m_service.address()},
                     {"systemName", system},
                     {"path", path},
                     {"sortField", "Name"},
                     {"sortDirection", direction},
                     {"startIndex", start},
                     {"pageSize", size}});
  }

  // The FileID of a file, found through the listing of its folder.
  std::string fileId(const std::string& user, const std::string& system, const std::string& folder,
                     const std::string& name) {
    // The loop indexes ids by the count of File rows seen so far, not by i, so it relies on only
    // files carrying a FileID: in "b.txt, Docs, notes.txt" notes.txt is row 2 but its id is
    // ids[1]. A missing file gives "(none)", which later calls treat as an unknown id.
    test::SoapAnswer a = list(user, system, folder);
    std::vector<std::string> names = allTexts(a.body, "Name"), types = allTexts(a.body, "Type");
    std::vector<std::string> ids = allTexts(a.body, "FileID");
    size_t fileIndex = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      if (types[i] != "File") continue;
      if (names[i] == name) return ids[fileIndex];
      ++fileIndex;
    }
    return "(none)";
  }

  test::SoapAnswer versions(const std::string& user, const std::string& id) {
    // Listing a file's versions is also what later lets its owner delete them through
    // DeleteFilesInBulk.
    return callSoap(m_service, "GetFileVersions",
                    {{"userName", user}, {"password", password(user)}, {"serverName", ""}, {"fileId", id}});
  }

  test::SoapAnswer recovery(const std::string& user, const std::string& key) {
    // A key "FDLIST<list id>?-1" asks for a full version; the recovery time is fixed because the
    // tests compare versions, not times.
    return callSoap(
        m_service, "getMetaDataAboutFilesToRecover",
        {{"strArrInp", key}, {"timeOfRecovery", "05/07/2013 16:03:09"}, {"uName", user}, {"errorMessage", ""}},
        "/soap/server");
  }

  std::string deleteVersion(const std::string& user, const std::string& listId) {
    // listId is taken bare and only the FDLIST prefix is added, so an id that is not a number
    // stays malformed in the key.
    return callSoap(m_service, "DeleteFilesInBulk", {{"uName", user}, {"fileListId", "FDLIST" + listId}},
                    "/soap/server")["DeleteFilesInBulkResult"];
  }

  // GET of a download URL; status and body.
  std::pair<int, std::string> download(const std::string& url) {
    // Only URLs that point at this service are fetched; any other host comes back as status 0 with
    // the URL in the body, so the failure shows where the server sent the client.
    std::string prefix = "http://" + m_service.address();
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    if (url.rfind(prefix, 0) != 0) return {0, "(foreign URL " + url + ")"};
    auto res = m_service.client().Get(url.substr(prefix.size()));
    // No response at all also gives status 0, which none of the expectations accepts.
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  void sql(const std::string& statement) {
    // Opens the service's own database file to age rows such as tickets and listings instead of
    // waiting for real time to pass; a failing statement is reported with SQLite's message.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_service.dataDirectory() / "service.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  RunningService m_service;
  std::map<std::string, std::string> m_folder;
  // Counter behind backUp's unique upload names, starting afresh in each test.
  int m_uploads = 0;
};

// Calls the path, search and key helpers directly, with no requests to the service.
TEST(ServiceTreePaths, ClientFoldersAndPlainPathsMeetInOneTree) {
  // A client folder and a file name join with one backslash, a folder that already ends in a
  // backslash gets no second one, and a plain "/" path is kept as it is.
  EXPECT_EQ(filedFilePath(R"(\\Root\home\alice)", "notes.txt"), R"(\\Root\home\alice\notes.txt)");
  EXPECT_EQ(filedFilePath(R"(\\Root\)", "a.txt"), R"(\\Root\a.txt)");
  EXPECT_EQ(filedFilePath("/home/alice/notes.txt", "notes.txt"), "/home/alice/notes.txt");
  // Client paths and "/" paths share the one root component \\Root, while a \\server form stays
  // its own root; empty components from doubled or trailing backslashes are dropped, and "" has no
  // components at all.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"(\\Root\home\alice\notes.txt)", {R"(\\Root)", "home", "alice", "notes.txt"}},
      {"/home/alice/notes.txt", {R"(\\Root)", "home", "alice", "notes.txt"}},
      {R"(\\srv\share\dir)", {R"(\\srv)", "share", "dir"}},
      {R"(\\Root\\a\)", {R"(\\Root)", "a"}},
      {"", {}},
  };
  for (const auto& [path, components] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(treeComponents(path), components);
  }
  // The folder paths the client sends come back as they were.
  for (const std::string path : {R"(\\Root\home\alice)", R"(\\srv)", ""})
    EXPECT_EQ(joinTreeComponents(treeComponents(path), 99), path);
  // Matching ignores case, '*' stands for any run of characters including none, and without '*'
  // the whole name must match, so "note" misses "notes.txt"; "abcabd" against "*abd" needs the '*'
  // to reach past the first "ab" that fails.
  const std::tuple<const char*, const char*, bool> searches[] = {
      {"Notes.TXT", "*note*", true},
      {"notes.txt", "*.txt", true},
      {"notes.txt", "note", false},
      {"a", "*", true},
      {"", "*", true},
      {"abcabd", "*abd", true},
      {"abc", "a*c*d", false},
  };
  for (const auto& [name, pattern, matches] : searches) {
    SCOPED_TRACE(std::string(name) + " ~ " + pattern);
    EXPECT_EQ(matchesSearch(name, pattern), matches);
  }
  // "?-1" names the full version and yields delta 0, "?DELTn" yields n, and a key with no suffix
  // is accepted; a missing or negative number, an empty or negative DELT, lower case, no FDLIST
  // prefix and any other suffix are all rejected.
  int64_t list = 0, delta = 0;
  EXPECT_TRUE(parseVersionKey("FDLIST17?-1", &list, &delta));
  EXPECT_EQ(std::make_pair(list, delta), std::make_pair(int64_t{17}, int64_t{0}));
  EXPECT_TRUE(parseVersionKey("FDLIST19?DELT19", &list, &delta));
  EXPECT_EQ(std::make_pair(list, delta), std::make_pair(int64_t{19}, int64_t{19}));
  EXPECT_TRUE(parseVersionKey("FDLIST5", &list, &delta));
  for (const char* bad :
       {"FDLIST", "FDLIST-3", "FDLIST7?", "FDLIST7?DELT", "FDLIST7?DELT-1", "fdlist7", "7", "FDLIST7?3"})
    EXPECT_FALSE(parseVersionKey(bad, &list, &delta)) << bad;
}

TEST_F(ServiceRestoreTest, ListingWalksTheTreeOfOneSystemPageByPage) {
  // Six backups, yet only the first four belong to alice's laptop; the office system and bob's
  // account hold files under the same folder, and none of them may show in the listings below.
  backUp("alice", "laptop", R"(\\Root\home\alice)", "notes.txt", "n1");
  backUp("alice", "laptop", R"(\\Root\home\alice)", "b.txt", "b1");
  backUp("alice", "laptop", R"(\\Root\home\alice\Docs)", "x.txt", "x1");
  backUp("alice", "laptop", R"(\\Data)", "y.txt", "y1");
  backUp("alice", "office", R"(\\Root\home\alice)", "office.txt", "o1");
  backUp("bob", "laptop", R"(\\Root\home\alice)", "bobs.txt", "z1");

  struct Case {
    std::string path;
    std::vector<std::string> names, types;
  };
  // Listing "" gives the roots; folders and files are sorted together by name ignoring case, so
  // "Docs" falls between "b.txt" and "notes.txt", and a folder never backed up lists as Success
  // with nothing in it.
  const Case cases[] = {
      {"", {R"(\\Data)", R"(\\Root)"}, {"Folder", "Folder"}},
      {R"(\\Root)", {"home"}, {"Folder"}},
      {R"(\\Root\home\alice)", {"b.txt", "Docs", "notes.txt"}, {"File", "Folder", "File"}},
      {R"(\\Root\home\alice\Docs)", {"x.txt"}, {"File"}},
      {R"(\\Root\home\nobody)", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::SoapAnswer a = list("alice", "laptop", c.path);
    EXPECT_EQ(a["Code"], "Success") << a.body;
    EXPECT_EQ(a["totalCount"], std::to_string(c.names.size()));
    EXPECT_EQ(allTexts(a.body, "Name"), c.names);
    EXPECT_EQ(allTexts(a.body, "Type"), c.types);
    // Every item reports as its Path the folder that was listed.
    for (const std::string& path : allTexts(a.body, "Path")) EXPECT_EQ(path, c.path);
    for (const std::string& system : allTexts(a.body, "SystemName")) EXPECT_EQ(system, "laptop");
    // 19 characters is the length of a "YYYY-MM-DD HH:MM:SS" timestamp.
    for (const std::string& date : allTexts(a.body, "BackupDate")) EXPECT_EQ(date.size(), 19u) << date;
  }
  // Two files of one folder are two files.
  EXPECT_NE(fileId("alice", "laptop", R"(\\Root\home\alice)", "b.txt"),
            fileId("alice", "laptop", R"(\\Root\home\alice)", "notes.txt"));

  // Pages of two, descending.
  std::vector<std::string> paged;
  // totalCount stays 3 on every page: start 0 gives notes.txt and Docs, start 2 gives b.txt, and
  // start 4 gives nothing.
  for (const char* start : {"0", "2", "4"}) {
    test::SoapAnswer a = list("alice", "laptop", R"(\\Root\home\alice)", start, "2", "Descending");
    EXPECT_EQ(a["totalCount"], "3");
    for (const std::string& name : allTexts(a.body, "Name")) paged.push_back(name);
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"notes.txt", "Docs", "b.txt"}));

  // An unknown system and an empty system name are both SystemNotFound rather than an empty
  // listing.
  EXPECT_EQ(list("alice", "desktop", "")["Code"], "SystemNotFound");
  EXPECT_EQ(list("alice", "", "")["Code"], "SystemNotFound");
  // With a wrong password the answer carries just the error code and no items element, which
  // SoapAnswer reports as "(missing)".
  test::SoapAnswer wrong = callSoap(m_service, "GetAccountFilesAndFolders",
                                    {{"userName", "alice"}, {"password", "pw-bob"}, {"systemName", "laptop"}});
  EXPECT_EQ(wrong["Code"], "InvalidCredentials");
  EXPECT_EQ(wrong["items"], "(missing)");
}

TEST_F(ServiceRestoreTest, SearchFindsFilesAndFoldersByPattern) {
  // bob's file matches "*note*" too and must never show among alice's results.
  backUp("alice", "laptop", R"(\\Root\home\alice)", "notes.txt", "n1");
  backUp("alice", "laptop", R"(\\Root\home\alice\Notebooks)", "plan.md", "p1");
  backUp("alice", "office", R"(\\Root\srv)", "NOTES.old", "o1");
  backUp("bob", "laptop", R"(\\Root\home\alice)", "notes-bob.txt", "z1");
  struct Case {
    const char* name;
    std::string system, path, pattern, sub;
    std::vector<std::string> hits;
  };
  // An empty system searches every system of the account, folders match like files ("Notebooks"),
  // searchInSubFolders "0" looks only at the direct children of path, and root names such as
  // \\Root are never hits.
  const Case cases[] = {
      {"everywhere", "", "", "*note*", "1", {"notes.txt", "NOTES.old", "Notebooks"}},
      {"one system", "laptop", "", "*NOTE*", "1", {"notes.txt", "Notebooks"}},
      {"below a folder", "laptop", R"(\\Root\home\alice\Notebooks)", "*", "1", {"plan.md"}},
      {"only the folder itself", "laptop", R"(\\Root\home)", "*", "0", {"alice"}},
      {"whole name", "", "", "notes", "1", {}},
      {"drives are no hits", "laptop", "", "*Root*", "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SoapAnswer a = callSoap(m_service, "SearchFilesEx",
                                  {{"userName", "alice"},
                                   {"password", "pw-alice"},
                                   {"serverName", ""},
                                   {"systemName", c.system},
                                   {"path", c.path},
                                   {"fileName", c.pattern},
                                   {"searchInSubFolders", c.sub},
                                   {"fileType", ""},
                                   {"fileExtensions", ""},
                                   {"sortField", "Name"},
                                   {"sortDirection", "Ascending"},
                                   {"startIndex", "0"},
                                   {"pageSize", "50"}});
    EXPECT_EQ(a["SearchFilesExResult"], "<Code>Success</Code>");
    std::vector<std::string> names = allTexts(a.body, "Name");
    // Both sides are sorted because hits from several systems and folders may come back in any
    // order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> hits = c.hits;
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(names, hits);
    EXPECT_EQ(a["totalCount"], std::to_string(hits.size()));
  }
  // A hit is placed by its system and folder.
  test::SoapAnswer a =
      callSoap(m_service, "SearchFilesEx",
               {{"userName", "alice"}, {"password", "pw-alice"}, {"fileName", "plan*"}, {"searchInSubFolders", "1"}});
  // With the other fields left out the search still reaches plan.md, and its one hit names the
  // system and folder it was backed up from.
  EXPECT_EQ(a["SystemName"], "laptop");
  EXPECT_EQ(a["Path"], R"(\\Root\home\alice\Notebooks)");
}

TEST_F(ServiceRestoreTest, VersionsAreRestoredThroughTheirDownloadTicket) {
  // Seeded random bytes of two different sizes, so each restored download can be told apart from
  // the other version.
  const std::string first = qs::test::randomBytes(3000, 1), second = qs::test::randomBytes(70000, 2);
  backUp("alice", "laptop", R"(\\Root\home\alice)", "notes.txt", first);
  backUp("alice", "laptop", R"(\\Root\home\alice)", "notes.txt", second);
  std::string id = fileId("alice", "laptop", R"(\\Root\home\alice)", "notes.txt");
  test::SoapAnswer v = versions("alice", id);
  ASSERT_EQ(v["Code"], "Success") << v.body;
  std::vector<std::string> lists = allTexts(v.body, "FileListID");
  ASSERT_EQ(lists.size(), 2u);
  // The sizes are the KiB counts protect sent, newest first: 70000/1024 gives 68 and 3000/1024
  // gives 2; both are full versions, so DeltaDetailsID is 0.
  EXPECT_GT(std::stoll(lists[0]), std::stoll(lists[1]));  // newest first
  EXPECT_EQ(allTexts(v.body, "Size"), (std::vector<std::string>{"68", "2"}));
  EXPECT_EQ(allTexts(v.body, "DeltaDetailsID"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(allTexts(v.body, "VersionDate")[0], "2013-05-07 14:03:09");

  const std::pair<std::string, std::string> restores[] = {{lists[0], second}, {lists[1], first}};
  std::string firstUrl;
  for (const auto& [list, bytes] : restores) {
    SCOPED_TRACE(list);
    test::SoapAnswer meta = recovery("alice", "FDLIST" + list + "?-1");
    // The answer must describe exactly the version list asked for and nothing more.
    ASSERT_EQ(allTexts(meta.body, "VListPK"), std::vector<std::string>{list}) << meta.body;
    EXPECT_EQ(meta["DeltaPK"], "0");
    EXPECT_EQ(meta["ServerFileName"].substr(0, 2), "__");
    // The ticket path alone serves nothing; rand2 must be the list id and rand3 the delta id, here
    // 0.
    std::string url = meta["DownLoadPath"] + "?rand2=" + list + "&rand3=0";
    auto [status, body] = download(url);
    EXPECT_EQ(status, 200);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 70000 bytes of payload.
    EXPECT_TRUE(body == bytes);
    // Keeps the ticket issued for lists[0], the newest version, for the checks below.
    if (firstUrl.empty()) firstUrl = meta["DownLoadPath"];
  }
  // A ticket serves only what it was issued for, and only while it is whole.
  const std::string ticket = firstUrl.substr(firstUrl.rfind('/') + 1);
  const std::string base = "http://" + m_service.address() + "/download/";
  for (const std::string& url :
       {base + ticket + "?rand2=" + lists[1] + "&rand3=0", base + ticket + "?rand2=" + lists[0] + "&rand3=" + lists[0],
        base + ticket + "?rand2=" + lists[0], base + ticket.substr(1) + "?rand2=" + lists[0] + "&rand3=0",
        base + "?rand2=" + lists[0] + "&rand3=0"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(download(url).first, 404);
  }
  // Unknown versions, other users and malformed keys get no recovery.
  for (const auto& [user, key] :
       std::vector<std::pair<std::string, std::string>>{{"alice", "FDLIST999?-1"},
                                                        {"bob", "FDLIST" + lists[0] + "?-1"},
                                                        {"alice", "FDLIST" + lists[0] + "?DELT5"},
                                                        {"alice", "garbage"},
                                                        {"carol", "FDLIST" + lists[0] + "?-1"}}) {
    SCOPED_TRACE(user + " " + key);
    EXPECT_EQ(recovery(user, key)["Recovery"], "(missing)");
  }
  // Tickets end when they expire.
  EXPECT_EQ(download(firstUrl + "?rand2=" + lists[0] + "&rand3=0").first, 200);
  // Moving every expiry back by two days of 86400 seconds puts it in the past, so the URL that
  // served a moment ago is now refused.
  sql("UPDATE download_tickets SET expires = expires - 2 * 86400");
  EXPECT_EQ(download(firstUrl + "?rand2=" + lists[0] + "&rand3=0").first, 404);
  // An unknown id and another account's id get the same answer.
  EXPECT_EQ(versions("alice", "123456")["Code"], "FileNotFound");
  EXPECT_EQ(versions("bob", id)["Code"], "FileNotFound");
}

TEST_F(ServiceRestoreTest, DeleteFilesInBulkDeletesOnlyVersionsItsOwnerJustListed) {
  backUp("alice", "laptop", R"(\\Root\home\alice)", "notes.txt", "version one");
  backUp("alice", "laptop", R"(\\Root\home\alice)", "notes.txt", "version two");
  std::string id = fileId("alice", "laptop", R"(\\Root\home\alice)", "notes.txt");
  // Read straight from the store for the version ids and blob paths; fileVersions lists the newest
  // first.
  std::optional<AccountRecord> alice = m_service.store().accountNamed("alice");
  std::vector<VersionRecord> stored = m_service.store().fileVersions(alice->id, std::stoll(id));
  ASSERT_EQ(stored.size(), 2u);
  const std::string newest = std::to_string(stored[0].id), oldest = std::to_string(stored[1].id);

  // Not listed yet: refused.
  EXPECT_EQ(deleteVersion("alice", newest), "false");
  ASSERT_EQ(versions("alice", id)["Code"], "Success");
  struct Case {
    const char* name;
    std::string user, list, result;
    size_t versionsLeft;
  };
  // Cases run in order and versionsLeft counts alice's versions after each: bob's request answers
  // "true" but removes nothing, a non-numeric id is "false", the owner's removes the newest, and
  // repeating it still answers "true" with nothing more removed.
  const Case cases[] = {
      {"another user", "bob", newest, "true", 2},  // as if already gone; nothing happens
      {"malformed", "alice", "x" + newest, "false", 2},
      {"owner", "alice", newest, "true", 1},
      {"again", "alice", newest, "true", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callSoap(m_service, "DeleteFilesInBulk", {{"uName", c.user}, {"fileListId", "FDLIST" + c.list}},
                       "/soap/server")["DeleteFilesInBulkResult"],
              c.result);
    EXPECT_EQ(m_service.store().fileVersions(alice->id, std::stoll(id)).size(), c.versionsLeft);
  }
  // Deleting a version also removes its blob file, while the other version's blob stays.
  EXPECT_FALSE(std::filesystem::exists(stored[0].blobPath));
  EXPECT_TRUE(std::filesystem::exists(stored[1].blobPath));

  // A listing more than an hour old no longer counts.
  sql("UPDATE version_listings SET listed = listed - 7200");
  EXPECT_EQ(deleteVersion("alice", oldest), "false");
  ASSERT_EQ(versions("alice", id)["Code"], "Success");
  EXPECT_EQ(deleteVersion("alice", oldest), "true");
  // The last version takes the file with it.
  EXPECT_FALSE(std::filesystem::exists(stored[1].blobPath));
  EXPECT_EQ(list("alice", "laptop", R"(\\Root\home\alice)")["totalCount"], "0");
  EXPECT_EQ(versions("alice", id)["Code"], "FileNotFound");
}

ServiceOptions slowDeletions() {
  ServiceOptions options;
  // A 150 ms pause in the deletion work keeps a background deletion running long enough to be seen
  // unfinished, cancelled part way, or cut off by a restart.
  options.deletionPause = std::chrono::milliseconds(150);
  return options;
}

class ServiceDeletionTest : public ServiceRestoreTest {
 protected:
  ServiceDeletionTest() : ServiceRestoreTest(slowDeletions()) {}

  // Every folder-deletion call sends userName and password first, then its own parameters.
  test::SoapAnswer folderCall(const std::string& method, const std::string& user, const Params& more) {
    Params params = {{"userName", user}, {"password", password(user)}};
    params.insert(params.end(), more.begin(), more.end());
    return callSoap(m_service, method, params, "/soap/server");
  }
  // Starts deleting path on one of alice's systems and returns its ProcessGuid, which is empty if
  // the call failed.
  std::string begin(const std::string& path, const std::string& system = "laptop") {
    test::SoapAnswer a = folderCall("BeginDeleteFolders", "alice", {{"systemName", system}, {"path", path}});
    EXPECT_EQ(a["Code"], "Success") << a.body;
    return a["ProcessGuid"];
  }
  test::SoapAnswer check(const std::string& guid, const std::string& user = "alice") {
    return folderCall("CheckDeleteFolders", user, {{"processGuid", guid}});
  }
  // Polls until the process reports an end; the answer that did.
  test::SoapAnswer waitForEnd(const std::string& guid) {
    // Polls every 50 ms for at most 200 rounds, about ten seconds plus call time; if neither flag
    // moved, the last answer is still returned, so the caller's expectation fails instead of the
    // test hanging.
    test::SoapAnswer a;
    for (int i = 0; i < 200; ++i) {
      a = check(guid);
      if (a["ProcessIsCompleted"] != "false" || a["ProcessIsCancelled"] != "false") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return a;
  }
  // count files go into Docs, keep.txt sits beside Docs, and keep2.txt lies in Docs2, whose name
  // starts with "Docs", so deleting Docs must leave both.
  void backUpDocs(int count) {
    for (int i = 0; i < count; ++i)
      backUp("alice", "laptop", R"(\\Root\home\alice\Docs)", "d" + std::to_string(i) + ".txt", "doc");
    backUp("alice", "laptop", R"(\\Root\home\alice)", "keep.txt", "keep");
    backUp("alice", "laptop", R"(\\Root\home\alice\Docs2)", "keep2.txt", "keep");
  }
};

TEST_F(ServiceDeletionTest, FolderDeletionRunsInTheBackgroundUntilCompleted) {
  backUpDocs(3);
  std::string guid = begin(R"(\\Root\home\alice\Docs)");
  ASSERT_FALSE(guid.empty());
  // Checked right after starting: with the pause, three files cannot all be gone yet.
  test::SoapAnswer running = check(guid);
  EXPECT_EQ(running["Code"], "Success");
  EXPECT_EQ(running["ProcessIsCompleted"], "false");
  EXPECT_EQ(running["ProcessIsCancelled"], "false");
  test::SoapAnswer done = waitForEnd(guid);
  EXPECT_EQ(done["ProcessIsCompleted"], "true");
  EXPECT_EQ(done["ProcessIsCancelled"], "false");
  // Only what lay below the folder is gone (Docs2 merely shares a prefix).
  EXPECT_EQ(allTexts(list("alice", "laptop", R"(\\Root\home\alice)").body, "Name"),
            (std::vector<std::string>{"Docs2", "keep.txt"}));
  // Cancelling a completed process leaves it completed.
  EXPECT_EQ(folderCall("BeginCancelDeleteFolders", "alice", {{"processGuid", guid}})["Code"], "Success");
  EXPECT_EQ(check(guid)["ProcessIsCompleted"], "true");

  // The empty path deletes the whole system, which then holds no files.
  std::string all = begin("");
  EXPECT_EQ(waitForEnd(all)["ProcessIsCompleted"], "true");
  EXPECT_EQ(list("alice", "laptop", "")["totalCount"], "0");

  struct Case {
    const char* name;
    std::string method, user;
    Params params;
    const char* code;
  };
  // Each refusal carries its code and no ProcessGuid; bob has no backups in this test, so even his
  // own "laptop" does not exist, and alice's guid is unknown to him both for checking and for
  // cancelling.
  const Case refused[] = {
      {"unknown process", "CheckDeleteFolders", "alice", {{"processGuid", "0D8F"}}, "ProcessNotFound"},
      {"another user's process", "CheckDeleteFolders", "bob", {{"processGuid", guid}}, "ProcessNotFound"},
      {"cancel another user's process", "BeginCancelDeleteFolders", "bob", {{"processGuid", guid}}, "ProcessNotFound"},
      {"unknown system", "BeginDeleteFolders", "alice", {{"systemName", "desktop"}, {"path", ""}}, "SystemNotFound"},
      {"another user's system",
       "BeginDeleteFolders",
       "bob",
       {{"systemName", "laptop"}, {"path", ""}},
       "SystemNotFound"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    test::SoapAnswer a = folderCall(c.method, c.user, c.params);
    EXPECT_EQ(a["Code"], c.code);
    EXPECT_EQ(a["ProcessGuid"], "(missing)");
  }
  // The right user with another account's password.
  test::SoapAnswer wrong =
      callSoap(m_service, "BeginDeleteFolders",
               {{"userName", "alice"}, {"password", "pw-bob"}, {"systemName", "laptop"}}, "/soap/server");
  EXPECT_EQ(wrong["Code"], "InvalidCredentials");
}

TEST_F(ServiceDeletionTest, CancelledDeletionKeepsWhatItHadNotReached) {
  // Eight files at 150 ms each: after 400 ms only some can be gone when the cancel arrives, so
  // between 1 and 7 must remain.
  backUpDocs(8);
  std::string guid = begin(R"(\\Root\home\alice\Docs)");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(folderCall("BeginCancelDeleteFolders", "alice", {{"processGuid", guid}})["Code"], "Success");
  test::SoapAnswer end = waitForEnd(guid);
  EXPECT_EQ(end["ProcessIsCancelled"], "true");
  EXPECT_EQ(end["ProcessIsCompleted"], "false");
  int left = std::stoi(list("alice", "laptop", R"(\\Root\home\alice\Docs)")["totalCount"]);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 8);
  // 400 ms later the count must not have moved, since a cancelled process deletes nothing further.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(list("alice", "laptop", R"(\\Root\home\alice\Docs)")["totalCount"], std::to_string(left));
}

TEST_F(ServiceDeletionTest, DeletionTakenUpAgainAfterARestart) {
  backUpDocs(6);
  // Restarting right after the start cuts the deletion off; the same guid must still be known
  // afterwards and run to its end.
  std::string guid = begin(R"(\\Root\home\alice\Docs)");
  m_service.restart();
  EXPECT_EQ(waitForEnd(guid)["ProcessIsCompleted"], "true");
  EXPECT_EQ(list("alice", "laptop", R"(\\Root\home\alice\Docs)")["totalCount"], "0");
  // Left under alice's folder are Docs2 and keep.txt.
  EXPECT_EQ(list("alice", "laptop", R"(\\Root\home\alice)")["totalCount"], "2");
}

class ServicePackageTest : public ServiceRestoreTest {
 protected:
  // Forwards its options so a derived fixture can set an unpack limit.
  explicit ServicePackageTest(ServiceOptions options = {}) : ServiceRestoreTest(std::move(options)) {}
  // An empty pw means the account's own password; packageByteCount must equal the size of the
  // uploaded package.
  std::string prepare(const std::string& user, const std::string& packagePath, const std::string& byteCount,
                      const std::string& pw = "") {
    return callSoap(m_service, "PreparePackagedFilesForProtection",
                    {{"userName", user},
                     {"password", pw.empty() ? password(user) : pw},
                     {"packagePath", packagePath},
                     {"packageByteCount", byteCount}},
                    "/soap/server")["PreparePackagedFilesForProtectionResult"];
  }
  std::string held(const std::string& user, const std::string& name) {
    // Upload state as "Exists/Size", for example "True/5000" for a held 5000-byte upload and
    // "False/0" for none; "(no answer)" when the request got no response.
    auto res = m_service.client().Get("/upload/partinfo", test::uploadHeaders(user, m_folder[user], name));
    return res ? res->get_header_value("Exists") + "/" + res->get_header_value("Size") : "(no answer)";
  }
  // Encrypts plain with AES-256 under key by way of two temporary files and returns the sealed
  // bytes.
  std::string encrypted(const std::string& plain, const std::string& key) {
    qs::test::TempDir dir;
    qs::test::writeFile(dir / "plain", plain);
    EXPECT_TRUE(AESCrypt::AESProcessFile((dir / "plain").string(), (dir / "sealed").string(),
                                         AESCrypt::kOperationEncrypt, AESCrypt::kCipherModeAES256, key, {}));
    return qs::test::readFile(dir / "sealed");
  }
};

TEST_F(ServicePackageTest, EachFileOfAPackageIsConfirmedOnItsOwn) {
  const std::string a = qs::test::randomBytes(5000, 3), b = qs::test::randomBytes(100, 4);
  // Two entries named like ordinary uploads, of 5000 and 100 bytes.
  const std::string zip = zipOf({{"__a.zip.aes256", a}, {"__b.zip.aes256", b}});
  const std::string key = m_service.store().accountNamed("alice")->encryptionKey;
  // The package as the client sends it (a zip of encrypted files), and one
  // that was encrypted as a whole with the account's key.
  const std::pair<std::string, std::string> packages[] = {{"__pkg1.zip", zip},
                                                          {"__pkg2.zip.aes256", encrypted(zip, key)}};
  // Each round protects into its own folder, \\Root\pkg1 and then \\Root\pkg2, because both
  // packages hold the same entry names.
  int round = 0;
  for (const auto& [name, bytes] : packages) {
    SCOPED_TRACE(name);
    upload("alice", name, bytes);
    std::string path = m_folder["alice"] + "\\" + name;
    // A byte count one too high is refused, and so is another account's password; only then does
    // the right call succeed.
    EXPECT_EQ(prepare("alice", path, std::to_string(bytes.size() + 1)), "PackageSizeMismatch");
    EXPECT_EQ(prepare("alice", path, std::to_string(bytes.size()), "pw-bob"), "InvalidCredentials");
    ASSERT_EQ(prepare("alice", path, std::to_string(bytes.size())), "Success");
    // After Success each entry is an upload of its own at full size, which protect2 can name like
    // any other upload.
    EXPECT_EQ(held("alice", "__a.zip.aes256"), "True/5000");
    EXPECT_EQ(held("alice", name), "False/0");  // the package itself is gone
    const std::string folder = R"(\\Root\pkg)" + std::to_string(++round);
    EXPECT_EQ(protect("alice", "laptop", folder, "a.txt", "__a.zip.aes256", a.size()), "Success");
    EXPECT_EQ(protect("alice", "laptop", folder, "b.txt", "__b.zip.aes256", b.size()), "Success");
    EXPECT_EQ(allTexts(list("alice", "laptop", folder).body, "Name"), (std::vector<std::string>{"a.txt", "b.txt"}));
    // The package was used up, so preparing it again finds nothing.
    EXPECT_EQ(prepare("alice", path, std::to_string(bytes.size())), "PackageNotFound");
  }
  // Two versions per round; in the store's order the first two are round one's a and b, whose
  // blobs hold exactly the entry bytes.
  std::vector<VersionRecord> versions = m_service.store().versions(m_service.store().accountNamed("alice")->id);
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(qs::test::readFile(versions[0].blobPath), a);
  EXPECT_EQ(qs::test::readFile(versions[1].blobPath), b);
}

TEST_F(ServicePackageTest, HostileNamesAndPathsStayInsideTheirAccount) {
  // A valid one-entry package that bob uploads and alice must not be able to reach.
  const std::string good = zipOf({{"__ok.zip.aes256", "fine"}});
  // An entry that claims 10 bytes (with the CRC-32 of what it really holds)
  // and inflates to 64 MiB: small enough to pass the size checks.
  qs::test::CraftedEntry bomb("__bomb.zip.aes256", std::string(64u << 20, '\0'), true);
  // 64u << 20 is 64 MiB of zeros; the declared size of 10 is all the size checks see before
  // inflating.
  bomb.declaredSize = 10;
  const std::string bombZip = qs::test::craftZip({{"__ok.zip.aes256", "fine"}, bomb});
  upload("bob", "__bobpkg.zip", good);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: `raw` is the package
    std::string raw;
    const char* result;
  };
  const Case cases[] = {
      {"parent folder", {{"__ok.zip.aes256", "fine"}, {"../evil", "x"}}, "", "InvalidPackage"},
      {"deep parent folder", {{"a/../../../evil", "x"}}, "", "InvalidPackage"},
      {"absolute", {{"/tmp/evil", "x"}}, "", "InvalidPackage"},
      {"subfolder", {{"dir/evil", "x"}}, "", "InvalidPackage"},
      {"backslash", {{"..\\evil", "x"}}, "", "InvalidPackage"},
      {"control character", {{"ev\x01il", "x"}}, "", "InvalidPackage"},
      {"the package's own name", {{"__pkg.zip", "x"}}, "", "InvalidPackage"},
      {"twice the same name", {{"evil", "x"}, {"evil", "y"}}, "", "InvalidPackage"},
      {"not a zip", {}, "just some bytes that are no archive", "InvalidPackage"},
      {"empty archive", {}, zipOf({}), "InvalidPackage"},
      {"unpacks far beyond its own size", {}, zipOfZeros(24u << 20), "InvalidPackage"},
      {"inflates far beyond what it declares", {}, bombZip, "InvalidPackage"},
      {"NUL in a name", {{std::string("evil\0.zip.aes256", 17), "x"}}, "", "InvalidPackage"},
      {"line break in a name", {{"evil\n", "x"}}, "", "InvalidPackage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case gives either entries, built with zipOf, or raw bytes used as they are; the NUL case
    // builds its name with an explicit length so the embedded NUL stays in the string.
    std::string bytes = c.entries.empty() ? c.raw : zipOf(c.entries);
    upload("alice", "__pkg.zip", bytes);
    EXPECT_EQ(prepare("alice", m_folder["alice"] + "\\__pkg.zip", std::to_string(bytes.size())), c.result);
    // These are the entry names used in the cases; none may be held after a refusal, not even __ok
    // from a package whose first entry is valid.
    EXPECT_EQ(held("alice", "__ok.zip.aes256"), "False/0");  // nothing of a refused package is kept
    EXPECT_EQ(held("alice", "evil"), "False/0");
    EXPECT_EQ(held("alice", "__zeros.zip.aes256"), "False/0");
    EXPECT_EQ(held("alice", "__bomb.zip.aes256"), "False/0");
    // Start the next case from an empty upload.
    std::optional<UploadState> left = m_service.store().upload(
        *m_service.store().uploadFolder(m_service.store().accountNamed("alice")->id, m_folder["alice"]), "__pkg.zip");
    if (left) {
      ASSERT_TRUE(m_service.store().dropUpload(left->id));
    }
  }
  // Nothing named "evil" was written anywhere near the data folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_service.dataDirectory().parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("evil"), std::string::npos) << entry.path();

  // Ways of naming bob's package or other files from alice's account: climbing out of her folder,
  // bob's folder directly, no folder, an absolute path, and ".." itself; each must be
  // PackageNotFound.
  const std::pair<const char*, std::string> paths[] = {
      {"climbing out of the folder", m_folder["alice"] + R"(\..\..\bob\REG\__bobpkg.zip)"},
      {"another account's folder", m_folder["bob"] + R"(\__bobpkg.zip)"},
      {"no folder", "__bobpkg.zip"},
      {"absolute", "/etc/passwd"},
      {"dot dot name", m_folder["alice"] + R"(\..)"},
  };
  for (const auto& [name, path] : paths) {
    SCOPED_TRACE(name);
    EXPECT_EQ(prepare("alice", path, std::to_string(good.size())), "PackageNotFound");
  }
  // bob's package is untouched and still complete.
  EXPECT_EQ(held("bob", "__bobpkg.zip"), "True/" + std::to_string(good.size()));
}

class ServicePackageLimitTest : public ServicePackageTest {
 protected:
  // 12000 bytes: two 5000-byte entries (10000) fit, three (15000) do not.
  static ServiceOptions limited() {
    ServiceOptions options;
    options.maxUnpackBytes = 12000;
    return options;
  }
  ServicePackageLimitTest() : ServicePackageTest(limited()) {}
};

TEST_F(ServicePackageLimitTest, APackageThatWouldUnpackPastTheLimitIsRefused) {
  const std::string a = qs::test::randomBytes(5000, 5), b = qs::test::randomBytes(5000, 6);
  const std::string c = qs::test::randomBytes(5000, 7);
  struct Case {
    const char* package;
    std::string zip;
    const char* result;
  } cases[] = {
      {"__three.zip", zipOf({{"__a.zip.aes256", a}, {"__b.zip.aes256", b}, {"__c.zip.aes256", c}}), "InvalidPackage"},
      {"__two.zip", zipOf({{"__a.zip.aes256", a}, {"__b.zip.aes256", b}}), "Success"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.package);
    upload("alice", t.package, t.zip);
    EXPECT_EQ(prepare("alice", m_folder["alice"] + "\\" + t.package, std::to_string(t.zip.size())), t.result);
  }
  // __a is held from the two-entry package; __c appeared only in the refused one, so nothing of
  // that package stayed.
  EXPECT_EQ(held("alice", "__a.zip.aes256"), "True/5000");
  EXPECT_EQ(held("alice", "__c.zip.aes256"), "False/0");
}

TEST_F(ServiceRestoreTest, RebrandingComesFromTheDataFolderWithABuiltInDefault) {
  // Brand folders live under "rebranding" in the data directory; Acme_Backup gets only a
  // prefs.xml.
  std::filesystem::path acme = m_service.dataDirectory() / "rebranding" / "Acme_Backup";
  std::filesystem::create_directories(acme);
  qs::test::writeFile(acme / "prefs.xml", "<Rebranding><ProductName>Acme</ProductName></Rebranding>");
  // A file in the data directory itself, which no rebranding URL may ever return.
  qs::test::writeFile(m_service.dataDirectory() / "secret.txt", "not for the web");
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  // default serves built-in files, a PNG logo and a prefs.xml whose site URL is this service's
  // address; a brand serves only its own files with no fallback to default for a missing logo, and
  // unknown brands, other files, "..", percent-encoded dots and slashes and encoded NULs all give
  // 404.
  const Case cases[] = {
      {"/rebranding/default/logo.png", 200, "\x89PNG\r\n"},
      {"/rebranding/default/prefs.xml", 200, "<ProductSiteUrl>http://" + m_service.address() + "/</ProductSiteUrl>"},
      {"/rebranding/Acme_Backup/prefs.xml", 200, "<ProductName>Acme</ProductName>"},
      {"/rebranding/Acme_Backup/logo.png", 404, ""},
      {"/rebranding/Other/prefs.xml", 404, ""},
      {"/rebranding/default/secret.txt", 404, ""},
      {"/rebranding/../secret.txt", 404, ""},
      {"/rebranding/%2e%2e/secret.txt", 404, ""},
      {"/rebranding/..%2Fdefault/prefs.xml", 404, ""},
      {"/rebranding/Acme_Backup%00/prefs.xml", 404, ""},
      {"/rebranding/default/prefs.xml%00.png", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = m_service.client().Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.contains.empty()) {
      EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
    }
    // Checked for every response, whatever its status.
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos);
  }
  // A file in the data folder stands in for the built-in default.
  std::filesystem::create_directories(m_service.dataDirectory() / "rebranding" / "default");
  qs::test::writeFile(m_service.dataDirectory() / "rebranding" / "default" / "logo.png", "own logo");
  EXPECT_EQ(m_service.client().Get("/rebranding/default/logo.png")->body, "own logo");
}

}  // namespace
}  // namespace qs::service
