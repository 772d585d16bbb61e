// Test stand-in for netsh, route and ipconfig (STANDIN_NAME): records the invocation and
// exits with the chosen code. With CORVANE_STANDIN_APPLY_ROUTES=1, route and netsh also apply
// the command to the current network namespace (netsh keeps DNS servers in the file
// CORVANE_WORLD_DNS_FILE); in the Windows build the Linux helper does that work.
// CORVANE_STANDIN_HOLD=FILE with CORVANE_STANDIN_HOLD_AT=TEXT: a command whose line contains
// TEXT, once done, writes FILE.held and waits (60 s at most) while FILE exists, so a test can
// kill the caller in the middle of a phase.
#include <string>
#include <vector>

#include "tests/standins/linux_side.h"
#include "tests/standins/record.h"
#include "tests/standins/standin_os.h"

int main(int argc, char** argv) {
  const std::string name = STANDIN_NAME;
  standin::NetInit();
  const std::string line = standin::RecordInvocation(name, argc, argv);
  int fallback = 0;
  if ((name == "route" || name == "netsh") && standin::Env("CORVANE_STANDIN_APPLY_ROUTES") == "1") {
    std::vector<std::string> request{name};
    if (name == "netsh") request.push_back(standin::Env("CORVANE_WORLD_DNS_FILE"));
    for (int i = 1; i < argc; ++i) request.push_back(argv[i]);
    fallback = standin::LinuxDo(request).code;
  }
  standin::HoldIfAsked(line);
  return standin::ChosenExitCode(name, fallback);
}
