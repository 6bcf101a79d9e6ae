// ServiceServer's restore and deletion side: the listings of the restore
// tree, file versions and their download tickets, version and folder
// deletion, packages, and the rebranding documents.
//
// Requests that carry no password parameter (getMetaDataAboutFilesToRecover,
// DeleteFilesInBulk) are authenticated by their Basic credentials
// (ServiceServer::authorizedAccount). Besides that:
//  - DeleteFilesInBulk deletes a version only when the file's versions were
//    listed by GetFileVersions within the last hour (the client always
//    lists them right before it deletes), so a mistyped or guessed number
//    does not delete anything unseen.
//  - A download URL holds a ticket of 192 random bits that
//    getMetaDataAboutFilesToRecover issues for the versions it names; it
//    expires after a day and serves nothing else.

#include "service/ServiceRestore.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "format/AESCrypt.h"
#include "format/ZipReader.h"
#include "logging/Log.h"
#include "platform/StringFormat.h"
#include "service/DeletionJobs.h"
#include "service/RequestValues.h"
#include "service/ServiceServer.h"
#include "service/SoapMessage.h"
#include "util/Base64.h"

namespace qs::service {

// ---------------------------------------------------------------- tree paths

std::string filedFilePath(const std::string& actualFilePath, const std::string& actualFileName) {
  // Only a network-form path ("\\\\...") with a non-empty name gets the name appended, with a
  // separating backslash added when missing: "\\\\C\\Docs" and "a.txt" give "\\\\C\\Docs\\a.txt".
  // Any other input comes back unchanged, and back() is reached only for a path that cannot be
  // empty.
  if (actualFilePath.rfind("\\\\", 0) != 0 || actualFileName.empty()) return actualFilePath;
  std::string path = actualFilePath;
  if (path.back() != '\\') path += '\\';
  return path + actualFileName;
}

// Slashes count as backslashes and empty pieces are skipped. "\\\\C\\Docs\\\\a.txt" gives
// ["\\\\C","Docs","a.txt"], "/Users/a" gives ["\\\\Root","Users","a"], and "Docs\\a" gives
// ["Docs","a"].
std::vector<std::string> treeComponents(const std::string& path) {
  std::string text = path;
  std::replace(text.begin(), text.end(), '/', '\\');
  std::vector<std::string> components;
  bool networkForm = text.rfind("\\\\", 0) == 0;
  // A plain absolute path lies on the root volume.
  if (!networkForm && !text.empty() && text[0] == '\\') components.push_back("\\\\Root");
  size_t start = networkForm ? 2 : 0;
  // The loop runs one step past the last backslash so that the final piece, which ends at the
  // string's end, is taken too.
  while (start <= text.size()) {
    size_t cut = text.find('\\', start);
    if (cut == std::string::npos) cut = text.size();
    if (cut > start) {
      std::string piece = text.substr(start, cut - start);
      // Only the first component of a network-form path keeps its two leading backslashes, so
      // joining the components rebuilds the same network path.
      components.push_back(networkForm && components.empty() ? "\\\\" + piece : piece);
    }
    start = cut + 1;
  }
  return components;
}

std::string joinTreeComponents(const std::vector<std::string>& components, size_t count) {
  std::string path;
  // Joins the first `count` components with single backslashes; a count beyond the list is
  // clamped, and zero gives an empty path.
  for (size_t i = 0; i < count && i < components.size(); ++i) path += (i ? "\\" : "") + components[i];
  return path;
}

bool matchesSearch(const std::string& name, const std::string& pattern) {
  // Iterative wildcard match with one backtrack point per "*".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // "*" is the only wildcard, and letters compare without ASCII case. Matching "a*c" against
  // "abC": "a" matches, the star records p=1 and n=1, "c" fails against "b" so the star absorbs
  // "b", then "c" matches "C". An empty pattern matches only an empty name.
  size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end of the pattern match the empty rest of the name.
  return p == pattern.size();
}

bool parseVersionKey(const std::string& key, int64_t* listId, int64_t* deltaId) {
  // Keys look like "FDLIST42" (list 42, delta 0), "FDLIST42?DELT42" (delta 42) or "FDLIST42?-1". A
  // positive number after "?" without "DELT" is refused.
  if (key.rfind("FDLIST", 0) != 0) return false;
  size_t mark = key.find('?');
  std::optional<int64_t> list = parseInteger(key.substr(6, mark == std::string::npos ? std::string::npos : mark - 6));
  if (!list || *list <= 0) return false;
  *listId = *list;
  *deltaId = 0;
  if (mark == std::string::npos) return true;
  std::string delta = key.substr(mark + 1);
  if (delta.rfind("DELT", 0) == 0) {
    std::optional<int64_t> id = parseInteger(delta.substr(4));
    if (!id || *id <= 0) return false;
    *deltaId = *id;
    return true;
  }
  // "-1" for a version stored whole (or the client's negative id as it is).
  std::optional<int64_t> id = parseInteger(delta);
  // A negative id leaves deltaId at 0, so the key reads as a whole version.
  return id && *id < 0;
}

std::string gmtDate(int64_t unixSeconds) {
  // Formats in UTC with a fixed 19-character layout, the same shape isListingDate checks for.
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

namespace {

using Element = SoapMessage::Element;

// How long after GetFileVersions a deletion of that file's versions is still accepted.
constexpr int64_t kVersionListingWindowSeconds = 3600;
// Lifetime of a download ticket, passed to the store when it is issued.
constexpr int64_t kDownloadTicketSeconds = 24 * 3600;
// Used when pageSize is missing or not positive.
constexpr int64_t kDefaultPageSize = 50;
// No page holds more entries than this, whatever the client asks.
constexpr int64_t kLargestPageSize = 1000;
// A package with more entries than this is refused.
constexpr size_t kLargestPackageEntries = 10000;
// A package may declare at most four times its archive size plus this 16 MiB allowance: a 1 MiB
// archive may declare up to 20 MiB.
constexpr uint64_t kLargestUnpackRatio = 4;
constexpr uint64_t kUnpackAllowance = uint64_t{16} << 20;

int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Builds "<method>Result" holding a Code element, followed by any extra elements in their given
// order.
Element code(const std::string& method, const std::string& value, std::vector<Element> more = {}) {
  std::vector<Element> children = {Element::value("Code", value)};
  for (Element& e : more) children.push_back(std::move(e));
  return Element::parent(method + "Result", std::move(children));
}

std::string codeAnswer(const SoapRequest& r, const std::string& value) {
  return SoapMessage::response(r.method, {code(r.method, value)});
}

// One entry of a listing or a search.
struct TreeEntry {
  bool isFile = false;
  std::string name;
  std::string systemName;
  std::string path;  // the folder that holds the entry
  // Always 0 for folders.
  int64_t sizeKiB = 0;
  int64_t backupUnixSeconds = 0;
  int64_t fileId = 0;
  // The newest version's id when that version is a delta, 0 otherwise; sent as DeltaDetailsID.
  int64_t deltaId = 0;
};

// place must not be empty: its last component is the file's name, and the rest, joined, is the
// folder that holds it.
TreeEntry fileEntry(const StoredFile& file, const std::vector<std::string>& place) {
  TreeEntry e;
  e.isFile = true;
  e.name = place.back();
  e.systemName = file.systemName;
  e.path = joinTreeComponents(place, place.size() - 1);
  e.sizeKiB = file.newestSizeKiB;
  e.backupUnixSeconds = file.newestBackupUnixSeconds;
  e.fileId = file.id;
  e.deltaId = file.newestIsDelta ? file.newestVersionId : 0;
  return e;
}

// Folders are gathered by (system, path); a folder's date is that of the
// newest version below it.
void addFolder(std::map<std::pair<std::string, std::string>, TreeEntry>* folders, const StoredFile& file,
               const std::vector<std::string>& place, size_t level) {
  // Keyed by system and the folder's path up to `level`, so every file beneath a folder lands on
  // one entry. With place ["\\\\C","Docs","sub","a.txt"] and level 1, the key path is
  // "\\\\C\\Docs", the name "Docs" and the path "\\\\C". The size stays 0.
  TreeEntry& e = (*folders)[{file.systemName, joinTreeComponents(place, level + 1)}];
  e.isFile = false;
  e.name = place[level];
  e.systemName = file.systemName;
  e.path = joinTreeComponents(place, level);
  // The date only grows, so the order in which files arrive does not change the result.
  e.backupUnixSeconds = std::max(e.backupUnixSeconds, file.newestBackupUnixSeconds);
}

// Only ASCII letters are folded, the same as in matchesSearch.
std::string lowered(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Sorted by name (ASCII case ignored first), then folders before files,
// then by place; `startIndex`, `pageSize` select the page.
std::string pagedAnswer(const SoapRequest& r, std::vector<TreeEntry> entries) {
  // Any other sortDirection, including none, sorts ascending.
  bool descending = lowered(r["sortDirection"]) == "descending";
  auto key = [](const TreeEntry& e) {
    // The exact name breaks ties between names equal apart from case, and false sorts before true,
    // so a folder precedes a file of the same name. System and path make the order total, so
    // consecutive pages neither overlap nor skip.
    return std::make_tuple(lowered(e.name), e.name, e.isFile, e.systemName, e.path);
  };
  std::sort(entries.begin(), entries.end(),
            [&](const TreeEntry& a, const TreeEntry& b) { return descending ? key(b) < key(a) : key(a) < key(b); });
  // A negative startIndex counts as 0. With 120 entries, startIndex 100 and pageSize 50, entries
  // 100 to 119 are returned.
  int64_t start = std::max<int64_t>(0, parseInteger(r["startIndex"]).value_or(0));
  int64_t size = parseInteger(r["pageSize"]).value_or(kDefaultPageSize);
  if (size <= 0) size = kDefaultPageSize;
  size = std::min(size, kLargestPageSize);
  std::vector<Element> items;
  for (int64_t i = start; i < static_cast<int64_t>(entries.size()) && i < start + size; ++i) {
    const TreeEntry& e = entries[static_cast<size_t>(i)];
    std::vector<Element> fields = {Element::value("Type", e.isFile ? "File" : "Folder"),
                                   Element::value("Name", e.name),
                                   Element::value("SystemName", e.systemName),
                                   Element::value("Path", e.path),
                                   Element::value("FileSize", std::to_string(e.isFile ? e.sizeKiB : 0)),
                                   Element::value("BackupDate", gmtDate(e.backupUnixSeconds))};
    if (e.isFile) {
      fields.push_back(Element::value("FileID", std::to_string(e.fileId)));
      fields.push_back(Element::value("DeltaDetailsID", std::to_string(e.deltaId)));
    }
    items.push_back(Element::parent("FileInfo", std::move(fields)));
  }
  // totalCount is the size of the whole list, not of the page, so the client can page through it.
  return SoapMessage::response(r.method,
                               {code(r.method, "Success"), Element::value("totalCount", std::to_string(entries.size())),
                                Element::parent("items", std::move(items))});
}

// The client date of a version when it has the form of a listing date.
bool isListingDate(const std::string& text) {
  // Expects "YYYY-MM-DD HH:MM:SS" exactly, as gmtDate produces; other client dates are replaced by
  // the backup date.
  if (text.size() != 19) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == ' ' : (i == 13 || i == 16) ? c == ':' : isdigit(c);
    if (!ok) return false;
  }
  return true;
}

bool startsWithZipSignature(const std::filesystem::path& path) {
  char head[4] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, head, sizeof head);
  ::close(fd);
  // Accepts the local-file header or the end-of-central-directory record, the latter for an
  // archive with no entries. A file shorter than four bytes is not a zip.
  return n == 4 && (memcmp(head, "PK\x03\x04", 4) == 0 || memcmp(head, "PK\x05\x06", 4) == 0);
}

// Size and CRC-32 of a regular file (not following a link); false otherwise.
bool measureFile(const std::filesystem::path& path, int64_t* size, uint32_t* crc) {
  // O_NOFOLLOW refuses a link at the final component, and S_ISREG refuses folders, devices and
  // pipes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  *size = 0;
  *crc = 0;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried; any other read error makes the result false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    *crc = Base64::updateCRC32(*crc, buffer.data(), static_cast<size_t>(n));
    *size += n;
  }
  ::close(fd);
  return ok;
}

// What one package of the account may unpack to: the service's limit, or
// the account's own size (in MB of 10^6 bytes, as the account shows it) when
// that is smaller.
uint64_t unpackLimit(const AccountRecord& account, uint64_t serviceLimit) {
  // A size of zero or less means the account sets no limit. Otherwise, for example, 50 MB gives
  // 50,000,000 bytes, used when it is below the service's limit.
  if (account.sizeInMB <= 0) return serviceLimit;
  const uint64_t accountBytes = static_cast<uint64_t>(account.sizeInMB) * 1000000;
  return std::min(serviceLimit, accountBytes);
}

// Served as logo.png of the "default" entity when its rebranding folder holds no such file.
const unsigned char kDefaultLogo[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfc, 0x18, 0xed, 0xa3, 0x00, 0x00, 0x00, 0x84, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x96, 0xb1, 0x11, 0xc0, 0x30, 0x08, 0x03, 0xd9, 0x24, 0x23, 0x66, 0x90, 0x0c,
    0x4d, 0xba, 0x74, 0x01, 0x21, 0x84, 0x8b, 0x38, 0x3a, 0x97, 0xe8, 0x1e, 0x9f, 0x01, 0x63, 0xc7, 0x79, 0x8d, 0x1e,
    0xdb, 0x03, 0xe0, 0x2f, 0x12, 0x00, 0x1c, 0x10, 0x09, 0xf0, 0xa2, 0x6a, 0x00, 0xa7, 0x84, 0x02, 0xbc, 0xa1, 0x1c,
    0x80, 0x3b, 0xc1, 0xc8, 0x1c, 0x50, 0xad, 0x82, 0x08, 0xc0, 0x15, 0x62, 0xec, 0x8a, 0x00, 0x78, 0x37, 0x41, 0x00,
    0x2e, 0xfd, 0xd4, 0x6b, 0xfd, 0xf4, 0x63, 0xfb, 0x0f, 0xd8, 0x19, 0xa0, 0x2f, 0x53, 0xe2, 0x12, 0x4f, 0x18, 0xd9,
    0xc9, 0xc4, 0x20, 0x4a, 0x00, 0xe3, 0xc3, 0x6e, 0xc5, 0xb8, 0x1e, 0xff, 0x70, 0xe4, 0x0c, 0xe5, 0xa7, 0x0f, 0x3d,
    0x72, 0x73, 0x6d, 0x49, 0xfa, 0x40, 0xb2, 0x78, 0x31, 0x00, 0x62, 0x6c, 0x7c, 0x68, 0xf9, 0xbd, 0x01, 0xf4, 0x9a,
    0xf4, 0x67, 0xc5, 0xbb, 0x09, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

// ---------------------------------------------------------------- listings

std::string ServiceServer::soapGetAccountFilesAndFolders(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return codeAnswer(r, "InvalidCredentials");
  const std::string systemName = r["systemName"];
  std::vector<std::string> systems = m_store.systemNames(account->id);
  // The system must be one of the account's own; an empty name is refused too.
  if (systemName.empty() || std::find(systems.begin(), systems.end(), systemName) == systems.end())
    return codeAnswer(r, "SystemNotFound");

  // For path "\\\\C\\Docs" the folder is ["\\\\C","Docs"]; an empty path gives no components, so
  // the listing shows the drives.
  std::vector<std::string> folder = treeComponents(r["path"]);
  std::vector<TreeEntry> entries;
  std::map<std::pair<std::string, std::string>, TreeEntry> folders;
  // Every file below a folder under the drive holds the folder's name in its
  // path as it was filed, so the store hands over only those: each page of
  // a big folder would otherwise read every file of the system.
  const std::string pathHolds = folder.size() >= 2 ? folder.back() : std::string();
  for (const StoredFile& file : m_store.storedFiles(account->id, systemName, pathHolds)) {
    std::vector<std::string> place = treeComponents(file.path);
    // The store's preselection is not relied on for placement: a file counts only if its
    // components begin with exactly the folder's and it lies deeper.
    if (place.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), place.begin())) continue;
    // A direct child becomes a file entry, and anything deeper becomes the subfolder at the next
    // level: ["\\\\C","Docs","sub","a.txt"] under ["\\\\C","Docs"] yields folder "sub".
    if (place.size() == folder.size() + 1)
      entries.push_back(fileEntry(file, place));
    else
      addFolder(&folders, file, place, folder.size());
  }
  // Folders are appended after files, but pagedAnswer sorts the combined list, so the order here
  // does not matter.
  for (auto& [where, e] : folders) entries.push_back(std::move(e));
  return pagedAnswer(r, std::move(entries));
}

std::string ServiceServer::soapSearchFilesEx(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return codeAnswer(r, "InvalidCredentials");
  const std::string pattern = r["fileName"];
  // "1" or "true", in any case, searches all depths; otherwise only the folder's direct children
  // are matched.
  const std::string sub = lowered(r["searchInSubFolders"]);
  bool below = sub == "1" || sub == "true";
  std::vector<std::string> folder = treeComponents(r["path"]);

  std::vector<TreeEntry> entries;
  std::map<std::pair<std::string, std::string>, TreeEntry> folders;
  // Unlike the listing, systemName is passed on without checking it against the account's systems.
  for (const StoredFile& file : m_store.storedFiles(account->id, r["systemName"])) {
    std::vector<std::string> place = treeComponents(file.path);
    if (place.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), place.begin())) continue;
    // Drives are not hits: a hit is placed by its folder, and a drive has none.
    for (size_t level = std::max<size_t>(1, folder.size()); level + 1 < place.size(); ++level)
      if ((below || level == folder.size()) && matchesSearch(place[level], pattern))
        addFolder(&folders, file, place, level);
    // place.size() >= 2 keeps a bare drive out of the file hits.
    if (place.size() >= 2 && (below || place.size() == folder.size() + 1) && matchesSearch(place.back(), pattern))
      entries.push_back(fileEntry(file, place));
  }
  for (auto& [where, e] : folders) entries.push_back(std::move(e));
  return pagedAnswer(r, std::move(entries));
}

std::string ServiceServer::soapGetFileVersions(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return codeAnswer(r, "InvalidCredentials");
  std::optional<int64_t> fileId = parseInteger(r["fileId"]);
  // The file must belong to the account, so another account's id answers FileNotFound.
  if (!fileId || !m_store.storedFile(account->id, *fileId)) return codeAnswer(r, "FileNotFound");
  std::vector<Element> versions;
  for (const VersionRecord& v : m_store.fileVersions(account->id, *fileId)) {
    std::string backupDate = gmtDate(v.backupUnixSeconds);
    // A delta reports its own id as DeltaDetailsID and its baseline as FileDetailsID; a whole
    // version reports 0 and its own id.
    versions.push_back(Element::parent(
        "FileVersion", {Element::value("FileVersionID", std::to_string(v.id)),
                        Element::value("DeltaDetailsID", std::to_string(v.isDelta ? v.id : 0)),
                        Element::value("FileDetailsID", std::to_string(v.isDelta ? v.baselineId : v.id)),
                        Element::value("FileListID", std::to_string(v.id)),
                        Element::value("Size", std::to_string(v.sizeKiB)), Element::value("BackupDate", backupDate),
                        Element::value("VersionDate", isListingDate(v.clientDate) ? v.clientDate : backupDate)}));
  }
  // Recorded after every successful listing, even one with no versions. soapDeleteFilesInBulk
  // deletes only within kVersionListingWindowSeconds of this mark.
  m_store.noteVersionsListed(account->id, *fileId);
  return SoapMessage::response(r.method,
                               {code(r.method, "Success"), Element::parent("fileVersions", std::move(versions))});
}

// ---------------------------------------------------------------- restore

std::string ServiceServer::soapGetMetaDataAboutFilesToRecover(const SoapRequest& r, const httplib::Request& req) {
  const std::string resultName = r.method + "Result";
  // Every failure below returns this same empty result, so an unknown version, a bad key and a bad
  // account all look alike.
  const std::string nothing = SoapMessage::response(r.method, {Element::parent(resultName, {})});
  std::optional<AccountRecord> account = authorizedAccount(r.method, r.credentials, r["uName"], std::nullopt);
  int64_t listId = 0, deltaId = 0;
  if (!account || !parseVersionKey(r["strArrInp"], &listId, &deltaId)) return nothing;
  std::optional<VersionRecord> version = m_store.version(account->id, listId);
  // A DELT number must name this very version, and a delta key on a whole version is refused.
  if (!version || (deltaId > 0 && (!version->isDelta || deltaId != version->id))) return nothing;

  // The full file first, then (for a delta version) the delta to apply.
  std::vector<VersionRecord> pieces;
  if (version->isDelta) {
    std::optional<VersionRecord> full = m_store.version(account->id, version->baselineId);
    // The baseline must be a whole version of the same file, so a delta based on another delta, or
    // on another file's version, is refused.
    if (!full || full->isDelta || full->fileId != version->fileId) return nothing;
    pieces = {*full, *version};
  } else {
    pieces = {*version};
  }
  std::vector<int64_t> ids;
  std::vector<Element> infos;
  for (const VersionRecord& piece : pieces) {
    ids.push_back(piece.id);
    infos.push_back(
        Element::parent("_RecoveryInfo", {Element::value("VListPK", std::to_string(piece.id)),
                                          Element::value("DeltaPK", std::to_string(piece.isDelta ? piece.id : 0)),
                                          Element::value("ServerFileName", piece.encryptedFileName)}));
  }
  // One ticket covers every piece, so a delta and its baseline download through one URL. An empty
  // ticket means none could be issued.
  std::string ticket = m_store.issueDownloadTicket(account->id, ids, kDownloadTicketSeconds);
  if (ticket.empty()) return nothing;
  // The host comes from backupServerNameFor for this account and request, and the ticket ends the
  // path.
  std::string downloadPath = urlScheme() + "://" + backupServerNameFor(*account, req) + "/download/" + ticket;
  return SoapMessage::response(
      r.method, {Element::parent(
                    resultName, {Element::parent("Recovery", {Element::value("DownLoadPath", downloadPath),
                                                              Element::parent("AdditionalInfo", std::move(infos))})})});
}

void ServiceServer::handleDownload(const httplib::Request& req, httplib::Response& res) {
  auto notFound = [&] {
    res.status = 404;
    res.set_content("Not found\n", "text/plain");
  };
  // The ticket is the URL's captured part. rand2 names the version, and rand3 is 0 for a whole
  // version or repeats rand2 for a delta.
  std::optional<DownloadTicket> ticket = m_store.downloadTicket(req.matches[1]);
  std::optional<int64_t> list = parseInteger(req.get_param_value("rand2"));
  std::optional<int64_t> delta = parseInteger(req.get_param_value("rand3"));
  // "rand2=42&rand3=42" fetches delta 42 and "rand2=42&rand3=0" whole version 42. Anything else,
  // or a version the ticket does not list, is answered 404.
  if (!ticket || !list || !delta || *delta < 0 || (*delta > 0 && *delta != *list)) return notFound();
  if (std::find(ticket->versionIds.begin(), ticket->versionIds.end(), *list) == ticket->versionIds.end())
    return notFound();
  // The version is looked up under the ticket's account, so a ticket reaches only that account's
  // versions.
  std::optional<VersionRecord> version = m_store.version(ticket->accountId, *list);
  // The stored kind must match what rand3 claims.
  if (!version || version->isDelta != (*delta > 0)) return notFound();

  int fd = ::open(version->blobPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    QSLogError("\nServiceServer.download. Cannot read the bytes of version %lld", static_cast<long long>(version->id));
    return notFound();
  }
  // The descriptor is shared with the content provider and closed when the last copy of the
  // provider is destroyed, after the response is done with it.
  auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Reads at most 64 KiB per call at the requested offset with pread,
                             // so no shared file position is involved. A failed or empty read
                             // returns false, which ends the transfer before the declared size.
                             std::vector<char> buffer(std::min<size_t>(length, 1 << 16));
                             ssize_t n = pread(*file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buffer.data(), static_cast<size_t>(n));
                           });
}

// ---------------------------------------------------------------- deletion

std::string ServiceServer::soapDeleteFilesInBulk(const SoapRequest& r) {
  auto answer = [&](bool done) {
    return SoapMessage::response(r.method, {Element::value("DeleteFilesInBulkResult", done ? "true" : "false")});
  };
  std::optional<AccountRecord> account = authorizedAccount(r.method, r.credentials, r["uName"], std::nullopt);
  int64_t listId = 0, deltaId = 0;
  if (!account || !parseVersionKey(r["fileListId"], &listId, &deltaId)) return answer(false);
  std::optional<VersionRecord> version = m_store.version(account->id, listId);
  // Deleting a missing version reports success, so repeating a deletion does no harm.
  if (!version) return answer(true);  // already gone (or never this account's)
  int64_t listed = m_store.versionsListedAt(account->id, version->fileId);
  // 0 means the file's versions were never listed. A listing at 10:00:00 allows deletions until
  // 11:00:00, so one at 11:00:01 is refused.
  if (listed == 0 || nowSeconds() - listed > kVersionListingWindowSeconds) {
    QSLogWarn("\nServiceServer.DeleteFilesInBulk. Refused for \"%s\": the file's versions were not listed recently",
              account->userName.c_str());
    return answer(false);
  }
  return answer(m_store.deleteVersion(account->id, listId));
}

std::string ServiceServer::soapBeginDeleteFolders(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return codeAnswer(r, "InvalidCredentials");
  std::vector<std::string> systems = m_store.systemNames(account->id);
  const std::string systemName = r["systemName"];
  if (systemName.empty() || std::find(systems.begin(), systems.end(), systemName) == systems.end())
    return codeAnswer(r, "SystemNotFound");
  // The deletion runs in the background; the client polls with the guid returned below.
  DeletionJob job;
  job.guid = randomUUID();
  job.accountId = account->id;
  job.systemName = systemName;
  // The path is stored as given, without checking it against the tree.
  job.path = r["path"];
  if (!m_store.addDeletionJob(job)) return codeAnswer(r, "InternalError");
  // Wakes the deletion worker only after the job is stored, so the worker can find it.
  m_deletions->wake();
  return SoapMessage::response(r.method, {code(r.method, "Success", {Element::value("ProcessGuid", job.guid)})});
}

std::string ServiceServer::soapCheckDeleteFolders(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return codeAnswer(r, "InvalidCredentials");
  // Looked up under the account, so another account's guid answers ProcessNotFound.
  std::optional<DeletionJob> job = m_store.deletionJob(account->id, r["processGuid"]);
  if (!job) return codeAnswer(r, "ProcessNotFound");
  // While a job is still running, both flags are false.
  return SoapMessage::response(
      r.method,
      {code(r.method, "Success",
            {Element::value("ProcessIsCompleted", job->state == DeletionState::Completed ? "true" : "false"),
             Element::value("ProcessIsCancelled", job->state == DeletionState::Cancelled ? "true" : "false")})});
}

std::string ServiceServer::soapBeginCancelDeleteFolders(const SoapRequest& r) {
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return codeAnswer(r, "InvalidCredentials");
  std::optional<DeletionJob> job = m_store.deletionJob(account->id, r["processGuid"]);
  if (!job) return codeAnswer(r, "ProcessNotFound");
  // A job that has already completed stays completed.
  m_store.finishDeletionJob(job->guid, DeletionState::Cancelled);
  return codeAnswer(r, "Success");
}

// ---------------------------------------------------------------- packages

std::string ServiceServer::soapPreparePackagedFilesForProtection(const SoapRequest& r) {
  auto answer = [&](const std::string& result) {
    return SoapMessage::response(r.method, {Element::value(r.method + "Result", result)});
  };
  std::optional<AccountRecord> account = authorizedAccount(r);
  if (!account) return answer("InvalidCredentials");
  const std::string packagePath = r["packagePath"];
  // "\\\\C\\Docs\\pkg.zip" splits into the upload folder "\\\\C\\Docs" and the package name
  // "pkg.zip"; a path without a backslash names no package.
  size_t cut = packagePath.rfind('\\');
  if (cut == std::string::npos) return answer("PackageNotFound");
  const std::string packageName = packagePath.substr(cut + 1);
  std::optional<int64_t> folder = m_store.uploadFolder(account->id, packagePath.substr(0, cut));
  if (!folder || !isSafeComponent(packageName)) return answer("PackageNotFound");
  std::optional<UploadState> package;
  {
    // Read under the per-upload lock that the other upload paths take, so this read does not
    // interleave with another request on the same upload.
    std::lock_guard<std::mutex> lock(uploadLock(*folder, packageName));
    package = m_store.upload(*folder, packageName);
  }
  if (!package) return answer("PackageNotFound");
  std::optional<int64_t> byteCount = parseInteger(r["packageByteCount"]);
  // The declared byte count must equal the size the store holds for the package.
  if (!byteCount || *byteCount != package->size) return answer("PackageSizeMismatch");

  // The package is unpacked in a private folder of its own; its entries
  // become uploads of the package's folder (named by row id on disk, like
  // every upload), so that protect2 confirms each of them.
  std::filesystem::path work = m_store.dataDirectory() / "tmp" / ("package-" + randomToken(12));
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  // The destructor removes the work folder on every return below, including the one right after a
  // failed creation.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{work};
  if (ec) return answer("InternalError");
  std::filesystem::path archive = work / "package.zip";
  bool readable;
  // A plain zip is copied as is; anything else is decrypted with the account's key and must be a
  // zip afterwards.
  if (startsWithZipSignature(package->blobPath)) {
    std::filesystem::copy_file(package->blobPath, archive, ec);
    readable = !ec;
  } else {
    // A package sent encrypted like a single file: decrypted with the
    // account's key first.
    readable = AESCrypt::AESProcessFile(package->blobPath.string(), archive.string(), 1, AESCrypt::kCipherModeAES256,
                                        account->encryptionKey, {}) &&
               startsWithZipSignature(archive);
  }
  if (!readable) return answer("InvalidPackage");
  Error error;
  std::unique_ptr<ZipReader> reader = ZipReader::open(archive.string(), &error);
  if (!reader) {
    QSLogWarn("\nServiceServer.PreparePackagedFilesForProtection. Package %s of \"%s\" is unreadable: %s",
              packageName.c_str(), account->userName.c_str(), error.description.c_str());
    return answer("InvalidPackage");
  }
  // Encrypted entries do not shrink when zipped: a package that declares
  // much more than it holds is refused before anything is unpacked. Entries
  // never yield more than they declare, so the declared total bounds what
  // unpacking writes; it must stay within the account's limit too.
  const uint64_t declared = reader->declaredSize();
  const uint64_t archiveSize = std::filesystem::file_size(archive, ec);
  const uint64_t limit = unpackLimit(*account, m_options.maxUnpackBytes);
  // A 1 MiB archive may declare at most 4 MiB + 16 MiB = 20 MiB, and never more than the limit
  // from unpackLimit.
  if (ec || declared > kLargestUnpackRatio * archiveSize + kUnpackAllowance || declared > limit) {
    QSLogWarn(
        "\nServiceServer.PreparePackagedFilesForProtection. Package %s of \"%s\" would unpack too large "
        "(%llu bytes declared, limit %llu)",
        packageName.c_str(), account->userName.c_str(), static_cast<unsigned long long>(declared),
        static_cast<unsigned long long>(limit));
    return answer("InvalidPackage");
  }
  std::vector<std::string> names = reader->names();
  std::set<std::string> distinct(names.begin(), names.end());
  // Entries must be present, no more than kLargestPackageEntries, distinct, and accepted by
  // isSafeComponent. They must not be named "package.zip" or after the package, since either would
  // overwrite a file in the work folder.
  bool plain = !names.empty() && names.size() <= kLargestPackageEntries && distinct.size() == names.size() &&
               std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                 return isSafeComponent(name) && name != "package.zip" && name != packageName;
               });
  ZipReader::ExtractOptions options;
  options.names = ZipReader::Names::PlainNames;
  // The limit is applied again while extracting, and modes stored in the archive are not applied.
  options.byteLimit = limit;
  options.keepModes = false;
  if (!plain || !reader->extractAll(work.string(), options, &error)) {
    QSLogWarn("\nServiceServer.PreparePackagedFilesForProtection. Refused package %s of \"%s\"%s%s",
              packageName.c_str(), account->userName.c_str(), plain ? ": " : "",
              plain ? error.description.c_str() : "");
    return answer("InvalidPackage");
  }
  // Every entry is measured before any is stored, so a package with an unusable entry stores none
  // of them.
  for (const std::string& name : names) {
    int64_t size = 0;
    uint32_t crc = 0;
    if (!measureFile(work / name, &size, &crc)) return answer("InvalidPackage");
  }
  for (const std::string& name : names) {
    int64_t size = 0;
    uint32_t crc = 0;
    std::lock_guard<std::mutex> lock(uploadLock(*folder, name));
    // Each entry becomes an upload of the package's folder under its own lock, is measured again,
    // and is moved into its blob path. The recorded size and CRC are those of the moved file.
    std::optional<UploadState> entry = m_store.makeUpload(account->id, *folder, name);
    bool stored = entry && measureFile(work / name, &size, &crc);
    if (stored) {
      std::filesystem::create_directories(entry->blobPath.parent_path(), ec);
      stored =
          rename((work / name).c_str(), entry->blobPath.c_str()) == 0 && m_store.setUploadState(entry->id, size, crc);
    }
    if (!stored) {
      QSLogError("\nServiceServer.PreparePackagedFilesForProtection. Cannot store entry %s", name.c_str());
      return answer("InternalError");
    }
  }
  {
    std::lock_guard<std::mutex> lock(uploadLock(*folder, packageName));
    // The package upload is dropped only after all entries are stored; a failure to drop it is
    // logged, and the call still succeeds.
    if (!m_store.dropUpload(package->id))
      QSLogWarn("\nServiceServer.PreparePackagedFilesForProtection. Cannot drop package %s", packageName.c_str());
  }
  return answer("Success");
}

// ---------------------------------------------------------------- rebranding

void ServiceServer::handleRebranding(const httplib::Request& req, httplib::Response& res) {
  // The route's two captures are the entity name and the requested file.
  const std::string entity = req.matches[1];
  const std::string file = req.matches[2];
  bool isLogo = file == "logo.png";
  // Only logo.png and prefs.xml are served, and the entity must pass isSafeComponent so that it
  // stays one folder below "rebranding".
  if ((!isLogo && file != "prefs.xml") || !isSafeComponent(entity)) {
    res.status = 404;
    return;
  }
  const char* type = isLogo ? "image/png" : "text/xml; charset=utf-8";
  std::filesystem::path path = m_store.dataDirectory() / "rebranding" / entity / file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A regular file of at most 16 MiB is read whole in one pread; a short read answers 500.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (16 << 20)) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (n == static_cast<ssize_t>(bytes.size())) {
      res.set_content(bytes, type);
      return;
    }
    res.status = 500;
    return;
  }
  if (fd >= 0) ::close(fd);
  // When no file is found, only the "default" entity has built-in content; every other entity gets
  // 404.
  if (entity != "default") {
    res.status = 404;
    return;
  }
  if (isLogo) {
    res.set_content(std::string(reinterpret_cast<const char*>(kDefaultLogo), sizeof kDefaultLogo), type);
    return;
  }
  // The site URL is XML-escaped before it goes into the document. The {username} and
  // {encryptpassword} placeholders stay literal, and "&amp;" is the escaped query separator.
  const std::string site = urlScheme() + "://" + SoapMessage::escape(backupServerNameFor(AccountRecord{}, req)) + "/";
  res.set_content(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Rebranding>\n  <Mac>\n"
      "    <ProductName>Quayside Backup</ProductName>\n  </Mac>\n"
      "  <ProductName>Quayside</ProductName>\n"
      "  <ProductSiteUrl>" +
          site +
          "</ProductSiteUrl>\n"
          "  <ContactUrl>" +
          site +
          "support?user={username}&amp;key={encryptpassword}</ContactUrl>\n"
          "  <WebportalUrl>" +
          site +
          "portal?user={username}&amp;key={encryptpassword}</WebportalUrl>\n"
          "  <KnowledgeBaseUrl>" +
          site +
          "kb</KnowledgeBaseUrl>\n"
          "  <SubmitTicketUrl>" +
          site +
          "ticket</SubmitTicketUrl>\n"
          "  <LiveChatUrl>" +
          site + "chat</LiveChatUrl>\n</Rebranding>\n",
      type);
}

}  // namespace qs::service
