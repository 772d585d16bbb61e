// The tunnel engine's statistics thread.
#include "core/stats/stats_api_client.h"
#include "core/stats/stats_parsers.h"
#include "core/tunnel/vpn_service_impl.h"

namespace corvane {

namespace {
// Like the proxy mode's query: a query that hangs is killed, so Stop never waits on it for long.
constexpr std::uint32_t kQueryLimitMs = 3000;
}  // namespace

void VpnService::Impl::PollTunnelTraffic() {
  // The command is only the way back for a core whose API does not answer in process.
  auto command = [this]() -> std::optional<TrafficTotals> {
    std::string output;
    // A query that got no whole answer (the API did not answer, the time limit cut it off, or
    // the session's Xray was killed under it) keeps the last totals instead of turning them 0.
    if (children.RunXrayCapture("api statsquery -server=" + apiAddress, output, kQueryLimitMs) && running &&
        IsStatsAnswer(output))
      return ParseTunnelTraffic(output);
    return std::nullopt;
  };
  SessionTrafficQuery query(apiAddress, command, env.log, [this] { return running.load(); });
  while (running) {
    try {
      const std::optional<TrafficTotals> totals = query.Poll();
      if (totals && running) {
        std::lock_guard<std::mutex> lock(statsMutex);
        uplinkBytes = totals->uplink;
        downlinkBytes = totals->downlink;
      }
    } catch (...) {
      // A failed poll leaves the totals as they were.
    }
    // Sliced, so the end of the session is noticed within 100 ms instead of a second.
    SleepWhileRunning(1000, nullptr);
  }
}

}  // namespace corvane
