#pragma once
// The engine's state and its internal steps, shared by the files of the tunnel engine.
//
// Threads: the caller of Start/Stop/Abort, the session thread and the statistics thread.
// `running` and `tunnelReady` are the signals between them. `stateLock` guards the child
// records and the routing fields; the session thread holds it only around a launch, a liveness
// check or one routing step (its command included) and checks `running` under it, so a
// cleanup on another thread never interleaves with a step and nothing is added after it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process/tunnel_children.h"
#include "core/tunnel/session_env.h"
#include "core/tunnel/tunnel_config.h"
#include "core/tunnel/vpn_service.h"

namespace corvane {

// The statistics inbound the tunnel rewrite adds when the configuration has none.
inline constexpr const char* kTunnelApiAddress = "127.0.0.1:10086";

class VpnService::Impl {
 public:
  explicit Impl(tunnel::SessionEnv environment);

  std::string Start(const std::string& config);
  void Stop();
  void Abort();
  bool IsTunnelReady() const { return tunnelReady.load(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down);
  void SetSessionEndCallback(std::function<void()> callback);
  void Destroy();

  // Session thread.
  void RunSession();
  void RunSessionSteps();
  bool WaitForAdapter();
  void Monitor();
  void EndSession();
  void Teardown();
  bool SleepWhileRunning(std::uint32_t ms, const char* wait);
  // Like SleepWhileRunning, but over as soon as `ready` says yes; the wait's time is its longest.
  bool WaitWhileRunning(std::uint32_t ms, const char* wait, const std::function<bool()>& ready);
  std::uint32_t Scaled(std::uint32_t ms) const;

  // Routing (tunnel_routing.cpp).
  bool ConfigureTunnelNetwork();
  bool ServerBypass(std::string& resolved);
  void AddAppBypassRoute(const std::string& host);
  void AddLanBypassRoutes();
  void CleanupNetwork();
  // Under stateLock: IPv6 into the adapter; false when a command of it failed.
  bool GuardIPv6Locked();
  // Runs one routing step under stateLock; false (nothing run) once `running` is clear.
  bool Step(const std::function<void()>& step);
  void Run(const std::string& command, std::uint32_t timeoutMs, bool logFailure);
  std::string GatewayLocked();

  // The physical network while connected (network_watch.cpp).
  bool BypassRouteTookEffect(const std::string& server, const std::string& gateway);
  bool AdapterVanished(int& misses);
  void WatchPhysicalNetwork();
  bool WaitForNextLook();
  void MoveBypassRoutes(const std::string& from, const std::string& to);
  void WakeWatcher();

  // Children, under stateLock.
  void StopChildren();
  bool ChildDied(const std::unique_ptr<ChildProcess>& child);

  // Statistics thread (tunnel_stats.cpp).
  void PollTunnelTraffic();

  tunnel::SessionEnv env;

  std::atomic<bool> running{false};
  std::atomic<bool> tunnelReady{false};
  std::thread sessionThread;
  std::thread statsThread;
  std::thread watchThread;  // follows the physical default route while connected
  std::mutex watchLock;
  std::condition_variable watchWake;

  std::mutex stateLock;
  TunnelChildren children;  // paths and child records
  std::filesystem::path configFilePath;
  std::string configText;
  std::string serverIp;
  std::vector<std::string> bypassedHosts;
  std::string panelHost;
  BypassList bypassSubnets;
  std::string physicalGateway;
  bool ipv6Guarded = false;  // the IPv6 guard was begun; cleanup removes it

  std::mutex callbackLock;
  std::function<void()> sessionEndCallback;

  std::mutex statsMutex;
  std::int64_t uplinkBytes = 0;
  std::int64_t downlinkBytes = 0;
  // Where the poller asks: what the session's prepared file exposes, else the rewrite's own
  // inbound. Set by the session thread before it starts the statistics thread.
  std::string apiAddress = kTunnelApiAddress;
};

}  // namespace corvane
