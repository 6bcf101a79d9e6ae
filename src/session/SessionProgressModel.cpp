/*
 * Turns the session controller's numeric state reports and the engine's per-file notification
 * dictionaries into the window values held by the model, and decides what the single button does.
 * didMakeProgress maps each report through effectOfSessionState to a StateEffect, applies it to
 * the fields, then asks Actions to redraw. pauseStopResume moves the window state on and asks
 * Actions to launch or interrupt a process. didMakeProgress defers calls to it through
 * performLater to pause a protect run while the host is unreachable and to resume it once the host
 * is back. The per-file handlers read keys that may be missing, which read as empty text or zero.
 */
#include "session/SessionProgressModel.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/ManagedObjectContext.h"
#include "platform/Bundle.h"
#include "util/General.h"

namespace qs {

namespace {

// True when `value` equals any element, so several session state numbers can share one branch.
bool isOneOf(int32_t value, std::initializer_list<int32_t> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The localized text of `key` with each "%@" replaced by the next argument.
// Translations are data, so they are never used as printf formats.
std::string localizedWithArguments(const std::string& key, const std::vector<std::string>& arguments) {
  const std::string text = QSLocalizedString(key);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each "%@" takes the next argument, and is dropped once arguments run out; any other "%" is
    // copied as is. Example: "%@ of %@ files processed" with {"3", "10"} gives "3 of 10 files
    // processed".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@') {
      if (next < arguments.size()) out += arguments[next++];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string stringValue(const PlistValue::Dictionary& info, const char* key) {
  auto found = info.find(key);
  // A missing key and a value that is not a string both give empty text.
  if (found == info.end()) return {};
  if (const std::string* text = found->second.asString()) return *text;
  return {};
}

int64_t integerValue(const PlistValue::Dictionary& info, const char* key) {
  auto found = info.find(key);
  return found == info.end() ? 0 : found->second.integerValue();
}

// A missing or null value gives `fallback`; protectProgressHandler passes -1 so that an absent
// value hides the bar.
double doubleValue(const PlistValue::Dictionary& info, const char* key, double fallback) {
  auto found = info.find(key);
  return found == info.end() || found->second.isNull() ? fallback : found->second.realValue();
}

std::string sizeTextOrEmpty(int64_t bytes) {
  // Zero and negative sizes show as empty text rather than a size string.
  return bytes > 0 ? General::sizeString(static_cast<uint64_t>(bytes)) : std::string();
}

}  // namespace

// Only the listed numbers have an effect. States 13, 48 and 85 leave windowState empty, so the
// window keeps its state. Any other number is flagged unhandled and shows idle, or no user when
// there is no current account. Example: state 4 re-registers observers and shows scan stopped.
SessionProgressModel::StateEffect SessionProgressModel::effectOfSessionState(int32_t s, bool hasCurrentAccount) {
  StateEffect effect;
  if (s == 0) {
    effect.endsSession = true;
    effect.windowState = kWindowIdle;
  } else if (isOneOf(s, {1, 2, 6, 20, 24, 30, 70, 71, 75})) {
    effect.resetsCounter = true;
    effect.windowState = kWindowScanning;
  } else if (isOneOf(s, {3, 25, 72})) {
    effect.windowState = kWindowScanComplete;
  } else if (isOneOf(s, {4, 28, 73})) {
    effect.reRegistersObservers = true;
    effect.windowState = kWindowScanStopped;
  } else if (isOneOf(s, {7, 8, 11, 31, 35, 40, 76, 77, 79})) {
    effect.windowState = kWindowProtecting;
    effect.pausesWhenUnreachable = true;
  } else if (isOneOf(s, {9, 36, 78})) {
    effect.reRegistersObservers = true;
    effect.windowState = kWindowProtectionPaused;
  } else if (isOneOf(s, {12, 45, 80})) {
    effect.endsSession = true;
    effect.windowState = kWindowProtectionFinished;
  } else if (isOneOf(s, {13, 48, 85})) {
    // Scheduling the next run: nothing to show.
  } else if (isOneOf(s, {18, 50, 90})) {
    effect.endsSession = true;
    effect.reRegistersObservers = true;
    effect.windowState = kWindowRunCompleted;
  } else {
    effect.unhandled = true;
    effect.windowState = hasCurrentAccount ? kWindowIdle : kWindowNoUser;
  }
  return effect;
}

std::string SessionProgressModel::buttonTitleForWindowState(int32_t windowState) {
  // States without a case, such as scan stopping, pausing or run completed, get an empty title.
  switch (windowState) {
    case kWindowSignedIn:
    case kWindowIdle:
    case kWindowProtectionFinished:
      return QSLocalizedString("Start");
    case kWindowScanning:
      return QSLocalizedString("Stop");
    case kWindowScanStopped:
      return QSLocalizedString("Restart");
    case kWindowProtecting:
      return QSLocalizedString("Pause");
    case kWindowProtectionPaused:
      return QSLocalizedString("Resume");
    default:
      return {};
  }
}

std::string SessionProgressModel::statusImageName(bool hostReachable, int32_t windowState) {
  // An unreachable host overrides every window state; only run completed gets the OK image.
  if (!hostReachable) return "image-no-connection-sign.png";
  return windowState == kWindowRunCompleted ? "image-ok-sign.png" : "image-full-space-sign.png";
}

std::string SessionProgressModel::statusImageFileName() const {
  return (Bundle::mainBundle().resourcePath() / "Images.bundle" / statusImageName()).string();
}

// Digits are grouped in threes from the right. Example: 1234567 has seven digits; a comma goes
// before the digits at indices 1 and 4, where 6 and 3 digits remain, giving "1,234,567". -1000
// gives "-1,000".
std::string SessionProgressModel::formatDecimal(int64_t value) {
  const bool negative = value < 0;
  // Through unsigned arithmetic so the smallest value has a magnitude too.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

uint64_t SessionProgressModel::sizeAwaitingUpload(Account& account) {
  ManagedObjectContext* context = account.managedObjectContext();
  // No context or a failed fetch reports 0 bytes; the fetch failure is also logged.
  if (!context) return 0;
  FetchRequest request;
  request.entityName = "Update";
  request.predicate = Predicate::equalsObject("forAccount", &account) && Predicate::equals("shouldUpload", true);
  request.propertiesToFetch = {"sizeBytes"};
  Error error;
  auto rows = context->executeDictionaryFetchRequest(request, &error);
  if (!rows) {
    QSLogError("\nQuaysideAppDelegate.updateUploadSize. Error fetching updates: %s", error.description.c_str());
    return 0;
  }
  uint64_t total = 0;
  // Negative sizes count as zero, so they can neither lower the unsigned total nor wrap it.
  for (const auto& row : *rows) total += static_cast<uint64_t>(std::max<int64_t>(0, integerValue(row, "sizeBytes")));
  return total;
}

void SessionProgressModel::updateUploadSize(Account* account) {
  // A null account shows the size text for zero bytes.
  m_uploadSizeText = General::sizeString(account ? sizeAwaitingUpload(*account) : 0);
}

// --- state reports and the button ------------------------------------------------------

void SessionProgressModel::didMakeProgress(bool fromCurrentController, int32_t sessionState) {
  // A report from a replaced controller changes nothing, not even the button's enabled state.
  if (!fromCurrentController) return;
  QSLogInfo("\nQuaysideAppDelegate.didMakeProgress. State: %d", sessionState);
  const StateEffect effect = effectOfSessionState(sessionState, m_hasCurrentAccount);
  if (effect.unhandled) {
    QSLogWarn(
        "\nQuaysideAppDelegate.didMakeProgress. Fell through to unhandled process state. Don't know how to update main "
        "window. Put window in idle mode. State was %d",
        sessionState);
  }
  if (effect.endsSession) m_inSession = false;
  if (effect.resetsCounter) m_progressCounter = -1;
  if (effect.reRegistersObservers) m_actions.reRegisterObservers();
  if (effect.windowState) m_windowState = *effect.windowState;
  // A protect state while the host is unreachable presses the button on the next loop turn with
  // byUser false. That moves Protecting to Pausing and marks the pause as automatic.
  if (effect.pausesWhenUnreachable && !m_hostReachable) {
    m_actions.performLater([this] { pauseStopResume(false); });
  }
  // The condition is checked again inside the block because state or reachability can change
  // before it runs. The resume goes through pauseStopResume, which launches process 1 from the
  // paused state.
  if (m_windowState == kWindowProtectionPaused && m_pausedForUnreachableHost && m_hostReachable) {
    m_actions.performLater([this] {
      if (m_windowState == kWindowProtectionPaused && m_pausedForUnreachableHost && m_hostReachable)
        pauseStopResume(false);
    });
  }
  // The button was disabled while a process was being asked for; any report
  // of the controller means it has answered.
  m_buttonEnabled = true;
  m_actions.refreshWindow();
}

void SessionProgressModel::pauseStopResume(bool byUser) {
  // A press by the user takes the run out of the automatic pause and resume.
  const bool pausingForUnreachableHost = !byUser && !m_hostReachable && m_windowState == kWindowProtecting;
  // While pausing, an automatic call keeps the flag set when the pause began, so the later paused
  // report still sees it.
  if (byUser || m_windowState != kWindowProtectionPausing) m_pausedForUnreachableHost = pausingForUnreachableHost;
  switch (m_windowState) {
    case kWindowSignedIn:
    case kWindowIdle:
    case kWindowRunCompleted:
      // The button stays disabled until the next state report from the current controller enables
      // it again.
      m_buttonEnabled = false;
      m_actions.launchProcess(2);
      m_actions.refreshWindow();
      break;
    case kWindowScanning:
      // Declining the question leaves the state and the session untouched.
      if (byUser && !m_actions.confirmStopScan()) return;
      // The scan may have ended while the question was open.
      if (m_windowState != kWindowScanning) return;
      // The stopping state is drawn before the interrupt; the stopped state only arrives with a
      // later report.
      m_windowState = kWindowScanStopping;
      m_actions.refreshWindow();
      m_actions.interruptCurrentSession();
      break;
    case kWindowScanStopped:
      m_windowState = kWindowScanning;
      m_actions.launchProcess(1);
      m_actions.refreshWindow();
      break;
    case kWindowProtecting:
      // Pausing is drawn first; the paused state is set by the report that follows the interrupt.
      m_windowState = kWindowProtectionPausing;
      m_actions.refreshWindow();
      m_actions.interruptCurrentSession();
      break;
    case kWindowProtectionPaused:
      m_windowState = kWindowProtecting;
      m_actions.refreshWindow();
      m_actions.launchProcess(1);
      break;
    // An inactive account only redraws and starts nothing.
    case kWindowAccountNotActive:
      m_actions.refreshWindow();
      break;
    default:
      QSLogWarn("\nQuaysideAppDelegate.pauseStopResume. Fell through to unhandled window state: %d", m_windowState);
      break;
  }
}

// --- per-file displays -----------------------------------------------------------------

void SessionProgressModel::showScanFileFound(const PlistValue::Dictionary& userInfo) {
  m_statusText = stringValue(userInfo, "name");
  // -1 marks a scan that has found nothing yet: the first file makes it 1.
  m_progressCounter = m_progressCounter < 0 ? 1 : m_progressCounter + 1;
  m_progressCounterFormatted = localizedWithArguments("%@ files found", {formatDecimal(m_progressCounter)});
  // A missing or zero "fileSize" clears the size text.
  m_sizeFormatted = sizeTextOrEmpty(integerValue(userInfo, "fileSize"));
}

void SessionProgressModel::showFileProtectStart(const PlistValue::Dictionary& userInfo) {
  m_statusText = localizedWithArguments("%@ (processing)", {stringValue(userInfo, "name")});
  // Shows the raw byte count with grouping rather than a size string, so a missing size shows "0".
  m_sizeFormatted = formatDecimal(integerValue(userInfo, "sizeBytes"));
}

void SessionProgressModel::showFileProtectResult(const PlistValue::Dictionary& userInfo) {
  auto success = userInfo.find("success");
  // A missing "success" key counts as skipped.
  const bool ok = success != userInfo.end() && success->second.boolValue();
  m_statusText =
      localizedWithArguments("%@ (%@)", {stringValue(userInfo, "name"), QSLocalizedString(ok ? "OK" : "Skipped")});
  // The counter is replaced by the engine's "protected" count rather than incremented.
  m_progressCounter = integerValue(userInfo, "protected");
  const int64_t total = integerValue(userInfo, "totalFiles");
  // Example: protected 3 and totalFiles 10 give "3 of 10 files processed"; a count below 1 or an
  // unknown total gives the no-files text.
  if (m_progressCounter >= 1 && total > 0) {
    m_progressCounterFormatted =
        localizedWithArguments("%@ of %@ files processed", {formatDecimal(m_progressCounter), formatDecimal(total)});
  } else {
    m_progressCounterFormatted = QSLocalizedString("No files were processed");
  }
}

void SessionProgressModel::protectProgressHandler(const PlistValue::Dictionary& userInfo) {
  m_taskText = stringValue(userInfo, "taskName");
  m_sizeFormatted = sizeTextOrEmpty(integerValue(userInfo, "size"));
  // Only the last path component is shown.
  m_statusText = std::filesystem::path(stringValue(userInfo, "filename")).filename().string();
  const double value = doubleValue(userInfo, "value", -1.0);
  if (m_windowState == kWindowProtecting && value >= 0) {
    m_progressBarVisible = true;
    // Values up to 1.01 are fractions scaled to percent, so 0.5 gives 50. Anything larger makes
    // the bar indeterminate with value 0. The bar is shown only while protecting.
    m_progressBarIndeterminate = !(value < 1.01);
    m_progressBarValue = m_progressBarIndeterminate ? 0 : value * 100;
  } else {
    m_progressBarVisible = false;
  }
}

}  // namespace qs
