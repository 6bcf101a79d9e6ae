/*
 * Builds the texts written into an account's History around a protect run: a found count before
 * uploading, a processed, protected and transferred summary after it, and an outcome text for the
 * run's process record. Counts come from dictionary fetches over the saved records, taken in
 * fixed-size pages, so memory stays bounded however many records there are. Summary records are
 * inserted and saved at once through insertSummary. recordRunOutcome only sets the text on a
 * record that the caller saves.
 */
#include "model/HistorySummary.h"

#include <chrono>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/History.h"
#include "model/ManagedObjectContext.h"
#include "model/Update.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"
#include "util/General.h"

namespace qs {

namespace {

// Fills the "%qu" and "%@" placeholders of a (possibly translated) text in
// order with already formatted values; the text itself is never used as a
// printf format.
std::string fillPlaceholders(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size();) {
    // Example: "Found %qu files" with {"12"} gives "Found 12 files".
    if (text.compare(i, 3, "%qu") == 0 || text.compare(i, 2, "%@") == 0) {
      const size_t length = text[i + 1] == 'q' ? 3 : 2;
      // The counter still advances when values run out, so each extra placeholder becomes empty
      // text. Values beyond the last placeholder are ignored.
      if (next < values.size()) out += values[next];
      ++next;
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string decimal(uint64_t n) { return stringWithFormat("%llu", static_cast<unsigned long long>(n)); }

// Example: minusClamped(3, 5) gives 0 instead of wrapping around.
uint64_t minusClamped(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::shared_ptr<History> insertSummary(Account& account, const std::string& summary) {
  ManagedObjectContext& context = *account.managedObjectContext();
  const auto now = std::chrono::system_clock::now();
  auto history = context.insertNewObject<History>("History");
  history->setHistoryId(History::generateHistoryId(context));
  history->setDateStarted(now);
  // Start and end are the same instant, so a summary record spans no time.
  history->setDateEnded(now);
  history->setSummary(summary);
  history->setForAccount(&account);
  Error error;
  // A failed save is only logged; the inserted record is still returned.
  if (!context.save(&error)) QSLogError("\nHistorySummary. Error saving summary record: %s", error.description.c_str());
  return history;
}

}  // namespace

HistorySummary::LeftBehind HistorySummary::leftBehind(Account& account) {
  LeftBehind left;
  ManagedObjectContext& context = *account.managedObjectContext();
  constexpr size_t kBatch = 10000;
  FetchRequest request;
  request.entityName = "Update";
  request.predicate = Predicate::equalsObject("forAccount", &account) && Predicate::equals("shouldUpload", true);
  request.propertiesToFetch = {"statusDesc"};
  // Paging by offset needs a stable order; sorting by path keeps rows from being skipped or
  // repeated between batches. Example: 25,000 rows come in batches of 10,000, 10,000 and 5,000.
  request.sortDescriptors = {{"path", true}};
  request.fetchLimit = kBatch;
  for (;;) {
    Error error;
    auto rows = context.executeDictionaryFetchRequest(request, &error);
    if (!rows) {
      QSLogError("\nHistorySummary.leftBehind. Fetch error: %s", error.description.c_str());
      // A fetch error ends the count, keeping what was counted so far.
      break;
    }
    for (const auto& row : *rows) {
      ++left.files;
      const auto it = row.find("statusDesc");
      const std::string reason = it != row.end() && it->second.isString() ? *it->second.asString() : std::string();
      // An update with a missing, non-string or empty status counts under kNotSentYet.
      ++left.reasons[reason.empty() ? std::string(kNotSentYet) : reason];
    }
    if (rows->size() < kBatch) break;
    request.fetchOffset += kBatch;
  }
  return left;
}

std::vector<std::string> HistorySummary::scanGapLines(const ScanGaps& gaps) {
  std::vector<std::string> lines;
  if (gaps.unreadableFolders > 0)
    lines.push_back("  " + decimal(gaps.unreadableFolders) + "  " +
                    (gaps.unreadableFolders == 1 ? "folder could not be read" : "folders could not be read") +
                    "; the files in it were not looked at");
  if (gaps.invalidNames > 0)
    lines.push_back("  " + decimal(gaps.invalidNames) + "  " + (gaps.invalidNames == 1 ? "item was" : "items were") +
                    " skipped: the name is not valid UTF-8");
  return lines;
}

std::string HistorySummary::runOutcome(const LeftBehind& left, const ScanGaps& gaps, bool completed) {
  // Example: a completed run with 3 files left gives "Incomplete: 3 files were not backed up."
  // followed by one line per reason. A stopped run with nothing left and no gaps gives "Not
  // finished: every selected file is backed up."
  if (completed && left.files == 0 && gaps.empty()) return kCompletedSummary;
  std::string text = completed ? "Incomplete: " : "Not finished: ";
  if (left.files > 0)
    text += decimal(left.files) + (left.files == 1 ? " file was" : " files were") + " not backed up";
  else if (!gaps.empty())
    text += "the scan could not look at everything selected";
  else
    text += "every selected file is backed up";
  text += ".";
  // Reasons come out in the map's key order, sorted by their text.
  for (const auto& [reason, count] : left.reasons) text += "\n  " + decimal(count) + "  " + reason;
  for (const std::string& line : scanGapLines(gaps)) text += "\n" + line;
  return text;
}

void HistorySummary::recordRunOutcome(History& process, Account& account, bool completed, const ScanGaps& gaps) {
  const std::string outcome = runOutcome(leftBehind(account), gaps, completed);
  process.setSummary(outcome);
  QSLogInfo("\nHistorySummary.recordRunOutcome. %s", outcome.c_str());
}

std::shared_ptr<History> HistorySummary::lastProcessRecord(Account& account) {
  // Process types from 1 up to, but not including, 4 leave out both summary records and
  // full-rescan requests. Sorting by historyId in descending order with a limit of 1 picks the
  // newest record.
  auto found = account.managedObjectContext()->fetch<History>(
      "History",
      Predicate::andPredicate(
          {Predicate::equalsObject("forAccount", &account),
           Predicate::compare("processType", Predicate::Operator::GreaterOrEqual, PlistValue(int64_t{1})),
           Predicate::compare("processType", Predicate::Operator::Less, PlistValue(History::kFullRescanProcessType))}),
      {{"historyId", false}}, 1);
  return found.empty() ? nullptr : found.front();
}

HistorySummary::CountAndSize HistorySummary::updatesCountAndSize(Account& account) {
  return countAndSize(*account.managedObjectContext(), "Update", Predicate::equalsObject("forAccount", &account));
}

HistorySummary::CountAndSize HistorySummary::countAndSize(ManagedObjectContext& context, const std::string& entity,
                                                          const Predicate& predicate) {
  CountAndSize result;
  constexpr size_t kBatch = 50000;
  FetchRequest request;
  request.entityName = entity;
  request.predicate = predicate;
  request.propertiesToFetch = {"sizeBytes"};
  // Path follows size so that records of equal size still have a fixed order across pages.
  request.sortDescriptors = {{"sizeBytes", true}, {"path", true}};
  request.fetchLimit = kBatch;
  for (;;) {
    Error error;
    auto rows = context.executeDictionaryFetchRequest(request, &error);
    if (!rows) {
      QSLogError("\nHistorySummary.countAndSize. Fetch error: %s", error.description.c_str());
      break;
    }
    for (const auto& row : *rows) {
      ++result.count;
      const auto it = row.find("sizeBytes");
      // A missing size adds nothing, and a negative size counts as 0.
      if (it != row.end()) result.size += static_cast<uint64_t>(std::max<int64_t>(it->second.integerValue(), 0));
    }
    if (rows->size() < kBatch) break;
    request.fetchOffset += kBatch;
  }
  return result;
}

std::shared_ptr<History> HistorySummary::addBeforeProtectHistory(Account& account) {
  const size_t found = account.managedObjectContext()->SK_countForEntityForName(
      "Update", Predicate::equalsObject("forAccount", &account));
  return insertSummary(account, fillPlaceholders(QSLocalizedString("Found %qu files"), {decimal(found)}));
}

std::string HistorySummary::afterProtectSummary(uint64_t numProcessed, uint64_t numProtected, uint64_t bytesTransferred,
                                                const FailedFiles& failed) {
  std::string failures;
  if (failed.count > 0) {
    failures = QSLocalizedString("Failed to protect these files:\n");
    for (const std::string& path : failed.paths) failures += path + "\n";
    // The path list is capped while count covers every failure. Example: a count of 14 with 10
    // paths adds "and 4 more...".
    if (failed.count > failed.paths.size())
      failures += fillPlaceholders(QSLocalizedString("and %qu more..."), {decimal(failed.count - failed.paths.size())});
  }
  return fillPlaceholders(
      QSLocalizedString("Processed %qu files\n%qu files successfully protected\nTransfered %@\n%@"),
      {decimal(numProcessed), decimal(numProtected), General::sizeString(bytesTransferred), failures});
}

std::shared_ptr<History> HistorySummary::addAfterProtectHistory(Account& account, uint64_t numFilesToProtect,
                                                                uint64_t numNotChanged, uint64_t sizeBefore,
                                                                const FailedFiles& failed) {
  (void)numNotChanged;  // a figure of the e-mailed report only
  // Example: P=100 and R=20 give S=80; with 5 failures, N=85. With sizeBefore at 1,000,000 and RB
  // at 200,000, 800,000 bytes count as transferred.
  const CountAndSize remaining = updatesCountAndSize(account);
  const uint64_t succeeded = minusClamped(numFilesToProtect, remaining.count);
  const uint64_t processed = failed.count + succeeded;
  // When nothing was processed, no record is inserted or saved.
  if (processed == 0) return nullptr;
  const std::string summary =
      afterProtectSummary(processed, succeeded, minusClamped(sizeBefore, remaining.size), failed);
  auto history = insertSummary(account, summary);
  QSLogInfo("%s", summary.c_str());
  return history;
}

}  // namespace qs
