/*
 * Writes a block of connect diagnostics to a probe environment's log. It gives yes or no answers
 * from the route probes about the tunnel adapter, its address, its default route and the best
 * route. It then lists each IPv4 default route and their count. The free functions in corvane run
 * the same steps on the system probe.
 */
#include "core/net/connect_diagnostics.h"

#include "core/net/route_probes.h"
#include "core/net/route_rules.h"

namespace corvane {
namespace net {
namespace {
const char* YesNo(bool value) { return value ? "yes" : "no"; }
}  // namespace

void LogDefaultRoutes(const NetProbeEnv& env) {
  const RouteTable table = env.Ipv4Routes();
  // A failed table read logs the step that failed and writes no route lines or count, so a count
  // of zero means the table was read and held no default route.
  if (table.status == TableRead::kSizeFailed) {
    env.Log("diag: GetIpForwardTable size failed");
    return;
  }
  if (table.status == TableRead::kReadFailed) {
    env.Log("diag: GetIpForwardTable failed");
    return;
  }
  unsigned count = 0;
  for (const RouteRow& row : table.rows) {
    if (!IsDefaultRoute(row)) continue;
    env.Log(DefaultRouteLine(row));
    ++count;
  }
  env.Log("diag: IPv4 default route count=" + std::to_string(count));
}

void WriteConnectDiagnostics(const NetProbeEnv& env, const std::string& physicalGateway,
                             const std::string& serverBypassIp) {
  env.Log("=== connect diagnostics begin ===");
  env.Log(std::string("diag: adapter_listed=") + YesNo(TunnelAdapterPresent(env)));
  env.Log(std::string("diag: adapter_ip_10.0.85.2=") + YesNo(TunnelAdapterHasAddress(env)));
  env.Log(std::string("diag: default_listed_Corvane=") + YesNo(TunnelDefaultRoutePresent(env)));
  env.Log(std::string("diag: default_metric_wins=") + YesNo(TunnelDefaultRouteWins(env)));
  // Kept in a variable so the probe's own line comes before this summary line.
  const bool viaTunnel = BestRouteUsesTunnel(env);  // writes its own best-route line
  env.Log(std::string("diag: best_route_via_Corvane=") + YesNo(viaTunnel));
  env.Log(std::string("diag: ipv6_default_present=") + YesNo(IPv6DefaultRoutePresent(env)));
  env.Log("diag: physical_gateway=" + (physicalGateway.empty() ? "(empty)" : physicalGateway));
  // Unlike the gateway, which shows "(empty)", the bypass line appears only when an address was
  // given.
  if (!serverBypassIp.empty()) env.Log("diag: server_bypass_ip=" + serverBypassIp);
  LogDefaultRoutes(env);
  env.Log("=== connect diagnostics end ===");
}

}  // namespace net

void WriteConnectDiagnostics(const std::string& physicalGateway, const std::string& serverBypassIp) {
  net::WriteConnectDiagnostics(net::SystemNetProbe(), physicalGateway, serverBypassIp);
}

void LogDefaultRoutes() { net::LogDefaultRoutes(net::SystemNetProbe()); }

}  // namespace corvane
