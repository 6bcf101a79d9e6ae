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
// Records are written in the account's own context, which is saved; save
// errors are logged and otherwise ignored. The e-mailed report is not sent
// from here.
//
// Thread-safety: as the account's context (one thread).

#include <cstdint>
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
