#include "core/tunnel/vpn_service.h"

namespace corvane {

namespace tunnel {
struct SessionEnv {};
}

class VpnService::Impl {};

VpnService::VpnService() : impl_(std::make_unique<Impl>()) {}
VpnService::VpnService(const tunnel::SessionEnv&) : impl_(std::make_unique<Impl>()) {}
VpnService::~VpnService() = default;
std::string VpnService::Start(const std::string&) { return "not built yet"; }
void VpnService::Stop() {}
void VpnService::Abort() {}
bool VpnService::IsTunnelReady() const { return false; }
void VpnService::GetTrafficStats(std::int64_t& up, std::int64_t& down) { up = down = 0; }
void VpnService::SetSessionEndCallback(std::function<void()>) {}

}  // namespace corvane
