#pragma once
// Shared by the command stand-ins: one line per invocation to $CORVANE_STANDIN_LOG.
#include <string>

namespace standin {

// Appends "<name> <arg> <arg>..." and returns that line.
std::string RecordInvocation(const std::string& name, int argc, char** argv);
// $CORVANE_STANDIN_EXIT_<NAME> (upper case) as a number, else `fallback`.
int ChosenExitCode(const std::string& name, int fallback);

}  // namespace standin
