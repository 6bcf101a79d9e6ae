/*
 * Turns the window state and a few facts into what the home and backup tabs show. This covers the
 * colour and state of each stage area, the busy indicator, the guidance texts and the home tab's
 * status area. Every function is pure except configuredBrand(), which reads the configuration.
 * fill() puts values into localized texts that use "%@" markers.
 */
#include "desktop/StageDisplay.h"

#include "config/Configuration.h"
#include "platform/Bundle.h"
#include "session/SessionProgressModel.h"

namespace qs {

namespace {

// A localized text with each "%@" replaced by the next argument.
std::string fill(const std::string& format, const std::vector<std::string>& args) {
  // Each "%@" takes the next argument: fill("%@ and %@", {"A"}) gives "A and ". Extra arguments
  // are ignored, and a lone '%' is copied as it is.
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      if (next < args.size()) out += args[next++];
      // Skips the '@' of the marker.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Two markers: the company's long name, then its short name (see guidanceForWindowState).
constexpr const char* kWelcome =
    "Welcome to %@! With %@, you can back up any data, any time, to any destination.\n\nClick on the “Backup” tab to "
    "start or control your backups.\n\nClick on the “Restore” tab to download or delete any files backed up to your "
    "account from any device.";
constexpr const char* kRestoreHint =
    "Click on the “Restore” tab to download or delete any files backed up to your account from any device.";
constexpr const char* kBackingUp =
    "Your data is currently being backed up. As your files are protected, you will be able to download or delete "
    "those files by clicking on the “Restore” tab.";
constexpr const char* kDownloadHint = "Download or delete protected files by clicking on the “Restore” tab.";
constexpr const char* kBackupHint = "Click on the “Backup” tab to manage your backups.";
// One marker, filled with the account status.
constexpr const char* kInactive =
    "Warning! Your account is currently inactive with status \"%@\". You must reactivate your account to continue "
    "protecting files and to access your backups. Please select Help | Support from the menu.";

}  // namespace

// Idle and Waiting share a colour. The return after the switch covers values outside the enum.
StageDisplay::Color StageDisplay::colorForStage(Stage stage) {
  switch (stage) {
    case Stage::Idle:
    case Stage::Waiting:
      return {195, 195, 195};
    case Stage::Processing:
      return {254, 209, 71};
    case Stage::Done:
      return {88, 151, 205};
  }
  return {195, 195, 195};
}

// The default ProtectRun has no operation, so kWindowProtecting gives scanning Done, the others
// Waiting, and no indicator.
StageDisplay::Stages StageDisplay::stagesForWindowState(int32_t windowState) {
  return stagesForWindowState(windowState, ProtectRun{});
}

StageDisplay::Stages StageDisplay::stagesForWindowState(int32_t windowState, ProtectRun protectRun) {
  using S = Stage;
  // Each result lists the scanning, preparing and protecting stages in that order, then the
  // indicator.
  switch (windowState) {
    case kWindowScanning:
    case kWindowScanComplete:
    case kWindowScanStopping:
      return {S::Processing, S::Waiting, S::Waiting, Indicator::Scanning};
    case kWindowProtecting:
      // hasOperation is checked before isPreparing, so a run without an operation never shows the
      // preparing stage.
      if (!protectRun.hasOperation) return {S::Done, S::Waiting, S::Waiting, Indicator::None};
      if (protectRun.isPreparing) return {S::Done, S::Processing, S::Waiting, Indicator::Preparing};
      return {S::Done, S::Done, S::Processing, Indicator::Protecting};
    case kWindowProtectionFinished:
    case kWindowRunCompleted:
      return {S::Done, S::Done, S::Done, Indicator::None};
    case kWindowProtectionPausing:
    case kWindowProtectionPaused:
      return {S::Done, S::Waiting, S::Waiting, Indicator::None};
    default:
      // 0, 1, 2, 5, 15, 25 and any state the table does not name.
      return {S::Idle, S::Idle, S::Idle, Indicator::None};
  }
}

// The result is {home, backup}. An empty {} leaves both texts as they were.
StageDisplay::Guidance StageDisplay::guidanceForWindowState(int32_t windowState, const Brand& brand,
                                                            const std::string& accountStatus) {
  switch (windowState) {
    case kWindowNoUser:
    case kWindowSigningIn:
    case kWindowScanning:
    case kWindowScanComplete:
    case kWindowScanStopping:
    case kWindowScanStopped:
    case kWindowRunCompleted:
      return {};
    case kWindowProtecting:
    case kWindowProtectionPausing:
    case kWindowProtectionPaused:
      return {QSLocalizedString(kBackingUp), QSLocalizedString(kBackingUp)};
    case kWindowProtectionFinished:
      // The home tab gets both hints, joined by a blank line, while the backup tab gets only the
      // download hint. The joining format is not localized.
      return {fill("%@\n\n%@", {QSLocalizedString(kDownloadHint), QSLocalizedString(kBackupHint)}),
              QSLocalizedString(kDownloadHint)};
    // The braces give the local text its own scope inside the case, and both tabs get the same
    // text.
    case kWindowAccountNotActive: {
      const std::string text = fill(QSLocalizedString(kInactive), {accountStatus});
      return {text, text};
    }
    default:
      // 2, 5 and every state without a rule of its own.
      return {fill(QSLocalizedString(kWelcome), {brand.companyLongName, brand.companyShortName}),
              QSLocalizedString(kRestoreHint)};
  }
}

// A new Configuration is read on each call. When the short name is empty, the long name stands in
// for it, so kWelcome never shows an empty name.
StageDisplay::Brand StageDisplay::configuredBrand() {
  const Configuration config;
  Brand brand{config.stringForKey("SK_CompanyName"), config.stringForKey("SK_CompanyShortName")};
  if (brand.companyShortName.empty()) brand.companyShortName = brand.companyLongName;
  return brand;
}

// The invalid-status case is tested first, so an account problem hides a completed run. Without a
// current account, accountStatusValid is never read and the empty result is returned: no gradient,
// the title unchanged and no white text.
StageDisplay::StatusArea StageDisplay::statusArea(bool hasCurrentAccount, bool accountStatusValid,
                                                  int32_t windowState) {
  if (hasCurrentAccount && !accountStatusValid)
    return {{{{151, 7, 7}, 0}, {{214, 2, 2}, 0.8325}, {{142, 7, 7}, 0.8325}, {{220, 1, 1}, 1}},
            QSLocalizedString("There is a problem with your Account"),
            true};
  if (hasCurrentAccount && windowState == kWindowRunCompleted)
    return {{{{213, 214, 213}, 0}, {{213, 214, 213}, 0.8325}, {{53, 136, 53}, 0.8325}, {{66, 178, 66}, 1}},
            QSLocalizedString("Backed Up"),
            true};
  return {{}, std::nullopt, false};
}

}  // namespace qs
