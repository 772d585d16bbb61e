/*
 * Sends the system environment's lines to TunnelLog and hands out one process-wide instance, built
 * on first use.
 */
#include "core/net/net_probe_env.h"

#include "core/log/tunnel_log.h"

namespace corvane::net {

void SystemNetProbeEnv::Log(const std::string& line) const { TunnelLog(line); }

const NetProbeEnv& SystemNetProbe() {
  static const SystemNetProbeEnv env;
  return env;
}

}  // namespace corvane::net
