#include "plugin/service_proxy_follower.h"

#include <string>

#include "core/journal/session_journal.h"
#include "core/log/tunnel_log.h"
#include "core/proxy/system_proxy.h"

namespace corvane::plugin {

void ServiceProxyFollower::Begin(LocalProxyKind kind) {
  {
    std::lock_guard<std::mutex> lock(user_proxy_mutex_);
    user_proxy_kind_ = kind;
  }
  service_proxy_session_.store(true);
}

void ServiceProxyFollower::Follow(std::uint16_t port) {
  if (service_proxy_session_.load()) Apply(port);
}

void ServiceProxyFollower::End() {
  service_proxy_session_.store(false);
  Apply(0);
}

void ServiceProxyFollower::Apply(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(user_proxy_mutex_);
  if (port == user_proxy_port_) return;
  if (port != 0) {
    SystemProxyTexts texts;
    // Journaled like an in-process session's, so a killed host application is undone by
    // the next one and the user is not left with a proxy pointing at nothing.
    if (user_proxy_.Apply(port, user_proxy_kind_, journal::kProxyOwner, texts)) {
      LogMessage("System proxy set to localhost:" + std::to_string(port));
    } else {
      LogMessage("Warning: Failed to set system proxy. Proxy mode may not work correctly.");
    }
  } else {
    Restore();
  }
  user_proxy_port_ = port;
}

// The user's own setting back, unless they changed it meanwhile.
void ServiceProxyFollower::Restore() {
  const SystemProxyOverride::Undo undo = user_proxy_.Restore();
  if (undo == SystemProxyOverride::Undo::kNothing) return;
  journal::ProcessJournal().Forget(journal::kProxyOwner);
  switch (undo) {
    case SystemProxyOverride::Undo::kRestored:
      LogMessage("System proxy restored");
      break;
    case SystemProxyOverride::Undo::kLeftUsersOwn:
      LogMessage("System proxy changed by the user meanwhile, left as it is");
      break;
    default:
      LogMessage("Warning: Failed to restore the system proxy");
      break;
  }
}

}  // namespace corvane::plugin
