/*
 * On each tick, takes one traffic and readiness sample, sends a status event and returns true. The
 * sample comes either from the installed service's status query or from the in-process controller.
 * Totals are turned into per-sample counts through NextTrafficStep. When nobody listens or no
 * connection is active, the tick only keeps the proxy follower in step with the service. Reset
 * clears the counters under the same mutex UpdateStatus holds, so a sample never mixes an old
 * connection's totals with a new one's.
 */
#include "plugin/status_sampler.h"

#include <optional>
#include <string>

#include "core/log/tunnel_log.h"
#include "core/stats/traffic_step.h"
#include "plugin/status_event.h"

namespace corvane::plugin {

void StatusSampler::Tick() {
  // UpdateStatus returns false only when it took no sample. Only then is the proxy followed
  // separately.
  if (!UpdateStatus()) FollowServiceProxyUnheard();
}

void StatusSampler::Reset() {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  last_up_total_ = 0;
  last_down_total_ = 0;
  up_since_last_ = 0;
  down_since_last_ = 0;
  last_ready_ = false;
}

bool StatusSampler::UpdateStatus() {
  if (!status_.HasListener() || !connection_.Active()) return false;
  std::lock_guard<std::mutex> lock(stats_mutex_);
  const std::int64_t now = ConnectionState::NowNs();
  // A failed status query keeps the last sample (and its state) instead of reading zeros.
  std::optional<TrafficTotals> sample;
  // Starts from the previous readiness, so a failed query reports the last known state.
  bool ready = last_ready_;
  if (paths_.ServiceInstalled()) {
    ipc::StatusPayload status;
    if (paths_.QueryServiceStatus(status)) {
      // The service reports it is not running. The connection is marked inactive, the proxy
      // follows port 0 and a zeroed DISCONNECTED event is sent. The counters are left as they
      // were.
      if (!status.running) {
        connection_.SetActive(false);
        proxy_.Follow(0);
        status_.Send(ZeroEvent(kDisconnected));
        return true;
      }
      proxy_.Follow(status.socks);
      sample = TrafficTotals{status.up, status.down};
      ready = status.tunnel;
    }
  } else {
    // The in-process path always has a sample, so the optional is filled before the controller
    // writes into it.
    sample.emplace();
    controller_.GetTrafficStats(sample->uplink, sample->downlink);
    ready = controller_.IsTunnelReady();
  }
  last_ready_ = ready;
  // The step is derived from the previous totals and the sample. The sample is empty when the
  // service query failed.
  const TrafficStep step = NextTrafficStep({last_up_total_, last_down_total_}, sample);
  up_since_last_ = step.since.uplink;
  down_since_last_ = step.since.downlink;
  last_up_total_ = step.totals.uplink;
  last_down_total_ = step.totals.downlink;
  // Nanoseconds since start, truncated to whole seconds. For example, 2.7e9 ns gives 2.
  const std::int64_t duration = (now - connection_.StartedAt()) / 1000000000;
  const flutter::EncodableValue event = StatusEvent(duration, up_since_last_, down_since_last_, last_up_total_,
                                                    last_down_total_, ready ? kConnected : kConnecting);
  LogMessage("UpdateStatus: duration=" + std::to_string(duration) + " up=" + std::to_string(up_since_last_) +
             " down=" + std::to_string(down_since_last_));
  status_.Send(event);
  return true;
}

void StatusSampler::FollowServiceProxyUnheard() {
  if (!proxy_.Following() || !connection_.Active()) return;
  ipc::StatusPayload status;
  // A failed query leaves the follower as it was. A stopped service makes it follow port 0.
  if (paths_.QueryServiceStatus(status)) proxy_.Follow(status.running ? status.socks : 0);
}

}  // namespace corvane::plugin
