#ifndef CORVANE_PLUGIN_CONNECTION_PATHS_H_
#define CORVANE_PLUGIN_CONNECTION_PATHS_H_
// Where a connection lives: in the tunnel service (service path) or in this process's own
// controller (in-process path). The workers and the status sampler ask through this.
#include <memory>
#include <string>

#include "core/controller/vpn_controller.h"
#include "ipc/protocol.h"

namespace corvane::plugin {

class ConnectionPaths {
 public:
  virtual ~ConnectionPaths() = default;
  virtual bool ServiceInstalled() = 0;
  virtual bool Elevated() = 0;
  virtual bool Start(bool service, const std::string& config, bool proxyOnly, std::string& error) = 0;
  virtual void Stop(bool service) = 0;
  // A stop that also clears what a stopped in-process tunnel may have left behind.
  virtual void StopAndClean(bool service) = 0;
  // The service's status; false when the request failed.
  virtual bool QueryServiceStatus(ipc::StatusPayload& status) = 0;
};

// The real service (request client) and the given controller.
class LivePaths final : public ConnectionPaths {
 public:
  explicit LivePaths(std::shared_ptr<VpnController> controller) : controller_(std::move(controller)) {}
  bool ServiceInstalled() override;
  bool Elevated() override;
  bool Start(bool service, const std::string& config, bool proxyOnly, std::string& error) override;
  void Stop(bool service) override;
  void StopAndClean(bool service) override;
  bool QueryServiceStatus(ipc::StatusPayload& status) override;

 private:
  std::shared_ptr<VpnController> controller_;
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_CONNECTION_PATHS_H_
