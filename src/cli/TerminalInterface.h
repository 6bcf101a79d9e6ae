#pragma once

// TerminalInterface: the application delegate's window, drawn on a
// terminal. Each refresh writes the window's status line, the run's counter,
// the current file and a progress bar: on a terminal as one line rewritten
// in place, otherwise (a pipe, a log) as a new line whenever the status line
// changes and at most twice a second for per-file progress.
//
// There is no one to answer a dialog: alerts are printed and take their
// default button; a sign-in sheet the delegate opens ends the run with a
// message (the command line signs in with `quayside signin`).
//
// Main thread only.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "app/ApplicationInterface.h"

namespace qs {

class QuaysideAppDelegate;

class TerminalInterface : public ApplicationInterface {
 public:
  TerminalInterface(std::ostream& out, std::ostream& err, bool isTerminal);

  void setDelegate(QuaysideAppDelegate* delegate) { m_delegate = delegate; }

  void refreshWindow() override;
  void showMainWindow() override {}
  void hideApplication() override {}
  bool runAlert(const Alert& alert) override;
  void beginSignInSheet(std::shared_ptr<SignInWindowController> sheet, std::optional<int32_t> targetProcess) override;
  void setMenuItemEnabled(MenuItem, bool) override {}
  void terminate(int status) override { m_terminationStatus = status; }

  // Set once the delegate asked the application to end.
  std::optional<int> terminationStatus() const { return m_terminationStatus; }
  // Ends the rewritten line so later output starts on a line of its own.
  void finishLine();

  // The line shown for the delegate's current state (without control codes).
  std::string currentLine() const;

 private:
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_isTerminal;
  QuaysideAppDelegate* m_delegate = nullptr;
  std::optional<int> m_terminationStatus;
  std::string m_lastStatusLine;
  std::string m_lastLine;
  std::string m_pendingLine;
  std::chrono::steady_clock::time_point m_lastPrint{};
  bool m_lineOpen = false;
};

}  // namespace qs
