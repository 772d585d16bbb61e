#ifndef CORVANE_PLUGIN_STATUS_SAMPLER_H_
#define CORVANE_PLUGIN_STATUS_SAMPLER_H_
// One status sample per timer tick: the connection's totals and readiness from the path in
// use, turned into per-sample counts and a status event.
#include <cstdint>
#include <mutex>

#include "core/controller/vpn_controller.h"
#include "plugin/connection_paths.h"
#include "plugin/connection_state.h"
#include "plugin/service_proxy_follower.h"
#include "plugin/status_channel.h"

namespace corvane::plugin {

class StatusSampler {
 public:
  // All outlive the sampler.
  StatusSampler(ConnectionState& connection, ConnectionPaths& paths, VpnController& controller,
                StatusChannel& status, ServiceProxyFollower& proxy)
      : connection_(connection), paths_(paths), controller_(controller), status_(status), proxy_(proxy) {}
  StatusSampler(const StatusSampler&) = delete;
  StatusSampler& operator=(const StatusSampler&) = delete;

  // The timer's tick.
  void Tick();
  // A new connection's counts start from zero.
  void Reset();

 private:
  // False when no sample was taken (nobody listens, or no connection is up).
  bool UpdateStatus();
  // The tick without a listener takes no sample, but the user's proxy still follows the session.
  void FollowServiceProxyUnheard();

  ConnectionState& connection_;
  ConnectionPaths& paths_;
  VpnController& controller_;
  StatusChannel& status_;
  ServiceProxyFollower& proxy_;

  std::mutex stats_mutex_;
  std::int64_t last_up_total_ = 0;
  std::int64_t last_down_total_ = 0;
  std::int64_t up_since_last_ = 0;
  std::int64_t down_since_last_ = 0;
  bool last_ready_ = false;  // the state of the last sample that was read
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_STATUS_SAMPLER_H_
