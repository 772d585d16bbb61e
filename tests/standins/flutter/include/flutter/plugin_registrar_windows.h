#ifndef CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRAR_WINDOWS_H_
#define CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRAR_WINDOWS_H_

#include <flutter_windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "flutter_view.h"
#include "plugin_registrar.h"

namespace flutter {

// Sees every message of the top-level window; returning a value marks the message handled
// (with that result) and stops further handling.
using WindowProcDelegate =
    std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

// The registrar with Windows extras: the view and top-level window procedure delegates.
// The delegate calls are made on the platform thread.
class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
      : PluginRegistrar(core_registrar) {
    if (FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(core_registrar)) {
      view_ = std::make_unique<FlutterView>(view);
    }
  }

  ~PluginRegistrarWindows() override {
    // Plugins may unregister their delegates while being destroyed.
    ClearPlugins();
    if (!delegates_.empty()) {
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                        &OnTopLevelWindowProc);
    }
  }

  PluginRegistrarWindows(PluginRegistrarWindows const&) = delete;
  PluginRegistrarWindows& operator=(PluginRegistrarWindows const&) = delete;

  // Null for a headless engine.
  FlutterView* GetView() { return view_.get(); }

  // Returns an id for UnregisterTopLevelWindowProcDelegate (never 0).
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
    if (delegates_.empty()) {
      FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
          registrar(), &OnTopLevelWindowProc, this);
    }
    const int id = ++last_delegate_id_;
    delegates_[id] = std::move(delegate);
    return id;
  }

  void UnregisterTopLevelWindowProcDelegate(int proc_id) {
    if (delegates_.erase(proc_id) != 0 && delegates_.empty()) {
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                        &OnTopLevelWindowProc);
    }
  }

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   void* user_data, LRESULT* result) {
    auto* self = static_cast<PluginRegistrarWindows*>(user_data);
    // Copied: a delegate may unregister itself (or another) while running.
    const std::map<int, WindowProcDelegate> delegates = self->delegates_;
    for (const auto& entry : delegates) {
      if (!entry.second) {
        continue;
      }
      if (std::optional<LRESULT> handled = entry.second(hwnd, message, wparam, lparam)) {
        *result = *handled;
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<FlutterView> view_;
  std::map<int, WindowProcDelegate> delegates_;
  int last_delegate_id_ = 0;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRAR_WINDOWS_H_
