#pragma once
// Questions a connected session asks about the physical network: which gateway the table
// names now, and whether a host route of ours is really there. Read-only, like route_probes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/net_probe_env.h"

namespace corvane {

// The lowest-metric physical default route's next hop, from the routing table alone; empty
// when the table has none, nothing when the table cannot be read. Unlike GetPhysicalGateway there is no ipconfig fallback: its text
// may name the tunnel's own gateway, and a watcher must never follow our own routes.
std::optional<std::string> PhysicalGatewayFromTable();
// Is there a host route (mask 255.255.255.255) to `destination` via `gateway`? Both dotted.
bool HostRouteVia(const std::string& destination, const std::string& gateway);

namespace net {
std::optional<std::string> PhysicalGatewayFromTable(const NetProbeEnv& env);
bool HostRouteVia(const NetProbeEnv& env, const std::string& destination, const std::string& gateway);
// The rule over rows: exact destination, host mask and next hop.
bool HostRouteIn(const std::vector<RouteRow>& rows, std::uint32_t destination, std::uint32_t gateway);
}  // namespace net

}  // namespace corvane
