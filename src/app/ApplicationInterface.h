#pragma once

// ApplicationInterface: what the application delegate asks of the toolkit
// that shows it (the Qt window, or the command line's terminal): refresh the
// window from the delegate's state, show or hide it, run a modal alert, show
// the sign-in sheet, enable menu items, quit. The delegate itself never
// draws anything.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qs {

class SignInWindowController;

class ApplicationInterface {
 public:
  struct Alert {
    std::string title;
    std::string text;
    std::string defaultButton;
    std::string alternateButton;
  };
  enum class MenuItem { Quit, SignIn, SignOut };

  virtual ~ApplicationInterface() = default;

  // The delegate's window state, texts or progress changed.
  virtual void refreshWindow() = 0;
  virtual void showMainWindow() = 0;
  virtual void hideApplication() = 0;
  // A modal alert; true when the default button was chosen.
  virtual bool runAlert(const Alert& alert) = 0;
  // Shows the sign-in sheet. The interface types into the sheet and, when
  // it closes, calls the delegate's signinSheetDidEnd() (no target process)
  // or reSigninInlineSheetDidEnd() (with the target process).
  virtual void beginSignInSheet(std::shared_ptr<SignInWindowController> sheet,
                                std::optional<int32_t> targetProcess) = 0;
  virtual void setMenuItemEnabled(MenuItem item, bool enabled) = 0;
  // Ends the application (its run loop) with `status`.
  virtual void terminate(int status) = 0;
};

}  // namespace qs
