// `quayside restore`: browse what the service holds for the signed-in
// account (ls, search, versions) and get files and folders back (get).
//
// Items are named as SYSTEM/DRIVE/folder/.../name (the drive without its
// two leading backslashes: "laptop/Root/home/alice/notes.txt"), or by an
// absolute path on this computer ("/home/alice/notes.txt"), which names the
// item this computer backed up from there.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <thread>

#include "cli/CommandLine.h"
#include "config/MyDefaults.h"
#include "engine/ProtectOperation.h"
#include "logging/LoggingSetup.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStack.h"
#include "model/Predicate.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "restore/DeleteTicket.h"
#include "restore/RecoveryController.h"
#include "restore/RecoveryTicket.h"
#include "util/General.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

namespace fs = std::filesystem;

// Counts Ctrl-C presses while runTickets has its handler installed. The handler only increments
// it; runTickets resets it to 0 on entry and reacts in its polling loop, and only to the first
// press.
std::atomic<int> g_restoreInterrupts{0};
void onRestoreInterrupt(int) { g_restoreInterrupts.fetch_add(1); }

// Used as the page size for both folder listings and searches.
constexpr int64_t kListPage = 1000;  // the most the service sends in one page
// Files a restore works on at once: while one waits for the service or its
// download, another is decrypted and unpacked.
constexpr int kRestoreOperations = 4;

// The signed-in account's service, and where scratch files go.
struct RestoreSession {
  // Owns the store stack that the coordinator and context come from; `remove` hands the
  // coordinator to each DeleteTicket.
  std::unique_ptr<PersistentStack> stack;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  std::string username;
  std::shared_ptr<BackupService> service;
  // The account's recovery download folder, replaced in openSession when not absolute.
  std::string scratchRoot;
};

// Sets up what `restore` and `delete` need, in order: logging with quietStandardError set, the
// main run-loop thread, the factory defaults, the store, then the one signed-in account and its
// keychain password, and finally that account's service. Any failure writes a single message to
// `err` and returns nullopt, which both callers turn into kExitFailure.
std::optional<RestoreSession> openSession(std::ostream& err) {
  LoggingSetupOptions options;
  options.quietStandardError = true;
  LoggingSetup::setUpLogging(options);
  RunLoop::setMainThread();
  MyDefaults().loadFactoryDefaults(UserDefaults::standardUserDefaults());
  RestoreSession session;
  session.stack = std::make_unique<PersistentStack>();
  Error error;
  session.coordinator = session.stack->persistentStoreCoordinator(&error);
  // The context is requested only if the coordinator was made; either failure leaves its reason in
  // the same `error`.
  ManagedObjectContext* ctx = session.coordinator ? session.stack->managedObjectContext(&error) : nullptr;
  if (!ctx) {
    err << "quayside: the store cannot be opened: " << error.description << "\n";
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Account>> accounts;
  try {
    // Fetch errors arrive as exceptions, unlike the store calls above.
    accounts = ctx->fetch<Account>("Account", Predicate::equals("isCurrentSignedInAccount", true));
  } catch (const std::exception& e) {
    err << "quayside: the store cannot be read: " << e.what() << "\n";
    return std::nullopt;
  }
  // No signed-in account and several of them both end here with the same message.
  if (accounts.size() != 1) {
    err << "quayside: no user is signed in; sign in with `quayside signin USER`.\n";
    return std::nullopt;
  }
  Account& account = *accounts.front();
  if (!account.loadCredentials(&error)) {
    err << "quayside: the password of " << account.username().value_or("") << " is not in the keychain ("
        << error.description << "); sign in again with `quayside signin USER`.\n";
    return std::nullopt;
  }
  session.username = account.username().value_or("");
  // A missing username, password or server name becomes an empty string rather than stopping the
  // session.
  session.service = makeAccountService({account.username().value_or(""), account.password.value_or("")},
                                       account.backupServerName().value_or(""));
  session.scratchRoot = account.recoveryDownloadFolderPath();
  // A folder setting that is not absolute is replaced by a per-user folder under the system temp
  // directory; for uid 1000 that is quayside-restore-1000 there.
  if (!fs::path(session.scratchRoot).is_absolute())
    session.scratchRoot = (fs::temp_directory_path() / ("quayside-restore-" + std::to_string(getuid()))).string();
  return session;
}

// An item named on the command line: its system, the service path of the
// folder that holds it and its name (empty for a system).
struct ItemAddress {
  std::string systemName;
  // Backslash-separated, starting with the drive and its two leading backslashes, e.g.
  // `\\Root\home\alice`; empty when the item is a drive or a system.
  std::string folderPath;
  // For a drive itself this is `\\Root`, the drive with its backslashes.
  std::string name;
};

// Slash text is cut into non-empty segments, so "laptop//Root/" equals "laptop/Root".
// "laptop/Root/home/alice/notes.txt" gives system laptop, folder `\\Root\home\alice` and name
// notes.txt; "laptop/Root" gives an empty folder and name `\\Root`; "laptop" alone gives only the
// system. Returns nullopt for text with no segment and for the root path "/".
std::optional<ItemAddress> parseAddress(const std::string& text) {
  ItemAddress address;
  if (!text.empty() && text.front() == '/') {
    // An absolute path is taken as this computer's own item: normalized, assigned to the local
    // host name, its volume found ("Root" when none is known), and its folder path made by
    // ProtectOperation::actualPathForProtect from the volume and the full path.
    const std::string path = fs::path(text).lexically_normal().string();
    if (path == "/") return std::nullopt;
    address.systemName = General::localHostName();
    const std::string volume = General::volumeNameFromPath(path).value_or("Root");
    address.folderPath = ProtectOperation::actualPathForProtect(volume, path);
    address.name = fs::path(path).filename().string();
    return address;
  }
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return std::nullopt;
  address.systemName = parts[0];
  if (parts.size() == 1) return address;
  std::string folder;
  // The first folder segment is the drive and gets two backslashes; later ones get one.
  for (size_t i = 1; i + 1 < parts.size(); ++i) folder += (i == 1 ? "\\\\" : "\\") + parts[i];
  address.folderPath = folder;
  address.name = parts.size() == 2 ? "\\\\" + parts[1] : parts.back();
  return address;
}

// Joins folder and name with one backslash, e.g. `\\Root\home` and alice give `\\Root\home\alice`;
// a drive gives `\\Root` alone, and a system gives an empty path, which lists its top level.
std::string servicePathOf(const ItemAddress& a) {
  if (a.name.empty()) return std::string();
  return a.folderPath.empty() ? a.name : a.folderPath + "\\" + a.name;
}

// Pages through a folder; `each` returns false to stop early.
bool forEachEntry(BackupService& service, const std::string& system, const std::string& path,
                  const std::function<bool(const RestoreItem&)>& each, std::string* failure) {
  // Reads pages of kListPage entries ordered by Name, advancing the offset by the count actually
  // received, until an empty page or the reported total: 2500 entries come as 1000, 1000 and 500.
  // Returns false only when a page request fails, with `failure` set; stopping through `each`
  // still returns true. Entries that do not make a RestoreItem are skipped but still advance the
  // offset.
  for (int64_t start = 0;;) {
    // If the service leaves the total at -1, `start >= total` holds after the first page, so only
    // one page is read.
    int64_t total = -1;
    Error error;
    std::optional<PlistValue::Array> page =
        service.listing(system, path, "Name", true, start, kListPage, &total, &error);
    if (!page) {
      *failure = error.description.empty() ? "the service did not answer" : error.description;
      return false;
    }
    if (page->empty()) return true;
    for (const PlistValue& entry : *page)
      if (std::optional<RestoreItem> item = RestoreItem::fromServiceEntry(entry))
        if (!each(*item)) return true;
    start += static_cast<int64_t>(page->size());
    if (start >= total) return true;
  }
}

// The item at an address: found in its folder's listing.
std::optional<RestoreItem> findItem(BackupService& service, const ItemAddress& address, std::string* failure) {
  // A system address is answered without asking the service: the item carries only the system
  // name.
  if (address.name.empty()) {
    RestoreItem system;
    system.systemName = address.systemName;
    return system;
  }
  std::optional<RestoreItem> found;
  // Scans the containing folder for an exact name match and stops at the first one.
  if (!forEachEntry(
          service, address.systemName, address.folderPath,
          [&](const RestoreItem& item) {
            if (item.name != address.name) return true;
            found = item;
            return false;
          },
          failure))
    return std::nullopt;
  // A listing that worked but held no match sets this reason; a listing failure keeps
  // forEachEntry's reason.
  if (!found) *failure = "not found on the service";
  return found;
}

// Negative byte counts print as zero instead of wrapping in the unsigned cast.
std::string sizeText(int64_t bytes) { return General::sizeString(static_cast<uint64_t>(std::max<int64_t>(bytes, 0))); }

// Every file ticket below (and including) `ticket`.
void fileTickets(const std::shared_ptr<BaseTicket>& ticket, std::vector<std::shared_ptr<RecoveryTicket>>* out) {
  // Collects depth-first, parent before children; only tickets whose item is a file are taken, and
  // they are cast to RecoveryTicket, so this serves the restore tickets of `get`.
  if (ticket->item().isFile) out->push_back(std::static_pointer_cast<RecoveryTicket>(ticket));
  for (const auto& sub : ticket->subtickets()) fileTickets(sub, out);
}

// Turns a service item back into command-line form: the two leading backslashes are dropped and
// the rest become slashes, so `\\Root\home\alice` on laptop prints as laptop/Root/home/alice, the
// form parseAddress reads back. An item with an empty service path prints as its system alone.
std::string displayPath(const RestoreItem& item) {
  std::string path = item.systemName;
  std::string service = item.servicePath();
  if (service.rfind("\\\\", 0) == 0) service.erase(0, 2);
  for (char& c : service)
    if (c == '\\') c = '/';
  return service.empty() ? path : path + "/" + service;
}

// Without PATH (args are only restore and ls) it lists the systems, each with a slash; with PATH
// it lists the folder the address names, so a system address shows its drives. Arguments after
// PATH are ignored.
int list(RestoreSession& session, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Error error;
  if (args.size() < 3) {
    std::optional<PlistValue::Array> systems = session.service->systems(&error);
    if (!systems) {
      err << "quayside: the service did not list the systems: " << error.description << "\n";
      return CommandLine::kExitFailure;
    }
    for (const PlistValue& s : *systems) out << s.stringValue() << "/\n";
    return CommandLine::kExitSuccess;
  }
  std::optional<ItemAddress> address = parseAddress(args[2]);
  if (!address) {
    err << "quayside: \"" << args[2] << "\" names no item\n";
    return CommandLine::kExitUsage;
  }
  std::string failure;
  const bool ok = forEachEntry(
      *session.service, address->systemName, servicePathOf(*address),
      [&](const RestoreItem& item) {
        std::string name = item.name;
        // Drive names lose their leading backslashes so they match what parseAddress accepts.
        if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
        // Sizes come from fileSizeKb times 1024, right-aligned in ten columns; folders get a dash
        // and a trailing slash.
        if (item.isFile)
          out << std::setw(10) << sizeText(item.fileSizeKb * 1024) << "  " << item.backupDate << "  " << name << "\n";
        else
          out << std::setw(10) << "-"
              << "  " << item.backupDate << "  " << name << "/\n";
        return true;
      },
      &failure);
  if (!ok) {
    err << "quayside: " << args[2] << ": " << failure << "\n";
    return CommandLine::kExitFailure;
  }
  return CommandLine::kExitSuccess;
}

int search(RestoreSession& session, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Takes exactly one non-empty TEXT; it is wrapped in asterisks and searched with no system or
  // path given, paging as forEachEntry does.
  if (args.size() != 3 || args[2].empty()) {
    err << "usage: quayside restore search TEXT\n";
    return CommandLine::kExitUsage;
  }
  for (int64_t start = 0;;) {
    int64_t total = -1;
    Error error;
    std::optional<PlistValue::Array> page =
        session.service->search(std::nullopt, std::nullopt, "*" + args[2] + "*", start, kListPage, &total, &error);
    if (!page) {
      err << "quayside: the search failed: " << error.description << "\n";
      return CommandLine::kExitFailure;
    }
    for (const PlistValue& entry : *page)
      if (std::optional<RestoreItem> item = RestoreItem::fromServiceEntry(entry))
        out << displayPath(*item) << (item->isFile ? "" : "/") << "\n";
    start += static_cast<int64_t>(page->size());
    if (page->empty() || start >= total) return CommandLine::kExitSuccess;
  }
}

// Asks for the versions by file id and keeps them in the service's order, dropping entries that do
// not parse; an empty list is a success.
std::optional<std::vector<RestoreVersion>> versionsOf(BackupService& service, const RestoreItem& item,
                                                      std::string* failure) {
  Error error;
  std::optional<PlistValue::Array> list = service.versions(item.fileID, &error);
  if (!list) {
    *failure = error.description.empty() ? "the service did not list the versions" : error.description;
    return std::nullopt;
  }
  std::vector<RestoreVersion> versions;
  for (const PlistValue& entry : *list)
    if (std::optional<RestoreVersion> v = RestoreVersion::fromServiceEntry(entry)) versions.push_back(*v);
  return versions;
}

// Numbers the versions from 1 in the order versionsOf returns them; `get --version N` picks index
// N-1 of the same list, so the numbers printed here are the ones it takes.
int versions(RestoreSession& session, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<ItemAddress> address = args.size() == 3 ? parseAddress(args[2]) : std::nullopt;
  if (!address) {
    err << "usage: quayside restore versions FILE\n";
    return CommandLine::kExitUsage;
  }
  std::string failure;
  std::optional<RestoreItem> item = findItem(*session.service, *address, &failure);
  std::optional<std::vector<RestoreVersion>> list;
  // A folder keeps `list` empty with its own reason, so it fails below like a lookup failure.
  if (item && !item->isFile) failure = "a folder has no versions";
  if (item && item->isFile) list = versionsOf(*session.service, *item, &failure);
  if (!list) {
    err << "quayside: " << args[2] << ": " << failure << "\n";
    return CommandLine::kExitFailure;
  }
  int n = 0;
  for (const RestoreVersion& v : *list)
    out << std::setw(3) << ++n << "  " << v.backupDate << "  " << std::setw(10) << sizeText(v.sizeKb * 1024)
        << (v.deltaDetailsID > 0 ? "  (kept as a change)" : "") << "\n";
  return CommandLine::kExitSuccess;
}

// Runs tickets to their end with a progress line; Ctrl-C cancels them.
// Returns whether it was interrupted.
bool runTickets(const std::vector<std::shared_ptr<BaseTicket>>& tickets, int concurrentOperations, std::ostream& out,
                bool isTerminal, const std::function<std::string()>& progressLine) {
  // Installs a SIGINT handler for the run and puts the previous one back before returning. The
  // first Ctrl-C cancels every ticket; the loop still waits until the controller reports all
  // finished, so cancelled work winds down before the caller tallies.
  g_restoreInterrupts = 0;
  struct sigaction action {};
  action.sa_handler = onRestoreInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);
  RecoveryController controller(concurrentOperations);
  for (const auto& t : tickets) controller.processTicket(t);
  // Starting ten seconds in the past makes the first progress line print on the first wake.
  auto lastPrint = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  bool interrupted = false;
  std::string lastLine;
  // Woken when the last ticket finishes, else every 50 ms for Ctrl-C and the
  // progress line.
  while (!controller.waitUntilFinished(std::chrono::milliseconds(50))) {
    if (g_restoreInterrupts.load() > 0 && !interrupted) {
      interrupted = true;
      for (const auto& t : tickets) t->cancel();
    }
    const auto now = std::chrono::steady_clock::now();
    // A terminal gets the line rewritten in place every 250 ms; other output gets a new line at
    // most every 2 s, and only when the text changed.
    if (now - lastPrint >= (isTerminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(2000))) {
      lastPrint = now;
      const std::string line = progressLine();
      if (isTerminal)
        out << "\r\033[K" << line << std::flush;
      else if (line != lastLine)
        out << line << "\n";
      lastLine = line;
    }
  }
  sigaction(SIGINT, &previous, nullptr);
  // Clears the last progress line on a terminal so the caller's output starts on a clean line.
  if (isTerminal) out << "\r\033[K";
  return interrupted;
}

// Options are read from index 2. `--to` and `--version` take the next argument; either one as the
// last argument falls through to the unknown-option error. `--version` must be a whole number from
// 1, so "0", "-1" and "2x" are usage errors. A repeated option keeps its last value.
int get(RestoreSession& session, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool isTerminal) {
  std::vector<std::string> items;
  std::string to;
  int versionNumber = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--to" && i + 1 < args.size()) {
      to = args[++i];
    } else if (args[i] == "--version" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), versionNumber);
      if (ec != std::errc() || end != text.data() + text.size() || versionNumber < 1) {
        err << "quayside: --version takes a number from `quayside restore versions` (1 is the newest)\n";
        return CommandLine::kExitUsage;
      }
    } else if (args[i].rfind("--", 0) == 0) {
      err << "quayside: unknown option " << args[i] << "\n";
      return CommandLine::kExitUsage;
    } else {
      items.push_back(args[i]);
    }
  }
  if (items.empty() || to.empty()) {
    err << "usage: quayside restore get ITEM... --to DIR [--version N]\n";
    return CommandLine::kExitUsage;
  }
  if (versionNumber && items.size() != 1) {
    err << "quayside: --version needs exactly one file\n";
    return CommandLine::kExitUsage;
  }
  std::error_code ec;
  // The create error is ignored; whether `to` is a folder afterwards decides, so an existing
  // folder passes too.
  fs::create_directories(to, ec);
  if (!fs::is_directory(to)) {
    err << "quayside: " << to << " is no folder that can be made\n";
    return CommandLine::kExitFailure;
  }
  const std::string target = fs::absolute(to).lexically_normal().string();

  int failedBeforeStart = 0;
  std::vector<std::shared_ptr<BaseTicket>> tickets;
  // Every item is resolved before any download starts; those that cannot be found are reported at
  // once and counted in failedBeforeStart, and the rest each become one RecoveryTicket.
  for (const std::string& text : items) {
    std::optional<ItemAddress> address = parseAddress(text);
    std::string failure = "names no item";
    std::optional<RestoreItem> item = address ? findItem(*session.service, *address, &failure) : std::nullopt;
    std::map<int64_t, RestoreVersion> selections;
    // With --version the N-th version is selected by file id: --version 2 on a file with 3
    // versions selects index 1; --version 4 fails with "has 3 versions" and the item is dropped.
    // Without --version the selection map stays empty.
    if (item && versionNumber) {
      std::optional<std::vector<RestoreVersion>> list;
      if (!item->isFile)
        failure = "--version applies to a file, not a folder";
      else
        list = versionsOf(*session.service, *item, &failure);
      if (list && versionNumber > static_cast<int>(list->size()))
        failure = "has " + std::to_string(list->size()) + " versions";
      if (list && versionNumber <= static_cast<int>(list->size()))
        selections[item->fileID] = (*list)[static_cast<size_t>(versionNumber - 1)];
      else
        item.reset();
    }
    if (!item) {
      err << "quayside: " << text << ": " << failure << "\n";
      ++failedBeforeStart;
      continue;
    }
    tickets.push_back(
        std::make_shared<RecoveryTicket>(*item, session.service, selections, target, session.scratchRoot));
  }

  const auto started = std::chrono::steady_clock::now();
  // Gathers the file tickets anew on every call, so it counts whatever subtickets exist at that
  // moment. The expected total uses the larger of expected and downloaded size per file, so it
  // never falls below what was received. The rate appears after half a second; with 30 MB left at
  // 10 MB/s the estimate is 3 + 1 = 4 s, never 0 while bytes remain.
  auto progressLine = [&] {
    std::vector<std::shared_ptr<RecoveryTicket>> files;
    for (const auto& t : tickets) fileTickets(t, &files);
    int64_t received = 0, expected = 0;
    int done = 0;
    for (const auto& f : files) {
      received += f->downloadedSize();
      expected += std::max(f->expectedContentLength(), f->downloadedSize());
      done += f->isDone() ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = seconds > 0.5 ? static_cast<double>(received) / seconds : 0.0;
    std::ostringstream line;
    line << "Restoring: " << sizeText(received) << " of " << sizeText(expected) << ", " << done << " of "
         << files.size() << " files";
    if (rate > 0) {
      line << ", " << sizeText(static_cast<int64_t>(rate)) << "/s";
      if (expected > received) line << ", " << static_cast<int64_t>((expected - received) / rate) + 1 << " s left";
    }
    return line.str();
  };
  const bool interrupted = runTickets(tickets, kRestoreOperations, out, isTerminal, progressLine);
  if (!tickets.empty()) out << progressLine() << "\n";

  // A folder ticket counts one failure only when it failed with a reason. A file counts as
  // restored only when OK with a restored path, else as failed; cancelled or still-waiting files
  // count as neither.
  int restored = 0, failed = failedBeforeStart;
  for (const auto& t : tickets) {
    std::vector<std::shared_ptr<RecoveryTicket>> files;
    fileTickets(t, &files);
    if (!t->item().isFile && !t->isOK() && !t->failureReason().empty()) {
      err << "quayside: " << displayPath(t->item()) << ": " << t->failureReason() << "\n";
      ++failed;
    }
    for (const auto& f : files) {
      if (f->isCancelled() || f->isWaiting()) continue;
      if (f->isOK() && !f->restoredPath().empty()) {
        out << "Restored " << displayPath(f->item()) << " -> " << f->restoredPath() << "\n";
        ++restored;
      } else {
        err << "quayside: " << displayPath(f->item()) << ": " << f->status() << ": " << f->failureReason() << "\n";
        ++failed;
      }
    }
  }
  out << restored << " restored, " << failed << " failed" << (interrupted ? ", interrupted" : "") << "\n";
  // Interruption wins over the counts; otherwise, for example, 3 restored and 1 failed give
  // kExitPartlyDone, and 0 restored give kExitFailure.
  if (interrupted) return CommandLine::kExitInterrupted;
  if (failed == 0) return CommandLine::kExitSuccess;
  return restored > 0 ? CommandLine::kExitPartlyDone : CommandLine::kExitFailure;
}

// Arguments start at index 1, after `delete`; `--yes` and `-y` skip the question, other `--` words
// are errors and anything else, single-dash words included, is an item.
int remove(RestoreSession& session, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err, bool isTerminal) {
  std::vector<std::string> items;
  bool yes = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--yes" || args[i] == "-y")
      yes = true;
    else if (args[i].rfind("--", 0) == 0) {
      err << "quayside: unknown option " << args[i] << "\n";
      return CommandLine::kExitUsage;
    } else
      items.push_back(args[i]);
  }
  if (items.empty()) {
    err << "usage: quayside delete ITEM... [--yes]\n";
    return CommandLine::kExitUsage;
  }
  int failed = 0;
  std::vector<std::shared_ptr<BaseTicket>> tickets;
  for (const std::string& text : items) {
    std::optional<ItemAddress> address = parseAddress(text);
    std::string failure = "names no item";
    std::optional<RestoreItem> item = address ? findItem(*session.service, *address, &failure) : std::nullopt;
    if (!item) {
      err << "quayside: " << text << ": " << failure << "\n";
      ++failed;
      continue;
    }
    tickets.push_back(std::make_shared<DeleteTicket>(*item, session.service, session.coordinator, session.username));
  }
  // If no item resolved, it fails without asking.
  if (tickets.empty()) return CommandLine::kExitFailure;
  // The question and the list go to `err`; one line is read from `in`, and only y, Y or yes go on,
  // so end of input also deletes nothing and returns kExitFailure.
  if (!yes) {
    err << "Are you sure you want to permanently delete the items from cloud?\n"
        << "You can’t undo this action.\n";
    for (const auto& t : tickets) err << "  " << displayPath(t->item()) << (t->item().isFile ? "" : "/") << "\n";
    err << "Delete Items? [y/N] " << std::flush;
    std::string answer;
    std::getline(in, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
      out << "Nothing deleted.\n";
      return CommandLine::kExitFailure;
    }
  }
  // Deletes run one ticket at a time.
  const bool interrupted = runTickets(tickets, 1, out, isTerminal, [&] {
    int done = 0;
    for (const auto& t : tickets) done += t->isDone() ? 1 : 0;
    return "Deleting: " + std::to_string(done) + " of " + std::to_string(tickets.size()) + " items";
  });
  int deleted = 0;
  for (const auto& t : tickets) {
    // Cancelled tickets count neither as deleted nor failed; the failure count already includes
    // the items that did not resolve.
    if (t->isCancelled()) continue;
    if (t->isOK()) {
      out << "Deleted " << displayPath(t->item()) << "\n";
      ++deleted;
    } else {
      err << "quayside: " << displayPath(t->item()) << ": " << t->status() << ": " << t->failureReason() << "\n";
      ++failed;
    }
  }
  out << deleted << " deleted, " << failed << " failed" << (interrupted ? ", interrupted" : "") << "\n";
  if (interrupted) return CommandLine::kExitInterrupted;
  if (failed == 0) return CommandLine::kExitSuccess;
  return deleted > 0 ? CommandLine::kExitPartlyDone : CommandLine::kExitFailure;
}

}  // namespace

// Opens the session first; with nobody signed in or the store unreadable, the arguments are never
// parsed and kExitFailure is returned.
int CommandLine::deleteItems(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                             std::ostream& err, bool isTerminal) {
  std::optional<RestoreSession> session = openSession(err);
  if (!session) return kExitFailure;
  return remove(*session, args, in, out, err, isTerminal);
}

int CommandLine::restore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool isTerminal) {
  const std::string sub = args.size() > 1 ? args[1] : std::string();
  // The subcommand is checked before the session opens, so a usage error never touches the store
  // or the keychain.
  if (sub != "ls" && sub != "search" && sub != "versions" && sub != "get") {
    err << "usage: quayside restore ls [PATH] | search TEXT | versions FILE | get ITEM... --to DIR [--version N]\n";
    return kExitUsage;
  }
  std::optional<RestoreSession> session = openSession(err);
  if (!session) return kExitFailure;
  if (sub == "ls") return list(*session, args, out, err);
  if (sub == "search") return search(*session, args, out, err);
  if (sub == "versions") return versions(*session, args, out, err);
  return get(*session, args, out, err, isTerminal);
}

}  // namespace qs
