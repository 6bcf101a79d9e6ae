// Entry of Quayside: the desktop window when started without a command on a
// display, the command line otherwise.
#include <iostream>

#include "cli/CommandLine.h"
#include "desktop/qt/DesktopApplication.h"
#include "util/General.h"

int main(int argc, char** argv) {
  qs::General::setArguments(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (qs::DesktopApplication::shouldOpenWindow(args)) return qs::DesktopApplication::run(argc, argv);
  return qs::CommandLine::run(args, std::cout, std::cerr);
}
