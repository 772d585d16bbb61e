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

enum class CounterKind { kOther, kUplink, kDownlink };

// Both modes count the same bytes: what the user's applications moved, read where it leaves
// Xray, "outbound>>>TAG>>>traffic>>>uplink|downlink" of every outbound. Each byte leaves through
// one outbound, while it also passed an inbound, so summing inbounds as well counts it twice; the
// statistics API's own queries pass only its inbound and never count.
CounterKind ClassifyCounter(std::string_view name);

// The output is a whole answer of the statistics API: a "stat" array that closes. An error
// message, nothing at all, or an answer cut off by the time limit is none; the totals then keep
// their last values.
bool IsStatsAnswer(std::string_view output);

// Proxy mode: counters read line by line (a "name" line, a "value" line, a "}" line stores).
std::map<std::string, std::int64_t> ParseStatsQueryLines(std::string_view output);

// Proxy mode: the outbound traffic counters summed.
TrafficTotals SumSessionTraffic(const std::map<std::string, std::int64_t>& counters);

// Tunnel mode: the entries of the "stat" array, read object by object; the outbound traffic
// counters summed.
TrafficTotals ParseTunnelTraffic(std::string_view output);

}  // namespace corvane
