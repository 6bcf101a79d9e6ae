// quayside-service: the self-hostable backup service. See README.md.

#include <iostream>

#include "service/ServiceCommandLine.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return qs::service::ServiceCommandLine::run(arguments, std::cout, std::cerr);
}
