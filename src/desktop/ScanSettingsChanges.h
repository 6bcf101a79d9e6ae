#pragma once

// ScanSettingsChanges: how pending edits of the scan settings change the
// backup set, and what the settings sheet does about them.
//
//   0  nothing that matters changed: saved without a question;
//   1  the backup set can only shrink;
//   2  the backup set can grow.
//
// Every saved change of 1 or 2 asks for a full rescan. A change of 2 while
// the account's run is paused may also restart the run at once so that the
// new settings apply to it ("Save & Apply Now").
//
// Snapshot is a plain copy of the values that matter, so the comparison is a
// pure function (the sheet takes one of the saved and one of the edited
// settings).

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/ApplicationInterface.h"

namespace qs {

class ScanSettings;

class ScanSettingsChanges {
 public:
  static constexpr int kNoChange = 0;
  static constexpr int kShrinks = 1;
  static constexpr int kGrows = 2;

  struct Snapshot {
    std::vector<std::string> includePaths;
    std::vector<std::string> excludePaths;
    std::vector<std::string> individuallySelectedPaths;
    std::set<std::string> extensions;
    bool hiddenFiles = false;
    bool packages = false;
    bool filesWithoutExtensions = false;
    int64_t minFileSize = 0;
    int64_t maxFileSize = 0;  // 0: no limit
  };
  static Snapshot snapshot(ScanSettings& settings);

  // The change from `saved` to `edited`.
  static int changeType(const Snapshot& saved, const Snapshot& edited);

  // The user's answer to the question about pending changes.
  enum class Answer { Save, SaveAndApplyNow, SaveAndContinue, Revert };
  // The question for a change of type 1 or 2; `restartable` when a paused
  // run could restart with the new settings (only asked for type 2).
  struct Question {
    ApplicationInterface::Alert alert;
    std::vector<Answer> answers;  // by button: default, then the others
    std::string thirdButton;      // empty: two buttons
  };
  static Question questionFor(bool restartable);
};

}  // namespace qs
