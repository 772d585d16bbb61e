#pragma once
// The one place through which a process starts, stops and watches a connection. It owns the
// proxy and tunnel engines and routes every call to the engine of the mode the last start chose.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/controller/engines.h"

namespace corvane {

namespace tunnel {
struct SessionEnv;
}

// The product's tunnel engine over the given session environment (tests pass one whose
// programs are the stand-ins).
std::unique_ptr<controller::TunnelEngine> MakeTunnelEngine(const tunnel::SessionEnv& env);
// The product's proxy engine over the given xray.exe (tests pass the stand-in).
std::unique_ptr<controller::ProxyEngine> MakeProxyEngine(const std::filesystem::path& xray);

struct StartOptions {
  // Proxy mode: whether this process points its own system proxy at Xray. False where the
  // process runs under another account than the user's (the service under the service
  // manager); the user's client then sets it from the status line's SOCKS port.
  bool setSystemProxy = true;
  // Proxy mode: the core's API offers only its statistics service. The service's core runs as
  // SYSTEM, and its handler service would let any local process reconfigure it.
  bool statsApiOnly = false;
};

class VpnController {
 public:
  using Listener = std::function<void()>;
  using AdapterProbe = std::function<bool()>;

  // The process's instance, built on first use and kept until exit.
  static VpnController& Instance();

  // The real engines and the adapter presence probe.
  VpnController();
  // For tests: the given engines (nullptr: that engine is absent) and probe.
  VpnController(std::unique_ptr<controller::ProxyEngine> proxy, std::unique_ptr<controller::TunnelEngine> tunnel,
                AdapterProbe adapterPresent);
  // Ends a running session (as Stop), then destroys the tunnel engine and the proxy engine.
  ~VpnController();
  VpnController(const VpnController&) = delete;
  VpnController& operator=(const VpnController&) = delete;

  // Start, Stop and ForceTunnelCleanup never overlap: they share one lock. Queries take none.
  bool Start(const std::string& config, bool proxyOnly, std::string* error = nullptr);
  bool Start(const std::string& config, bool proxyOnly, std::string* error, const StartOptions& options);
  void Stop();
  void ForceTunnelCleanup();

  bool IsRunning() const { return running_.load(); }
  bool IsTunnelReady() const;
  bool IsAdapterPresent() const;
  void GetTrafficStats(std::int64_t& up, std::int64_t& down);
  // The SOCKS port of a running proxy session's Xray; 0 in tunnel mode, when nothing runs,
  // when Xray has ended or before its port is known.
  std::uint16_t ProxySocksPort() const;
  std::int32_t GetServerDelay(const std::string& config, const std::string& url);
  std::int32_t GetConnectedServerDelay(const std::string& url);
  std::string GetCoreVersion();

  // Called on the engine's thread whenever a tunnel or proxy session ends (also inside a Stop;
  // the listener tells a requested stop from an unexpected end itself).
  void SetUnexpectedExitListener(Listener listener);

 private:
  bool Fail(const std::string& message, std::string* error);
  void StopRecordedEngine();
  void OnSessionEnd(bool proxyEngine);

  std::mutex controlMutex_;  // serialises Start, Stop, ForceTunnelCleanup
  std::atomic<bool> running_{false};
  std::atomic<bool> proxyOnly_{false};
  std::unique_ptr<controller::ProxyEngine> proxy_;
  std::unique_ptr<controller::TunnelEngine> tunnel_;
  AdapterProbe adapterPresent_;
  std::mutex listenerMutex_;  // guards the listener object only; never held while it runs
  std::shared_ptr<Listener> listener_;
};

}  // namespace corvane
