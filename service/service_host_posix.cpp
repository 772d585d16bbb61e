#include <cstring>
#include <iostream>

#include "service/service_host.h"

namespace corvane::service {

bool FirstArgumentIsConsole(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "--console") == 0; }

// The stand-in target has no service manager: console mode only.
int RunServiceDispatcher() {
  std::cerr << "usage: corvane_tunnel_service --console" << std::endl;
  return 1;
}

}  // namespace corvane::service
