#include "plugin/tessarine_plugin.h"

#include <flutter/event_sink.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/vpn_ipc_client.h"
#include "core/journal/session_journal.h"
#include "core/log/tunnel_log.h"
#include "core/proxy/proxy_config_text.h"
#include "core/proxy/system_proxy.h"
#include "core/proxy/system_proxy_override.h"
#include "core/stats/traffic_step.h"
#include "core/tunnel/wintun_holder.h"
#include "plugin/elevation.h"
#include "plugin/ui_window_message.h"

namespace corvane::plugin {

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Clock = std::chrono::steady_clock;
using SharedResult = std::shared_ptr<flutter::MethodResult<EncodableValue>>;
using ipc::VpnIpcClient;

constexpr char kMethodChannel[] = "tessarine";
constexpr char kStatusChannel[] = "tessarine/status";
constexpr char kUiMessageName[] = "TESSARINE_INVOKE_UI_CALLBACK";
constexpr char kEmDash[] = "\xE2\x80\x94";

constexpr char kConnecting[] = "CONNECTING";
constexpr char kConnected[] = "CONNECTED";
constexpr char kDisconnected[] = "DISCONNECTED";

constexpr char kInvalidArguments[] = "INVALID_ARGUMENTS";
constexpr char kStartFailed[] = "START_FAILED";
constexpr char kElevationRequired[] = "ELEVATION_REQUIRED";
constexpr char kElevationDenied[] = "ELEVATION_DENIED";
constexpr char kElevationRequiredMessage[] =
    "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt when Corvane asks "
    "for elevation.";
constexpr char kElevationDeniedMessage[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";
constexpr char kStartFailedDefault[] = "Could not start VPN. Ensure the xray folder is next to corvane.exe.";
constexpr char kRestartFailedDefault[] = "Could not restart VPN.";

// How long the plugin's destruction waits for worker threads that are still winding down.
constexpr auto kWorkerDrainLimit = std::chrono::seconds(3);
constexpr auto kTimerPeriod = std::chrono::nanoseconds(1000000000);

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

EncodableValue StatusEvent(std::int64_t seconds, std::int64_t upSince, std::int64_t downSince, std::int64_t up,
                           std::int64_t down, const std::string& state) {
  return EncodableValue(EncodableList{
      EncodableValue(std::to_string(seconds)), EncodableValue(std::to_string(upSince)),
      EncodableValue(std::to_string(downSince)), EncodableValue(std::to_string(up)),
      EncodableValue(std::to_string(down)), EncodableValue(state)});
}

EncodableValue ZeroEvent(const std::string& state) { return StatusEvent(0, 0, 0, 0, 0, state); }

std::string DisplayText(const EncodableValue& event) {
  std::string text = "[";
  if (const auto* list = std::get_if<EncodableList>(&event)) {
    bool first = true;
    for (const EncodableValue& element : *list) {
      if (!first) text += ", ";
      first = false;
      const auto* s = std::get_if<std::string>(&element);
      text += s ? *s : "?";
    }
  }
  return text + "]";
}

// The argument map, or nothing when the argument is not a map.
const EncodableMap* ArgumentMap(const flutter::MethodCall<EncodableValue>& call) {
  return call.arguments() ? std::get_if<EncodableMap>(call.arguments()) : nullptr;
}

const EncodableValue* Lookup(const EncodableMap& map, const char* key) {
  auto found = map.find(EncodableValue(key));
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

class TessarinePlugin::State : public std::enable_shared_from_this<State> {
 public:
  explicit State(std::shared_ptr<VpnController> controller) : controller_(std::move(controller)) {}
  ~State() { StopStatusTimer(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  VpnController& controller() { return *controller_; }

  // --- UI callback queue ---

  void RunOnUIThread(std::function<void()> task) {
    // The engine and its channels may already be gone: nothing may reach them any more.
    if (closed_.load()) return;
    {
      std::lock_guard<std::mutex> lock(ui_queue_mutex_);
      ui_queue_.push_back(std::move(task));
    }
    if (main_window_ != nullptr && ui_message_id_ != 0) {
      uint32_t error = 0;
      if (PostUiWindowMessage(main_window_, ui_message_id_, error)) return;
      LogMessage("Error: PostMessage failed with error: " + std::to_string(error) + " " + kEmDash +
                 " running callback inline");
    }
    std::vector<std::function<void()>> tasks = TakeQueue();
    for (auto& queued : tasks) {
      try {
        if (queued) queued();
      } catch (...) {
        // Abandoned; the next task still runs.
      }
    }
  }

  std::optional<LRESULT> WindowProcDelegate(UINT message) {
    if (message != ui_message_id_ || ui_message_id_ == 0) return std::nullopt;
    std::vector<std::function<void()>> tasks = TakeQueue();
    LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
               std::to_string(tasks.size()) + " tasks");
    for (auto& task : tasks) {
      try {
        if (!task) throw std::bad_function_call();
        task();
      } catch (const std::exception& e) {
        LogMessage(std::string("Exception in UI callback: ") + e.what());
      } catch (...) {
        LogMessage("Unknown exception in UI callback");
      }
    }
    return 0;
  }

  std::vector<std::function<void()>> TakeQueue() {
    std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    return std::exchange(ui_queue_, {});
  }

  // Answers a method call on the platform thread.
  void Answer(SharedResult result, std::function<void(flutter::MethodResult<EncodableValue>&)> answer) {
    RunOnUIThread([result = std::move(result), answer = std::move(answer)] { answer(*result); });
  }

  // --- status events ---

  // Every send reaches the listener on the platform thread, in the order of the calls.
  void SendStatusToUI(const EncodableValue& event) {
    std::weak_ptr<State> weak = weak_from_this();
    RunOnUIThread([weak, event] {
      if (auto self = weak.lock()) self->SendStatusNow(event);
    });
  }

  void SendStatusNow(const EncodableValue& event) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (!status_sink_) {
      LogMessage("Warning: status_sink_ is null, cannot send status");
      return;
    }
    try {
      const std::string display = DisplayText(event);
      status_sink_->Success(event);
      LogMessage("Status sent successfully: " + display);
    } catch (const std::exception& e) {
      LogMessage(std::string("Error sending status: ") + e.what());
    } catch (...) {
      LogMessage("Unknown error sending status");
    }
  }

  void OnStatusListen(std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink) {
    LogMessage("EventChannel listener connected");
    {
      std::lock_guard<std::mutex> lock(sink_mutex_);
      status_sink_ = std::move(sink);
    }
    const char* state = !vpn_active_.load()              ? kDisconnected
                        : controller().IsTunnelReady() ? kConnected
                                                         : kConnecting;
    const EncodableValue event = ZeroEvent(state);
    LogMessage(std::string("Sending initial ") + state + " status");
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (status_sink_) status_sink_->Success(event);
  }

  void OnStatusCancel() {
    LogMessage("EventChannel listener disconnected");
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }

  void DropSink() {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }

  // --- status timer ---

  void StartStatusTimer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    RequestTimerStop();
    if (status_timer_thread_.joinable()) status_timer_thread_.join();
    if (closed_.load()) return;
    timer_stop_requested_.store(false);
    status_timer_thread_ = std::thread([this] { StatusTimerLoop(); });
  }

  // Held while joining, so whoever returns from here knows the timer thread has ended.
  void StopStatusTimer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    RequestTimerStop();
    if (status_timer_thread_.joinable()) status_timer_thread_.join();
  }

  void RequestTimerStop() {
    {
      std::lock_guard<std::mutex> lock(timer_wait_mutex_);
      timer_stop_requested_.store(true);
    }
    timer_wake_.notify_all();
  }

  void StatusTimerLoop() {
    while (!timer_stop_requested_.load() && vpn_active_.load()) {
      if (!UpdateStatus()) FollowServiceProxyUnheard();
      // A stop request ends the wait early, so plugin destruction is not held up for a period.
      std::unique_lock<std::mutex> lock(timer_wait_mutex_);
      timer_wake_.wait_until(lock, Clock::now() + kTimerPeriod, [this] { return timer_stop_requested_.load(); });
    }
  }

  // False when no sample was taken (nobody listens, or no connection is up).
  bool UpdateStatus() {
    {
      std::lock_guard<std::mutex> lock(sink_mutex_);
      if (!status_sink_ || !vpn_active_.load()) return false;
    }
    std::lock_guard<std::mutex> lock(stats_mutex_);
    const std::int64_t now = NowNs();
    // A failed status query keeps the last sample (and its state) instead of reading zeros.
    std::optional<TrafficTotals> sample;
    bool ready = last_ready_;
    if (VpnIpcClient::IsServiceInstalled()) {
      ipc::StatusPayload status;
      if (VpnIpcClient::QueryStatus(&status)) {
        if (!status.running) {
          vpn_active_.store(false);
          FollowServiceProxy(0);
          SendStatusToUI(ZeroEvent(kDisconnected));
          return true;
        }
        FollowServiceProxy(status.socks);
        sample = TrafficTotals{status.up, status.down};
        ready = status.tunnel;
      }
    } else {
      sample.emplace();
      controller().GetTrafficStats(sample->uplink, sample->downlink);
      ready = controller().IsTunnelReady();
    }
    last_ready_ = ready;
    const TrafficStep step = NextTrafficStep({last_up_total_, last_down_total_}, sample);
    up_since_last_ = step.since.uplink;
    down_since_last_ = step.since.downlink;
    last_up_total_ = step.totals.uplink;
    last_down_total_ = step.totals.downlink;
    const std::int64_t duration = (now - connect_started_at_.load()) / 1000000000;
    const EncodableValue event =
        StatusEvent(duration, up_since_last_, down_since_last_, last_up_total_, last_down_total_,
                    ready ? kConnected : kConnecting);
    LogMessage("UpdateStatus: duration=" + std::to_string(duration) + " up=" + std::to_string(up_since_last_) +
               " down=" + std::to_string(down_since_last_));
    SendStatusToUI(event);
    return true;
  }

  // --- the user's system proxy on the service path ---
  // The service runs a proxy session under its own account, so this process (the user's)
  // points the user's system proxy at the port the service reports Xray listening on, and
  // restores it when the port goes (Xray ended), the session stops or the plugin goes.

  // A tick's status on a service proxy session: its port, or 0 when none is listening.
  void FollowServiceProxy(std::uint16_t port) {
    if (service_proxy_session_.load()) ApplyUserProxy(port);
  }

  // The tick without a listener takes no sample, but the user's proxy still follows the session.
  void FollowServiceProxyUnheard() {
    if (!service_proxy_session_.load() || !vpn_active_.load()) return;
    ipc::StatusPayload status;
    if (VpnIpcClient::QueryStatus(&status)) FollowServiceProxy(status.running ? status.socks : 0);
  }

  void ApplyUserProxy(std::uint16_t port) {
    std::lock_guard<std::mutex> lock(user_proxy_mutex_);
    if (port == user_proxy_port_) return;
    if (port != 0) {
      SystemProxyTexts texts;
      // Journaled like an in-process session's, so a killed host application is undone by
      // the next one and the user is not left with a proxy pointing at nothing.
      if (user_proxy_.Apply(port, user_proxy_kind_, journal::kProxyOwner, texts)) {
        LogMessage("System proxy set to localhost:" + std::to_string(port));
      } else {
        LogMessage("Warning: Failed to set system proxy. Proxy mode may not work correctly.");
      }
    } else {
      RestoreUserProxy();
    }
    user_proxy_port_ = port;
  }

  // With user_proxy_mutex_ held: the user's own setting back, unless they changed it meanwhile.
  void RestoreUserProxy() {
    const SystemProxyOverride::Undo undo = user_proxy_.Restore();
    if (undo == SystemProxyOverride::Undo::kNothing) return;
    journal::ProcessJournal().Forget(journal::kProxyOwner);
    switch (undo) {
      case SystemProxyOverride::Undo::kRestored:
        LogMessage("System proxy restored");
        break;
      case SystemProxyOverride::Undo::kLeftUsersOwn:
        LogMessage("System proxy changed by the user meanwhile, left as it is");
        break;
      default:
        LogMessage("Warning: Failed to restore the system proxy");
        break;
    }
  }

  // After the timer has stopped, so no tick sets it again.
  void EndServiceProxy() {
    service_proxy_session_.store(false);
    ApplyUserProxy(0);
  }

  void ResetCounters() {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    last_up_total_ = 0;
    last_down_total_ = 0;
    up_since_last_ = 0;
    down_since_last_ = 0;
    last_ready_ = false;
  }

  // --- workers ---

  // Runs body on a detached thread that keeps this state alive and is counted until it ends.
  void LaunchWorker(std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(live_mutex_);
      ++live_workers_;
    }
    std::thread([self = shared_from_this(), body = std::move(body)]() mutable {
      body();
      body = nullptr;
      self->WorkerEnded();
    }).detach();
  }

  void WorkerEnded() {
    {
      std::lock_guard<std::mutex> lock(live_mutex_);
      --live_workers_;
    }
    live_changed_.notify_all();
  }

  void WaitForWorkers(Clock::duration limit) {
    std::unique_lock<std::mutex> lock(live_mutex_);
    live_changed_.wait_for(lock, limit, [this] { return live_workers_ == 0; });
  }

  void StartWorker(const std::string& config, bool proxyOnly, const SharedResult& result) {
    const std::uint64_t generation = connect_generation_.load();
    LogMessage("Starting Xray...");
    const bool service = VpnIpcClient::IsServiceInstalled();
    if (!service && !IsProcessElevated()) {
      AnswerElevationRequired(result);
      return;
    }
    SendStatusToUI(ZeroEvent(kConnecting));
    std::string error;
    const bool started = StartConnection(service, config, proxyOnly, error);

    std::lock_guard<std::mutex> lock(worker_mutex_);
    if (!started) {
      LogMessage("Xray failed to start: " + error);
      vpn_active_.store(false);
      // A refused start has still ended the previous session.
      StopStatusTimer();
      EndServiceProxy();
      SendStatusToUI(ZeroEvent(kDisconnected));
      AnswerStartFailed(result, error, kStartFailedDefault);
      return;
    }
    if (connect_generation_.load() == generation) {
      LogMessage("Xray started successfully");
      MarkConnected(service && proxyOnly, InboundKind(config));
      AnswerFalse(result);
      return;
    }
    LogMessage("Start aborted: disconnect requested during connect");
    StopConnection(service);
    vpn_active_.store(false);
    SendStatusToUI(ZeroEvent(kDisconnected));
    AnswerFalse(result);
  }

  void RestartWorker(const std::string& config, bool proxyOnly, const SharedResult& result) {
    const bool service = VpnIpcClient::IsServiceInstalled();
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(worker_mutex_);
      generation = ++connect_generation_;
      StopStatusTimer();
      vpn_active_.store(false);
      ResetCounters();
      EndServiceProxy();
    }
    StopConnection(service);
    LogMessage("Restarting Xray (stop + start)...");
    if (!service && !IsProcessElevated()) {
      AnswerElevationRequired(result);
      return;
    }
    SendStatusToUI(ZeroEvent(kConnecting));
    std::string error;
    const bool started = StartConnection(service, config, proxyOnly, error);

    std::lock_guard<std::mutex> lock(worker_mutex_);
    if (!started) {
      vpn_active_.store(false);
      SendStatusToUI(ZeroEvent(kDisconnected));
      AnswerStartFailed(result, error, kRestartFailedDefault);
      return;
    }
    if (connect_generation_.load() == generation) {
      MarkConnected(service && proxyOnly, InboundKind(config));
      AnswerFalse(result);
      return;
    }
    LogMessage("Restart aborted: disconnect requested during restart");
    StopConnection(service);
    SendStatusToUI(ZeroEvent(kDisconnected));
    AnswerFalse(result);
  }

  // Takes worker_mutex_, so a start that has just compared the generation finishes (and
  // starts its timer) before the stop, which then undoes it.
  void StopWorker(const SharedResult& result) {
    {
      std::lock_guard<std::mutex> lock(worker_mutex_);
      ++connect_generation_;
      StopStatusTimer();
      vpn_active_.store(false);
      connect_started_at_.store(0);
      EndServiceProxy();
      const bool service = VpnIpcClient::IsServiceInstalled();
      if (service) {
        VpnIpcClient::Stop();
      } else {
        controller().Stop();
        controller().ForceTunnelCleanup();
      }
      ResetCounters();
      SendStatusToUI(ZeroEvent(kDisconnected));
    }
    AnswerFalse(result);
  }

  // The controller's listener, on a tunnel engine thread; never takes worker_mutex_, since
  // it can run inside a controller Stop made by a worker that holds it.
  void OnVpnUnexpectedExit() {
    if (!vpn_active_.exchange(false)) return;
    LogMessage(std::string("VPN worker exited unexpectedly ") + kEmDash + " notifying Flutter");
    StopStatusTimer();
    connect_started_at_.store(0);
    ResetCounters();
    SendStatusToUI(ZeroEvent(kDisconnected));
  }

  bool StartConnection(bool service, const std::string& config, bool proxyOnly, std::string& error) {
    if (service) return VpnIpcClient::StartWithEnsure(config, proxyOnly, &error);
    return controller().Start(config, proxyOnly, &error);
  }

  void StopConnection(bool service) {
    if (service) {
      VpnIpcClient::Stop();
    } else {
      controller().Stop();
    }
  }

  // With worker_mutex_ held. serviceProxy: a proxy session in the service, whose port the
  // timer's ticks point the user's system proxy at, as a proxy of the given kind.
  void MarkConnected(bool serviceProxy, LocalProxyKind kind) {
    vpn_active_.store(true);
    connect_started_at_.store(NowNs());
    StopStatusTimer();
    // The previous connection's proxy setting, if any, does not carry over.
    if (!serviceProxy) EndServiceProxy();
    {
      std::lock_guard<std::mutex> lock(user_proxy_mutex_);
      user_proxy_kind_ = kind;
    }
    service_proxy_session_.store(serviceProxy);
    StartStatusTimer();
  }

  // The kind of inbound the service's reported port belongs to: the same reading of the same
  // text that picked the port.
  static LocalProxyKind InboundKind(const std::string& config) {
    const auto inbound = LocalProxyInbound(config);
    return inbound ? inbound->kind : LocalProxyKind::kSocks;
  }

  void AnswerFalse(const SharedResult& result) {
    Answer(result, [](flutter::MethodResult<EncodableValue>& r) { r.Success(EncodableValue(false)); });
  }

  void AnswerElevationRequired(const SharedResult& result) {
    Answer(result, [](flutter::MethodResult<EncodableValue>& r) {
      r.Error(kElevationRequired, kElevationRequiredMessage);
    });
  }

  void AnswerStartFailed(const SharedResult& result, const std::string& error, const char* fallback) {
    const std::string message = error.empty() ? std::string(fallback) : error;
    Answer(result, [message](flutter::MethodResult<EncodableValue>& r) { r.Error(kStartFailed, message); });
  }

  // --- plugin destruction ---

  // Overtakes any connect in flight and keeps every later send from the engine.
  void Close() {
    ++connect_generation_;
    closed_.store(true);
  }

  std::shared_ptr<VpnController> controller_;
  HWND main_window_ = nullptr;
  UINT ui_message_id_ = 0;
  std::atomic<bool> closed_{false};

  std::mutex sink_mutex_;
  std::unique_ptr<flutter::EventSink<EncodableValue>> status_sink_;

  std::mutex timer_mutex_;  // guards status_timer_thread_; held while joining it
  std::thread status_timer_thread_;
  std::mutex timer_wait_mutex_;
  std::condition_variable timer_wake_;
  std::atomic<bool> vpn_active_{false};
  std::atomic<bool> timer_stop_requested_{false};

  std::mutex stats_mutex_;
  std::atomic<std::int64_t> connect_started_at_{0};
  std::int64_t last_up_total_ = 0;
  std::int64_t last_down_total_ = 0;
  std::int64_t up_since_last_ = 0;
  std::int64_t down_since_last_ = 0;
  bool last_ready_ = false;  // the state of the last sample that was read

  std::mutex ui_queue_mutex_;
  std::vector<std::function<void()>> ui_queue_;

  std::mutex worker_mutex_;
  std::atomic<std::uint64_t> connect_generation_{0};

  std::mutex live_mutex_;
  std::condition_variable live_changed_;
  int live_workers_ = 0;

  std::atomic<bool> service_proxy_session_{false};
  std::mutex user_proxy_mutex_;
  std::uint16_t user_proxy_port_ = 0;  // where this process pointed the user's proxy; 0: not set
  LocalProxyKind user_proxy_kind_ = LocalProxyKind::kSocks;
  SystemProxyOverride user_proxy_;  // the user's own setting while it points at the service
};

void TessarinePlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  // The process's controller lives until exit; the plugin only borrows it.
  RegisterWithRegistrar(registrar, std::shared_ptr<VpnController>(&VpnController::Instance(), [](VpnController*) {}));
}

void TessarinePlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar,
                                            std::shared_ptr<VpnController> controller) {
  registrar->AddPlugin(std::make_unique<TessarinePlugin>(registrar, std::move(controller)));
}

TessarinePlugin::TessarinePlugin(flutter::PluginRegistrarWindows* registrar, std::shared_ptr<VpnController> controller)
    : registrar_(registrar), state_(std::make_shared<State>(std::move(controller))) {
  const auto* codec = &flutter::StandardMethodCodec::GetInstance();
  auto methods = std::make_unique<flutter::MethodChannel<EncodableValue>>(registrar->messenger(), kMethodChannel, codec);
  methods->SetMethodCallHandler(
      [this](const flutter::MethodCall<EncodableValue>& call,
             std::unique_ptr<flutter::MethodResult<EncodableValue>> result) { HandleMethodCall(call, std::move(result)); });

  event_channel_ = std::make_unique<flutter::EventChannel<EncodableValue>>(registrar->messenger(), kStatusChannel, codec);
  State* state = state_.get();
  event_channel_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
      [state](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink)
          -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
        state->OnStatusListen(std::move(sink));
        return nullptr;
      },
      [state](const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
        state->OnStatusCancel();
        return nullptr;
      }));

  if (registrar_ != nullptr) {
    if (flutter::FlutterView* view = registrar_->GetView()) {
      state_->main_window_ = view->GetNativeWindow();
      if (state_->main_window_ != nullptr) {
        LogMessage("Main window handle obtained: " +
                   std::to_string(reinterpret_cast<std::uintptr_t>(state_->main_window_)));
      } else {
        LogMessage("Warning: GetNativeWindow returned null");
      }
    } else {
      LogMessage("Warning: GetView returned null");
    }
    state_->ui_message_id_ = RegisterUiWindowMessage(kUiMessageName);
    if (state_->ui_message_id_ != 0) {
      LogMessage("Window message ID registered: " + std::to_string(state_->ui_message_id_));
    } else {
      LogMessage("Error: Failed to register window message");
    }
    window_proc_delegate_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [state](HWND, UINT message, WPARAM, LPARAM) { return state->WindowProcDelegate(message); });
    LogMessage(window_proc_delegate_id_ != 0 ? "Window proc delegate registered successfully"
                                             : "Warning: Failed to register window proc delegate");
  }

  // A listener that outlives the plugin finds the state gone and does nothing.
  std::weak_ptr<State> weak = state_;
  state_->controller().SetUnexpectedExitListener([weak] {
    if (auto alive = weak.lock()) alive->OnVpnUnexpectedExit();
  });
  LogMessage("Plugin initialized");
}

TessarinePlugin::~TessarinePlugin() {
  state_->Close();
  state_->StopStatusTimer();
  // The user's proxy never outlives the process that pointed it at a service session.
  state_->EndServiceProxy();
  state_->controller().Stop();
  // Workers overtaken above undo their connects and end; none is left running plugin code
  // once they are done, unless one is stuck past the limit (a delay probe).
  state_->WaitForWorkers(kWorkerDrainLimit);
  // The persistent adapter and wintun.dll go now, not in a static destructor at unload.
  WintunHolder::Instance().Close();
  if (registrar_ != nullptr && window_proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_delegate_id_);
    window_proc_delegate_id_ = 0;
  }
  event_channel_->SetStreamHandler(nullptr);
  state_->DropSink();
  state_->TakeQueue();
  event_channel_.reset();
}

void TessarinePlugin::HandleMethodCall(const flutter::MethodCall<EncodableValue>& call,
                                       std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
  const std::string& method = call.method_name();
  State& state = *state_;

  if (method == "requestPermission") {
    result->Success(EncodableValue(VpnIpcClient::IsServiceInstalled() || IsProcessElevated()));
  } else if (method == "initializeVless") {
    if (!ArgumentMap(call)) {
      result->Error(kInvalidArguments, "Invalid arguments for initializeVless");
      return;
    }
    LogMessage("initializeVless called");
    result->Success(EncodableValue(false));
  } else if (method == "startVless" || method == "restartVless") {
    const bool restart = method == "restartVless";
    const EncodableMap* args = ArgumentMap(call);
    if (!args) {
      result->Error(kInvalidArguments, "Invalid arguments for " + method);
      return;
    }
    const EncodableValue* remark = Lookup(*args, "remark");
    const EncodableValue* config = Lookup(*args, "config");
    if (!remark || !config) {
      result->Error(kInvalidArguments, "Missing remark or config");
      return;
    }
    const auto* configText = std::get_if<std::string>(config);
    if (!std::holds_alternative<std::string>(*remark) || !configText) {
      result->Error(kInvalidArguments, "Invalid arguments for " + method);
      return;
    }
    const EncodableValue* proxy = Lookup(*args, "proxy_only");
    const auto* proxyFlag = proxy ? std::get_if<bool>(proxy) : nullptr;
    const bool proxyOnly = proxyFlag && *proxyFlag;
    SharedResult shared(std::move(result));
    std::weak_ptr<State> weak = state_;
    const std::string text = *configText;
    state.LaunchWorker([weak, text, proxyOnly, shared, restart] {
      if (auto self = weak.lock()) {
        restart ? self->RestartWorker(text, proxyOnly, shared) : self->StartWorker(text, proxyOnly, shared);
      }
    });
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    SharedResult shared(std::move(result));
    std::weak_ptr<State> weak = state_;
    state.LaunchWorker([weak, shared] {
      if (auto self = weak.lock()) self->StopWorker(shared);
    });
  } else if (method == "getVpnTunnelState") {
    bool running = false;
    bool ready = false;
    bool adapter = false;
    if (VpnIpcClient::IsServiceInstalled()) {
      ipc::StatusPayload status;
      if (VpnIpcClient::QueryStatus(&status)) {
        running = status.running;
        ready = status.tunnel;
        adapter = status.running || status.tunnel;
      } else {
        running = state.vpn_active_.load();
      }
    } else {
      running = state.vpn_active_.load();
      ready = running && state.controller().IsTunnelReady();
      adapter = state.controller().IsAdapterPresent();
    }
    result->Success(EncodableValue(EncodableMap{
        {EncodableValue("running"), EncodableValue(running)},
        {EncodableValue("tunnelReady"), EncodableValue(ready)},
        {EncodableValue("adapterPresent"), EncodableValue(adapter)},
    }));
  } else if (method == "getServerDelay" || method == "getConnectedServerDelay") {
    const bool connected = method == "getConnectedServerDelay";
    const EncodableMap* args = ArgumentMap(call);
    const EncodableValue* url = args ? Lookup(*args, "url") : nullptr;
    const EncodableValue* config = args && !connected ? Lookup(*args, "config") : nullptr;
    const auto* urlText = url ? std::get_if<std::string>(url) : nullptr;
    const auto* configText = config ? std::get_if<std::string>(config) : nullptr;
    if (!urlText || (!connected && !configText)) {
      result->Error(kInvalidArguments, "Invalid arguments for " + method);
      return;
    }
    SharedResult shared(std::move(result));
    const std::string urlValue = *urlText;
    const std::string configValue = configText ? *configText : std::string();
    std::shared_ptr<State> self = state_;
    // The answer goes back through the platform thread like every other channel message.
    state.LaunchWorker([self, shared, urlValue, configValue, connected] {
      const std::int32_t delay = connected ? self->controller().GetConnectedServerDelay(urlValue)
                                           : self->controller().GetServerDelay(configValue, urlValue);
      self->Answer(shared, [delay](flutter::MethodResult<EncodableValue>& r) { r.Success(EncodableValue(delay)); });
    });
  } else if (method == "getCoreVersion") {
    const std::string version = state.controller().GetCoreVersion();
    LogMessage("getCoreVersion: " + version);
    result->Success(EncodableValue(version));
  } else if (method == "isProcessElevated") {
    result->Success(EncodableValue(IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    if (IsProcessElevated() || RequestElevationRestart()) {
      result->Success(EncodableValue(true));
    } else {
      result->Error(kElevationDenied, kElevationDeniedMessage);
    }
  } else {
    result->NotImplemented();
  }
}

}  // namespace corvane::plugin
