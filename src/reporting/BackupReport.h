#pragma once

// BackupReport: the e-mailed report of a finished protect run.
//
// The body is the bundle's HTML template "backupReportEmailTemplate.html"
// with its placeholders filled:
//   ||AppCaption||        the application name ("CFBundleName")
//   ||date||              the report date (en_US, short date and time)
//   ||username||          the account's user name
//   ||backup date||       the backup date, formatted the same way
//   ||num not changed||   backed-up files that did not change
//   ||num backed up||     files protected in the run
//   ||num failed||        files that failed
//   ||num processed||     failed + protected
//   ||size transfered||   bytes sent, as a size text ("1.50 MB")
//   ||machine name||      this computer's name
//   ||failed files||      the failed files: a list of up to ten paths and
//                         "and N more..." (empty when none failed)
// Every value is HTML-escaped before it goes in, so a file named
// "<script>..." or a user name with "&" shows as text. The template is read
// once per report and scanned once: a value that happens to contain a
// placeholder's text stays as it is.
//
// Subject: "<app> - Backup Report for <date>".
//
// Thread-safety: stateless; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ProtectOperation.h"

namespace qs {

class BackupService;
class UserDefaults;

class BackupReport {
 public:
  BackupReport() = delete;

  static constexpr const char* kTemplateName = "backupReportEmailTemplate";
  static constexpr const char* kTemplateType = "html";

  // The facts of one report (the numbers of AfterProtectReport plus the
  // names that go into it).
  struct Facts {
    std::string appName;
    std::chrono::system_clock::time_point reportDate{};
    std::string username;
    std::string machine;
    std::chrono::system_clock::time_point backupDate{};
    uint64_t numNotChanged = 0, numBackedUp = 0, numFailed = 0, numProcessed = 0;
    uint64_t sizeTransfered = 0;
    std::vector<std::string> failedPaths;
  };

  // `text` with &, <, >, " and ' written as character references.
  static std::string htmlEscape(std::string_view text);

  // The bundle's template; nullopt when it cannot be read.
  static std::optional<std::string> loadTemplate();

  // The body from `templateText` (see above).
  static std::string fillTemplate(std::string_view templateText, const Facts& facts);

  // The body from the bundle's template; empty when the template cannot be
  // loaded (the mail is still sent then).
  static std::string createEmailReportHTMLBody(const Facts& facts);

  // The facts of a finished run: the application name and this computer's
  // name, the run's date as report and backup date.
  static Facts factsForRun(const ProtectOperation::AfterProtectReport& run);

  // Sends the report of a finished run through `service` ("sendEmail",
  // HTML) when the account asks for reports and has an address: from the
  // configuration's SK_EmailReportsFromAddress. Returns whether the service
  // accepted it (false too when no report was asked for).
  static bool sendIfRequested(const ProtectOperation::AfterProtectReport& run, BackupService& service);

  // Sends one report to `to`; the service's answer.
  static bool send(const Facts& facts, const std::string& to, BackupService& service);

  // The last finished run's figures, kept in the user defaults under
  // kLastReportKey (one run: the newest of any account) so that the command
  // line can show and send them later.
  static constexpr const char* kLastReportKey = "LastBackupReport";
  static void rememberRun(const ProtectOperation::AfterProtectReport& run, UserDefaults& defaults);
  // The remembered run of `username`; nullopt when the last run was
  // another account's or none is kept.
  static std::optional<ProtectOperation::AfterProtectReport> rememberedRun(const std::string& username,
                                                                           UserDefaults& defaults);
};

}  // namespace qs
