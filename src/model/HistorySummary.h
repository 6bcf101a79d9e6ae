#pragma once

// HistorySummary: the two summary records a protect run writes into the
// account's History (no process type, no process description, started and
// ended at the moment of writing):
//   - before the upload phase, "Found %qu files" with the number of the
//     account's updates at that moment;
//   - after it, "Processed %qu files\n%qu files successfully protected\n
//     Transfered %@\n%@" with the files processed, the files protected, the
//     bytes transferred as a size text and the list of failed files.
// The reporting view lists these records.
//
// The run's own process record (process type 1, 2 or 3) gets, when the run
// ends, a summary of its outcome (recordRunOutcome): whether every selected
// file is backed up, and if not how many were left behind, grouped by the
// reason their records keep, and what the scan could not look at. It says
// what `quayside backup` says at the end of the run, so a run that left
// files behind never stands as a success in the history.
//
// Records are written in the account's own context, which is saved; save
// errors are logged and otherwise ignored. The e-mailed report is not sent
// from here.
//
// Thread-safety: as the account's context (one thread).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qs {

class Account;
class History;
class ManagedObjectContext;
class Predicate;

class HistorySummary {
 public:
  HistorySummary() = delete;

  // Failed files of a run: up to ten of their paths, and the count and
  // total size of all of them.
  struct FailedFiles {
    std::vector<std::string> paths;
    uint64_t count = 0;
    uint64_t size = 0;
  };
  struct CountAndSize {
    uint64_t count = 0;
    uint64_t size = 0;
  };

  // Selected files that are not backed up: the account's updates still
  // marked for upload, counted by their status text ("not sent yet" for an
  // update without one).
  struct LeftBehind {
    uint64_t files = 0;
    std::map<std::string, uint64_t> reasons;
  };
  // What the last scan could not look at.
  struct ScanGaps {
    uint64_t unreadableFolders = 0;
    uint64_t invalidNames = 0;
    bool empty() const { return unreadableFolders == 0 && invalidNames == 0; }
  };
  static constexpr const char* kNotSentYet = "not sent yet";
  static constexpr const char* kCompletedSummary = "Completed: every selected file is backed up.";

  // The saved state of `account`'s updates (read in bounded batches).
  static LeftBehind leftBehind(Account& account);
  // One line per gap of the scan, each "  <count>  <what>" (the wording of
  // the command line's summary).
  static std::vector<std::string> scanGapLines(const ScanGaps& gaps);
  // The outcome text of a run: kCompletedSummary when it `completed` with
  // nothing left behind and no gaps; else "Incomplete: ..." (completed) or
  // "Not finished: ..." (stopped or paused), then a line per reason and per
  // gap.
  static std::string runOutcome(const LeftBehind& left, const ScanGaps& gaps, bool completed);
  // Writes runOutcome() of `account` now as the summary of `process` (the
  // run's process record); not saved here.
  static void recordRunOutcome(History& process, Account& account, bool completed, const ScanGaps& gaps);
  // The newest process record of `account` (type 1, 2 or 3), or null.
  static std::shared_ptr<History> lastProcessRecord(Account& account);

  // The account's Update records and the sum of their sizeBytes (saved
  // state; read in bounded batches).
  static CountAndSize updatesCountAndSize(Account& account);
  // The same for the saved records of `entity` matching `predicate`.
  static CountAndSize countAndSize(ManagedObjectContext& context, const std::string& entity,
                                   const Predicate& predicate);

  // Writes the found record. Returns it.
  static std::shared_ptr<History> addBeforeProtectHistory(Account& account);

  // Writes the after-upload record from P (`numFilesToProtect`: new and
  // changed files the run set out to send), U (`numNotChanged`: backed-up
  // files that did not change, for the report) and B (`sizeBefore`: their
  // bytes), with R and RB the updates still present: protected S = P - R,
  // processed N = F + S, transferred B - RB (differences below 0 count as
  // 0). Writes nothing and returns null when N is 0.
  static std::shared_ptr<History> addAfterProtectHistory(Account& account, uint64_t numFilesToProtect,
                                                         uint64_t numNotChanged, uint64_t sizeBefore,
                                                         const FailedFiles& failed);

  // The after-upload summary text.
  static std::string afterProtectSummary(uint64_t numProcessed, uint64_t numProtected, uint64_t bytesTransferred,
                                         const FailedFiles& failed);
};

}  // namespace qs
