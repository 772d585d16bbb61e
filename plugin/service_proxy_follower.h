#ifndef CORVANE_PLUGIN_SERVICE_PROXY_FOLLOWER_H_
#define CORVANE_PLUGIN_SERVICE_PROXY_FOLLOWER_H_
// The user's system proxy during a proxy session in the service. The service runs it under
// its own account, so this process (the user's) points the user's proxy at the port the
// service reports Xray listening on, and restores it when the port goes (Xray ended), the
// session stops or the plugin goes.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/proxy/proxy_config_text.h"
#include "core/proxy/system_proxy_override.h"

namespace corvane::plugin {

class ServiceProxyFollower {
 public:
  // A service proxy session with an inbound of this kind is up; the port comes with Follow.
  void Begin(LocalProxyKind kind);
  bool Following() const { return service_proxy_session_.load(); }
  // A tick's report on the session: its port, or 0 when none is listening.
  void Follow(std::uint16_t port);
  // The session is over (call after the timer has stopped, so no tick sets it again).
  void End();

 private:
  void Apply(std::uint16_t port);
  void Restore();  // with user_proxy_mutex_ held

  std::atomic<bool> service_proxy_session_{false};
  std::mutex user_proxy_mutex_;
  std::uint16_t user_proxy_port_ = 0;  // where this process pointed the user's proxy; 0: not set
  LocalProxyKind user_proxy_kind_ = LocalProxyKind::kSocks;
  SystemProxyOverride user_proxy_;  // the user's own setting while it points at the service
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_SERVICE_PROXY_FOLLOWER_H_
