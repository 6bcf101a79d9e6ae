#pragma once

// DesktopApplication: `Quayside` with a display and without a command (or
// with "scheduled_launch"): the start-up checks of ApplicationEntry, then the
// Qt application with the main window over the application delegate. A
// start without a display stays with the command line: `Quayside <command>`
// always, and a scheduled start runs headless as before.

#include <string>
#include <vector>

namespace qs {

class MainWindow;
class PersistentStack;

class DesktopApplication {
 public:
  // Whether this start opens the window: no command or "scheduled_launch",
  // and a display (X11, Wayland, or a Qt platform chosen in the environment).
  static bool shouldOpenWindow(const std::vector<std::string>& args);
  static bool displayAvailable();
  static int run(int argc, char** argv);
  // Whether the store opens; when it does not, the window says why (an alert
  // and the home tab's text) and stays usable. The store is left as it is.
  static bool checkStore(PersistentStack& stack, MainWindow& window);
};

}  // namespace qs
