#include "service/console_mode.h"

#include <iostream>

#include "core/log/tunnel_log.h"

namespace corvane::service {

int RunConsoleMode() {
  TunnelLog("CorvaneTunnel console mode");
  std::cout << "Corvane tunnel service (console mode)" << std::endl;
  std::cout << "Press Enter to stop..." << std::endl;
  std::cin.get();
  return 0;
}

}  // namespace corvane::service
