#pragma once
// The tunnel-mode engine: one Xray configuration becomes a full-device tunnel (Xray, tun2socks,
// the "Corvane" adapter, routes and DNS), watched on a session thread and taken down again.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

namespace tunnel {
struct SessionEnv;  // what a session runs against; tests give their own
}

class VpnService {
 public:
  // Finds xray.exe and tun2socks.exe and reports them on standard error.
  VpnService();
  // For tests: the session runs against `env` instead of the machine.
  explicit VpnService(const tunnel::SessionEnv& env);
  // Stops the session and removes its temporary configuration file.
  ~VpnService();
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  // Stops whatever runs, checks the assets and starts the session thread.
  // Empty on success, otherwise a message for the user.
  std::string Start(const std::string& config);
  // Ends the session: children, stray processes, network, thread, temporary file.
  void Stop();
  // Ends the session without waiting for its thread; the file stays until the next Stop/Start.
  void Abort();
  // True once the default route through the tunnel has been verified.
  bool IsTunnelReady() const;
  // The totals last written by the statistics poller.
  void GetTrafficStats(std::int64_t& up, std::int64_t& down);
  // Run on the session thread at the end of every session; empty clears it.
  void SetSessionEndCallback(std::function<void()> callback);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
