#include "core/proxy/xray_runner.h"

#include "core/stats/xray_api_client.h"

namespace corvane {

XrayRunner::XrayRunner() = default;
XrayRunner::XrayRunner(std::filesystem::path xrayPath) : xrayPath_(std::move(xrayPath)) {}
XrayRunner::~XrayRunner() { Stop(); }
bool XrayRunner::Start(const std::string&) { return false; }
void XrayRunner::Stop() {}
void XrayRunner::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  up = uplinkBytes_;
  down = downlinkBytes_;
}
std::int32_t XrayRunner::GetServerDelay(const std::string&, const std::string&) { return -1; }
std::int32_t XrayRunner::GetConnectedServerDelay(const std::string&) { return -1; }
std::string XrayRunner::GetCoreVersion() { return "Unknown"; }
std::filesystem::path XrayRunner::XrayPath() const {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  return xrayPath_;
}
std::string XrayRunner::ApiAddress() const {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  return apiAddress_;
}
void XrayRunner::SetApiAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(pathsMutex_);
  apiAddress_ = address;
}
void XrayRunner::SetProbeWaitsForTest(const ProbeWaits& waits) { probeWaits_ = waits; }
void XrayRunner::RunSession() {}
bool XrayRunner::LaunchXray(const std::string&) { return false; }
bool XrayRunner::InitApiClient() { return true; }
void XrayRunner::PollTraffic() {}
void StatsLoop(XrayRunner&) {}

}  // namespace corvane
