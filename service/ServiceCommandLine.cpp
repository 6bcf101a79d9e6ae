/*
 * Parses the service's command line, then either runs the server or carries out one maintenance
 * command against the data folder. run() first reads the service options that come before a
 * command into a ServiceOptions. It then opens the ServiceStore once and hands it to serve(),
 * listFiles(), listEvents() or the account branches. Every path returns one of the
 * ServiceCommandLine exit codes, and malformed input also writes the usage text to err. Reports go
 * to `out` as tab-separated lines, and diagnostics go to `err`, each prefixed "quayside-service:
 * ".
 */
#include "service/ServiceCommandLine.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/XdgPaths.h"
#include "service/FaultInjection.h"
#include "service/ServiceServer.h"
#include "service/ServiceStore.h"
#include "service/VersionStore.h"

namespace qs::service {

namespace {

// Printed in full for --help and after every usage error, so its list of commands must stay in
// step with the branches in run().
constexpr const char* kUsage =
    "usage: quayside-service [--data DIR] [--listen HOST:PORT] [--threads N] [--max-part-bytes N]\n"
    "                        [--max-workers-per-address N] [--max-connections N]\n"
    "                        [--header-timeout SEC] [--request-timeout SEC] [--idle-timeout SEC]\n"
    "                        [--public-address HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                        [--delta-versions] [--aes128 PATTERN]...\n"
    "                        [--sign-in-failures N] [--sign-in-address-failures N] [--sign-in-backoff SECONDS]\n"
    "                        [--idle-upload-seconds N] [--max-unpack-bytes N]\n"
    "                        [--smtp HOST:PORT] [--monitoring-ping-interval SEC]\n"
    "                        [--fault-delay MS] [--fault-500 N] [--fault-fail METHOD[:N]]\n"
    "                        [--fault-drop-part BYTES[:N]] [--fault-short-part BYTES[:N]]\n"
    "       quayside-service [--data DIR] account add USER PASSWORD [--status S] [--entity NAME] [--server HOST:PORT]\n"
    "       quayside-service [--data DIR] account set USER [--password P] [--status S] [--entity NAME]\n"
    "                        [--server HOST:PORT]\n"
    "       quayside-service [--data DIR] account list\n"
    "       quayside-service [--data DIR] account revoke-tokens USER\n"
    "       quayside-service [--data DIR] files USER [--extract DIR]\n"
    "       quayside-service [--data DIR] events USER\n";

// Accepts only a whole decimal integer with nothing around it: "12x", "", " 5" and values beyond
// long long give nullopt. "-5" parses, so callers must check the range themselves.
std::optional<long long> parseNumber(const std::string& text) {
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "HOST:PORT", "[v6]:PORT" or ":PORT" (loopback).
bool parseListen(const std::string& text, ServiceOptions& options) {
  // The last colon separates the port. "[::1]:8080" gives host "::1" and port 8080, ":0" keeps the
  // default host and asks for port 0, and "8080" alone is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<long long> port = parseNumber(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return false;
  // An empty host leaves options.host untouched, which is how ":PORT" keeps whatever default
  // ServiceOptions holds.
  if (!host.empty()) options.host = host;
  options.port = static_cast<int>(*port);
  return true;
}

std::filesystem::path defaultDataDirectory() {
  // An unset or empty XDG_DATA_HOME falls back to $HOME/.local/share. Without HOME, the path is
  // relative to the working folder.
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::filesystem::path(xdg) / "quayside-service";
  const char* home = getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local" / "share" / "quayside-service";
}

// `files USER [--extract DIR]`: what the service holds for an account, one
// line per client file with its newest version; with --extract, the newest
// version of every file rebuilt under DIR at its client path.
int listFiles(ServiceStore& store, const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  // Accepts exactly `files USER` or `files USER --extract DIR`; any other shape is a usage error.
  if (rest.size() != 2 && !(rest.size() == 4 && rest[2] == "--extract")) {
    err << kUsage;
    return ServiceCommandLine::kExitUsage;
  }
  std::optional<AccountRecord> account = store.accountNamed(rest[1]);
  if (!account) {
    err << "quayside-service: no account \"" << rest[1] << "\"\n";
    return ServiceCommandLine::kExitFailure;
  }
  // A file that cannot be rebuilt is counted but does not stop the loop, so the remaining files
  // are still listed and extracted.
  int failures = 0;
  int64_t files = 0, versions = 0;
  uint64_t keptBytes = 0;
  for (const StoredFile& file : store.storedFiles(account->id, "")) {
    const std::vector<VersionRecord> history = store.fileVersions(account->id, file.id);
    ++files;
    versions += static_cast<int64_t>(history.size());
    // What the service keeps is the blob of each version (zipped, encrypted,
    // perhaps a delta), not the client file's size.
    for (const VersionRecord& v : history) {
      std::error_code ec;
      // A missing or unreadable blob is left out of the total rather than failing the listing.
      const uintmax_t bytes = std::filesystem::file_size(v.blobPath, ec);
      if (!ec) keptBytes += bytes;
    }
    // The path as protect2 filed it: "\\<volume>\<folders>\<name>".
    const std::string clientPath = file.path;
    char date[32] = "";
    const time_t t = static_cast<time_t>(file.newestBackupUnixSeconds);
    std::tm tm{};
    // If the time cannot be converted, the date column stays empty.
    if (localtime_r(&t, &tm)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    out << file.systemName << "\t" << clientPath << "\t" << history.size()
        << (history.size() == 1 ? " version" : " versions") << "\tnewest " << date << ", " << file.newestSizeKiB
        << " KiB" << (file.newestIsDelta ? ", kept as a delta" : "") << "\n";
    // Without --extract, or for a file with no versions, only the listing line is printed.
    if (rest.size() != 4 || history.empty()) continue;
    // Rebuilt below the folder given as <volume>/<folders>/<name>; a path
    // with an empty, "." or ".." component is never followed.
    std::filesystem::path relative;
    bool safe = true;
    std::string component;
    // Leading backslashes are dropped and the rest is split on backslashes, so
    // "\\\\C\\Docs\\a.txt" becomes C/Docs/a.txt below DIR.
    const size_t start = clientPath.find_first_not_of('\\');
    std::istringstream parts(start == std::string::npos ? std::string() : clientPath.substr(start));
    while (std::getline(parts, component, '\\')) {
      // A slash or NUL inside a component would add directory levels or cut the path on this
      // system, so such a component marks the path as refused, the same as "." or "..".
      if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos ||
          component.find('\0') != std::string::npos)
        safe = false;
      relative /= component;
    }
    // The first record of the history is rebuilt, at DIR joined with the relative path built
    // above.
    if (!safe || relative.empty() ||
        !VersionStore::restoreVersion(store, *account, history.front(), rest[3] / relative)) {
      err << "quayside-service: cannot restore " << clientPath << "\n";
      ++failures;
    }
  }
  // Kept bytes are rounded up to whole KiB: 1 byte reports 1 KiB, 1024 bytes 1 KiB, and 1025 bytes
  // 2 KiB.
  out << files << " files, " << versions << " versions, " << (keptBytes + 1023) / 1024 << " KiB kept\n";
  // Any failed restore makes the whole command fail, even though the summary line has already been
  // printed.
  return failures ? ServiceCommandLine::kExitFailure : ServiceCommandLine::kExitOK;
}

// `events USER`: the account's monitoring events in the order they arrived,
// one line each: received (local time), event, system, duration in seconds,
// then files and bytes as "count/bytes" for errors, total, unchanged and
// uploaded, and the client's version and date.
int listEvents(ServiceStore& store, const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  // Only `events USER` is accepted.
  if (rest.size() != 2) {
    err << kUsage;
    return ServiceCommandLine::kExitUsage;
  }
  std::optional<AccountRecord> account = store.accountNamed(rest[1]);
  if (!account) {
    err << "quayside-service: no account \"" << rest[1] << "\"\n";
    return ServiceCommandLine::kExitFailure;
  }
  // Texts sent by a client are shown without their control characters, so
  // a posted value cannot break the lines or the columns.
  auto plain = [](std::string text) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
  };
  for (const MonitoringEventRecord& e : store.events(account->id)) {
    char date[32] = "";
    const time_t t = static_cast<time_t>(e.receivedUnixSeconds);
    std::tm tm{};
    if (localtime_r(&t, &tm)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    // Numeric fields are printed as stored; only the texts that come from the client go through
    // plain().
    out << date << "\t" << plain(e.eventType) << "\t" << plain(e.systemName) << "\t" << e.duration << "s"
        << "\terrors " << e.errFilesCount << "/" << e.errFilesSize << "\ttotal " << e.totalFilesCount << "/"
        << e.totalFilesSize << "\tunchanged " << e.unchangedFilesCount << "/" << e.unchangedFilesSize << "\tuploaded "
        << e.uploadedFilesCount << "/" << e.uploadedFilesSize << "\t" << plain(e.clientVersion)
        << (e.isScheduled ? " scheduled" : "") << "\t" << plain(e.clientDate) << "\n";
  }
  return ServiceCommandLine::kExitOK;
}

// Runs the server on the calling thread until a stop signal arrives or the server stops by itself,
// then returns kExitOK.
int serve(ServiceStore& store, const ServiceOptions& options, std::ostream& out, std::ostream& err) {
  // Block the stop signals in every thread; one thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The mask is set before the server exists, so every thread it starts inherits it. That leaves
  // sigwait in the waiter as the only receiver of SIGTERM and SIGINT.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Ignoring SIGPIPE turns a write to a peer that has closed its socket into an error return
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  ServiceServer server(store, options);
  Error error;
  if (!server.bind(&error)) {
    err << "quayside-service: " << error.description << "\n";
    return ServiceCommandLine::kExitFailure;
  }
  // std::endl flushes, so a parent reading this pipe learns the bound address, including the port
  // chosen for port 0, before serving begins.
  out << server.address() << std::endl;
  // The waiter copies the signal set and refers to the server by reference; the server outlives
  // the thread because the thread is joined before serve returns.
  std::thread waiter([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  server.run();
  // Stopped by a signal: the waiter has returned. Stopped otherwise (the
  // listening socket failed): wake the waiter.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // Joining before returning keeps the captured server reference valid for the waiter's whole
  // life.
  waiter.join();
  return ServiceCommandLine::kExitOK;
}

void printAccount(std::ostream& out, const AccountRecord& a) {
  // An empty server name prints as "-", so every line has four non-empty tab-separated columns.
  out << a.userName << "\t" << a.status << "\t" << a.entityName << "\t" << (a.serverName.empty() ? "-" : a.serverName)
      << "\n";
}

// Seconds, whole or with a fraction ("0.5"), from 1 ms up to a day.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // "0.5" gives 500 ms, "0.0015" rounds to 2 ms, and "0.0004", "nan" and "inf" are refused. The
  // negated comparison is what turns NaN away.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || !(seconds >= 0.001) || seconds > 86400)
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

}  // namespace

// Reads service options in order and stops at the first argument that does not start with "--". A
// repeated option overrides the earlier value, except --aes128, whose patterns accumulate.
int ServiceCommandLine::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  std::filesystem::path dataDirectory = defaultDataDirectory();
  ServiceOptions options;
  std::vector<std::string> rest;
  // Every usage error returns kExitUsage with the full usage text, preceded by the problem when
  // one is given.
  auto usage = [&](const std::string& problem) {
    if (!problem.empty()) err << "quayside-service: " << problem << "\n";
    err << kUsage;
    return kExitUsage;
  };

  // Options of the service itself come before a command.
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Fetching a value advances i past it, so the loop's ++i then moves to the next option. A
    // missing value yields nullopt, and the option reports its own usage error.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    // Help is answered before the store is opened, so it works even without a usable data folder.
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return kExitOK;
    } else if (a == "--data") {
      auto v = value();
      if (!v || v->empty()) return usage("--data needs a folder");
      dataDirectory = *v;
    } else if (a == "--listen") {
      auto v = value();
      if (!v || !parseListen(*v, options)) return usage("--listen needs HOST:PORT");
    } else if (a == "--threads") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 1024) return usage("--threads needs a number from 1 to 1024");
      options.threads = static_cast<int>(*n);
    } else if (a == "--max-part-bytes") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1) return usage("--max-part-bytes needs a positive number");
      options.maxPartBytes = static_cast<size_t>(*n);
    } else if (a == "--max-workers-per-address") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 1024) return usage("--max-workers-per-address needs a number from 1 to 1024");
      options.maxWorkersPerAddress = static_cast<int>(*n);
    } else if (a == "--max-connections") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 1000000) return usage("--max-connections needs a number from 1 to 1000000");
      options.maxConnections = static_cast<size_t>(*n);
    } else if (a == "--header-timeout" || a == "--request-timeout" || a == "--idle-timeout") {
      auto v = value();
      auto t = v ? parseSeconds(*v) : std::nullopt;
      // The conditional expression picks which member receives the parsed duration, so all three
      // timeouts share one parser and one range.
      if (!t) return usage(a + " needs a number of seconds from 0.001 to 86400");
      (a == "--header-timeout"    ? options.headerTimeout
       : a == "--request-timeout" ? options.requestTimeout
                                  : options.idleTimeout) = *t;
    } else if (a == "--max-unpack-bytes") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1) return usage("--max-unpack-bytes needs a positive number");
      options.maxUnpackBytes = static_cast<uint64_t>(*n);
    } else if (a == "--public-address") {
      auto v = value();
      if (!v || v->empty()) return usage("--public-address needs HOST:PORT");
      options.publicAddress = *v;
    } else if (a == "--tls-cert" || a == "--tls-key") {
      auto v = value();
      if (!v || v->empty()) return usage(a + " needs a file");
      (a == "--tls-cert" ? options.tlsCertificateFile : options.tlsKeyFile) = *v;
    } else if (a == "--delta-versions") {
      options.deltaVersions = true;
    } else if (a == "--aes128") {
      auto v = value();
      if (!v || v->empty()) return usage("--aes128 needs a file name pattern");
      options.aes128Patterns.push_back(*v);
    } else if (a == "--sign-in-failures" || a == "--sign-in-address-failures") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 1000000) return usage(a + " needs a number from 1 to 1000000");
      (a == "--sign-in-failures" ? options.signIn.accountFailures : options.signIn.addressFailures) =
          static_cast<int>(*n);
    } else if (a == "--sign-in-backoff") {
      auto v = value();
      // -1 means "no valid value": a missing or partly numeric argument keeps it and fails the
      // range check below, and so does NaN.
      double seconds = -1;
      if (v) {
        auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
        if (ec != std::errc() || ptr != v->data() + v->size()) seconds = -1;
      }
      if (!(seconds >= 0.001 && seconds <= 86400)) return usage("--sign-in-backoff needs seconds from 0.001 to 86400");
      // Rounded to the nearest millisecond, so 0.0015 becomes 2 ms.
      options.signIn.backoff = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    } else if (a == "--idle-upload-seconds") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1) return usage("--idle-upload-seconds needs a positive number");
      options.idleUploadAge = std::chrono::seconds(*n);
    } else if (a == "--smtp") {
      auto v = value();
      // The address is checked on a throwaway ServiceOptions, so --smtp never changes the
      // listening host or port. ":25" and "host:0" are refused, and the text is stored exactly as
      // given.
      ServiceOptions probe;
      if (!v || !parseListen(*v, probe) || probe.host.empty() || probe.port == 0)
        return usage("--smtp needs HOST:PORT");
      options.smtpRelay = *v;
    } else if (a == "--monitoring-ping-interval") {
      auto v = value();
      auto n = v ? parseNumber(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 86400) return usage("--monitoring-ping-interval needs seconds from 1 to 86400");
      options.monitoringPingInterval = static_cast<int>(*n);
    } else if (FaultInjection::isFaultFlag(a)) {
      auto v = value();
      std::string problem;
      if (!v || !FaultInjection::parseFlag(a, *v, options.faults, &problem))
        return usage(problem.empty() ? a + " needs a value" : problem);
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      break;
    }
  }
  // Whatever remains, possibly nothing, is the command and its arguments.
  rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());

  Error error;
  // The store is opened for every command, serving included, so a bad data folder fails before
  // anything else runs.
  std::unique_ptr<ServiceStore> store = ServiceStore::open(dataDirectory, &error);
  if (!store) {
    err << "quayside-service: " << error.description << "\n";
    return kExitFailure;
  }
  if (rest.empty()) {
    // The pairing of --tls-cert and --tls-key is checked only when serving, since the account
    // commands do not use either.
    if (options.tlsCertificateFile.empty() != options.tlsKeyFile.empty())
      return usage("--tls-cert and --tls-key go together");
    return serve(*store, options, out, err);
  }
  if (rest[0] == "files") return listFiles(*store, rest, out, err);
  if (rest[0] == "events") return listEvents(*store, rest, out, err);
  // Besides files and events, only "account" followed by a subcommand is known.
  if (rest[0] != "account" || rest.size() < 2) return usage("unknown command " + rest[0]);

  const std::string& command = rest[1];
  if (command == "list") {
    if (rest.size() != 2) return usage("account list takes no arguments");
    for (const AccountRecord& a : store->accounts()) printAccount(out, a);
    return kExitOK;
  }
  if (command == "revoke-tokens") {
    if (rest.size() != 3) return usage("account revoke-tokens needs USER");
    std::optional<AccountRecord> account = store->accountNamed(rest[2]);
    if (!account) {
      err << "quayside-service: no account \"" << rest[2] << "\"\n";
      return kExitFailure;
    }
    return store->revokeTokens(account->id) ? kExitOK : kExitFailure;
  }
  if (command != "add" && command != "set") return usage("unknown account command " + command);
  // add takes USER and PASSWORD as rest[2] and rest[3], while set takes only USER as rest[2].
  // Options start at index 2 + positional.
  size_t positional = command == "add" ? 2 : 1;
  if (rest.size() < 2 + positional)
    return usage("account " + command + " needs " + (positional == 2 ? "USER PASSWORD" : "USER"));
  AccountChanges changes;
  // Options come in name/value pairs: "account set bob --status x" has five words and reads
  // rest[3] and rest[4]. A trailing name without a value is a usage error.
  for (size_t j = 2 + positional; j < rest.size(); ++j) {
    const std::string& a = rest[j];
    if (j + 1 >= rest.size()) return usage(a + " needs a value");
    const std::string& v = rest[++j];
    // --password is known only to set; for add the password is positional, so --password there
    // falls through to "unknown option".
    if (a == "--status")
      changes.status = v;
    else if (a == "--entity")
      changes.entityName = v;
    else if (a == "--server")
      changes.serverName = v;
    else if (a == "--password" && command == "set")
      changes.password = v;
    else
      return usage("unknown option " + a);
  }
  if (command == "add") {
    // Fields that were not given keep the defaults of AccountRecord.
    AccountRecord settings;
    settings.userName = rest[2];
    if (changes.status) settings.status = *changes.status;
    if (changes.entityName) settings.entityName = *changes.entityName;
    if (changes.serverName) settings.serverName = *changes.serverName;
    if (!store->addAccount(settings, rest[3], &error)) {
      err << "quayside-service: " << error.description << "\n";
      return kExitFailure;
    }
    return kExitOK;
  }
  // set passes only the fields that were given, so the others stay as stored.
  if (!store->updateAccount(rest[2], changes, &error)) {
    err << "quayside-service: " << error.description << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace qs::service
