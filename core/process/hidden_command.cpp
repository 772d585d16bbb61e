/*
 * Turns the end of a hidden command into its report lines and result: a spawn failure goes to
 * standard error and the tunnel log, a time-out and a nonzero exit to the tunnel log only.
 */
#include "core/process/hidden_command.h"

#include <iostream>

#include "core/log/tunnel_log.h"

namespace corvane::process {

void ReportSpawnFailure(unsigned long code, const std::string& command) {
  std::cerr << "RunHiddenCommand failed (" << code << "): " << command << std::endl;
  TunnelLog("CMD spawn fail (" + std::to_string(code) + "): " + command);
}

void ReportTimeout(const std::string& command) { TunnelLog("CMD timeout: " + command); }

bool FinishHiddenCommand(std::uint32_t exitCode, const std::string& command, bool logFailure) {
  if (exitCode == 0) return true;
  if (!logFailure) return false;
  // Unsigned: exception codes such as 0xC0000005 print as ten digits, never negative.
  TunnelLog("CMD exit=" + std::to_string(exitCode) + ": " + command);
  return false;
}

}  // namespace corvane::process
