/*
 * Wires the shared state together and orders its teardown. The constructor relies on the members'
 * declaration order: controller, paths, UI queue, channel, connection and proxy exist before the
 * sampler, timer and workers that hold references to them. The timer ticks the sampler only while
 * the connection is active.
 */
#include "plugin/plugin_state.h"

#include "plugin/status_event.h"

namespace corvane::plugin {

PluginState::PluginState(std::shared_ptr<VpnController> controller, std::unique_ptr<ConnectionPaths> paths)
    : controller_(std::move(controller)),
      paths_(paths ? std::move(paths) : std::make_unique<LivePaths>(controller_)),
      status_(std::make_shared<StatusChannel>(ui_)),
      sampler_(connection_, *paths_, *controller_, *status_, proxy_),
      timer_([this] { return connection_.Active(); }, [this] { sampler_.Tick(); }),
      workers_(ConnectionWorkers::Parts{connection_, *paths_, *status_, timer_, sampler_, proxy_, ui_}) {}

PluginState::~PluginState() { timer_.Stop(); }

const char* PluginState::CurrentState() {
  if (!connection_.Active()) return kDisconnected;
  // Active but not yet tunnel-ready reports connecting.
  return controller_->IsTunnelReady() ? kConnected : kConnecting;
}

void PluginState::Close() {
  // The launcher closes first, so no new worker starts; connects already in flight are overtaken
  // before the timer and UI queue close.
  threads_.CloseLauncher();
  connection_.Overtake();
  timer_.Close();
  ui_.Close();
}

void PluginState::EndTimerAndProxy() {
  timer_.Stop();
  // The user's proxy never outlives the process that pointed it at a service session.
  proxy_.End();
}

}  // namespace corvane::plugin
