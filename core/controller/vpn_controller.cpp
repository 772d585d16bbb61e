#include "core/controller/vpn_controller.h"

#include <iostream>
#include <utility>

#include "core/controller/session_recovery.h"
#include "core/net/route_probes.h"
#include "core/proxy/xray_runner.h"
#include "core/tunnel/vpn_service.h"

namespace corvane {
namespace {

constexpr char kInvalidConfig[] = "Invalid VPN configuration. The server config could not be parsed.";
constexpr char kProxyStartFailed[] =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to corvane.exe.";
constexpr char kProxyUnavailable[] = "Proxy service is unavailable.";
constexpr char kTunnelUnavailable[] = "VPN service is unavailable.";

class RealProxyEngine final : public controller::ProxyEngine {
 public:
  RealProxyEngine() = default;
  explicit RealProxyEngine(const std::filesystem::path& xray) : runner_(xray) {}
  bool Start(const std::string& config) override { return runner_.Start(config); }
  bool StartWithoutSystemProxy(const std::string& config) override { return runner_.Start(config, false); }
  bool StartWith(const std::string& config, bool setSystemProxy, bool statsApiOnly) override {
    return runner_.Start(config, setSystemProxy, statsApiOnly);
  }
  std::string Refusal(const std::string& config) const override { return XrayRunner::Refusal(config); }
  void Stop() override { runner_.Stop(); }
  std::uint16_t SessionSocksPort() const override { return runner_.SessionSocksPort(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override { runner_.GetTrafficStats(up, down); }
  std::int32_t GetServerDelay(const std::string& config, const std::string& url) override {
    return runner_.GetServerDelay(config, url);
  }
  std::int32_t GetConnectedServerDelay(const std::string& url) override {
    return runner_.GetConnectedServerDelay(url);
  }
  std::string GetCoreVersion() override { return runner_.GetCoreVersion(); }
  void SetSessionEndCallback(std::function<void()> callback) override {
    runner_.SetSessionEndCallback(std::move(callback));
  }

 private:
  XrayRunner runner_;
};

class RealTunnelEngine final : public controller::TunnelEngine {
 public:
  RealTunnelEngine() = default;
  explicit RealTunnelEngine(const tunnel::SessionEnv& env) : service_(env) {}
  std::string Start(const std::string& config) override { return service_.Start(config); }
  void Stop() override { service_.Stop(); }
  void Abort() override { service_.Abort(); }
  bool IsTunnelReady() const override { return service_.IsTunnelReady(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override { service_.GetTrafficStats(up, down); }
  void SetSessionEndCallback(std::function<void()> callback) override {
    service_.SetSessionEndCallback(std::move(callback));
  }

 private:
  VpnService service_;
};

// The first character that is not a space, tab, CR or LF must open an object or an array.
bool LooksLikeJson(const std::string& config) {
  const auto first = config.find_first_not_of(" \t\r\n");
  return first != std::string::npos && (config[first] == '{' || config[first] == '[');
}

}  // namespace

std::unique_ptr<controller::TunnelEngine> MakeTunnelEngine(const tunnel::SessionEnv& env) {
  return std::make_unique<RealTunnelEngine>(env);
}

std::unique_ptr<controller::ProxyEngine> MakeProxyEngine(const std::filesystem::path& xray) {
  return std::make_unique<RealProxyEngine>(xray);
}

VpnController& VpnController::Instance() {
  static VpnController instance;
  return instance;
}

// What a killed process of this kind left behind is undone before the engines exist.
static std::unique_ptr<controller::ProxyEngine> RecoverThenMakeProxyEngine() {
  journal::RecoverProcessSessionOnce();
  return std::make_unique<RealProxyEngine>();
}

VpnController::VpnController()
    : VpnController(RecoverThenMakeProxyEngine(), std::make_unique<RealTunnelEngine>(),
                    [] { return TunnelAdapterPresent(); }) {}

VpnController::VpnController(std::unique_ptr<controller::ProxyEngine> proxy,
                             std::unique_ptr<controller::TunnelEngine> tunnel, AdapterProbe adapterPresent)
    : proxy_(std::move(proxy)), tunnel_(std::move(tunnel)), adapterPresent_(std::move(adapterPresent)) {
  if (tunnel_) tunnel_->SetSessionEndCallback([this] { OnSessionEnd(false); });
  if (proxy_) proxy_->SetSessionEndCallback([this] { OnSessionEnd(true); });
}

VpnController::~VpnController() {
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    running_.store(false);
    StopRecordedEngine();
  }
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_.reset();
  }
  if (tunnel_) tunnel_->SetSessionEndCallback({});
  if (proxy_) proxy_->SetSessionEndCallback({});
  tunnel_.reset();
  proxy_.reset();
}

bool VpnController::Fail(const std::string& message, std::string* error) {
  std::cerr << message << std::endl;
  if (error) *error = message;
  return false;
}

void VpnController::StopRecordedEngine() {
  if (proxyOnly_.load()) {
    if (proxy_) proxy_->Stop();
  } else if (tunnel_) {
    tunnel_->Stop();
  }
}

bool VpnController::Start(const std::string& config, bool proxyOnly, std::string* error) {
  return Start(config, proxyOnly, error, StartOptions{});
}

bool VpnController::Start(const std::string& config, bool proxyOnly, std::string* error,
                          const StartOptions& options) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  // A start that is then refused still ends the previous session.
  if (running_.exchange(false)) {
    StopRecordedEngine();
  } else if (proxyOnly_.load() && proxy_) {
    // A proxy session that ended on its own may still be reporting its end; that report must
    // not clear the session started next.
    proxy_->Stop();
  }
  if (!LooksLikeJson(config)) return Fail(kInvalidConfig, error);
  proxyOnly_.store(proxyOnly);

  if (proxyOnly) {
    if (!proxy_) return Fail(kProxyUnavailable, error);
    // A configuration the engine cannot serve gets its own message, not the missing-program one.
    if (const std::string refusal = proxy_->Refusal(config); !refusal.empty()) return Fail(refusal, error);
    // Set before the engine starts, as for a tunnel: a session that ends at once clears it.
    running_.store(true);
    const bool started = proxy_->StartWith(config, options.setSystemProxy, options.statsApiOnly);
    if (!started) {
      running_.store(false);
      return Fail(kProxyStartFailed, error);
    }
    return true;
  }

  std::cerr << "Starting VPN mode with Tun2Socks..." << std::endl;
  if (!tunnel_) return Fail(kTunnelUnavailable, error);
  // Set before the engine starts: a session that ends at once clears it on its own thread,
  // and must not find it set again afterwards.
  running_.store(true);
  const std::string failure = tunnel_->Start(config);
  if (!failure.empty()) {
    running_.store(false);
    return Fail(failure, error);
  }
  return true;
}

void VpnController::Stop() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  running_.store(false);
  StopRecordedEngine();
}

void VpnController::ForceTunnelCleanup() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  running_.store(false);
  if (tunnel_) tunnel_->Abort();
}

bool VpnController::IsTunnelReady() const {
  if (proxyOnly_.load()) return running_.load();
  return tunnel_ && tunnel_->IsTunnelReady();
}

bool VpnController::IsAdapterPresent() const {
  if (proxyOnly_.load() || !tunnel_) return false;
  return adapterPresent_ && adapterPresent_();
}

void VpnController::GetTrafficStats(std::int64_t& up, std::int64_t& down) {
  up = 0;
  down = 0;
  if (proxyOnly_.load()) {
    if (proxy_) proxy_->GetTrafficStats(up, down);
  } else if (tunnel_) {
    tunnel_->GetTrafficStats(up, down);
  }
}

std::uint16_t VpnController::ProxySocksPort() const {
  if (!proxyOnly_.load() || !running_.load() || !proxy_) return 0;
  return proxy_->SessionSocksPort();
}

std::int32_t VpnController::GetServerDelay(const std::string& config, const std::string& url) {
  return proxy_ ? proxy_->GetServerDelay(config, url) : -1;
}

std::int32_t VpnController::GetConnectedServerDelay(const std::string& url) {
  if (!proxyOnly_.load() || !proxy_) return -1;
  return proxy_->GetConnectedServerDelay(url);
}

std::string VpnController::GetCoreVersion() { return proxy_ ? proxy_->GetCoreVersion() : "Unknown"; }

void VpnController::SetUnexpectedExitListener(Listener listener) {
  auto replacement = listener ? std::make_shared<Listener>(std::move(listener)) : nullptr;
  std::shared_ptr<Listener> old;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    old = std::exchange(listener_, std::move(replacement));
  }
}

// Runs on an engine's session thread, also inside a Stop that holds controlMutex_: it must
// never take that lock.
void VpnController::OnSessionEnd(bool proxyEngine) {
  // Only the engine of the current mode ends the session: a tunnel thread that outlives an
  // abort must not clear a proxy session started since.
  if (proxyOnly_.load() == proxyEngine) running_.store(false);
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener = listener_;
  }
  if (listener && *listener) (*listener)();
}

}  // namespace corvane
