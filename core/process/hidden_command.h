#pragma once
// Runs one command line through the command interpreter, invisibly, with a time limit.
#include <cstdint>
#include <string>

namespace corvane {

// True exactly when the command started, ended within timeoutMs and exited with 0.
// `command` is UTF-8 text; the child inherits no handle.
// Its output is discarded; failures go to the tunnel log (and standard error for a
// spawn failure). Keeps no state; safe to call from several threads at once.
bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logFailure);

namespace process {

// "cmd.exe /C " + command (stand-in target: "/bin/sh -c " + command).
std::string InterpreterCommandLine(const std::string& command);

// How a run ended, turned into its report lines and result.
void ReportSpawnFailure(unsigned long code, const std::string& command);
void ReportTimeout(const std::string& command);
bool FinishHiddenCommand(std::uint32_t exitCode, const std::string& command, bool logFailure);

}  // namespace process
}  // namespace corvane
