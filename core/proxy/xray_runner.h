#pragma once
// Proxy mode's engine: one xray.exe on a prepared copy of the configuration, the system
// proxy pointed at its SOCKS inbound, traffic totals read once a second; plus the delay
// probes and the core version query.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/process/child_process.h"
#include "core/process/output_readers.h"
#include "core/proxy/system_proxy_override.h"
#include "core/stats/stats_parsers.h"
#include "core/stats/xray_api_client.h"

namespace corvane {

class SessionTrafficQuery;

class XrayRunner {
 public:
  // Finds xray.exe with FindXrayForProxy.
  XrayRunner();
  // Uses the given xray.exe (empty: none known). For tests and tools.
  explicit XrayRunner(std::filesystem::path xrayPath);
  ~XrayRunner();
  XrayRunner(const XrayRunner&) = delete;
  XrayRunner& operator=(const XrayRunner&) = delete;

  // True when the configuration was accepted and the session thread started; it does
  // not mean that Xray runs.
  // setSystemProxy false: the system proxy is left alone (another process sets it).
  // statsApiOnly: the core's API offers only its statistics service (a core the service runs).
  bool Start(const std::string& config, bool setSystemProxy = true, bool statsApiOnly = false);
  bool StatsApiOnly() const { return statsApiOnly_.load(); }
  // Why a configuration cannot make a proxy session (the user's message), or empty.
  static std::string Refusal(const std::string& config);
  // Ends the session, puts back the user's system proxy when this session set it (unless the
  // user changed it since), zeroes the totals. Safe to call when nothing runs. Must not
  // overlap Start.
  void Stop();
  // Set by Start; cleared by Stop and when the session ends on its own.
  bool IsRunning() const { return running_.load(); }
  // The port the running session's Xray listens on for the system proxy (its SOCKS inbound,
  // else its HTTP inbound, from its prepared file); 0 before it is known and once the session
  // has ended, also when Xray ended on its own.
  std::uint16_t SessionSocksPort() const { return running_.load() ? sessionSocksPort_.load() : 0; }
  // Called on the session thread once at the end of every session: after Xray ended on its own
  // or failed to start (the session is then already torn down, the system proxy put back), and
  // inside a Stop.
  void SetSessionEndCallback(std::function<void()> callback);

  // The last traffic totals of the current session (0 and 0 after Stop).
  void GetTrafficStats(std::int64_t& up, std::int64_t& down);

  // One-off xray.exe on a prepared copy of config, one HEAD request to url through it.
  // Milliseconds, -1 on failure. May run while a session runs.
  std::int32_t GetServerDelay(const std::string& config, const std::string& url);
  // The same request through the running session's SOCKS inbound; -1 without a session.
  // Must not overlap Start or Stop.
  std::int32_t GetConnectedServerDelay(const std::string& url);
  // The installed core's version; "Unknown" when nothing was found. Must not overlap
  // Start or Stop.
  std::string GetCoreVersion();

  // The xray.exe in use (empty when none is known).
  std::filesystem::path XrayPath() const;
  // The statistics API address ("127.0.0.1:10085" until a prepared file names another);
  // kept from one session to the next.
  std::string ApiAddress() const;
  void SetApiAddress(const std::string& address);

  // Time limits of the delay probes; tests shorten them, the product never does.
  struct ProbeWaits {
    std::uint32_t phaseMs = 8000;       // each of resolve, connect, send, receive
    std::uint32_t warmUpMs = 1200;      // before probing a one-off instance
    std::uint32_t instanceEndMs = 3000;  // for a one-off instance to end
  };
  void SetProbeWaitsForTest(const ProbeWaits& waits);

 private:
  void RunSession();
  // False when the session ended on its own (the caller tears it down).
  bool RunSessionSteps();
  // Waits until Xray accepts connections on the port; false when it ended, the session was
  // stopped or the port never opened.
  bool WaitUntilListening(std::uint16_t port);
  void PointSystemProxy(std::uint16_t port, LocalProxyKind kind);
  // Everything a session leaves, undone; after the session thread has finished or on it.
  void TearDown();
  bool LaunchXray(const std::string& configPath);
  bool InitApiClient();
  // One poll: the API in process, or the command once that failed this session.
  void PollTraffic(SessionTrafficQuery& query);
  // The command's reading ("api statsquery"), for a core whose API does not answer in process.
  std::optional<TrafficTotals> CommandTraffic() const;
  // The current client's settings, taken under its lock; the query then runs on the copy.
  std::optional<XrayApiClient> ClientCopy() const;
  friend void StatsLoop(XrayRunner& engine);

  std::atomic<bool> running_{false};
  std::thread sessionThread_;
  std::thread statsThread_;
  std::string configText_;
  std::mutex statsMutex_;
  std::int64_t uplinkBytes_ = 0;
  std::int64_t downlinkBytes_ = 0;
  std::unique_ptr<ChildProcess> xrayProcess_;
  OutputReaders readers_;  // Xray's output readers, joined by Stop
  mutable std::mutex clientMutex_;  // guards the apiClient_ pointer and its fields
  std::unique_ptr<XrayApiClient> apiClient_;
  std::filesystem::path configFilePath_;
  // xrayPath and apiAddress may be read and set by delay probes on other threads.
  mutable std::mutex pathsMutex_;
  std::filesystem::path xrayPath_;
  std::string apiAddress_ = "127.0.0.1:10085";
  std::wstring proxyServerText_;
  std::wstring proxyBypassText_;
  // The user's setting while this session points the system proxy at Xray.
  SystemProxyOverride systemProxy_;
  // Whether the current session points the system proxy at Xray.
  std::atomic<bool> setSystemProxy_{true};
  std::atomic<bool> statsApiOnly_{false};
  // The SOCKS port of the running session's prepared file; 0 when none.
  std::atomic<std::uint16_t> sessionSocksPort_{0};
  ProbeWaits probeWaits_;
  std::mutex callbackMutex_;
  std::function<void()> sessionEnd_;
};

// Body of the statistics thread: a poll, then a 1 s sleep, while the session runs.
void StatsLoop(XrayRunner& engine);

}  // namespace corvane
