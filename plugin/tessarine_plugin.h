#ifndef CORVANE_PLUGIN_TESSARINE_PLUGIN_H_
#define CORVANE_PLUGIN_TESSARINE_PLUGIN_H_
// The Flutter plugin: registers the method channel "tessarine", the event channel
// "tessarine/status" and the window procedure delegate that drains the UI queue, and tears
// them down again. The work itself is done by the parts in PluginState.
#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/plugin_registrar_windows.h>

#include <memory>

#include "core/controller/vpn_controller.h"
#include "plugin/plugin_state.h"

namespace corvane::plugin {

class TessarinePlugin : public flutter::Plugin {
 public:
  // The process's controller.
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);
  // For tests: the in-process path runs on the given controller.
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar,
                                    std::shared_ptr<VpnController> controller);

  TessarinePlugin(flutter::PluginRegistrarWindows* registrar, std::shared_ptr<VpnController> controller);
  // Stops the timer and the in-process connection; workers still running afterwards keep
  // the shared state alive but touch neither this object nor the channels.
  ~TessarinePlugin() override;
  TessarinePlugin(const TessarinePlugin&) = delete;
  TessarinePlugin& operator=(const TessarinePlugin&) = delete;

 private:
  flutter::PluginRegistrarWindows* registrar_;
  std::unique_ptr<flutter::EventChannel<flutter::EncodableValue>> event_channel_;
  int window_proc_delegate_id_ = 0;
  std::shared_ptr<PluginState> state_;
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_TESSARINE_PLUGIN_H_
