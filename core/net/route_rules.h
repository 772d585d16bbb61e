#pragma once
// The probes' decisions as pure functions over rows, so they can be fed directly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/net_rows.h"

namespace corvane::net {

// Index of the first adapter named exactly "Corvane"; 0 when there is none.
std::uint32_t TunnelIndexIn(const std::vector<AdapterRow>& adapters);
bool TunnelListedIn(const std::vector<AdapterRow>& adapters);
// True when an adapter named "Corvane" carries 10.0.85.2.
bool TunnelAddressIn(const std::vector<AdapterRow>& adapters);
// True when an adapter named "Corvane" is up.
bool TunnelUpIn(const std::vector<AdapterRow>& adapters);
// True when an adapter named "Corvane" carries 10.0.85.2 and the stack already uses it.
bool TunnelAddressUsableIn(const std::vector<AdapterRow>& adapters);

bool IsDefaultRoute(const RouteRow& row);
// A default route via 10.0.85.1, or on the tunnel interface when tunnelIndex is non-zero.
bool IsTunnelRoute(const RouteRow& row, std::uint32_t tunnelIndex);
bool AnyTunnelRoute(const std::vector<RouteRow>& rows, std::uint32_t tunnelIndex);
// A tunnel route's metric is not above any default route's; ties win.
bool TunnelRouteWins(const std::vector<RouteRow>& rows, std::uint32_t tunnelIndex);
// Does the stack's chosen route lead through the tunnel?
bool RouteUsesTunnel(const RouteRow& best, std::uint32_t tunnelIndex);
// Next hop of the lowest-metric physical default route (first row among equals).
std::optional<std::uint32_t> PickPhysicalGateway(const std::vector<RouteRow>& rows,
                                                 std::uint32_t tunnelIndex);

bool AnyIpv6DefaultRoute(const std::vector<Ipv6RouteRow>& rows);

std::string FormatIpv4(std::uint32_t address);

// "diag: best_route 1.0.0.1 via <hop> if=<n> metric=<m>" and the failure form.
std::string BestRouteLine(const RouteRow& row);
std::string BestRouteFailedLine(std::uint32_t error);
// "diag: IPv4 default via <hop> if=<n> metric=<m>"
std::string DefaultRouteLine(const RouteRow& row);

}  // namespace corvane::net
