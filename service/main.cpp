#include "core/os/folders.h"
#include "service/console_mode.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  corvane::os::SetServiceProcess(true);
  if (corvane::service::FirstArgumentIsConsole(argc, argv)) return corvane::service::RunConsoleMode();
  return corvane::service::RunServiceDispatcher();
}
