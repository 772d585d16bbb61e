#pragma once
// The controller calls the service makes, behind a seam so the pipe server and the stop
// handler can be driven by a fake in tests; the service itself uses VpnController::Instance.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace corvane::service {

class ControllerPort {
 public:
  virtual ~ControllerPort() = default;
  virtual bool Start(const std::string& config, bool proxyOnly, std::string* error) = 0;
  virtual void Stop() = 0;
  virtual void ForceTunnelCleanup() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsTunnelReady() = 0;
  virtual void GetTrafficStats(std::int64_t& up, std::int64_t& down) = 0;
  // The running proxy session's SOCKS port; 0 when there is none.
  virtual std::uint16_t ProxySocksPort() { return 0; }
};

// The process's VpnController.
ControllerPort& ProcessController();
// Whether proxy sessions started through ProcessController() set this process's own system
// proxy (default true). The service under the service manager runs under its own account and
// turns it off: the signed-in user's client points the user's proxy at the reported port.
void SetProcessSetsSystemProxy(bool set);

// Keeps a request's start from beginning once the service has begun to stop: the stop
// handler's calls run after a start in progress has returned, and no start follows them.
class StopGate {
 public:
  // Runs `call` unless stopping; false when it was not run.
  bool RunUnlessStopping(const std::function<void()>& call);
  // Runs `call`, stopping or not, never at the same time as another call of the gate.
  void Run(const std::function<void()>& call);
  // Marks stopping, waits for a call in progress, then runs `call`.
  void StopWith(const std::function<void()>& call);
  void Reopen();

 private:
  std::mutex mutex_;
  bool stopping_ = false;
};

}  // namespace corvane::service
