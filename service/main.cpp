// quayside-service: the self-hostable backup service. See README.md.

#include <sys/stat.h>

#include <iostream>

#include "service/ServiceCommandLine.h"

int main(int argc, char** argv) {
  // Everything the service and its commands write holds account keys or
  // backed-up files: owner-only, whatever the caller's umask.
  umask(077);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return qs::service::ServiceCommandLine::run(arguments, std::cout, std::cerr);
}
