#pragma once
// Readers of the text "xray api statsquery" prints, for the traffic totals of both modes.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane {

struct TrafficTotals {
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
};

// Proxy mode: counters read line by line (a "name" line, a "value" line, a "}" line stores).
std::map<std::string, std::int64_t> ParseStatsQueryLines(std::string_view output);

// Proxy mode: every counter naming "uplink" is uplink, else "downlink" is downlink.
TrafficTotals SumProxyTraffic(const std::map<std::string, std::int64_t>& counters);

// Tunnel mode: the entries of the "stat" array; only the "proxy" outbound's traffic counts.
TrafficTotals ParseTunnelTraffic(std::string_view output);

}  // namespace corvane
