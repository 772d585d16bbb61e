/*
 * Adapts the process's VpnController singleton to the ControllerPort interface. Every Start
 * requests the statistics-API-only mode, and sets the system proxy according to a process-wide
 * flag. StopGate runs calls under one mutex. After StopWith, RunUnlessStopping refuses calls until
 * Reopen, while Run always runs them.
 */
#include "service/controller_port.h"

#include <atomic>

#include "core/controller/vpn_controller.h"

namespace corvane::service {
namespace {

// Read on each Start, so a change affects only later Starts.
std::atomic<bool> g_setsSystemProxy{true};

class VpnControllerPort final : public ControllerPort {
 public:
  bool Start(const std::string& config, bool proxyOnly, std::string* error) override {
    StartOptions options;
    options.setSystemProxy = g_setsSystemProxy.load();
    options.statsApiOnly = true;
    return VpnController::Instance().Start(config, proxyOnly, error, options);
  }
  void Stop() override { VpnController::Instance().Stop(); }
  void ForceTunnelCleanup() override { VpnController::Instance().ForceTunnelCleanup(); }
  bool IsRunning() override { return VpnController::Instance().IsRunning(); }
  bool IsTunnelReady() override { return VpnController::Instance().IsTunnelReady(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    VpnController::Instance().GetTrafficStats(up, down);
  }
  std::uint16_t ProxySocksPort() override { return VpnController::Instance().ProxySocksPort(); }
};

}  // namespace

void SetProcessSetsSystemProxy(bool set) { g_setsSystemProxy.store(set); }

ControllerPort& ProcessController() {
  // A function-local static, built on the first call.
  static VpnControllerPort port;
  return port;
}

bool StopGate::RunUnlessStopping(const std::function<void()>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  // call runs while the gate's mutex is held, so StopWith waits for it. call must not use the same
  // gate again, because the mutex is not recursive.
  call();
  return true;
}

void StopGate::Run(const std::function<void()>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  call();
}

void StopGate::StopWith(const std::function<void()>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag and the stop call share one lock, so no gated call can slip in between them.
  stopping_ = true;
  call();
}

void StopGate::Reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

}  // namespace corvane::service
