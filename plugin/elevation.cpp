/*
 * Sends the elevation check and the elevated relaunch either to a test seam or to the platform's
 * detail functions. The choice is made per call and per function, so a seam can replace one
 * function and keep the machine's others.
 */
#include "plugin/elevation.h"

#include <atomic>

#include "client/vpn_ipc_client.h"

namespace corvane::plugin {
namespace {
std::atomic<const ElevationSeam*> g_seam{nullptr};
}  // namespace

void SetElevationSeamForTest(const ElevationSeam* seam) { g_seam.store(seam); }

bool IsProcessElevated() {
  const ElevationSeam* seam = g_seam.load();
  // A seam whose isElevated is empty falls through to the token check.
  if (seam && seam->isElevated) return seam->isElevated();
  return detail::TokenIsElevated();
}

bool RequestElevationRestart() {
  const std::filesystem::path executable = detail::HostExecutable();
  // With no executable path there is nothing to relaunch, so this process keeps running and the
  // answer is false.
  if (executable.empty()) return false;
  const ElevationSeam* seam = g_seam.load();
  const std::wstring parameters = L"--elevated";
  const bool launched = seam && seam->launchElevated ? seam->launchElevated(executable, parameters)
                                                     : detail::LaunchElevated(executable, parameters);
  // The quit is posted only after a successful launch, so a refused launch leaves this process
  // running.
  if (!launched) return false;
  if (seam && seam->postQuit) {
    seam->postQuit();
  } else {
    detail::PostQuit();
  }
  return true;
}

bool ShouldUseTunnelService() { return ipc::VpnIpcClient::IsServiceInstalled(); }

}  // namespace corvane::plugin
