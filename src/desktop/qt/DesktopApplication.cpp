/*
 * Chooses between the window and the command line, and runs the Qt application. run() works inside
 * ApplicationEntry::main. It marks the main thread, sets up logging and loads the defaults before
 * it builds the QApplication, the store stack, the run-loop bridge, the window and the delegate,
 * in that order. After the store check, launching is finished by a timer that runs once the event
 * loop starts. When exec() returns, the delegate is told, unfinished session steps get up to 30
 * seconds, and the main run loop is drained before the locals are destroyed.
 */
#include "desktop/qt/DesktopApplication.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>

#include "app/ApplicationEngine.h"
#include "app/ApplicationEntry.h"
#include "app/QuaysideAppDelegate.h"
#include "config/MyDefaults.h"
#include "desktop/qt/MainWindow.h"
#include "desktop/qt/RunLoopBridge.h"
#include "logging/Log.h"
#include "logging/LoggingSetup.h"
#include "model/PersistentStack.h"
#include "platform/Bundle.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "session/SessionEngine.h"
#include "util/General.h"

namespace qs {

namespace {

// An unset variable and an empty one both count as absent.
bool nonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool DesktopApplication::displayAvailable() {
  return nonEmpty("DISPLAY") || nonEmpty("WAYLAND_DISPLAY") || nonEmpty("QT_QPA_PLATFORM");
}

bool DesktopApplication::shouldOpenWindow(const std::vector<std::string>& args) {
  // Only an empty argument list or exactly {"scheduled_launch"} qualifies: {"scheduled_launch",
  // "x"} goes to the command line.
  const bool windowStart = args.empty() || (args.size() == 1 && args.front() == "scheduled_launch");
  return windowStart && displayAvailable();
}

bool DesktopApplication::checkStore(PersistentStack& stack, MainWindow& window) {
  Error error;
  if (stack.persistentStoreCoordinator(&error)) return true;
  Error contextError;
  (void)stack.managedObjectContext(&contextError);
  const std::string title =
      contextError.description.empty() ? QSLocalizedString("Failed to initialize the store") : contextError.description;
  const std::string text = QSLocalizedString("There was an error building up the data file.") + "\n" +
                           (stack.applicationFilesDirectory() / PersistentStack::kStoreFileName).string() + "\n\n" +
                           error.description;
  QSLogError("\nDesktopApplication.checkStore. %s. %s", title.c_str(), text.c_str());
  window.showStoreProblem(QString::fromStdString(title), QString::fromStdString(text));
  window.show();
  // Delayed until the event loop runs, so the alert does not block before exec(). The title and
  // text are copied, because they are locals of checkStore.
  QTimer::singleShot(0, &window, [&window, title, text] {
    window.runAlert({title, text, QSLocalizedString("OK"), ""});
  });
  return false;
}

int DesktopApplication::run(int argc, char** argv) {
  return ApplicationEntry::main([argc, argv]() mutable {
    RunLoop::setMainThread();
    LoggingSetup::setUpLogging(LoggingSetupOptions{});
    MyDefaults().loadFactoryDefaults(UserDefaults::standardUserDefaults());
    QApplication app(argc, argv);
    app.setApplicationName(QString::fromStdString(General::productName()));
    app.setDesktopFileName("quayside");
    // The window closes the application itself (after asking when a run is
    // under way); closing the support window or a sheet does not.
    app.setQuitOnLastWindowClosed(false);

    PersistentStack stack;
    RunLoopBridge bridge;
    MainWindow window(stack);
    QuaysideAppDelegate delegate(window, stack, ApplicationEngine::makeSessionEngine);
    window.setDelegate(&delegate);

    // The result is not used: start-up goes on with the window showing the problem.
    checkStore(stack, window);
    delegate.awakeFromNib();
    // Queued, so applicationDidFinishLaunching runs inside exec() after the constructors above
    // have finished.
    QTimer::singleShot(0, &window, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int status = app.exec();
    delegate.applicationWillTerminate();
    if (delegate.sessionController())
      (void)delegate.sessionController()->waitUntilStepsFinished(std::chrono::seconds(30));
    // Runs queued main-loop work until none is left, so it finishes while the delegate, window and
    // stack still exist.
    while (RunLoop::main().runOnce()) {
    }
    return status;
  });
}

}  // namespace qs
