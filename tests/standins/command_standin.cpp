// Test stand-in for netsh, route and ipconfig (STANDIN_NAME): records the invocation and
// exits with the chosen code. On Linux, with CORVANE_STANDIN_APPLY_ROUTES=1, route ADD and
// DELETE also change the current network namespace's table (tests run it inside their own).
#include <iostream>
#include <string>

#include "tests/standins/record.h"
#include "tests/standins/route_apply.h"

int main(int argc, char** argv) {
  const std::string name = STANDIN_NAME;
  standin::RecordInvocation(name, argc, argv);
  int fallback = 0;
  if (name == "route" && standin::Env("CORVANE_STANDIN_APPLY_ROUTES") == "1") fallback = standin::ApplyRoute(argc, argv);
  return standin::ChosenExitCode(name, fallback);
}
