#pragma once

// SessionProgressModel: what the main window (and the command line's status
// view) shows of a backup run, as plain state without any toolkit: the
// window state, the status and counter texts, the current file's size, the
// task text, the progress bar and the status image. It turns the session
// controller's state reports and the engine's per-file notifications into
// those values, and decides what the single start/stop/pause/resume button
// does in each window state.
//
// Ownership: owned by the application delegate; holds a reference to its
// Actions, which must outlive it.
//
// Thread-safety: main thread only. The engine posts its notifications on
// worker threads; the delegate forwards them here on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace qs {

class Account;

// Main-window states.
enum WindowState : int32_t {
  kWindowNoUser = 0,
  kWindowSigningIn = 1,
  kWindowSignedIn = 2,
  kWindowIdle = 5,
  kWindowScanning = 10,
  kWindowScanComplete = 13,
  kWindowScanStopping = 14,
  kWindowScanStopped = 15,
  kWindowProtecting = 20,
  kWindowProtectionFinished = 21,
  kWindowProtectionPausing = 22,
  kWindowProtectionPaused = 23,
  kWindowRunCompleted = 24,
  kWindowAccountNotActive = 25,
};

class SessionProgressModel {
 public:
  // What the model asks of the application.
  class Actions {
   public:
    virtual ~Actions() = default;
    virtual void launchProcess(int32_t process) = 0;
    virtual void interruptCurrentSession() = 0;
    // The "Scan in progress" question; true for "Stop scan".
    virtual bool confirmStopScan() = 0;
    // Observe only reachability, store saves and protect progress again.
    virtual void reRegisterObservers() = 0;
    // Redraw from the model's values.
    virtual void refreshWindow() = 0;
    // Run `block` on the next turn of the main loop.
    virtual void performLater(std::function<void()> block) = 0;
  };

  // The effect of one session state on the window.
  struct StateEffect {
    std::optional<int32_t> windowState;  // nullopt: unchanged
    bool endsSession = false;            // inSession becomes NO
    bool resetsCounter = false;          // progressCounter becomes -1
    bool reRegistersObservers = false;
    bool pausesWhenUnreachable = false;  // press the button when the host is unreachable
    bool unhandled = false;
  };
  static StateEffect effectOfSessionState(int32_t sessionState, bool hasCurrentAccount);

  // Title of the start/stop button in a window state; empty when the
  // window shows no button.
  static std::string buttonTitleForWindowState(int32_t windowState);
  // Bare name of the status image (in the resource folder "Images.bundle").
  static std::string statusImageName(bool hostReachable, int32_t windowState);
  // An integer in decimal style with grouping ("1,234,567").
  static std::string formatDecimal(int64_t value);
  // Sum of sizeBytes over the account's updates that should upload.
  static uint64_t sizeAwaitingUpload(Account& account);

  explicit SessionProgressModel(Actions& actions) : m_actions(actions) {}

  // --- inputs ---

  // A state report. `fromCurrentController` is false when it comes from a
  // session controller that is no longer the delegate's current one (then
  // nothing changes).
  void didMakeProgress(bool fromCurrentController, int32_t sessionState);
  // The button; `byUser` false when called by the reachability rules.
  void pauseStopResume(bool byUser);
  // "ScanOperation_FileFound": "name", "fileSize".
  void showScanFileFound(const PlistValue::Dictionary& userInfo);
  // "ProtectOperation_FilePreprocessing": "name", "sizeBytes".
  void showFileProtectStart(const PlistValue::Dictionary& userInfo);
  // "ProtectOperation_FileProcessed": "success", "name", "protected", "totalFiles".
  void showFileProtectResult(const PlistValue::Dictionary& userInfo);
  // "kProtectOperationProgressHandlerNotification": "taskName", "size", "value", "filename".
  void protectProgressHandler(const PlistValue::Dictionary& userInfo);
  // The service host's reachability (the status image follows it).
  void setHostReachable(bool reachable) { m_hostReachable = reachable; }
  void setHasCurrentAccount(bool value) { m_hasCurrentAccount = value; }
  void setWindowState(int32_t state) { m_windowState = state; }
  void setInSession(bool value) { m_inSession = value; }
  // Recomputes the size awaiting upload of `account` (null: none).
  void updateUploadSize(Account* account);

  // --- values shown ---

  int32_t windowState() const { return m_windowState; }
  bool inSession() const { return m_inSession; }
  bool hostReachable() const { return m_hostReachable; }
  bool buttonEnabled() const { return m_buttonEnabled; }
  std::string buttonTitle() const { return buttonTitleForWindowState(m_windowState); }
  int64_t progressCounter() const { return m_progressCounter; }
  const std::string& statusText() const { return m_statusText; }
  const std::string& progressCounterFormatted() const { return m_progressCounterFormatted; }
  const std::string& sizeFormatted() const { return m_sizeFormatted; }
  const std::string& taskText() const { return m_taskText; }
  bool progressBarVisible() const { return m_progressBarVisible; }
  bool progressBarIndeterminate() const { return m_progressBarIndeterminate; }
  double progressBarValue() const { return m_progressBarValue; }  // 0 ... 101
  const std::string& uploadSizeText() const { return m_uploadSizeText; }
  std::string statusImageName() const { return statusImageName(m_hostReachable, m_windowState); }
  // True from an automatic pause of the protect run while the service host
  // was unreachable until the run is resumed or the user presses the button.
  // A paused report that arrives once the host is reachable again (it came
  // back while the run was still pausing, so no change is posted any more)
  // resumes the run at once.
  bool pausedForUnreachableHost() const { return m_pausedForUnreachableHost; }
  // Full path of the status image in the main bundle's resources.
  std::string statusImageFileName() const;

 private:
  Actions& m_actions;
  int32_t m_windowState = kWindowNoUser;
  bool m_inSession = false;
  bool m_hostReachable = true;
  bool m_hasCurrentAccount = false;
  bool m_buttonEnabled = true;
  bool m_pausedForUnreachableHost = false;
  int64_t m_progressCounter = 0;
  std::string m_statusText;
  std::string m_progressCounterFormatted;
  std::string m_sizeFormatted;
  std::string m_taskText;
  bool m_progressBarVisible = false;
  bool m_progressBarIndeterminate = false;
  double m_progressBarValue = 0;
  std::string m_uploadSizeText;
};

}  // namespace qs
