#ifndef CORVANE_PLUGIN_PLUGIN_STATE_H_
#define CORVANE_PLUGIN_PLUGIN_STATE_H_
// Everything the plugin's threads share, wired together once; it outlives the plugin object
// while worker, probe and timer threads still run.
#include <memory>

#include "core/controller/vpn_controller.h"
#include "plugin/connection_paths.h"
#include "plugin/connection_state.h"
#include "plugin/connection_workers.h"
#include "plugin/service_proxy_follower.h"
#include "plugin/status_channel.h"
#include "plugin/status_sampler.h"
#include "plugin/status_timer.h"
#include "plugin/ui_task_queue.h"
#include "plugin/worker_threads.h"

namespace corvane::plugin {

class PluginState : public std::enable_shared_from_this<PluginState> {
 public:
  // paths: where connections live; the live one (service and controller) when null.
  explicit PluginState(std::shared_ptr<VpnController> controller, std::unique_ptr<ConnectionPaths> paths = nullptr);
  ~PluginState();
  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;

  VpnController& controller() { return *controller_; }
  ConnectionPaths& paths() { return *paths_; }
  const ConnectionState& connection() const { return connection_; }
  UiTaskQueue& ui() { return ui_; }
  StatusChannel& status() { return *status_; }
  ConnectionWorkers& workers() { return workers_; }

  // Runs body on a counted worker thread that keeps this state alive.
  void Launch(std::function<void()> body) { threads_.Launch(shared_from_this(), std::move(body)); }

  // The stream handler's greeting state.
  const char* CurrentState();

  // Plugin destruction, in its order: nothing more reaches the engine, connects in flight are
  // overtaken, the timer and the user's proxy end; then the workers get limit to wind down.
  void Close();
  void EndTimerAndProxy();
  void WaitForWorkers(std::chrono::steady_clock::duration limit) { threads_.WaitForAll(limit); }

 private:
  std::shared_ptr<VpnController> controller_;
  std::unique_ptr<ConnectionPaths> paths_;
  UiTaskQueue ui_;
  std::shared_ptr<StatusChannel> status_;
  ConnectionState connection_;
  ServiceProxyFollower proxy_;
  StatusSampler sampler_;
  StatusTimer timer_;
  ConnectionWorkers workers_;
  WorkerThreads threads_;
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_PLUGIN_STATE_H_
