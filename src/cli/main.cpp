// Entry of the Quayside command line.
#include <iostream>

#include "cli/CommandLine.h"
#include "util/General.h"

int main(int argc, char** argv) {
  qs::General::setArguments(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return qs::CommandLine::run(args, std::cout, std::cerr);
}
