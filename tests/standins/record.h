#pragma once
// Shared by the command stand-ins: one line per invocation to $CORVANE_STANDIN_LOG.
#include <string>

namespace standin {

// Appends "<name> <arg> <arg>..." and returns that line.
std::string RecordInvocation(const std::string& name, int argc, char** argv);
// $CORVANE_STANDIN_EXIT_<NAME> (upper case) as a number, else `fallback`.
int ChosenExitCode(const std::string& name, int fallback);
// CORVANE_STANDIN_HOLD=FILE with CORVANE_STANDIN_HOLD_AT=TEXT: when `line` contains TEXT, writes
// FILE.held and waits (60 s at most) while FILE exists, so a test can kill the caller there.
void HoldIfAsked(const std::string& line);

}  // namespace standin
