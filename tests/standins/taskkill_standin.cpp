// Test stand-in for taskkill: /F /IM <image> [/T] ends every process with that image name
// (case-insensitive). With CORVANE_STANDIN_SCOPE set, only those whose executable lies in
// that folder, so parallel tests never end each other's stand-ins. Exit 0 when something
// was ended, 128 when nothing matched (as the real program); records the invocation.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "tests/standins/record.h"
#include "tests/standins/standin_os.h"

int main(int argc, char** argv) {
  standin::RecordInvocation("taskkill", argc, argv);
  std::string image;
  const std::vector<std::string> args = standin::Arguments(argc, argv);
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (standin::ComparablePath(args[i]) == "/im") image = args[i + 1];
  if (image.empty()) {
    standin::Line(std::cerr, std::string("ERROR: Invalid syntax."));
    return standin::ChosenExitCode("taskkill", 1);
  }
  std::string scope = standin::ComparablePath(standin::Env("CORVANE_STANDIN_SCOPE"));
  if (!scope.empty() && scope.back() != '/') scope += '/';
  int ended = 0;
  for (const auto& p : standin::ListProcesses()) {
    if (p.pid == standin::SelfPid()) continue;
    if (standin::ComparablePath(p.imageName) != standin::ComparablePath(image)) continue;
    if (!scope.empty() && standin::ComparablePath(p.imagePath).rfind(scope, 0) != 0) continue;
    if (standin::KillProcess(p.pid)) {
      standin::Line(std::cout, std::string("SUCCESS: The process \"") + image + "\" with PID " + std::to_string(p.pid) + " has been terminated.");
      ++ended;
    }
  }
  if (ended == 0) {
    standin::Line(std::cerr, std::string("ERROR: The process \"") + image + "\" not found.");
    return standin::ChosenExitCode("taskkill", 128);
  }
  return standin::ChosenExitCode("taskkill", 0);
}
