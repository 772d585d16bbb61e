/*
 * Pure decisions behind the tunnel probes, made over adapter and route rows that the caller has
 * already read, plus the text of diagnostic lines. Adapter checks match the tunnel adapter by
 * exact friendly name. Route checks first narrow to IPv4 default routes, where destination and
 * mask are both 0, and then tell tunnel routes from physical ones by next hop or interface index.
 * A tunnel index of 0 means no tunnel adapter was found, so interface matching is skipped and only
 * the tunnel gateway next hop counts.
 */
#include "core/net/route_rules.h"

#include <algorithm>

namespace corvane::net {

// The first adapter with the exact name wins; a later adapter with the same name is never looked
// at.
std::uint32_t TunnelIndexIn(const std::vector<AdapterRow>& adapters) {
  for (const AdapterRow& a : adapters) {
    if (a.friendlyName == kTunnelAdapterName) return a.ifIndex;
  }
  return 0;
}

bool TunnelListedIn(const std::vector<AdapterRow>& adapters) {
  for (const AdapterRow& a : adapters) {
    if (a.friendlyName == kTunnelAdapterName) return true;
  }
  return false;
}

bool TunnelAddressIn(const std::vector<AdapterRow>& adapters) {
  for (const AdapterRow& a : adapters) {
    if (a.friendlyName != kTunnelAdapterName) continue;
    for (std::uint32_t address : a.ipv4Addresses) {
      if (address == kTunnelAddress) return true;
    }
  }
  return false;
}

bool TunnelUpIn(const std::vector<AdapterRow>& adapters) {
  for (const AdapterRow& a : adapters) {
    if (a.friendlyName == kTunnelAdapterName && a.up) return true;
  }
  return false;
}

// An address still listed in ipv4Tentative is not yet usable, so only a matching address absent
// from that list counts; the tunnel address both assigned and tentative gives false.
bool TunnelAddressUsableIn(const std::vector<AdapterRow>& adapters) {
  for (const AdapterRow& a : adapters) {
    if (a.friendlyName != kTunnelAdapterName) continue;
    const auto& tentative = a.ipv4Tentative;
    for (std::uint32_t address : a.ipv4Addresses) {
      if (address != kTunnelAddress) continue;
      if (std::find(tentative.begin(), tentative.end(), address) == tentative.end()) return true;
    }
  }
  return false;
}

bool IsDefaultRoute(const RouteRow& row) { return row.destination == 0 && row.mask == 0; }

bool IsTunnelRoute(const RouteRow& row, std::uint32_t tunnelIndex) {
  if (!IsDefaultRoute(row)) return false;
  return row.nextHop == kTunnelGateway || (tunnelIndex != 0 && row.ifIndex == tunnelIndex);
}

bool AnyTunnelRoute(const std::vector<RouteRow>& rows, std::uint32_t tunnelIndex) {
  for (const RouteRow& row : rows) {
    if (IsTunnelRoute(row, tunnelIndex)) return true;
  }
  return false;
}

// Both minima cover default routes only, and every tunnel route is also a default route, so a set
// lowestTunnel implies a set lowestAll. Physical metric 25 with tunnel 5 gives true, physical 5
// with tunnel 5 gives true, physical 3 with tunnel 5 gives false, and no tunnel route gives false.
bool TunnelRouteWins(const std::vector<RouteRow>& rows, std::uint32_t tunnelIndex) {
  std::optional<std::uint32_t> lowestAll;
  std::optional<std::uint32_t> lowestTunnel;
  for (const RouteRow& row : rows) {
    if (!IsDefaultRoute(row)) continue;
    if (!lowestAll || row.metric < *lowestAll) lowestAll = row.metric;
    if (IsTunnelRoute(row, tunnelIndex) && (!lowestTunnel || row.metric < *lowestTunnel)) {
      lowestTunnel = row.metric;
    }
  }
  return lowestTunnel && *lowestTunnel <= *lowestAll;
}

// There is no default-route test here, unlike IsTunnelRoute, so a more specific best route still
// counts by interface or next hop.
bool RouteUsesTunnel(const RouteRow& best, std::uint32_t tunnelIndex) {
  return (tunnelIndex != 0 && best.ifIndex == tunnelIndex) || best.nextHop == kTunnelGateway;
}

std::optional<std::uint32_t> PickPhysicalGateway(const std::vector<RouteRow>& rows,
                                                 std::uint32_t tunnelIndex) {
  const RouteRow* chosen = nullptr;
  for (const RouteRow& row : rows) {
    // On-link rows (next hop 0), rows via the tunnel gateway and rows on the tunnel interface are
    // skipped. The strict < keeps the earliest row among equal metrics, and no candidate gives
    // nothing.
    if (!IsDefaultRoute(row) || row.nextHop == 0 || row.nextHop == kTunnelGateway) continue;
    if (tunnelIndex != 0 && row.ifIndex == tunnelIndex) continue;
    if (chosen == nullptr || row.metric < chosen->metric) chosen = &row;
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->nextHop;
}

bool AnyIpv6DefaultRoute(const std::vector<Ipv6RouteRow>& rows) {
  for (const Ipv6RouteRow& row : rows) {
    // Only a ::/0 route counts: the family must be IPv6 and the prefix length 0.
    if (row.family == kFamilyIpv6 && row.prefixLength == 0) return true;
  }
  return false;
}

std::string FormatIpv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

namespace {
std::string ViaIfMetric(const RouteRow& row) {
  return FormatIpv4(row.nextHop) + " if=" + std::to_string(row.ifIndex) +
         " metric=" + std::to_string(row.metric);
}
}  // namespace

std::string BestRouteLine(const RouteRow& row) {
  return "diag: best_route 1.0.0.1 via " + ViaIfMetric(row);
}

std::string BestRouteFailedLine(std::uint32_t error) {
  return "diag: GetBestRoute(1.0.0.1) failed err=" + std::to_string(error) +
         " (ignored if table metric wins)";
}

std::string DefaultRouteLine(const RouteRow& row) {
  return "diag: IPv4 default via " + ViaIfMetric(row);
}

}  // namespace corvane::net
