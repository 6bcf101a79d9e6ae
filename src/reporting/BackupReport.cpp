/*
 * Builds and sends the HTML e-mail that reports a finished protect run, and keeps the last run's
 * figures in the user defaults. factsForRun turns a run into Facts. fillTemplate substitutes
 * escaped values into the bundle template in a single pass. send passes the subject and body to
 * BackupService::sendEmail. rememberRun and rememberedRun write and read one plist dictionary
 * under kLastReportKey, so each stored run replaces the previous one.
 */
#include "reporting/BackupReport.h"

#include <array>
#include <fstream>
#include <sstream>

#include "config/Configuration.h"
#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"
#include "platform/UserDefaults.h"
#include "util/General.h"
#include "webservice/BackupService.h"

namespace qs {

namespace {

// Counts go into the template as plain digits, which need no escaping.
std::string decimal(uint64_t n) { return stringWithFormat("%llu", static_cast<unsigned long long>(n)); }

// The failed files as HTML, a section of its own with a heading: one list
// item per path, then the count of the files not listed. Empty when no file
// failed, so the section is left out.
std::string failedFilesHtml(const BackupReport::Facts& facts) {
  // With no failures the placeholder becomes empty text. Example: 13 failures with 10 listed paths
  // give ten list items and "and 3 more...".
  if (facts.numFailed == 0) return std::string();
  std::string html =
      "<div style=\"margin:0 0 24px 0;padding:16px 18px;background:#fff7f5;border:1px solid #f3d2cb;"
      "border-radius:6px;\"><p style=\"margin:0 0 10px 0;font-size:15px;font-weight:bold;color:#a33a26;\">"
      "Files that could not be backed up</p><ul style=\"margin:0;padding:0 0 0 18px;font-family:Menlo,Consolas,"
      "'DejaVu Sans Mono',monospace;font-size:13px;line-height:1.5;color:#3a3f45;\">";
  for (const std::string& path : facts.failedPaths)
    html += "<li style=\"margin:0 0 2px 0;word-break:break-all;\">" + BackupReport::htmlEscape(path) + "</li>";
  html += "</ul>";
  // The remainder line appears only when numFailed exceeds the number of listed paths. Paths and
  // this line are escaped here because fillTemplate inserts this value without escaping.
  if (facts.numFailed > facts.failedPaths.size())
    html += "<p style=\"margin:8px 0 0 0;font-size:13px;color:#3a3f45;\">" +
            BackupReport::htmlEscape(stringWithFormat(
                "and %llu more...", static_cast<unsigned long long>(facts.numFailed - facts.failedPaths.size()))) +
            "</p>";
  html +=
      "<p style=\"margin:10px 0 0 0;font-size:13px;color:#6b7178;\">They are tried again at the next backup.</p>"
      "</div>";
  return html;
}

}  // namespace

// Each of the five characters that can end text or an attribute becomes a reference. Every other
// byte, including those of UTF-8 sequences, is copied unchanged.
std::string BackupReport::htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> BackupReport::loadTemplate() {
  std::optional<std::filesystem::path> path = Bundle::mainBundle().pathForResource(kTemplateName, kTemplateType);
  if (!path) return std::nullopt;
  // Binary mode keeps the template bytes as they are. A read error (bad) discards the partial
  // text.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string BackupReport::fillTemplate(std::string_view templateText, const Facts& facts) {
  const DateFormatter formatter = General::emailReportDateFormatter();
  // The failed-files value is already HTML with its paths escaped, so it is the only value not
  // passed through htmlEscape.
  const std::array<std::pair<std::string_view, std::string>, 11> values{{
      {"||AppCaption||", htmlEscape(facts.appName)},
      {"||date||", htmlEscape(formatter.stringFromDate(facts.reportDate))},
      {"||username||", htmlEscape(facts.username)},
      {"||backup date||", htmlEscape(formatter.stringFromDate(facts.backupDate))},
      {"||num not changed||", decimal(facts.numNotChanged)},
      {"||num backed up||", decimal(facts.numBackedUp)},
      {"||num failed||", decimal(facts.numFailed)},
      {"||num processed||", decimal(facts.numProcessed)},
      {"||size transfered||", htmlEscape(General::sizeString(facts.sizeTransfered))},
      {"||machine name||", htmlEscape(facts.machine)},
      {"||failed files||", failedFilesHtml(facts)},
  }};
  // One pass over the template: each placeholder found in it is replaced,
  // and what a value brings in is never searched again.
  std::string body;
  body.reserve(templateText.size() + 1024);
  size_t i = 0;
  while (i < templateText.size()) {
    // Only "||" can start a placeholder, so when one matches, the text before it is copied in one
    // piece.
    const size_t open = templateText.find("||", i);
    if (open == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (templateText.compare(open, placeholder.size(), placeholder) == 0) {
        body.append(templateText.substr(i, open - i));
        body += value;
        i = open + placeholder.size();
        replaced = true;
        break;
      }
    }
    // No placeholder starts here, so the code copies through the first '|' and searches again one
    // character on. Example: in "x|||date||" the match fails at index 1, i becomes 2, and the
    // search then finds "||date||" there.
    if (!replaced) {
      body.append(templateText.substr(i, open + 1 - i));
      i = open + 1;
    }
  }
  // Copies the text after the last "||", or the whole template when none was found.
  body.append(templateText.substr(std::min(i, templateText.size())));
  return body;
}

std::string BackupReport::createEmailReportHTMLBody(const Facts& facts) {
  std::optional<std::string> templateText = loadTemplate();
  // A missing template is logged and yields an empty body, and send still mails it.
  if (!templateText) {
    QSLogError("\nBackupReport. Cannot load the report template %s.%s", kTemplateName, kTemplateType);
    return std::string();
  }
  return fillTemplate(*templateText, facts);
}

BackupReport::Facts BackupReport::factsForRun(const ProtectOperation::AfterProtectReport& run) {
  Facts facts;
  facts.appName = General::productName();
  facts.reportDate = run.date;
  facts.username = run.username;
  facts.machine = General::localHostName();
  facts.backupDate = run.date;
  facts.numNotChanged = run.numNotChanged;
  facts.numBackedUp = run.numBackedUp;
  facts.numFailed = run.numFailed;
  facts.numProcessed = run.numProcessed;
  facts.sizeTransfered = run.bytesTransferred;
  facts.failedPaths = run.failedPaths;
  return facts;
}

bool BackupReport::send(const Facts& facts, const std::string& to, BackupService& service) {
  const std::string from = Configuration().emailReportsFromAddress();
  const std::string subject = General::createEmailReportSubjectWithAppName(facts.appName, facts.reportDate);
  // A rejected mail is only logged. The caller learns of it through the return value.
  const bool sent = service.sendEmail(to, from, subject, createEmailReportHTMLBody(facts), true);
  if (!sent) QSLogError("\nBackupReport. The service did not accept the report e-mail to %s", to.c_str());
  return sent;
}

bool BackupReport::sendIfRequested(const ProtectOperation::AfterProtectReport& run, BackupService& service) {
  // Nothing is sent, and false is returned, when reports are off or no address is set.
  if (!run.sendsEmailReports || run.reportsEmail.empty()) return false;
  return send(factsForRun(run), run.reportsEmail, service);
}

void BackupReport::rememberRun(const ProtectOperation::AfterProtectReport& run, UserDefaults& defaults) {
  // PlistValue is built from an int64_t here, so counts above INT64_MAX are clamped to it.
  auto count = [](uint64_t n) { return PlistValue(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX))); };
  PlistValue::Array paths;
  for (const std::string& path : run.failedPaths) paths.push_back(PlistValue(path));
  PlistValue::Dictionary entry{
      {"username", PlistValue(run.username)},
      {"date", PlistValue(run.date)},
      {"numNotChanged", count(run.numNotChanged)},
      {"numBackedUp", count(run.numBackedUp)},
      {"numFailed", count(run.numFailed)},
      {"numProcessed", count(run.numProcessed)},
      {"bytesTransferred", count(run.bytesTransferred)},
      {"failedPaths", PlistValue(std::move(paths))},
  };
  // A single key holds one run for all accounts, so each call replaces whatever run was kept
  // before.
  if (!defaults.setObject(PlistValue(std::move(entry)), kLastReportKey))
    QSLogWarn("\nBackupReport.rememberRun. Cannot keep the run's report in the user defaults.");
}

std::optional<ProtectOperation::AfterProtectReport> BackupReport::rememberedRun(const std::string& username,
                                                                                UserDefaults& defaults) {
  std::optional<PlistValue::Dictionary> entry = defaults.dictionaryForKey(kLastReportKey);
  if (!entry) return std::nullopt;
  auto value = [&](const char* key) -> const PlistValue* {
    auto it = entry->find(key);
    return it == entry->end() ? nullptr : &it->second;
  };
  auto count = [&](const char* key) {
    const PlistValue* v = value(key);
    // Missing, non-integer, zero or negative entries read as 0.
    return v && v->isInteger() && v->integerValue() > 0 ? static_cast<uint64_t>(v->integerValue()) : uint64_t{0};
  };
  const PlistValue* name = value("username");
  const PlistValue* date = value("date");
  // The stored run belongs to one account only. A different or missing user name, or a missing
  // date, yields nullopt.
  if (!name || !name->isString() || name->stringValue() != username || !date || !date->isDate()) return std::nullopt;
  ProtectOperation::AfterProtectReport run;
  run.username = username;
  run.date = *date->asDate();
  run.numNotChanged = count("numNotChanged");
  run.numBackedUp = count("numBackedUp");
  run.numFailed = count("numFailed");
  run.numProcessed = count("numProcessed");
  run.bytesTransferred = count("bytesTransferred");
  if (const PlistValue* paths = value("failedPaths"); paths && paths->isArray())
    for (const PlistValue& path : *paths->asArray())
      if (path.isString() && run.failedPaths.size() < 10) run.failedPaths.push_back(path.stringValue());
  return run;
}

}  // namespace qs
