/*
 * Answers a connected session's route questions from the IPv4 table alone, with no ipconfig step.
 * Dotted text is turned into host-order numbers before rows are compared. Each question has a
 * net:: form that takes an environment, and an outer wrapper that passes the system one.
 */
#include "core/net/physical_route_probes.h"

#include <algorithm>

#include "core/net/address_text.h"
#include "core/net/route_probes.h"
#include "core/net/route_rules.h"

namespace corvane {
namespace net {

namespace {

std::optional<std::uint32_t> Ipv4Number(const std::string& text) {
  const std::string checked = CheckedIPv4(text);
  if (checked.empty()) return std::nullopt;
  std::uint32_t value = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = checked.find('.', start);
    // On the last part, find returns npos, so the length passed to substr is huge and substr takes
    // the rest of the text.
    value = (value << 8) | static_cast<std::uint32_t>(std::stoul(checked.substr(start, dot - start)));
    start = dot + 1;
  }
  return value;
}

}  // namespace

std::optional<std::string> PhysicalGatewayFromTable(const NetProbeEnv& env) {
  const RouteTable table = env.Ipv4Routes();
  if (table.status != TableRead::kOk) return std::nullopt;
  const auto hop = PickPhysicalGateway(table.rows, FindTunnelAdapterIndex(env));
  // Empty text, not nothing, means the table was read but PickPhysicalGateway chose no row.
  return hop ? FormatIpv4(*hop) : std::string();
}

bool HostRouteIn(const std::vector<RouteRow>& rows, std::uint32_t destination, std::uint32_t gateway) {
  return std::any_of(rows.begin(), rows.end(), [&](const RouteRow& row) {
    // Metric and interface are not compared.
    return row.destination == destination && row.mask == 0xFFFFFFFFu && row.nextHop == gateway;
  });
}

bool HostRouteVia(const NetProbeEnv& env, const std::string& destination, const std::string& gateway) {
  const auto to = Ipv4Number(destination);
  const auto via = Ipv4Number(gateway);
  if (!to || !via) return false;
  const RouteTable table = env.Ipv4Routes();
  return table.status == TableRead::kOk && HostRouteIn(table.rows, *to, *via);
}

}  // namespace net

std::optional<std::string> PhysicalGatewayFromTable() { return net::PhysicalGatewayFromTable(net::SystemNetProbe()); }
bool HostRouteVia(const std::string& destination, const std::string& gateway) {
  return net::HostRouteVia(net::SystemNetProbe(), destination, gateway);
}

}  // namespace corvane
