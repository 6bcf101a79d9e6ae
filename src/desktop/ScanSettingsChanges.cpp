/*
 * Compares a saved and an edited copy of the scan settings to rank an edit as no change, shrink or
 * grow, and builds the question put to the user about it. snapshot() copies the values that matter
 * out of a ScanSettings, so that changeType() works on two plain values. changeType() looks for
 * anything that can let more files in and returns at the first such case, while it only notes
 * signs of shrinking. questionFor() builds a two- or three-button alert whose answers vector lists
 * the Answer for each button in button order.
 */
#include "desktop/ScanSettingsChanges.h"

#include <algorithm>

#include "model/ScanSettings.h"
#include "platform/Bundle.h"

namespace qs {

namespace {

// Linear search, so hasEntryMissingFrom costs the product of the two list sizes.
bool holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An entry of `a` that `b` does not hold.
bool hasEntryMissingFrom(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&b](const std::string& value) { return !holds(b, value); });
}

}  // namespace

ScanSettingsChanges::Snapshot ScanSettingsChanges::snapshot(ScanSettings& settings) {
  Snapshot s;
  s.includePaths = settings.includePathsArray();
  s.excludePaths = settings.excludePathsArray();
  s.individuallySelectedPaths = settings.individuallySelectedPathsArray();
  s.extensions = settings.allExtensionsSet();
  s.hiddenFiles = settings.scanHiddenFiles();
  s.packages = settings.scanPackages();
  s.filesWithoutExtensions = settings.shouldProtectFilesWithoutExtensions();
  s.minFileSize = settings.minFileSize();
  s.maxFileSize = settings.maxFileSize();
  return s;
}

// Grow checks return at once, so growth beats any shrink: adding one include while dropping an
// extension gives kGrows. Shrink signs only set a flag, because a later check may still find
// growth. Reordering the same entries counts as no change.
int ScanSettingsChanges::changeType(const Snapshot& s, const Snapshot& e) {
  // Folders: a new include grows the set; fewer includes may shrink it.
  if (hasEntryMissingFrom(e.includePaths, s.includePaths)) return kGrows;
  // Only counts are compared: s {a, a} against e {a} has no new entry, but it is shorter, so it is
  // marked as a shrink.
  bool shrink = e.includePaths.size() < s.includePaths.size();
  // An exclusion that was removed grows the set.
  if (hasEntryMissingFrom(s.excludePaths, e.excludePaths)) return kGrows;
  // Switches that let more files in.
  if (!s.hiddenFiles && e.hiddenFiles) return kGrows;
  if (!s.packages && e.packages) return kGrows;
  if (!s.filesWithoutExtensions && e.filesWithoutExtensions) return kGrows;
  // A switch turned off or an added exclusion narrows the set. These only mark a shrink, because
  // the extension, hand-picked and size checks below may still return kGrows.
  if ((s.filesWithoutExtensions && !e.filesWithoutExtensions) || (s.packages && !e.packages) ||
      (s.hiddenFiles && !e.hiddenFiles) || e.excludePaths.size() > s.excludePaths.size())
    shrink = true;
  // Content types.
  for (const std::string& extension : e.extensions)
    if (!s.extensions.count(extension)) return kGrows;
  // Every edited extension is known to exist in the saved set here, so a smaller set means some
  // were removed.
  if (e.extensions.size() < s.extensions.size()) shrink = true;
  // Hand-picked items.
  if (hasEntryMissingFrom(e.individuallySelectedPaths, s.individuallySelectedPaths)) return kGrows;
  // Size limits.
  if (e.minFileSize < s.minFileSize) return kGrows;
  // A higher minimum drops small files, and fewer hand-picked items drop those items.
  if (e.minFileSize > s.minFileSize || e.individuallySelectedPaths.size() < s.individuallySelectedPaths.size())
    shrink = true;
  // The fallback result when the maximum size decides nothing.
  const int shrinkType = shrink ? kShrinks : kNoChange;
  // A maximum of 0 means no limit. Saved 100 and edited 0 gives kGrows because the limit was
  // lifted. Saved 100 and edited 50 gives kShrinks even if nothing else changed. Saved 0 and
  // edited 50 gives kShrinks on the last line.
  if (s.maxFileSize != 0) {
    if (e.maxFileSize == 0 || e.maxFileSize > s.maxFileSize) return kGrows;
    if (e.maxFileSize < s.maxFileSize) return kShrinks;
    return shrinkType;
  }
  return e.maxFileSize != 0 ? kShrinks : shrinkType;
}

// restartable chooses the three-button form. Each answers vector lists the default button's Answer
// first, then the alternate's, then the third's, and the caller maps a button to its Answer by
// that position.
ScanSettingsChanges::Question ScanSettingsChanges::questionFor(bool restartable) {
  Question q;
  q.alert.title = QSLocalizedString("You have unsaved scan settings changes");
  if (!restartable) {
    q.alert.text = QSLocalizedString("Would you like to save your changes?");
    q.alert.defaultButton = QSLocalizedString("Save");
    q.alert.alternateButton = QSLocalizedString("Revert");
    q.answers = {Answer::Save, Answer::Revert};
    return q;
  }
  q.alert.text = QSLocalizedString(
      "Please select when you want your changes to be applied:\n ● Save & Continue (your current backup session will "
      "resume with your old settings; new settings will apply next session)\n ● Save & Apply Now (a new backup "
      "session will start to apply your new settings)");
  q.alert.defaultButton = QSLocalizedString("Save & Apply Now");
  q.alert.alternateButton = QSLocalizedString("Revert");
  q.thirdButton = QSLocalizedString("Save & Continue");
  q.answers = {Answer::SaveAndApplyNow, Answer::Revert, Answer::SaveAndContinue};
  return q;
}

}  // namespace qs
