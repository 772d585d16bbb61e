#include "service/console_mode.h"

#include <iostream>

#include "core/log/tunnel_log.h"
#include "service/service_host.h"

namespace corvane::service {

int RunConsoleMode() {
  TunnelLog("CorvaneTunnel console mode");
  std::cout << "Corvane tunnel service (console mode)" << std::endl;
  std::thread server;
  unsigned long code = 0;
  std::string failure;
  if (!StartServerThread(server, code, failure)) {
    std::cerr << failure << std::endl;
    return 1;
  }
  std::cout << "Press Enter to stop..." << std::endl;
  std::cin.get();
  StopServerThread(server);
  // A session still running is ended by the controller at process exit.
  return 0;
}

}  // namespace corvane::service
