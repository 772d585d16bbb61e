#ifndef CORVANE_PLUGIN_CONNECTION_WORKERS_H_
#define CORVANE_PLUGIN_CONNECTION_WORKERS_H_
// The connection workers behind "startVless", "restartVless" and "stopVless", each run on a
// thread of its own, and the reaction to an in-process tunnel that ends on its own.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/proxy/proxy_config_text.h"
#include "plugin/connection_paths.h"
#include "plugin/connection_state.h"
#include "plugin/method_answers.h"
#include "plugin/service_proxy_follower.h"
#include "plugin/status_channel.h"
#include "plugin/status_sampler.h"
#include "plugin/status_timer.h"
#include "plugin/ui_task_queue.h"

namespace corvane::plugin {

class ConnectionWorkers {
 public:
  struct Parts {
    ConnectionState& connection;
    ConnectionPaths& paths;
    StatusChannel& status;
    StatusTimer& timer;
    StatusSampler& sampler;
    ServiceProxyFollower& proxy;
    UiTaskQueue& ui;
  };
  // All parts outlive the workers.
  explicit ConnectionWorkers(const Parts& parts) : parts_(parts) {}
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  void Start(const std::string& config, bool proxyOnly, const SharedResult& result);
  void Restart(const std::string& config, bool proxyOnly, const SharedResult& result);
  void Stop(const SharedResult& result);
  // The controller's listener, on a tunnel engine thread.
  void OnVpnUnexpectedExit();

 private:
  enum class Kind { kStart, kRestart };
  struct Attempt {
    Kind kind;
    bool service;
    std::uint64_t generation;  // what a stop or restart in between would have changed
    const std::string& config;
    bool proxyOnly;
  };
  // The connect half both share, from the elevation check to the outcome.
  void Connect(const Attempt& attempt, const SharedResult& result);
  // The one outcome of a start or restart, with worker_mutex_ held.
  void Finish(const Attempt& attempt, bool started, const std::string& error, const SharedResult& result);
  void MarkConnected(bool serviceProxy, LocalProxyKind kind);
  void Disconnected();

  void AnswerFalse(const SharedResult& result);
  void AnswerElevationRequired(const SharedResult& result);
  void AnswerStartFailed(const SharedResult& result, const std::string& error, const char* fallback);

  Parts parts_;
  std::mutex worker_mutex_;  // orders the workers' decisions
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_CONNECTION_WORKERS_H_
