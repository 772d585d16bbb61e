#include <cstring>
#include <iostream>

#include "service/console_mode.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--console") == 0) return corvane::service::RunConsoleMode();
  std::cerr << "usage: corvane_tunnel_service --console" << std::endl;
  return 1;
}
