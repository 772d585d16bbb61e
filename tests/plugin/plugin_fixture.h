#pragma once
// The plugin driven through the Flutter test host: registered on the platform thread with a
// controller of the test's choice, no tunnel service installed, elevation scripted.
#include <flutter/encodable_value.h>
// Before the service manager header, so the Windows headers rename its OpenService consistently.
#include <flutter_windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/service_manager.h"
#include "core/controller/vpn_controller.h"
#include "plugin/elevation.h"
#include "tests/flutter_host/host/flutter_test_host.h"

namespace corvane::testing {

inline constexpr char kMethods[] = "tessarine";
inline constexpr char kStatus[] = "tessarine/status";

// The service control manager with no "CorvaneTunnel" service.
// Counts the questions, which tells a test that a worker has reached its path decision.
class NoServiceManager final : public ipc::ServiceManager {
 public:
  std::unique_ptr<ipc::ServiceManagerConnection> Connect() override;
  int connects() const { return connects_.load(); }

 private:
  std::atomic<int> connects_{0};
};

// "CorvaneTunnel" installed and running in the given process.
class RunningServiceManager final : public ipc::ServiceManager {
 public:
  explicit RunningServiceManager(unsigned long pid) : pid_(pid) {}
  std::unique_ptr<ipc::ServiceManagerConnection> Connect() override;

 private:
  unsigned long pid_;
};

// Blocks whoever calls Wait until Open; records that someone is waiting.
class Gate {
 public:
  void Wait();
  void Open();
  // Waits until a caller is inside Wait (or 10 s).
  bool WaitForEntry();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

// A proxy engine whose calls can be held at a gate; counts what happened to it.
class GatedProxyEngine final : public controller::ProxyEngine {
 public:
  struct Shared {
    Gate startGate, stopGate, delayGate, versionGate;
    std::atomic<bool> holdStart{false}, holdStop{false}, holdDelay{false}, holdVersion{false};
    std::atomic<bool> running{false};
    std::atomic<int> starts{0}, stops{0};
    std::atomic<std::int64_t> up{0}, down{0};
  };
  explicit GatedProxyEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Start(const std::string& config) override;
  void Stop() override;
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override;
  std::int32_t GetServerDelay(const std::string& config, const std::string& url) override;
  std::int32_t GetConnectedServerDelay(const std::string& url) override;
  std::string GetCoreVersion() override;

 private:
  std::shared_ptr<Shared> shared_;
};

// A tunnel engine that starts at once and ends when the test says so.
class ScriptedTunnelEngine final : public controller::TunnelEngine {
 public:
  struct Shared {
    std::mutex mutex;
    std::function<void()> onEnd;
    std::atomic<bool> ready{false};
    std::atomic<int> starts{0}, stops{0};
    void End();  // the session ends on its own
  };
  explicit ScriptedTunnelEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::string Start(const std::string& config) override;
  void Stop() override;
  void Abort() override { Stop(); }
  bool IsTunnelReady() const override { return shared_->ready.load(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override { up = down = 0; }
  void SetSessionEndCallback(std::function<void()> callback) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// Scripted elevation: the answer, and the elevated launches asked for.
struct ScriptedElevation {
  std::atomic<bool> elevated{true};
  std::atomic<bool> allowLaunch{true};
  std::mutex mutex;
  std::vector<std::wstring> launches;  // parameters of each launch
  std::atomic<int> quits{0};
  plugin::ElevationSeam seam;
  ScriptedElevation();
};

class PluginHarness {
 public:
  explicit PluginHarness(std::shared_ptr<VpnController> controller);
  ~PluginHarness();

  FlutterTestHost& host() { return *host_; }
  // Destroys the engine, and with it the plugin, now.
  void DestroyHost() { host_.reset(); }
  ScriptedElevation& elevation() { return elevation_; }
  NoServiceManager& services() { return services_; }

  MethodReply Call(const std::string& method, const flutter::EncodableValue& args = flutter::EncodableValue(),
                   std::chrono::milliseconds timeout = FlutterTestHost::kDefaultTimeout) {
    return host_->InvokeMethod(kMethods, method, args, timeout);
  }
  // The states (sixth element) of the status events so far.
  std::vector<std::string> States();
  // Status events as lists of six texts.
  std::vector<std::vector<std::string>> StatusEvents();
  // Waits until the state list has grown to count (or the timeout).
  std::vector<std::vector<std::string>> WaitForStatus(size_t count, std::chrono::milliseconds timeout =
                                                                       std::chrono::milliseconds(10000));

 private:
  NoServiceManager services_;
  ScriptedElevation elevation_;
  std::unique_ptr<FlutterTestHost> host_;
};

flutter::EncodableValue StartArgs(const std::string& config, std::optional<flutter::EncodableValue> proxyOnly);

}  // namespace corvane::testing
