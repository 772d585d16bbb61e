/*
 * Runs the command through popen and appends each fgets piece (at most 127 characters) to output;
 * pclose's exit status is not checked.
 */
#include <cstdio>

#include "core/proxy/core_version.h"

namespace corvane {

bool RunVersionCommand(const std::string& commandLine, std::string& output) {
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) return false;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return true;
}

}  // namespace corvane
