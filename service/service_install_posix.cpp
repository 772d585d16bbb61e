#include <iostream>

#include "service/service_install.h"

namespace corvane::service {

// The stand-in target has no service manager to register with.
int RunInstallCommand(InstallCommand command) {
  std::cerr << "corvane_tunnel_service: " << (command == InstallCommand::kInstall ? "install" : "uninstall")
            << ": this system has no service manager; run the service with --console" << std::endl;
  return 1;
}

}  // namespace corvane::service
