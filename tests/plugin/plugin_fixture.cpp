#include "tests/plugin/plugin_fixture.h"

#include <flutter/plugin_registrar_windows.h>

#include "plugin/tessarine_plugin.h"

namespace corvane::testing {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

namespace {
class NoServices final : public ipc::ServiceManagerConnection {
 public:
  // Returns nullptr for any service, so every attempt to open one fails.
  std::unique_ptr<ipc::ServiceHandle> OpenService(unsigned) override { return nullptr; }
};
}  // namespace

std::unique_ptr<ipc::ServiceManagerConnection> NoServiceManager::Connect() {
  // Counted so a test can see how often the plugin reached for the service manager.
  ++connects_;
  return std::make_unique<NoServices>();
}

namespace {
class RunningService final : public ipc::ServiceHandle {
 public:
  explicit RunningService(unsigned long pid) : pid_(pid) {}
  // Always reports running, with the process id given at construction.
  bool Query(ipc::ServiceStatusInfo& status) override {
    status.state = ipc::ServiceState::kRunning;
    status.processId = pid_;
    return true;
  }
  // Start always fails and sets the error code.
  bool Start(unsigned long& error) override {
    error = 1056;  // already running
    return false;
  }
  void SendStop() override {}

 private:
  unsigned long pid_;
};

class RunningServiceConnection final : public ipc::ServiceManagerConnection {
 public:
  explicit RunningServiceConnection(unsigned long pid) : pid_(pid) {}
  std::unique_ptr<ipc::ServiceHandle> OpenService(unsigned) override { return std::make_unique<RunningService>(pid_); }

 private:
  unsigned long pid_;
};
}  // namespace

std::unique_ptr<ipc::ServiceManagerConnection> RunningServiceManager::Connect() {
  return std::make_unique<RunningServiceConnection>(pid_);
}

void Gate::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The entry is counted and announced before blocking, so WaitForEntry can tell that a thread has
  // reached the gate.
  ++entered_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

// Open sets open_ and nothing here clears it, so later Wait calls return without blocking.
void Gate::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  // Notified after the lock is released; waiters recheck open_ under the lock before returning.
  changed_.notify_all();
}

bool Gate::WaitForEntry() {
  std::unique_lock<std::mutex> lock(mutex_);
  // False after 10 seconds if no thread has entered; true at once if one already has.
  return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_ > 0; });
}

bool GatedProxyEngine::Start(const std::string&) {
  // Counted before the gate, so a test sees the call while it is held; running is set only once
  // the call is released.
  ++shared_->starts;
  if (shared_->holdStart.load()) shared_->startGate.Wait();
  shared_->running.store(true);
  return true;
}

void GatedProxyEngine::Stop() {
  ++shared_->stops;
  if (shared_->holdStop.load()) shared_->stopGate.Wait();
  shared_->running.store(false);
}

void GatedProxyEngine::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
  // Traffic counts are reported only while running and read as zero otherwise.
  up = shared_->running.load() ? shared_->up.load() : 0;
  down = shared_->running.load() ? shared_->down.load() : 0;
}

std::int32_t GatedProxyEngine::GetServerDelay(const std::string&, const std::string&) {
  if (shared_->holdDelay.load()) shared_->delayGate.Wait();
  return 42;
}

std::string GatedProxyEngine::GetCoreVersion() {
  if (shared_->holdVersion.load()) shared_->versionGate.Wait();
  return "Xray 9.9.9 (gated)";
}

std::int32_t GatedProxyEngine::GetConnectedServerDelay(const std::string&) {
  // 7 while running, -1 otherwise.
  return shared_->running.load() ? 7 : -1;
}

void ScriptedTunnelEngine::Shared::End() {
  // ready is cleared first, so the callback already sees the session as ended.
  ready.store(false);
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex);
    callback = onEnd;
  }
  // The callback is copied under the lock and called without it, so it can call
  // SetSessionEndCallback without deadlocking on the non-recursive mutex.
  if (callback) callback();
}

std::string ScriptedTunnelEngine::Start(const std::string&) {
  ++shared_->starts;
  shared_->ready.store(true);
  return "";
}

void ScriptedTunnelEngine::Stop() {
  ++shared_->stops;
  shared_->ready.store(false);
}

void ScriptedTunnelEngine::SetSessionEndCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->onEnd = std::move(callback);
}

ScriptedElevation::ScriptedElevation() {
  // The seam's lambdas capture this, so this object must outlive any use of the seam.
  seam.isElevated = [this] { return elevated.load(); };
  seam.launchElevated = [this](const std::filesystem::path&, const std::wstring& parameters) {
    std::lock_guard<std::mutex> lock(mutex);
    launches.push_back(parameters);
    return allowLaunch.load();
  };
  seam.postQuit = [this] { ++quits; };
}

PluginHarness::PluginHarness(std::shared_ptr<VpnController> controller) {
  // The seams are installed before the host and plugin are created, so registration already sees
  // them.
  ipc::SetServiceManagerForTest(&services_);
  plugin::SetElevationSeamForTest(&elevation_.seam);
  host_ = std::make_unique<FlutterTestHost>();
  FlutterDesktopPluginRegistrarRef ref = host_->registrar();
  host_->RunOnPlatformThread([ref, &controller] {
    auto* registrar =
        flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(ref);
    plugin::TessarinePlugin::RegisterWithRegistrar(registrar, controller);
  });
}

PluginHarness::~PluginHarness() {
  // The host is torn down before the seams are cleared, the reverse of the constructor's order.
  host_.reset();
  plugin::SetElevationSeamForTest(nullptr);
  ipc::SetServiceManagerForTest(nullptr);
}

std::vector<std::vector<std::string>> PluginHarness::StatusEvents() {
  std::vector<std::vector<std::string>> events;
  for (const StreamEvent& event : host_->Events(kStatus)) {
    std::vector<std::string> texts;
    // An event whose value is not a list decodes to an empty vector, and non-string elements
    // become "?".
    if (const auto* list = std::get_if<EncodableList>(&event.value)) {
      for (const EncodableValue& element : *list) {
        const auto* text = std::get_if<std::string>(&element);
        texts.push_back(text ? *text : "?");
      }
    }
    events.push_back(texts);
  }
  return events;
}

std::vector<std::string> PluginHarness::States() {
  std::vector<std::string> states;
  // The state is the sixth element of a six-element status event; any other shape yields "?".
  for (const auto& event : StatusEvents()) states.push_back(event.size() == 6 ? event[5] : "?");
  return states;
}

std::vector<std::vector<std::string>> PluginHarness::WaitForStatus(size_t count, std::chrono::milliseconds timeout) {
  // The result of the wait is not checked, so callers must check how many events came back.
  host_->WaitForEvents(kStatus, count, timeout);
  return StatusEvents();
}

EncodableValue StartArgs(const std::string& config, std::optional<EncodableValue> proxyOnly) {
  EncodableMap map{{EncodableValue("remark"), EncodableValue("test server")},
                   {EncodableValue("config"), EncodableValue(config)}};
  // proxy_only is added only when given, so a test can leave the key out of the map.
  if (proxyOnly) map[EncodableValue("proxy_only")] = *proxyOnly;
  return EncodableValue(map);
}

}  // namespace corvane::testing
