/*
 * Connects the plugin to Flutter. Method calls go to HandleMethodCall together with the shared
 * PluginState. Listen and cancel on the event channel go to the state's status channel. A
 * top-level window procedure delegate drains the UI queue when the registered message arrives.
 * Construction attaches the window and message to the UI queue and subscribes to the controller's
 * unexpected-exit notice. Destruction stops the state's work and waits for the workers, within a
 * limit. It then unregisters the delegate and drops the stream handler, the pending sink and the
 * queued UI tasks.
 */
#include "plugin/tessarine_plugin.h"

#include <flutter/event_sink.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/log/tunnel_log.h"
#include "core/tunnel/wintun_holder.h"
#include "plugin/method_calls.h"
#include "plugin/ui_window_message.h"

namespace corvane::plugin {

namespace {

using flutter::EncodableValue;

constexpr char kMethodChannel[] = "tessarine";
constexpr char kStatusChannel[] = "tessarine/status";
constexpr char kUiMessageName[] = "TESSARINE_INVOKE_UI_CALLBACK";

// How long the plugin's destruction waits for worker threads that are still winding down.
constexpr auto kWorkerDrainLimit = std::chrono::seconds(3);

}  // namespace

void TessarinePlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  // The process's controller lives until exit; the plugin only borrows it.
  RegisterWithRegistrar(registrar, std::shared_ptr<VpnController>(&VpnController::Instance(), [](VpnController*) {}));
}

void TessarinePlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar,
                                            std::shared_ptr<VpnController> controller) {
  registrar->AddPlugin(std::make_unique<TessarinePlugin>(registrar, std::move(controller)));
}

TessarinePlugin::TessarinePlugin(flutter::PluginRegistrarWindows* registrar, std::shared_ptr<VpnController> controller)
    : registrar_(registrar), state_(std::make_shared<PluginState>(std::move(controller))) {
  const auto* codec = &flutter::StandardMethodCodec::GetInstance();
  auto methods = std::make_unique<flutter::MethodChannel<EncodableValue>>(registrar->messenger(), kMethodChannel, codec);
  // The method handler holds its own shared_ptr, so a call in progress keeps the state alive.
  std::shared_ptr<PluginState> state = state_;
  methods->SetMethodCallHandler(
      [state](const flutter::MethodCall<EncodableValue>& call,
              std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
        HandleMethodCall(state, call, std::move(result));
      });

  event_channel_ = std::make_unique<flutter::EventChannel<EncodableValue>>(registrar->messenger(), kStatusChannel, codec);
  // The stream handlers and the window delegate capture a raw pointer. This is valid because both
  // are removed in the destructor while state_ still owns the state.
  PluginState* raw = state_.get();
  event_channel_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
      [raw](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink)
          -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
        raw->status().Listen(std::move(sink), [raw] { return raw->CurrentState(); });
        return nullptr;
      },
      [raw](const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
        raw->status().Cancel();
        return nullptr;
      }));

  // Without a registrar the UI queue is never attached. Every task then runs on the thread that
  // queues it.
  if (registrar_ != nullptr) {
    HWND window = nullptr;
    if (flutter::FlutterView* view = registrar_->GetView()) {
      window = view->GetNativeWindow();
      if (window != nullptr) {
        LogMessage("Main window handle obtained: " + std::to_string(reinterpret_cast<std::uintptr_t>(window)));
      } else {
        LogMessage("Warning: GetNativeWindow returned null");
      }
    } else {
      LogMessage("Warning: GetView returned null");
    }
    const UINT message = RegisterUiWindowMessage(kUiMessageName);
    if (message != 0) {
      LogMessage("Window message ID registered: " + std::to_string(message));
    } else {
      LogMessage("Error: Failed to register window message");
    }
    // Attached even when the window or the message is missing. RunOnUIThread then runs tasks on
    // the caller's thread instead of posting them.
    state_->ui().Attach(window, message);
    window_proc_delegate_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [raw](HWND, UINT msg, WPARAM, LPARAM) { return raw->ui().WindowProcDelegate(msg); });
    LogMessage(window_proc_delegate_id_ != 0 ? "Window proc delegate registered successfully"
                                             : "Warning: Failed to register window proc delegate");
  }

  // A listener that outlives the plugin finds the state gone and does nothing.
  std::weak_ptr<PluginState> weak = state_;
  state_->controller().SetUnexpectedExitListener([weak] {
    // weak.lock() yields null once the plugin and every worker have released the state, so a late
    // exit notice is ignored.
    if (auto alive = weak.lock()) alive->workers().OnVpnUnexpectedExit();
  });
  LogMessage("Plugin initialized");
}

TessarinePlugin::~TessarinePlugin() {
  state_->Close();
  state_->EndTimerAndProxy();
  state_->controller().Stop();
  // Workers overtaken above undo their connects and end; none is left running plugin code
  // once they are done, unless one is stuck past the limit (a delay probe).
  state_->WaitForWorkers(kWorkerDrainLimit);
  // The persistent adapter and wintun.dll go now, not in a static destructor at unload.
  WintunHolder::Instance().Close();
  // The delegate is unregistered only after the workers have been waited for and the controller
  // has stopped.
  if (registrar_ != nullptr && window_proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_delegate_id_);
    window_proc_delegate_id_ = 0;
  }
  // The handler is removed before Drop. No listen can then install a new sink after the current
  // one has been dropped.
  event_channel_->SetStreamHandler(nullptr);
  state_->status().Drop();
  // Tasks still queued would reach channels that go away with the engine, so they are discarded
  // without being run.
  state_->ui().DropQueued();
  event_channel_.reset();
}

}  // namespace corvane::plugin
