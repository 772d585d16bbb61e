// A minimal plugin that uses the wrapper the way the product plugin does: a method channel,
// an event channel fed from worker threads, and work handed to the platform thread through a
// registered window message and a top-level window-procedure delegate.
#include "example_plugin/example_plugin_c_api.h"

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/event_sink.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "plugin/ui_window_message.h"

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

constexpr char kMethodChannel[] = "corvane.example";
constexpr char kEventChannel[] = "corvane.example/events";
constexpr char kUiMessageName[] = "CORVANE_EXAMPLE_UI_CALLBACK";

// Dispatches method calls by name. Replies and events made off the platform thread are queued in
// queue_ and run on the platform thread when the posted ui_message_ reaches the top-level window
// procedure, or run inline when there is no window or message id.
class ExamplePlugin : public flutter::Plugin {
 public:
  // platform_thread_ records the thread that builds the plugin, and viaUiThread compares against
  // it later.
  explicit ExamplePlugin(flutter::PluginRegistrarWindows* registrar)
      : registrar_(registrar), platform_thread_(std::this_thread::get_id()) {
    auto methods = std::make_unique<flutter::MethodChannel<EncodableValue>>(
        registrar->messenger(), kMethodChannel, &flutter::StandardMethodCodec::GetInstance());
    // Each call is forwarded with ownership of its result, so a branch can keep the result and
    // answer after the handler returns.
    methods->SetMethodCallHandler(
        [this](const flutter::MethodCall<EncodableValue>& call,
               std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
          HandleMethodCall(call, std::move(result));
        });

    events_ = std::make_unique<flutter::EventChannel<EncodableValue>>(
        registrar->messenger(), kEventChannel, &flutter::StandardMethodCodec::GetInstance());
    // onListen stores the sink under sink_mutex_ and sends "ready" at once, so a listener sees
    // that event before any emitted counts.
    events_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
        [this](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink)
            -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
          std::lock_guard<std::mutex> lock(sink_mutex_);
          sink_ = std::move(sink);
          sink_->Success(EncodableValue("ready"));
          return nullptr;
        },
        [this](const EncodableValue*)
            -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
          // onCancel drops the sink, so later emit tasks and failStream find nothing to send to.
          std::lock_guard<std::mutex> lock(sink_mutex_);
          sink_.reset();
          return nullptr;
        }));

    // A headless registrar has no view, which leaves window_ null and sends every RunOnUiThread
    // task down the inline path.
    if (flutter::FlutterView* view = registrar->GetView()) {
      window_ = view->GetNativeWindow();
    }
    // A zero id from here also keeps RunOnUiThread on the inline path.
    ui_message_ = corvane::plugin::RegisterUiWindowMessage(kUiMessageName);
    delegate_id_ = registrar->RegisterTopLevelWindowProcDelegate(
        [this](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
          // Other messages return nullopt so the window's normal handling goes on. The plugin's
          // own message drains the queue and is reported handled with 0.
          if (message != ui_message_) {
            return std::nullopt;
          }
          RunQueued();
          return 0;
        });
  }

  // Workers are joined first so none can still be queuing or posting. Then the delegate is
  // removed, and tasks still queued are discarded without running, which releases any MethodResult
  // they captured.
  ~ExamplePlugin() override {
    for (std::thread& worker : workers_) {
      worker.join();
    }
    registrar_->UnregisterTopLevelWindowProcDelegate(delegate_id_);
    // Queued work holding this plugin is dropped with it.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
  }

 private:
  using Result = std::unique_ptr<flutter::MethodResult<EncodableValue>>;

  void HandleMethodCall(const flutter::MethodCall<EncodableValue>& call, Result result) {
    // A call without arguments is treated as a null value, so echo answers null and fail carries
    // null details.
    const EncodableValue arguments = call.arguments() ? *call.arguments() : EncodableValue();
    const std::string& method = call.method_name();
    if (method == "echo") {
      result->Success(arguments);
    } else if (method == "fail") {
      result->Error("EXAMPLE_FAILURE", "asked to fail", arguments);
    } else if (method == "replyLater") {
      // Answered from another thread after this handler has returned.
      auto shared = std::shared_ptr<flutter::MethodResult<EncodableValue>>(std::move(result));
      // The result moves into a shared_ptr because the lambdas stored in std::function must be
      // copyable. The worker waits 20 ms and hands the answer to the platform thread.
      workers_.emplace_back([this, shared, arguments] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunOnUiThread([shared, arguments] { shared->Success(arguments); });
      });
    } else if (method == "emit") {
      // Only an int32 count is accepted. For example, 3 queues three separate tasks sending 0, 1
      // and 2, while a missing, negative or non-integer argument gets BAD_ARGUMENTS and starts no
      // worker.
      const auto* count = std::get_if<int32_t>(&arguments);
      if (count == nullptr || *count < 0) {
        result->Error("BAD_ARGUMENTS", "emit takes a count");
        return;
      }
      const int total = *count;
      // Channel messages go out on the platform thread only.
      workers_.emplace_back([this, total] {
        for (int i = 0; i < total; ++i) {
          RunOnUiThread([this, i] {
            std::lock_guard<std::mutex> lock(sink_mutex_);
            if (sink_) {
              sink_->Success(EncodableValue(static_cast<int32_t>(i)));
            }
          });
        }
      });
      // The call is answered at once, before any of the events has been sent.
      result->Success();
    } else if (method == "failStream") {
      // The error and end of stream are sent from the handler's own thread while holding the sink
      // lock.
      std::lock_guard<std::mutex> lock(sink_mutex_);
      if (sink_) {
        sink_->Error("STREAM_FAILURE", "the stream broke", arguments);
        sink_->EndOfStream();
      }
      result->Success();
    } else if (method == "viaUiThread") {
      // The answer is given by the platform thread, reached from a worker thread.
      auto shared = std::shared_ptr<flutter::MethodResult<EncodableValue>>(std::move(result));
      // onPlatformThread is true when the task ran on the thread that built the plugin. It is
      // false when the task ran inline on the worker because no window or message id was
      // available.
      workers_.emplace_back([this, shared] {
        RunOnUiThread([this, shared] {
          shared->Success(EncodableValue(EncodableMap{
              {EncodableValue("onPlatformThread"),
               EncodableValue(std::this_thread::get_id() == platform_thread_)},
          }));
        });
      });
    } else {
      result->NotImplemented();
    }
  }

  // Queues task for the platform thread; without a window it runs here and now.
  void RunOnUiThread(std::function<void()> task) {
    {
      // The task is queued before posting, so whichever drain comes next, from the message or
      // inline, picks it up. Several tasks may share one drain.
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.push_back(std::move(task));
    }
    uint32_t error = 0;
    // If there is no target or posting fails, the queue is drained on the calling thread, which
    // may be a worker.
    if (window_ != nullptr && ui_message_ != 0 &&
        corvane::plugin::PostUiWindowMessage(window_, ui_message_, error)) {
      return;
    }
    RunQueued();
  }

  void RunQueued() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // Swapping under the lock and running outside it keeps task order. It also lets tasks call
      // RunOnUiThread or take sink_mutex_ without holding queue_mutex_.
      tasks.swap(queue_);
    }
    for (auto& task : tasks) {
      task();
    }
  }

  flutter::PluginRegistrarWindows* registrar_;
  const std::thread::id platform_thread_;
  std::unique_ptr<flutter::EventChannel<EncodableValue>> events_;
  std::mutex sink_mutex_;
  // Guarded by sink_mutex_; set by onListen and cleared by onCancel.
  std::unique_ptr<flutter::EventSink<EncodableValue>> sink_;
  HWND window_ = nullptr;
  UINT ui_message_ = 0;
  int delegate_id_ = 0;
  std::mutex queue_mutex_;
  // Guarded by queue_mutex_; filled by RunOnUiThread and emptied by RunQueued.
  std::vector<std::function<void()>> queue_;
  std::vector<std::thread> workers_;  // touched on the platform thread only
};

}  // namespace

// Fetches the Windows registrar wrapper for the C registrar and hands it ownership of the new
// plugin.
void ExamplePluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  auto* windows_registrar =
      flutter::PluginRegistrarManager::GetInstance()
          ->GetRegistrar<flutter::PluginRegistrarWindows>(registrar);
  windows_registrar->AddPlugin(std::make_unique<ExamplePlugin>(windows_registrar));
}
