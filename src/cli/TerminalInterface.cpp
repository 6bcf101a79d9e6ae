/*
 * Renders the delegate's state as one status line and writes it to the output stream. currentLine
 * builds the text from the window state and the progress model. refreshWindow compares that text
 * with what was last written: on a terminal it rewrites the line in place, otherwise it prints
 * whole lines at most every half second and holds a suppressed line in m_pendingLine. finishLine
 * closes whatever is open, and the alert and sign-in handlers call it before writing to the error
 * stream.
 */
#include "cli/TerminalInterface.h"

#include <cmath>

#include "app/QuaysideAppDelegate.h"

namespace qs {

namespace {

constexpr size_t kBarWidth = 24;
constexpr size_t kMaxLineWidth = 150;

std::string bar(double percent) {
  const double clamped = std::clamp(percent, 0.0, 100.0);
  // Filled cells are rounded: 50% gives 12 of 24 cells, and 37.5% gives 9 cells with a label of
  // 37%, because the label truncates.
  const size_t filled = static_cast<size_t>(std::lround(clamped / 100.0 * kBarWidth));
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
         std::to_string(static_cast<int>(clamped)) + "%";
}

}  // namespace

TerminalInterface::TerminalInterface(std::ostream& out, std::ostream& err, bool isTerminal)
    : m_out(out), m_err(err), m_isTerminal(isTerminal) {}

std::string TerminalInterface::currentLine() const {
  if (!m_delegate) return std::string();
  const SessionProgressModel& progress = m_delegate->progress();
  std::string line = m_delegate->statusLineForWindowState();
  // Empty parts are skipped and the rest are joined with two spaces, so a missing status text
  // leaves no stray separator.
  auto add = [&line](const std::string& part) {
    if (part.empty()) return;
    if (!line.empty()) line += "  ";
    line += part;
  };
  const int32_t state = m_delegate->currentWindowState();
  if (state == kWindowScanning || state == kWindowProtecting || state == kWindowScanComplete) {
    add(progress.progressCounterFormatted());
    add(progress.statusText());
    add(progress.sizeFormatted());
    if (state == kWindowProtecting && progress.progressBarVisible())
      add(progress.progressBarIndeterminate() ? std::string("[working]") : bar(progress.progressBarValue()));
  }
  // A line over 150 characters keeps its first 147 plus three dots, which gives exactly 150.
  if (line.size() > kMaxLineWidth) line = line.substr(0, kMaxLineWidth - 3) + "...";
  return line;
}

void TerminalInterface::refreshWindow() {
  const std::string line = currentLine();
  if (line.empty() || line == m_lastLine) return;
  const std::string statusLine = m_delegate ? m_delegate->statusLineForWindowState() : std::string();
  const auto now = std::chrono::steady_clock::now();
  const bool newStatus = statusLine != m_lastStatusLine;
  if (m_isTerminal) {
    // When the status changes, the previous line is ended so it stays visible instead of being
    // erased by the carriage return and clear-line code.
    if (newStatus && m_lineOpen) m_out << "\n";
    m_out << "\r\033[K" << line << std::flush;
    m_lineOpen = true;
  } else {
    // Under an unchanged status, a line coming within half a second of the last print is held
    // back; m_lastPrint and m_lastLine stay as they were, so the next call compares against what
    // was really printed.
    if (!newStatus && now - m_lastPrint < std::chrono::milliseconds(500)) {
      m_pendingLine = line;  // shown before the next status, so the last count is seen
      return;
    }
    // The held line is written first, so the final count of the old status appears before the new
    // status starts.
    if (newStatus && !m_pendingLine.empty()) m_out << m_pendingLine << "\n";
    m_pendingLine.clear();
    m_out << line << "\n" << std::flush;
  }
  m_lastPrint = now;
  m_lastLine = line;
  m_lastStatusLine = statusLine;
}

void TerminalInterface::finishLine() {
  if (!m_pendingLine.empty()) m_out << m_pendingLine << "\n" << std::flush;
  m_pendingLine.clear();
  if (m_lineOpen) m_out << "\n" << std::flush;
  m_lineOpen = false;
}

bool TerminalInterface::runAlert(const Alert& alert) {
  // The open line is ended first so the message starts on a line of its own; every alert answers
  // true.
  finishLine();
  m_err << alert.title << ": " << alert.text << " (" << alert.defaultButton << ")\n";
  return true;
}

void TerminalInterface::beginSignInSheet(std::shared_ptr<SignInWindowController>, std::optional<int32_t>) {
  finishLine();
  m_err << "quayside: the service did not accept the saved sign-in; sign in again with `quayside signin USER`.\n";
  // terminationStatus() then reports 1 to whoever drives the run.
  m_terminationStatus = 1;
}

}  // namespace qs
