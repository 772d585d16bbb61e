/*
 * Marks the process a service process, then runs console mode, an install command, or the service
 * dispatcher, checked in that order.
 */
#include "core/os/folders.h"
#include "service/console_mode.h"
#include "service/service_host.h"
#include "service/service_install.h"

int main(int argc, char** argv) {
  corvane::os::SetServiceProcess(true);
  if (corvane::service::FirstArgumentIsConsole(argc, argv)) return corvane::service::RunConsoleMode();
  if (const auto command = corvane::service::InstallCommandOf(argc, argv))
    return corvane::service::RunInstallCommand(*command);
  return corvane::service::RunServiceDispatcher();
}
