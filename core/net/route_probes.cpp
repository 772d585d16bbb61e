/*
 * Runs tunnel and route checks through a NetProbeEnv. Each check reads an adapter list or route
 * table and hands the rows to a rule from route_rules. An unreadable source gives false or empty
 * text. Checks tied to the tunnel first look up its interface index. The wrappers at the end bind
 * every check to the system environment, while tests call the net:: forms with their own
 * environment.
 */
#include "core/net/route_probes.h"

#include "core/net/ipconfig_gateway.h"
#include "core/net/route_rules.h"

namespace corvane {
namespace net {

std::uint32_t FindTunnelAdapterIndex(const NetProbeEnv& env) {
  const auto adapters = env.Adapters(AdapterSet::kIpv4);
  // An unreadable IPv4 list gives index 0, which the callers pass to the rules unchanged.
  return adapters ? TunnelIndexIn(*adapters) : 0;
}

bool TunnelAdapterPresent(const NetProbeEnv& env) {
  // Presence and up state use the list of all adapters, so an adapter with no IPv4 address is
  // still seen.
  const auto adapters = env.Adapters(AdapterSet::kAll);
  return adapters && TunnelListedIn(*adapters);
}

bool TunnelAdapterHasAddress(const NetProbeEnv& env) {
  const auto adapters = env.Adapters(AdapterSet::kIpv4);
  return adapters && TunnelAddressIn(*adapters);
}

bool TunnelAdapterUp(const NetProbeEnv& env) {
  const auto adapters = env.Adapters(AdapterSet::kAll);
  return adapters && TunnelUpIn(*adapters);
}

bool TunnelAddressUsable(const NetProbeEnv& env) {
  const auto adapters = env.Adapters(AdapterSet::kIpv4);
  return adapters && TunnelAddressUsableIn(*adapters);
}

bool TunnelDefaultRoutePresent(const NetProbeEnv& env) {
  // The adapter list and the route table are read separately, so a change between the two reads is
  // not caught together.
  const std::uint32_t idx = FindTunnelAdapterIndex(env);
  const RouteTable table = env.Ipv4Routes();
  return table.status == TableRead::kOk && AnyTunnelRoute(table.rows, idx);
}

bool TunnelDefaultRouteWins(const NetProbeEnv& env) {
  const std::uint32_t idx = FindTunnelAdapterIndex(env);
  const RouteTable table = env.Ipv4Routes();
  return table.status == TableRead::kOk && TunnelRouteWins(table.rows, idx);
}

bool IPv6DefaultRoutePresent(const NetProbeEnv& env) {
  const auto rows = env.Ipv6Routes();
  return rows && AnyIpv6DefaultRoute(*rows);
}

bool BestRouteUsesTunnel(const NetProbeEnv& env) {
  const std::uint32_t idx = FindTunnelAdapterIndex(env);
  // Every call logs either the route the stack chose or the error code, so the log shows why the
  // answer was false.
  const BestRoute best = env.BestRouteTo(kProbeDestination);
  if (!best.ok) {
    env.Log(BestRouteFailedLine(best.error));
    return false;
  }
  env.Log(BestRouteLine(best.row));
  return RouteUsesTunnel(best.row, idx);
}

std::string GetPhysicalGateway(const NetProbeEnv& env) {
  const RouteTable table = env.Ipv4Routes();
  const std::uint32_t idx = FindTunnelAdapterIndex(env);
  // An unreadable table, or a table where no gateway is picked, falls through to the ipconfig
  // text.
  if (table.status == TableRead::kOk) {
    if (const auto hop = PickPhysicalGateway(table.rows, idx)) return FormatIpv4(*hop);
  }
  const auto output = env.RunIpconfig();
  // If ipconfig cannot start, or its text has no Default Gateway match, the result is empty.
  if (!output) return {};
  auto gateway = FindIpconfigGateway(*output);
  if (!gateway) return {};
  // Only the fallback is logged, which marks in the log that the gateway came from text rather
  // than the table.
  env.Log("diag: gateway from ipconfig fallback=" + *gateway);
  return *gateway;
}

}  // namespace net

// Each wrapper reads the stack afresh; nothing is cached between calls.
std::uint32_t FindTunnelAdapterIndex() { return net::FindTunnelAdapterIndex(net::SystemNetProbe()); }
bool TunnelAdapterPresent() { return net::TunnelAdapterPresent(net::SystemNetProbe()); }
bool TunnelAdapterHasAddress() { return net::TunnelAdapterHasAddress(net::SystemNetProbe()); }
bool TunnelAdapterUp() { return net::TunnelAdapterUp(net::SystemNetProbe()); }
bool TunnelAddressUsable() { return net::TunnelAddressUsable(net::SystemNetProbe()); }
bool TunnelDefaultRoutePresent() { return net::TunnelDefaultRoutePresent(net::SystemNetProbe()); }
bool TunnelDefaultRouteWins() { return net::TunnelDefaultRouteWins(net::SystemNetProbe()); }
bool IPv6DefaultRoutePresent() { return net::IPv6DefaultRoutePresent(net::SystemNetProbe()); }
bool BestRouteUsesTunnel() { return net::BestRouteUsesTunnel(net::SystemNetProbe()); }
std::string GetPhysicalGateway() { return net::GetPhysicalGateway(net::SystemNetProbe()); }

}  // namespace corvane
