#pragma once
// The block of "diag:" lines written to the tunnel log after a connect attempt.
#include <string>

#include "core/net/net_probe_env.h"

namespace corvane {

void WriteConnectDiagnostics(const std::string& physicalGateway, const std::string& serverBypassIp);
void LogDefaultRoutes();

namespace net {
void WriteConnectDiagnostics(const NetProbeEnv& env, const std::string& physicalGateway,
                             const std::string& serverBypassIp);
void LogDefaultRoutes(const NetProbeEnv& env);
}  // namespace net

}  // namespace corvane
