/*
 * Sends each connection request either to the installed tunnel service through VpnIpcClient's
 * static calls or to the held controller, chosen by the caller's service flag.
 */
#include "plugin/connection_paths.h"

#include "client/vpn_ipc_client.h"
#include "plugin/elevation.h"

namespace corvane::plugin {

using ipc::VpnIpcClient;

bool LivePaths::ServiceInstalled() { return VpnIpcClient::IsServiceInstalled(); }

bool LivePaths::Elevated() { return IsProcessElevated(); }

bool LivePaths::Start(bool service, const std::string& config, bool proxyOnly, std::string& error) {
  if (service) return VpnIpcClient::StartWithEnsure(config, proxyOnly, &error);
  return controller_->Start(config, proxyOnly, &error);
}

void LivePaths::Stop(bool service) {
  if (service) {
    VpnIpcClient::Stop();
  } else {
    controller_->Stop();
  }
}

void LivePaths::StopAndClean(bool service) {
  if (service) {
    VpnIpcClient::Stop();
  } else {
    controller_->Stop();
    // Only the in-process path forces tunnel cleanup after stopping; the service path sends a
    // plain stop.
    controller_->ForceTunnelCleanup();
  }
}

bool LivePaths::QueryServiceStatus(ipc::StatusPayload& status) { return VpnIpcClient::QueryStatus(&status); }

}  // namespace corvane::plugin
